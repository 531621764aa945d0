/*
 * Puts an app back after its install plan stopped partway, using the facts the executor collected
 * in InstallRun. rollback_install stops what the plan started, then restores code, then the
 * database, then starts the service again, adding a text to the recovery list as it goes. The
 * smaller functions each do one such action and pass its status through the step log, so a failed
 * undo leaves a log line too. One flag, all_undone, gathers the failures and at the end decides
 * the status the user interface sees.
 */
#include "install/rollback.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/process_runner.hpp"
#include "install/script_steps.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "supervise/app_status.hpp"
#include "supervise/stop.hpp"

namespace vexlo::install {

// Fails in two ways: the process could not be run to its end, or it ended without success and
// ensure_process_success turns that into a restore_database step error. The script path is
// relative, so the working folder decides which release's restore script runs. The limit of
// 1800000 ms is 30 minutes.
core::Status effect_restore_database(const core::Paths& paths, std::string_view app, std::string_view backup_id) {
    core::ProcessOptions options;
    options.cwd = paths.app_dir(app);
    auto output = core::run_process(node_program(paths).string(), {"dist/database/restore", std::string(backup_id)},
                                    options, kRestoreDatabaseTimeoutMs);
    if (!output) return core::fail(output.error());
    auto checked = core::ensure_process_success("restore_database", std::move(*output));
    if (!checked) return core::fail(checked.error());
    return {};
}

std::function<core::Status(const std::filesystem::path&)> keep_live_process_record(const core::Paths& paths,
                                                                                   std::string_view app) {
    // The returned function holds paths by reference and must not outlive it; app is copied
    // because a string_view may point at text that is gone by the time of the call.
    return [&paths, app = std::string(app)](const std::filesystem::path& unpacked) -> core::Status {
        const auto record_file = supervise::process_record_path(paths, app);
        const auto record = core::read_small_file(record_file);
        // No readable record means there is nothing to carry over, which is no reason to stop the
        // restore.
        if (!record) return {};
        const auto into = unpacked / record_file.filename();
        const auto saved = supervise::read_process_record(paths, app);
        std::error_code ec;
        // A record of a dead process goes in only when the copy has none; otherwise the copy keeps
        // its own. A failed write is ignored, so the restore goes on without it.
        if ((saved && supervise::process_record_alive(*saved)) || !std::filesystem::exists(into, ec))
            (void)core::write_file_atomic(into, *record);
        return {};
    };
}

core::Status run_restore_app_step(const core::Paths& paths, std::string_view app, const std::filesystem::path& zip) {
    // A process still at work in the folder would run on from the replaced
    // copy, unseen, beside the release put back.
    core::Status result = check_app_folders_free(paths, app);
    // The swap runs only if the folder check passed. When it did not, the check's error is what
    // gets logged and returned, and the app folder stays as it was.
    if (result) result = swap_in_backup(paths, app, zip, keep_live_process_record(paths, app));
    return step_log_result(paths, fmt::format("restore_app {}", zip.string()), std::move(result));
}

core::Status run_restore_replaced_step(const core::Paths& paths, std::string_view app, const InstallJournal& journal) {
    core::Status result = check_app_folders_free(paths, app);
    if (result)
        result = restore_replaced_release(paths, app, journal.to_version, journal.current_before,
                                          journal.previous_before, keep_live_process_record(paths, app));
    // Worked out from the same journal fields as in replaced_release_kept, here only to name the
    // folder in the log line.
    const auto folder = replaced_release_folder(paths, app, journal.to_version, journal.current_before);
    return step_log_result(paths, fmt::format("restore_app {}", folder.string()), std::move(result));
}

core::Status run_restore_database_step(const core::Paths& paths, std::string_view app, std::string_view backup_id) {
    core::Status result = effect_restore_database(paths, app, backup_id);
    return step_log_result(paths, fmt::format("restore_database {}", backup_id), std::move(result));
}

core::Status run_start_step(const core::Paths& paths, std::string_view service, const supervise::StartWatch& watch,
                            platform::ProcessFamily* started) {
    core::Status result = effect_start(paths, service, watch, started);
    return step_log_result(paths, fmt::format("start {}", service), std::move(result));
}

// A run without a journal, or whose journal does not have undoes set, has no kept release.
// symlink_status does not follow links, so a link standing at that path does not count as the
// folder; a missing folder or a failed query gives false as well.
bool replaced_release_kept(const core::Paths& paths, std::string_view app, const InstallRun& run) {
    if (!run.journal || !run.journal->undoes) return false;
    std::error_code ec;
    const auto folder = replaced_release_folder(paths, app, run.journal->to_version, run.journal->current_before);
    return std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
}

InstallOutcome rollback_install(std::string_view app, const core::Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const core::Error& error,
                                const supervise::StartWatch& start_watch, const supervise::StopTimings& stop_timings) {
    std::vector<std::string> recovery;
    bool all_undone = true;

    // What the plan started goes first, known by its family, not by the record
    // (which a failed start may not have written, and a restore replaces).
    for (const auto& [service, started] : run.started) {
        // run is const, so the stop works on a copy of the family.
        platform::ProcessFamily family = started;
        auto stopped = supervise::stop_process_family(family, stop_timings);
        core::Status result =
            stopped ? core::Status{} : core::fail(core::Error::step_failed("stop", stopped.error().text()));
        // The record is removed only after a successful stop and only if it names the leader just
        // stopped. If the plan started pid 40 and the record says 52, the record belongs to
        // another process and stays.
        if (auto record = supervise::read_process_record(paths, service);
            stopped && record && record->pid == family.leader.pid)
            supervise::remove_process_record_if(paths, service, *record);
        if (!step_log_result(paths, fmt::format("stop {}", service), std::move(result))) {
            recovery.push_back(fmt::format("FALHA ao parar {}: {}", service, stopped.error().text()));
            all_undone = false;
        }
    }

    // Without a swap the app folder still holds the old code and this block is skipped. After one,
    // the archive ZIP is preferred, then the folder kept by the swap.
    if (run.swapped) {
        // The install journal, written before the swap, covers a kill in the middle of the restore.
        if (run.archive_zip) {
            auto restored = run_restore_app_step(paths, app, *run.archive_zip);
            if (restored) {
                recovery.emplace_back("código restaurado do ZIP");
            } else {
                recovery.push_back(fmt::format("FALHA ao restaurar o código: {}", restored.error().text()));
                all_undone = false;
            }
        } else if (replaced_release_kept(paths, app, run)) {
            // No ZIP, but the swap kept the release it replaced until this outcome.
            if (auto restored = run_restore_replaced_step(paths, app, *run.journal)) {
                recovery.emplace_back("código restaurado da pasta anterior");
            } else {
                recovery.push_back(fmt::format("FALHA ao restaurar o código: {}", restored.error().text()));
                all_undone = false;
            }
        } else {
            // Having nothing to restore from counts as not undone, although no action failed: the
            // new code stays in place, so the outcome must not claim a rollback.
            recovery.emplace_back("sem ZIP para restaurar: o roteiro não tinha o passo archive");
            all_undone = false;
        }
    }

    // Comes after the code because the restore script is run from the app folder: once the old
    // release is back, its own script reads the dump. It is tried even if the code restore failed.
    if (run.database_touched) {
        if (run.backup_id) {
            if (auto r = run_restore_database_step(paths, app, *run.backup_id)) {
                recovery.emplace_back("banco restaurado do dump");
            } else {
                recovery.push_back(fmt::format("FALHA ao restaurar o banco: {}", r.error().text()));
                all_undone = false;
            }
        } else {
            recovery.emplace_back("sem dump para restaurar: o roteiro não tinha o passo backup");
            all_undone = false;
        }
    }

    // Last, so that the service comes up on the code and data already put back. It is also tried
    // after failed restores.
    if (run.stopped_service) {
        const std::string& service = *run.stopped_service;
        if (auto r = run_start_step(paths, service, start_watch)) {
            recovery.push_back(fmt::format("serviço {} de volta no ar", service));
        } else {
            recovery.push_back(fmt::format("FALHA ao subir {}: {}", service, r.error().text()));
            all_undone = false;
        }
    }

    InstallOutcome outcome;
    // An incomplete undo outranks the cause. A cancelled plan with everything undone gives
    // Cancelled, the same plan with a failed database restore gives Failed, and a failed step with
    // everything undone gives RolledBack. A run that had nothing to undo keeps all_undone true.
    if (!all_undone) outcome.status = InstallStatus::Failed;
    else
        outcome.status =
            error.kind() == core::Error::Kind::Cancelled ? InstallStatus::Cancelled : InstallStatus::RolledBack;
    outcome.failedStep = std::string(failed_step);
    // The error is the one that stopped the plan; failures of the undo itself appear only in
    // recovery.
    outcome.error = error.text();
    outcome.backupId = run.backup_id;
    outcome.recovery = std::move(recovery);
    return outcome;
}

}  // namespace vexlo::install
