#include "install/executor.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "install/file_steps.hpp"
#include "install/rollback.hpp"
#include "install/script_steps.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"

namespace vexlo {

Result<std::string> step_backup(const InstallContext& ctx, std::string_view app) {
    return step_log_result(ctx.log_root, "backup", effect_backup(ctx, app));
}

Status step_stop(const InstallContext& ctx, std::string_view service) {
    Status result = step_stop(ctx.paths, service);
    return step_log_result(ctx.log_root, fmt::format("stop {}", service), std::move(result));
}

Result<std::filesystem::path> step_archive(const InstallContext& ctx, std::string_view app, std::string_view from) {
    auto result = effect_archive(ctx, app, from);
    return step_log_result(ctx.log_root, fmt::format("archive {}", from), std::move(result));
}

Result<std::filesystem::path> step_extract(InstallContext& ctx, std::string_view app, std::string_view to) {
    auto result = effect_extract(ctx, app, to);
    return step_log_result(ctx.log_root, fmt::format("extract {}", to), std::move(result));
}

Status step_swap(InstallContext& ctx, std::string_view app, std::string_view to) {
    Status result = effect_swap(ctx, app, to);
    return step_log_result(ctx.log_root, fmt::format("swap {}", to), std::move(result));
}

Status step_run_script(const InstallContext& ctx, const std::filesystem::path& script, uint64_t timeout_ms) {
    Status result = effect_run_script(ctx.paths, script, timeout_ms);
    return step_log_result(ctx.log_root, fmt::format("run_script {}", script.string()), std::move(result));
}

Status step_healthcheck(const InstallContext& ctx, std::string_view app, std::string_view url, uint64_t timeout_ms) {
    Status result = effect_healthcheck(ctx, app, url, timeout_ms);
    return step_log_result(ctx.log_root, fmt::format("healthcheck {}", url), std::move(result));
}

namespace {

// Runs one step and notes in run what it did; the error of a failed step.
Status run_step(const InstallStep& step, const InstallPlan& plan, InstallContext& ctx, InstallRun& run,
                bool& cancel_window_open) {
    const std::string& app = plan.app;
    return std::visit(
        [&](const auto& s) -> Status {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, step::Backup>) {
                auto id = step_backup(ctx, app);
                if (!id) return fail(id.error());
                run.backup_id = std::move(*id);
            } else if constexpr (std::is_same_v<S, step::Stop>) {
                if (auto r = step_stop(ctx, s.service); !r) return r;
                run.stopped_service = s.service;
            } else if constexpr (std::is_same_v<S, step::Archive>) {
                auto zip = step_archive(ctx, app, from_label(plan));
                if (!zip) return fail(zip.error());
                run.archive_zip = std::move(*zip);
            } else if constexpr (std::is_same_v<S, step::Extract>) {
                auto dir = step_extract(ctx, app, plan.toVersion);
                if (!dir) return fail(dir.error());
                run.extracted_dir = std::move(*dir);
            } else if constexpr (std::is_same_v<S, step::Swap>) {
                // A swap that fails half-way has already touched the app folder.
                run.swapped = true;
                Status r = step_swap(ctx, app, plan.toVersion);
                cancel_window_open = false;
                return r;
            } else if constexpr (std::is_same_v<S, step::Migrate>) {
                run.database_touched = true;
                return step_log_result(ctx.log_root, "migrate", effect_migrate(ctx, app, s.timeout_ms));
            } else if constexpr (std::is_same_v<S, step::RunScript>) {
                if (!run.extracted_dir)
                    return fail(InstallError::step_failed("run_script",
                                                          "nenhum artefato extraído: o passo extract não rodou"));
                auto script = resolve_step_script(*run.extracted_dir, s.path);
                if (!script) return fail(script.error());
                run.database_touched = true;
                return step_run_script(ctx, *script, s.timeout_ms);
            } else if constexpr (std::is_same_v<S, step::Start>) {
                if (auto r = step_start(ctx.paths, s.service); !r) return r;
                run.stopped_service.reset();
            } else if constexpr (std::is_same_v<S, step::Healthcheck>) {
                if (!is_loopback_http_url(s.url)) return fail(InstallError::healthcheck_not_loopback(s.url));
                return step_healthcheck(ctx, app, s.url, s.timeout_ms);
            }
            return {};
        },
        step);
}

}  // namespace

InstallOutcome run_install_steps(const InstallPlan& plan, InstallContext& ctx) {
    if (!is_valid_app_name(plan.app)) {
        InstallOutcome refused;
        refused.status = InstallStatus::Failed;
        refused.error = InstallError::invalid_app_name(plan.app).text();
        return refused;
    }
    InstallRun run;
    run.from_version = plan.fromVersion;
    run.to_version = plan.toVersion;
    bool cancel_window_open = true;
    for (const InstallStep& step : plan.steps) {
        if (cancel_window_open && is_cancelled(ctx.cancel))
            return rollback_install(plan.app, ctx.paths, run, step_kind_name(step), InstallError::cancelled());
        if (auto r = run_step(step, plan, ctx, run, cancel_window_open); !r)
            return rollback_install(plan.app, ctx.paths, run, step_kind_name(step), r.error());
    }
    InstallOutcome done;
    done.status = InstallStatus::Succeeded;
    done.backupId = run.backup_id;
    return done;
}

}  // namespace vexlo
