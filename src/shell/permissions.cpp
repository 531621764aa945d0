/*
 * Decides by text comparison whether a page may make a call and whether an address may go to the
 * opener. check_call tests the caller first, through is_local_page, and looks at the name only
 * afterwards; names with the shell prefix must then stand in the fixed table. check_open_url is
 * separate and judges the scheme, plus the "//" it wants after http and https.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "shell/app_context.hpp"

namespace vexlo::shell {

namespace {

bool origin_matches(std::string_view url, std::string_view origin) {
    // An empty origin is a prefix of every address, so an unset dev_origin has to be ruled out
    // here.
    if (origin.empty() || !url.starts_with(origin)) return false;
    // The origin must end where the URL's authority ends.
    std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool is_local_page(const CallOrigin& origin) {
    return origin_matches(origin.page_url, kLocalPageOrigin) || origin_matches(origin.page_url, origin.dev_origin);
}

bool is_shell_operation(std::string_view name) { return name.starts_with(kShellOperationPrefix); }

const std::vector<std::string_view>& allowed_shell_operations() {
    static const std::vector<std::string_view> table = {
        // application facts
        "plugin:app|name",
        "plugin:app|version",
        "plugin:app|identifier",
        // events
        "plugin:event|listen",
        "plugin:event|unlisten",
        // window dragging
        "plugin:window|start_dragging",
        // folder picker
        "plugin:dialog|open",
        // opener
        "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir",
        // restart
        "plugin:process|restart",
        // self-update
        "plugin:updater|check",
        "plugin:updater|download",
        "plugin:updater|install",
        "plugin:updater|download_and_install",
    };
    return table;
}

core::Status check_call(const CallOrigin& origin, std::string_view name) {
    auto refuse = [&] {
        return core::fail(core::Error::not_allowed(fmt::format("Command {} not allowed by ACL", name)));
    };
    if (origin.window_label != kMainWindowLabel || !is_local_page(origin)) return refuse();
    if (!is_shell_operation(name)) return {};
    const auto& table = allowed_shell_operations();
    if (std::find(table.begin(), table.end(), name) == table.end()) return refuse();
    return {};
}

core::Status check_open_url(std::string_view url) {
    size_t colon = url.find(':');
    std::string scheme = lower_ascii(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : url.substr(colon + 1);
    bool allowed = false;
    if (scheme == "mailto" || scheme == "tel") allowed = true;
    else if (scheme == "http" || scheme == "https") allowed = rest.starts_with("//");
    if (!allowed) return core::fail(core::Error::not_allowed(fmt::format("Not allowed to open url {}", url)));
    return {};
}

}  // namespace vexlo::shell
