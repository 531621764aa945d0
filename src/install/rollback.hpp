// Undoing a failed or cancelled install plan, as far as the executor's
// InstallRun says what the steps did: the code from the archive ZIP, the
// database from the app's own dump, and the service a stop step left stopped,
// always in that order. Every undo action runs even when an earlier one failed;
// each failure becomes a recovery text and makes the run's status failed.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "install/install_context.hpp"
#include "install/plan.hpp"

namespace vexlo::install {

// How long the app's restore script may run.
inline constexpr uint64_t kRestoreDatabaseTimeoutMs = 1800000;

// Undoes what run records and builds the outcome; never fails. failed_step is the
// kind name of the step at which the plan stopped, error what stopped it.
InstallOutcome rollback_install(std::string_view app, const core::Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const core::Error& error,
                                const supervise::StartWatch& start_watch = {});

// Runs "node dist/database/restore <backup id>" in the app folder.
[[nodiscard]] core::Status effect_restore_database(const core::Paths& paths, std::string_view app,
                                                   std::string_view backup_id);

// The undo actions with their step lines ("restore_app {}", "restore_database {}", "start {}").
[[nodiscard]] core::Status step_restore_app(const core::Paths& paths, std::string_view app,
                                            const std::filesystem::path& zip);
[[nodiscard]] core::Status step_restore_database(const core::Paths& paths, std::string_view app,
                                                 std::string_view backup_id);
// Also the executor's start step.
[[nodiscard]] core::Status step_start(const core::Paths& paths, std::string_view service,
                                      const supervise::StartWatch& watch = {});

// A rollback's restore of the app folder is journalled: before it touches the
// folder, backups/<app>/.vexlo-rollback.json names the app, the versions and
// the backup ZIP (complete, since it bears the .zip name only once whole), and
// it goes once the restore has run. A journal still there at the next start
// means the launcher was killed while undoing an install, and the release that
// failed may be in place: finish_interrupted_rollbacks restores the ZIP, then
// removes the journal; each one finished or failed is written to the launcher
// log. A journal that cannot be read, or names no ZIP of the app, is removed
// with a log line; one whose restore fails stays for the next start.
std::filesystem::path rollback_journal_path(const core::Paths& paths, std::string_view app);
[[nodiscard]] core::Status finish_interrupted_rollbacks(const core::Paths& paths);

}  // namespace vexlo::install
