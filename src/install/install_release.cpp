#include "install/install_release.hpp"

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "install/cancel_flags.hpp"
#include "install/executor.hpp"
#include "install/install_context.hpp"
#include "install/install_journal.hpp"
#include "install/install_lock.hpp"
#include "install/swap.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/start.hpp"

namespace vexlo::install {

namespace {

InstallOutcome refused(std::string error) {
    InstallOutcome outcome;
    outcome.status = InstallStatus::Failed;
    outcome.error = std::move(error);
    return outcome;
}

// The names that end up in paths (folders, ZIP names, the release marker, the
// services that steps stop and start) are judged before anything happens; a
// refused request leaves no trace at all.
std::optional<InstallOutcome> refuse_bad_names(const InstallPlan& plan) {
    if (!core::is_valid_app_name(plan.app)) return refused(core::Error::invalid_app_name(plan.app).text());
    if (!core::is_valid_version_folder(plan.toVersion))
        return refused(fmt::format("versão com nome de pasta inválido: {}", plan.toVersion));
    if (plan.fromVersion && !core::is_valid_version_folder(*plan.fromVersion))
        return refused(fmt::format("versão com nome de pasta inválido: {}", *plan.fromVersion));
    for (const InstallStep& s : plan.steps) {
        const std::string* service = nullptr;
        if (auto* stop = std::get_if<step::Stop>(&s)) service = &stop->service;
        if (auto* start = std::get_if<step::Start>(&s)) service = &start->service;
        if (service && !core::is_valid_app_name(*service))
            return refused(core::Error::invalid_app_name(*service).text());
    }
    return std::nullopt;
}

}  // namespace

core::Result<InstallOutcome> install_release(const core::AppHandle& handle, InstallRequest request) {
    const InstallPlan& plan = request.plan;
    if (auto r = refuse_bad_names(plan)) return *r;

    auto paths = handle.paths();
    if (!paths) return std::unexpected(paths.error());

    // Declared before the registration so it is left after the registration is released.
    auto busy = supervise::maintenance_enter_exclusive(*handle.state<supervise::Maintenance>(), plan.app);
    if (!busy) return std::unexpected(busy.error());
    CancelFlag cancel = register_cancel_flag(*handle.state<CancelFlags>(), plan.app);
    CancelRegistration registration(handle, plan.app);

    (void)core::launcher_log(*paths, fmt::format("install_release {} {} -> {} ({} passos)", plan.app,
                                                 plan.fromVersion.value_or("nada"), plan.toVersion, plan.steps.size()));

    if (auto r = paths->ensure_base_dirs(); !r) {
        const std::string text = core::system_text(r.error());
        (void)core::launcher_log(*paths, fmt::format("  suite.ensure FALHOU: {}", text));
        return core::fail_with(text);
    }

    // Held until the body ends: what this install leaves in downloads/, its
    // journal and its swap are its own, whichever process runs a recovery.
    auto owner = claim_install(*paths, plan.app);
    if (!owner) {
        (void)core::launcher_log(*paths, fmt::format("  install_lock FALHOU: {}", owner.error().text()));
        return std::unexpected(owner.error());
    }

    // A swap cut short by a crash leaves the app folder in pieces; it is put
    // together before the environment upkeep writes into it.
    if (auto r = recover_interrupted_swap(*paths, plan.app); !r) {
        (void)core::launcher_log(*paths, fmt::format("  recover_swap FALHOU: {}", r.error().text()));
        return std::unexpected(r.error());
    }
    // An earlier install of the app that never got its outcome is finished
    // first; this one would otherwise build on (and its journal lose) the
    // release that one left unchecked.
    if (auto r = finish_install_journal(*paths, plan.app, handle.setting<supervise::StopTimings>()); !r) {
        // Never a way back now: kept, it would stop every later install or undo
        // one. This install goes ahead from what is in place, with its own backup.
        (void)core::launcher_log(*paths,
                                 fmt::format("  diário da instalação FALHOU: {}; descartado", r.error().text()));
        discard_install_journal(*paths, plan.app);
    }
    clear_interrupted_install(*paths, plan.app);

    if (auto r = supervise::ensure_app_environment(*paths, plan.app, handle.setting<supervise::LanProbe>()); !r) {
        (void)core::launcher_log(*paths, fmt::format("  ensure_app_environment FALHOU: {}", r.error().text()));
        return std::unexpected(r.error());
    }

    InstallContext ctx{
        .paths = *paths,
        .artifact = ArtifactSource{request.url, request.sha256, request.signature},
        .extracted_dir = std::nullopt,
        .archive_file = std::nullopt,
        .release_id = request.releaseId,
        .progress = make_progress_sink(handle, plan.app),
        .cancel = cancel,
        .stop_timings = handle.setting<supervise::StopTimings>(),
        .service_timings = handle.setting<ServiceStepTimings>(),
        .download_timings = handle.setting<DownloadTimings>(),
        .release_key = handle.setting<ReleaseKey>(),
    };
    InstallOutcome outcome = run_install_steps(plan, ctx);

    (void)core::launcher_log(*paths, fmt::format("install_release {} terminou em {}{}", plan.app,
                                                 status_log_name(outcome.status),
                                                 outcome.error ? fmt::format(" — {}", *outcome.error) : std::string()));

    // Whatever the status: an app whose release is installed and runs now
    // (updated, or brought back by the rollback) is one the watchdog must keep
    // up. A failed first install leaves none to keep. A failure is logged there.
    if (!supervise::not_installed_reason(*paths, plan.app) && supervise::app_process_status(*paths, plan.app))
        (void)supervise::set_should_be_running(*paths, plan.app, true);

    return outcome;
}

}  // namespace vexlo::install
