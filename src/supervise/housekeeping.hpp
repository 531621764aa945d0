// Small operations around the managed apps: which apps the watchdog keeps
// running (settings.json's shouldBeRunning), which apps are installed, removing
// an app's files, showing a folder, and the end of an app's log for the console.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "core/settings.hpp"
#include "supervise/stop.hpp"

namespace vexlo::supervise {

// The desktop's opener: it shows a folder in the file manager and hands an
// address to the default browser or mail program.
inline constexpr std::string_view kDefaultDesktopOpener = "xdg-open";

// Marks (wanted) or unmarks the app as one to keep running, under the settings
// lock. A change that cannot be saved is written to the launcher log and
// answered as "estado desejado de {} NÃO foi gravado: {}", so the caller does not
// report success for a mark that would be lost. An unmark holds all the same for
// the rest of the run (core::hold_unwanted), so the watchdog does not undo a
// user's stop that the disk refused; a mark ends such a hold.
[[nodiscard]] core::Status set_should_be_running(const core::Paths& paths, std::string_view app, bool wanted);

// Removes every entry equal to the id, keeping the order of the others.
void should_be_running_remove(core::Settings& settings, std::string_view app);

// Drops entries that are not valid app names: the list comes from a file and
// its ids end up in paths.
void drop_invalid_should_be_running(core::Settings& settings);

// Platform ids of the installed apps, in folder listing order; never fails.
std::vector<std::string> installed_app_ids(const core::Paths& paths);

// Stops the app (its outcome ignored), then deletes apps/<id> and backups/<id>.
// Symbolic links inside are removed as links: what they point to stays.
[[nodiscard]] core::Status remove_app_files(const core::Paths& paths, std::string_view app,
                                            const StopTimings& stop = {});

// The program open_folder and open_address start (a name looked up in PATH, or
// a path); a setting so tests can hand it one of their own.
struct DesktopOpener {
    std::string program{kDefaultDesktopOpener};
};

// Shows the folder with the desktop opener, not waited for.
[[nodiscard]] core::Status open_folder(const std::filesystem::path& folder, const DesktopOpener& opener);
// Hands a web, mail or phone address (already checked by the caller) to the
// desktop opener, not waited for.
[[nodiscard]] core::Status open_address(std::string_view url, const DesktopOpener& opener);

// How much of the end of an app's log the console reads at most: room for the
// 500 lines it asks for even when each is several kilobytes long.
inline constexpr size_t kLogTailMaxBytes = 8 * 1024 * 1024;

// The last max_lines whole lines of logs/<id>.log joined with "\n", read from
// the end of the file and, when it holds fewer, of its previous file (at most
// kLogTailMaxBytes in all: a line cut by that bound is left out, unless it is
// the only one, which then starts where the bound falls); a missing log is the
// empty text, bytes that are not UTF-8 show as U+FFFD, and an id that is no app
// name is refused before any path is built.
[[nodiscard]] core::Result<std::string> read_app_log_file(const core::Paths& paths, std::string_view app,
                                                          size_t max_lines);

}  // namespace vexlo::supervise
