/*
 * Brings up the parts that run beside the window, in a fixed order: autostart entry, tray, local
 * API, watchdog and app log keeper. The last three need the launcher's paths and do nothing when
 * there are none. A failure that a step reports is logged where possible and start-up goes on, so
 * setup_app returns nothing to its caller. The watchdog loop runs on a thread of its own, started
 * after an interrupted swap has been dealt with.
 */
#include "shell/setup.hpp"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "commands/device_commands.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "devices/local_api.hpp"
#include "install/startup_recovery.hpp"
#include "platform/self_exe.hpp"
#include "shell/autostart.hpp"
#include "shell/tray.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_logs.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/stop.hpp"
#include "supervise/watchdog.hpp"

namespace vexlo::shell {

namespace {

void log_if_possible(const core::AppHandle& handle, std::string_view message) {
    // Without paths there is no log to write to and the message is dropped; a failed write is
    // ignored too.
    if (auto paths = handle.paths()) (void)core::launcher_log(*paths, message);
}

void ensure_autostart(const core::AppHandle& handle) {
    auto program = platform::current_exe_path();
    auto entry = autostart_entry_path();
    std::string error;
    // The chain stops at the first failure, so the last branch can rely on both program and entry
    // being set. An error still empty afterwards means success.
    if (!program) error = "caminho do executável desconhecido";
    else if (!entry) error = entry.error().text();
    else if (auto result = ensure_autostart_entry(*entry, *program); result.outcome == AutostartOutcome::Failed)
        error = result.error->text();
    if (!error.empty()) log_if_possible(handle, fmt::format("autostart NÃO foi habilitado: {}", error));
}

void start_api(ShellApp& app) {
    auto paths = app.handle.paths();
    if (!paths) return;
    // The callback is handed over to the API and may run after this function has returned, so it
    // owns a copy of the handle instead of referring to a local.
    core::AppHandle handle = app.handle;
    supervise::OnEnsure on_ensure = [handle](const std::string& package, const std::string& target) {
        commands::emit_driver_ensure(handle, package, target);
    };
    if (auto started = devices::start_local_api(paths->root, paths->connect_dir(), std::move(on_ensure)); !started)
        (void)core::launcher_log(*paths, fmt::format("API local indisponível: {}", started.error().text()));
}

void start_watchdog(ShellApp& app) {
    auto paths = app.handle.paths();
    if (!paths) return;
    // A swap or rollback cut short by a crash or a power loss is finished or
    // undone, and what the kill left behind is cleared, before the watchdog
    // starts any app from a half-moved folder.
    const auto stop_timings = app.handle.setting<supervise::StopTimings>();
    // A failed recovery is logged, and the watchdog starts all the same.
    if (auto recovered = install::recover_at_start(*paths, stop_timings); !recovered)
        (void)core::launcher_log(*paths,
                                 fmt::format("recuperação de troca interrompida FALHOU: {}", recovered.error().text()));
    supervise::Maintenance maintenance = *app.handle.state<supervise::Maintenance>();
    const auto lan_probe = app.handle.setting<supervise::LanProbe>();
    supervise::WatchdogHooks hooks = supervise::default_watchdog_hooks(
        [lan_probe](const core::Paths& p, std::string_view id, const supervise::SpawnCheck& check) {
            return supervise::start_app_with_environment(p, id, check, lan_probe);
        },
        lan_probe, stop_timings);
    // Nothing joins this thread, and the locals here are gone while the loop runs, so it captures
    // paths, maintenance and hooks by value.
    std::thread([paths = *paths, maintenance, hooks = std::move(hooks)] {
        supervise::watchdog_loop(paths, maintenance, hooks);
    }).detach();
}

void start_app_log_keeper(ShellApp& app) {
    auto paths = app.handle.paths();
    if (!paths) return;
    app.app_log_keeper = std::make_unique<supervise::AppLogKeeper>(*paths);
    app.app_log_keeper->start();
}

}  // namespace

void setup_app(ShellApp& app) {
    ensure_autostart(app.handle);
    if (std::string error; !build_tray(app, error))
        log_if_possible(app.handle, fmt::format("bandeja indisponível: {}", error));
    start_api(app);
    start_watchdog(app);
    start_app_log_keeper(app);
}

}  // namespace vexlo::shell
