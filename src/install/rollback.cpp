#include "install/rollback.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/json.hpp"
#include "core/launcher_log.hpp"
#include "core/process_runner.hpp"
#include "install/script_steps.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "supervise/app_status.hpp"

namespace vexlo::install {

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

namespace {

constexpr std::string_view kRollbackJournalFile = ".vexlo-rollback.json";

// The app may be running (a start step ran before the failure, and the
// rollback stops nothing), and its process record lives in the folder the
// restore replaces. The ZIP holds the record of whatever ran when it was
// packed, often a process stopped since. A record naming the live process
// goes into the restored folder whatever the ZIP held: without it the
// launcher loses a process it started and the watchdog starts a second copy.
std::function<core::Status(const std::filesystem::path&)> keep_process_record(const core::Paths& paths,
                                                                              std::string_view app) {
    return [&paths, app = std::string(app)](const std::filesystem::path& unpacked) -> core::Status {
        const auto record_file = supervise::process_record_path(paths, app);
        const auto record = core::read_small_file(record_file);
        if (!record) return {};
        const auto into = unpacked / record_file.filename();
        const auto saved = supervise::read_process_record(paths, app);
        std::error_code ec;
        if ((saved && supervise::process_record_alive(*saved)) || !std::filesystem::exists(into, ec))
            (void)core::write_file_atomic(into, *record);
        return {};
    };
}

core::Status write_rollback_journal(const core::Paths& paths, std::string_view app, const InstallRun& run,
                                    const std::filesystem::path& zip) {
    core::Json j = core::Json::object();
    j["app"] = std::string(app);
    if (run.from_version) j["fromVersion"] = *run.from_version;
    j["toVersion"] = run.to_version;
    j["zip"] = zip.string();
    const auto path = rollback_journal_path(paths, app);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(core::Error::io(ec));
    return core::write_file_atomic(path, core::to_pretty(j), /*owner_only=*/true);
}

void remove_rollback_journal(const core::Paths& paths, std::string_view app) {
    std::error_code ec;
    std::filesystem::remove(rollback_journal_path(paths, app), ec);
}

// The ZIP a journal names, when it is one of the app's own backups.
std::optional<std::filesystem::path> journal_zip(const core::Paths& paths, std::string_view app, const core::Json& j) {
    if (!j.is_object() || !j.contains("app") || !j["app"].is_string() || j["app"].get<std::string>() != app)
        return std::nullopt;
    if (!j.contains("zip") || !j["zip"].is_string()) return std::nullopt;
    const std::filesystem::path zip = j["zip"].get<std::string>();
    if (zip.parent_path() != paths.root / "backups" / std::string(app) || zip.extension() != ".zip")
        return std::nullopt;
    return zip;
}

std::string journal_versions(const core::Json& j) {
    auto text = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string("desconhecida");
    };
    return fmt::format("{} -> {}", text("toVersion"), text("fromVersion"));
}

}  // namespace

std::filesystem::path rollback_journal_path(const core::Paths& paths, std::string_view app) {
    return paths.root / "backups" / std::string(app) / std::string(kRollbackJournalFile);
}

core::Status step_restore_app(const core::Paths& paths, std::string_view app, const std::filesystem::path& zip) {
    core::Status result = swap_in_backup(paths, app, zip, keep_process_record(paths, app));
    return step_log_result(paths, fmt::format("restore_app {}", zip.string()), std::move(result));
}

core::Status finish_interrupted_rollbacks(const core::Paths& paths) {
    core::Status first;
    std::error_code ec;
    std::vector<std::string> apps;
    for (std::filesystem::directory_iterator it(paths.root / "backups", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (core::is_valid_app_name(name) && std::filesystem::exists(rollback_journal_path(paths, name)))
            apps.push_back(name);
    }
    for (const std::string& app : apps) {
        auto log = [&](std::string_view what) {
            (void)core::launcher_log(paths, fmt::format("rollback interrompido de {}: {}", app, what));
        };
        const auto text = core::read_small_file(rollback_journal_path(paths, app));
        auto doc = text ? core::parse_json_strict(*text)
                        : std::expected<core::JsonDoc, std::string>(std::unexpected(text.error().message()));
        const auto zip = doc ? journal_zip(paths, app, doc->root) : std::nullopt;
        if (!zip) {
            log(fmt::format("FALHOU: diário ilegível ({}), removido", doc ? "sem ZIP do app" : doc.error()));
            remove_rollback_journal(paths, app);
            continue;
        }
        const std::string versions = journal_versions(doc->root);
        if (!std::filesystem::is_regular_file(*zip, ec)) {
            log(fmt::format("{}: FALHOU: {} não existe; diário removido", versions, zip->string()));
            remove_rollback_journal(paths, app);
            continue;
        }
        if (auto st = swap_in_backup(paths, app, *zip, keep_process_record(paths, app)); !st) {
            log(fmt::format("{}: restauração de {} FALHOU: {}", versions, zip->string(), st.error().text()));
            if (first) first = std::move(st);
            continue;
        }
        remove_rollback_journal(paths, app);
        log(fmt::format("{}: código restaurado de {}", versions, zip->string()));
    }
    return first;
}

core::Status step_restore_database(const core::Paths& paths, std::string_view app, std::string_view backup_id) {
    core::Status result = effect_restore_database(paths, app, backup_id);
    return step_log_result(paths, fmt::format("restore_database {}", backup_id), std::move(result));
}

core::Status step_start(const core::Paths& paths, std::string_view service, const supervise::StartWatch& watch) {
    core::Status result = effect_start(paths, service, watch);
    return step_log_result(paths, fmt::format("start {}", service), std::move(result));
}

InstallOutcome rollback_install(std::string_view app, const core::Paths& paths, const InstallRun& run,
                                std::string_view failed_step, const core::Error& error,
                                const supervise::StartWatch& start_watch) {
    std::vector<std::string> recovery;
    bool all_undone = true;

    if (run.swapped) {
        if (run.archive_zip) {
            // Written before the folder is touched, so a kill in the middle of
            // the restore is finished at the next start.
            if (auto journal = write_rollback_journal(paths, app, run, *run.archive_zip); !journal)
                (void)core::launcher_log(paths, fmt::format("  diário do rollback NÃO foi gravado: {}",
                                                            journal.error().text()));
            auto restored = step_restore_app(paths, app, *run.archive_zip);
            remove_rollback_journal(paths, app);
            if (restored) {
                recovery.emplace_back("código restaurado do ZIP");
            } else {
                recovery.push_back(fmt::format("FALHA ao restaurar o código: {}", restored.error().text()));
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
        if (auto r = step_start(paths, service, start_watch)) {
            recovery.push_back(fmt::format("serviço {} de volta no ar", service));
        } else {
            recovery.push_back(fmt::format("FALHA ao subir {}: {}", service, r.error().text()));
            all_undone = false;
        }
    }

    InstallOutcome outcome;
    if (!all_undone) outcome.status = InstallStatus::Failed;
    else
        outcome.status =
            error.kind() == core::Error::Kind::Cancelled ? InstallStatus::Cancelled : InstallStatus::RolledBack;
    outcome.failedStep = std::string(failed_step);
    outcome.error = error.text();
    outcome.backupId = run.backup_id;
    outcome.recovery = std::move(recovery);
    return outcome;
}

}  // namespace vexlo::install
