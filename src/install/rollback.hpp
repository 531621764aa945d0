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

namespace vexlo {

// How long the app's restore script may run.
inline constexpr uint64_t kRestoreDatabaseTimeoutMs = 1800000;

// Undoes what run records and builds the outcome; never fails. failed_step is the
// kind name of the step at which the plan stopped, error what stopped it.
InstallOutcome rollback_install(std::string_view app, const Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const InstallError& error);

// Runs "node dist/database/restore <backup id>" in the app folder.
[[nodiscard]] Status effect_restore_database(const Paths& paths, std::string_view app, std::string_view backup_id);

// The undo actions with their step lines ("restore_app {}", "restore_database {}", "start {}").
[[nodiscard]] Status step_restore_app(const Paths& paths, std::string_view app, const std::filesystem::path& zip);
[[nodiscard]] Status step_restore_database(const Paths& paths, std::string_view app, std::string_view backup_id);
// Also the executor's start step.
[[nodiscard]] Status step_start(const Paths& paths, std::string_view service);

}  // namespace vexlo
