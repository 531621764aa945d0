#include "supervise/housekeeping.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"
#include "supervise/app_logs.hpp"
#include "supervise/stop.hpp"

namespace vexlo::supervise {

namespace {

namespace fs = std::filesystem;

core::Status start_desktop_opener(const DesktopOpener& opener, std::string argument) {
    platform::SpawnRequest request;
    request.program = opener.program;
    request.args = {std::move(argument)};
    auto child = platform::spawn_child(request);
    if (!child) return core::fail_with(core::os_error_text(child.error()));
    platform::reap_in_background(child->pid);
    return {};
}

// remove_tree never descends through a symbolic link: a link inside (or the
// folder itself, when it is one) goes as a link and its target stays. The
// failure is answered with the system's text alone.
core::Status remove_folder(const fs::path& dir) {
    if (auto removed = core::remove_tree(dir); !removed) return core::fail_with(removed.error().first());
    return {};
}

}  // namespace

void should_be_running_remove(core::Settings& settings, std::string_view app) {
    std::erase(settings.shouldBeRunning, app);
}

void drop_invalid_should_be_running(core::Settings& settings) {
    std::erase_if(settings.shouldBeRunning, [](const std::string& id) { return !core::is_valid_app_name(id); });
}

core::Status set_should_be_running(const core::Paths& paths, std::string_view app, bool wanted) {
    auto refuse = [&](const std::string& why) -> core::Status {
        std::string text = fmt::format("estado desejado de {} NÃO foi gravado: {}", app, why);
        (void)core::launcher_log(paths, text);
        return core::fail_with(text);
    };
    if (auto checked = core::check_app_name(app); !checked) return refuse(checked.error().text());

    auto lock = core::settings_lock(paths);
    // The user's wish holds for this run whether or not the file takes it: a
    // stop stays in force in memory until a save carries it, a start ends it.
    if (wanted) core::drop_unwanted_hold(paths, app);
    else core::hold_unwanted(paths, app);
    auto loaded = core::settings_load_for_change(paths);
    if (!loaded) return refuse(loaded.error().text());
    core::Settings settings = std::move(*loaded);
    drop_invalid_should_be_running(settings);
    if (wanted) core::should_be_running_add(settings, app);
    else should_be_running_remove(settings, app);
    if (auto saved = core::settings_save(settings, paths); !saved) return refuse(saved.error().text());
    return {};
}

std::vector<std::string> installed_app_ids(const core::Paths& paths) {
    std::vector<std::string> ids;
    for (auto& marker : core::installed_app_markers(paths)) ids.push_back(std::move(marker.platform));
    return ids;
}

core::Status remove_app_files(const core::Paths& paths, std::string_view app, const StopTimings& stop) {
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error());
    // The files go even when the app refuses to stop; files it holds open then
    // fail the removal with the system's text.
    (void)stop_app_and_wait(paths, app, stop);
    if (auto removed = remove_folder(paths.app_dir(app)); !removed) return removed;
    if (auto removed = remove_folder(paths.root / "backups" / app); !removed) return removed;
    return {};
}

core::Status open_folder(const fs::path& folder, const DesktopOpener& opener) {
    return start_desktop_opener(opener, folder.string());
}

core::Status open_address(std::string_view url, const DesktopOpener& opener) {
    return start_desktop_opener(opener, std::string(url));
}

core::Result<std::string> read_app_log_file(const core::Paths& paths, std::string_view app, size_t max_lines) {
    // The id comes with a request from the user interface and names a file.
    if (auto checked = core::check_app_name(app); !checked) return std::unexpected(checked.error());
    if (max_lines == 0) return std::string();
    // The console asks every 1.5 s while it is open, and a log grows up to its
    // bound: only the end is read, back to max_lines line feeds before the last
    // line or kLogTailMaxBytes, into the previous file when the log holds fewer.
    auto tail = read_app_log_tail(paths, app, kLogTailMaxBytes, max_lines);
    if (!tail) {
        if (tail.error() == std::errc::no_such_file_or_directory) return std::string();
        return core::fail_with(core::os_error_text(tail.error()));
    }
    std::vector<std::string_view> lines;
    std::string_view text = tail->bytes;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // The first line read is cut unless the file was read from its start: only
    // whole lines are shown, except when one line alone is longer than the
    // bound, which is then shown from its first whole character.
    size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    if (!tail->from_start && first == 0 && lines.size() > 1) first = 1;
    if (!tail->from_start && first == 0 && !lines.empty()) {
        while (!lines[0].empty() && (static_cast<unsigned char>(lines[0].front()) & 0xC0) == 0x80)
            lines[0].remove_prefix(1);
    }
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    // An app may write in an older code page ("Caf\xe9"): such bytes show as
    // U+FFFD and the rest of the log as it is.
    return core::decode_utf8_lossy(out);
}

}  // namespace vexlo::supervise
