// start_app, stop_app, stop_all_apps, uninstall_app, open_app_folder,
// read_app_log and log_line: the app card's actions, the console and the
// page's own lines in the launcher log. Every change of an app is logged.
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "commands/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/runtime_table.hpp"
#include "install/runtimes.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/stop.hpp"

namespace vexlo::commands {

namespace fs = std::filesystem;

namespace {

inline constexpr size_t kConsoleLines = 500;

// A start or stop while an install replaces the app would act on the release
// being replaced (start the old code, stop the process the plan restarts).
core::Status refuse_under_install(const core::AppHandle& app, const std::string& platform) {
    if (supervise::maintenance_holds(*app.state<supervise::Maintenance>(), platform))
        return core::fail_with(fmt::format("instalação de {} em andamento: aguarde terminar", platform));
    return {};
}

BodyResult start_app(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    if (auto free = refuse_under_install(app, platform); !free) return std::unexpected(free.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    // Logs its own outcome; a failed start leaves the desired state as it was.
    // Asked again under the app's lock, just before the spawn: an install that
    // began meanwhile keeps the app.
    auto running = supervise::start_app_with_environment(
        *paths, platform, [&] { return refuse_under_install(app, platform); }, app.setting<supervise::LanProbe>());
    if (!running) return std::unexpected(running.error());
    if (auto r = supervise::set_should_be_running(*paths, platform, true); !r) return std::unexpected(r.error());
    return ok_json(core::Json(*running));
}

BodyResult stop_app(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    if (auto free = refuse_under_install(app, platform); !free) return std::unexpected(free.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    // Unwanted first, so the watchdog does not start the app again meanwhile.
    auto unwanted = supervise::set_should_be_running(*paths, platform, false);
    auto stopped = supervise::stop_app_and_wait(*paths, platform, app.setting<supervise::StopTimings>());
    if (!stopped) {
        (void)core::launcher_log(*paths, fmt::format("stop_app {} FALHOU: {}", platform, stopped.error().text()));
        return std::unexpected(stopped.error());
    }
    (void)core::launcher_log(*paths, fmt::format("stop_app {} ok", platform));
    // Stopped, but the watchdog would start it again: the user must know.
    return ok_or(unwanted);
}

BodyResult stop_all_apps(const core::AppHandle& app) {
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    // Before the first stop, so the watchdog leaves the stopped apps down.
    supervise::maintenance_pause(*app.state<supervise::Maintenance>());
    core::Json stopped = core::Json::array();
    for (const std::string& id : supervise::installed_app_ids(*paths)) {
        if (!supervise::app_process_status(*paths, id)) continue;
        if (auto r = supervise::stop_app_and_wait(*paths, id, app.setting<supervise::StopTimings>()); !r) {
            (void)core::launcher_log(*paths, fmt::format("stop_all_apps {} FALHOU: {}", id, r.error().text()));
            continue;
        }
        (void)core::launcher_log(*paths, fmt::format("stop_all_apps {} ok", id));
        stopped.push_back(id);
    }
    return ok_json(stopped);
}

BodyResult uninstall_app(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    auto unwanted = supervise::set_should_be_running(*paths, platform, false);
    core::Status removed;
    if (const core::RuntimeSpec* runtime = core::find_runtime(platform)) {
        if (auto r = install::uninstall_runtime(*paths, *runtime); !r) removed = std::unexpected(r.error());
    } else if (auto r = supervise::remove_app_files(*paths, platform, app.setting<supervise::StopTimings>()); !r) {
        removed = std::unexpected(r.error());
    }
    if (!removed) {
        (void)core::launcher_log(*paths, fmt::format("uninstall_app {} FALHOU: {}", platform, removed.error().text()));
        return std::unexpected(removed.error());
    }
    (void)core::launcher_log(*paths, fmt::format("uninstall_app {} ok", platform));
    return ok_or(unwanted);
}

BodyResult open_app_folder(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    const core::RuntimeSpec* runtime = core::find_runtime(platform);
    const fs::path folder = runtime ? core::runtime_dir(*paths, *runtime) : paths->app_dir(platform);
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) return core::fail_with(fmt::format("{} ainda não foi instalado", platform));
    return ok_or(supervise::open_folder(folder, app.setting<supervise::DesktopOpener>()));
}

BodyResult read_app_log(const core::AppHandle& app, const std::string& platform) {
    if (auto ok = check_platform(platform); !ok) return std::unexpected(ok.error());
    if (core::is_runtime(platform))
        return core::fail_with(fmt::format("{} é um runtime e não tem console próprio", platform));
    auto paths = app.paths();
    if (!paths) return std::unexpected(paths.error());
    auto text = supervise::read_app_log_file(*paths, platform, kConsoleLines);
    if (!text) return std::unexpected(text.error());
    return ok_json(core::Json(*text));
}

core::Result<Prepared> log_line(const core::AppHandle& app, const ArgReader& args) {
    auto line = args.req_string("line");
    if (!line) return std::unexpected(line.error());
    return Prepared{[app, line = std::move(*line)]() -> BodyResult {
        auto paths = app.paths();
        if (!paths) return std::unexpected(paths.error());
        (void)core::launcher_log(*paths, line);
        return ok_null();
    }};
}

const std::array<CommandSpec, 7> kCommands = {{
    {"log_line", Mode::Async, log_line},
    {"stop_app", Mode::Async, with_platform<stop_app>},
    {"start_app", Mode::Async, with_platform<start_app>},
    {"stop_all_apps", Mode::Async, without_args<stop_all_apps>},
    {"uninstall_app", Mode::Async, with_platform<uninstall_app>},
    {"open_app_folder", Mode::Async, with_platform<open_app_folder>},
    {"read_app_log", Mode::Async, with_platform<read_app_log>},
}};

}  // namespace

std::span<const CommandSpec> app_control_commands() { return kCommands; }

}  // namespace vexlo::commands
