// Undoing a failed or cancelled install plan, as far as the executor's
// InstallRun says what the steps did: the code from the archive ZIP, the
// database from the app's own dump, and the service a stop step left stopped,
// always in that order. Every undo action runs even when an earlier one failed;
// each failure becomes a recovery text and makes the run's status failed.
#pragma once

#include <filesystem>
#include <functional>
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
// What the plan's start steps started is stopped first (the family each one
// started, whatever the process record says by now), logged as "stop {}". The
// code is restored only while no process works in the app folder; the
// service started again is only the one the stop step found running.
InstallOutcome rollback_install(std::string_view app, const core::Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const core::Error& error,
                                const supervise::StartWatch& start_watch = {},
                                const supervise::StopTimings& stop_timings = {});

// Runs "node dist/database/restore <backup id>" in the app folder.
[[nodiscard]] core::Status effect_restore_database(const core::Paths& paths, std::string_view app,
                                                   std::string_view backup_id);

// The undo actions with their step lines ("restore_app {}", "restore_database {}", "start {}").
[[nodiscard]] core::Status run_restore_app_step(const core::Paths& paths, std::string_view app,
                                                const std::filesystem::path& zip);
[[nodiscard]] core::Status run_restore_database_step(const core::Paths& paths, std::string_view app,
                                                     std::string_view backup_id);
// Also the executor's start step (which learns in *started what it started).
[[nodiscard]] core::Status run_start_step(const core::Paths& paths, std::string_view service,
                                          const supervise::StartWatch& watch = {},
                                          platform::ProcessFamily* started = nullptr);

// Restores the release the swap kept aside (swap.hpp: restore_replaced_release)
// when the plan made no backup ZIP; logged as "restore_app {}" with that folder.
[[nodiscard]] core::Status run_restore_replaced_step(const core::Paths& paths, std::string_view app,
                                                     const InstallJournal& journal);
// Whether the run's swap kept the release it replaced and that folder is there.
bool replaced_release_kept(const core::Paths& paths, std::string_view app, const InstallRun& run);

// For a restore that replaces the app folder while the app may run: the process
// record lives in that folder, and the copy coming in holds the record of
// whatever ran when it was packed, often a process stopped since. A record
// naming the live process goes into the copy whatever it held: without it the
// launcher loses a process it started and the watchdog starts a second copy.
std::function<core::Status(const std::filesystem::path&)> keep_live_process_record(const core::Paths& paths,
                                                                                   std::string_view app);

}  // namespace vexlo::install
