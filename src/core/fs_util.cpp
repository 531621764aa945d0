/*
 * Puts the core's error types over the platform layer's file calls. The readers hand back the raw
 * std::error_code, which file_read_error can turn into the user's text later; writing and removal
 * wrap it in an Error at once.
 */
#include "core/fs_util.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/file.hpp"

namespace vexlo::core {

std::expected<std::string, std::error_code> read_text_file(const fs::path& path) { return platform::read_file(path); }

std::expected<std::string, std::error_code> read_small_file(const fs::path& path) {
    return platform::read_file(path, kMaxSmallFileBytes);
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

Error file_read_error(const fs::path& path, std::error_code ec) {
    // Shifting the bound right by 20 turns bytes into the MB shown: 4194304 becomes 4.
    if (ec == std::errc::file_too_large)
        return Error::io_message(
            fmt::format("{} tem mais de {} MB e não foi lido", path.string(), kMaxSmallFileBytes >> 20));
    return Error::io(ec);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const fs::path& tmp, bool owner_only) {
    if (auto ec =
            platform::replace_file(target, bytes, tmp, {.owner_only = owner_only, .exclusive = false, .sync = true}))
        return fail(Error::io(ec));
    return {};
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, bool owner_only) {
    fs::path tmp = target;
    tmp += ".tmp";
    return write_file_atomic(target, bytes, tmp, owner_only);
}

Status remove_tree(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // Tested before ec, because symlink_status may also report a missing path through ec; the
    // other order would make an absent path a failure.
    if (st.type() == fs::file_type::not_found) return {};
    if (ec) return fail(Error::io(ec));
    // libstdc++'s remove_all judges each entry by its own status (lstat) and
    // opens folders without following links, so a link is unlinked, not entered.
    fs::remove_all(path, ec);
    // Entries removed before the failure stay removed.
    if (ec) return fail(Error::io(ec));
    return {};
}

}  // namespace vexlo::core
