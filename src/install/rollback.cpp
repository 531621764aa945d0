#include "install/rollback.hpp"

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/process_runner.hpp"
#include "install/script_steps.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "supervise/app_status.hpp"

namespace vexlo {

Status effect_restore_database(const Paths& paths, std::string_view app, std::string_view backup_id) {
    ProcessOptions options;
    options.cwd = paths.app_dir(app);
    auto output = run_process(node_program(paths).string(), {"dist/database/restore", std::string(backup_id)}, options,
                              kRestoreDatabaseTimeoutMs);
    if (!output) return fail(output.error());
    auto checked = ensure_process_success("restore_database", std::move(*output));
    if (!checked) return fail(checked.error());
    return {};
}

Status step_restore_app(const Paths& paths, std::string_view app, const std::filesystem::path& zip) {
    // The app may be running (a start step ran before the failure, and the
    // rollback stops nothing), and its process record lives in the folder the
    // restore replaces. The ZIP holds the record of whatever ran when it was
    // packed, often a process stopped since. A record naming the live process
    // goes into the restored folder whatever the ZIP held: without it the
    // launcher loses a process it started and the watchdog starts a second copy.
    auto keep_record = [&](const std::filesystem::path& unpacked) -> Status {
        const auto record_file = process_record_path(paths, app);
        const auto record = read_small_file(record_file);
        if (!record) return {};
        const auto into = unpacked / record_file.filename();
        const auto saved = read_process_record(paths, app);
        std::error_code ec;
        if ((saved && process_record_alive(*saved)) || !std::filesystem::exists(into, ec))
            (void)write_file_atomic(into, *record);
        return {};
    };
    Status result = swap_in_backup(paths, app, zip, keep_record);
    return step_log_result(paths, fmt::format("restore_app {}", zip.string()), std::move(result));
}

Status step_restore_database(const Paths& paths, std::string_view app, std::string_view backup_id) {
    Status result = effect_restore_database(paths, app, backup_id);
    return step_log_result(paths, fmt::format("restore_database {}", backup_id), std::move(result));
}

Status step_start(const Paths& paths, std::string_view service) {
    Status result = effect_start(paths, service);
    return step_log_result(paths, fmt::format("start {}", service), std::move(result));
}

InstallOutcome rollback_install(std::string_view app, const Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const InstallError& error) {
    std::vector<std::string> recovery;
    bool all_undone = true;

    if (run.swapped) {
        if (run.archive_zip) {
            if (auto r = step_restore_app(paths, app, *run.archive_zip)) {
                recovery.emplace_back("código restaurado do ZIP");
            } else {
                recovery.push_back(fmt::format("FALHA ao restaurar o código: {}", r.error().text()));
                all_undone = false;
            }
        } else {
            recovery.emplace_back("sem ZIP para restaurar: o roteiro não tinha o passo archive");
            all_undone = false;
        }
    }

    if (run.database_touched) {
        if (run.backup_id) {
            if (auto r = step_restore_database(paths, app, *run.backup_id)) {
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

    if (run.stopped_service) {
        const std::string& service = *run.stopped_service;
        if (auto r = step_start(paths, service)) {
            recovery.push_back(fmt::format("serviço {} de volta no ar", service));
        } else {
            recovery.push_back(fmt::format("FALHA ao subir {}: {}", service, r.error().text()));
            all_undone = false;
        }
    }

    InstallOutcome outcome;
    if (!all_undone)
        outcome.status = InstallStatus::Failed;
    else
        outcome.status =
            error.kind() == InstallError::Kind::Cancelled ? InstallStatus::Cancelled : InstallStatus::RolledBack;
    outcome.failedStep = std::string(failed_step);
    outcome.error = error.text();
    outcome.backupId = run.backup_id;
    outcome.recovery = std::move(recovery);
    return outcome;
}

}  // namespace vexlo
