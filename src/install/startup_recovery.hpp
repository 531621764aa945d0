// What a launcher killed in the middle of its work leaves behind, finished or
// cleared once at start-up, before the watchdog starts any app: swaps and
// restores cut short (swap.hpp), installs that never got their outcome
// (install_journal.hpp), staging folders and archives in downloads/ that no
// install took up (a kill while a release was fetched, proved or unpacked),
// version folders of the connector that no pointer names (a kill between a
// version folder's rename and the pointer writes, or before the pruning), and
// the temporary files of the launcher's write-then-rename writes (settings,
// .env, markers, pointers, process records, database configuration) whose
// writer is gone. Each repair or removal is written to the launcher log.
//
// Another process may be installing on the same data folder (a command host
// beside the launcher): an app or runtime whose install lock is held
// (install_lock.hpp) is left alone, its files being that install's own.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

// Runs every recovery; the first failure is returned after all have run. The
// stop timings are those of stopping an app whose unchecked release runs.
[[nodiscard]] core::Status recover_at_start(const core::Paths& paths, const supervise::StopTimings& stop_timings = {});

// Removes downloads/<name>_<version> and downloads/<name>_<version>.tar.gz:
// the staging folders and archives of installs of name (an app or a runtime).
void remove_abandoned_downloads(const core::Paths& paths, std::string_view name);
// The names that have such leftovers.
std::set<std::string> names_with_downloads(const core::Paths& paths);

// Removes the connector's version folders that neither "current" nor
// "previous" names; nothing when "current" cannot be read.
void prune_unnamed_versions(const core::Paths& paths);

// Removes "<file>.tmp.<pid>.<n>" beside the launcher's own files when process
// <pid> no longer runs.
void remove_abandoned_temporary_files(const core::Paths& paths);

}  // namespace vexlo::install
