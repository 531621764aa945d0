// What a launcher killed in the middle of its work leaves behind, finished or
// cleared once at start-up, before the watchdog starts any app: swaps and
// restores cut short (swap.hpp), rollbacks cut short (rollback.hpp), version
// folders of the connector that no pointer names (a kill between a version
// folder's rename and the pointer writes, or before the pruning), and the
// temporary files of the launcher's write-then-rename writes (settings, .env,
// markers, pointers, process records, database configuration) whose writer is
// gone. Each repair or removal is written to the launcher log.
#pragma once

#include "core/error.hpp"
#include "core/paths.hpp"

namespace vexlo::install {

// Runs every recovery; the first failure is returned after all have run.
[[nodiscard]] core::Status recover_at_start(const core::Paths& paths);

// Removes the connector's version folders that neither "current" nor
// "previous" names; nothing when "current" cannot be read.
void prune_unnamed_versions(const core::Paths& paths);

// Removes "<file>.tmp.<pid>.<n>" beside the launcher's own files when process
// <pid> no longer runs.
void remove_abandoned_temporary_files(const core::Paths& paths);

}  // namespace vexlo::install
