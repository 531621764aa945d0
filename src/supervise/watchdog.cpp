#include "supervise/watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "supervise/app_status.hpp"
#include "supervise/connect_client.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"

namespace vexlo::supervise {

namespace {

void log_line(const core::Paths& paths, std::string_view message) { (void)core::launcher_log(paths, message); }

// Whole seconds (truncated) the process has been up, when its startedAt reads.
std::optional<int64_t> uptime_seconds(const core::RunningProcess& running, const WatchdogHooks& hooks) {
    auto started = parse_rfc3339(running.startedAt);
    if (!started) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(hooks.utc_now() - *started).count();
}

// The wanted apps from settings.json. The file can be edited by hand, and its
// ids end up in paths and log lines, so entries that are no app names are
// dropped before anything is done with them.
core::Settings load_wanted(const core::Paths& paths) {
    core::Settings settings = core::settings_load(paths);
    drop_invalid_should_be_running(settings);
    return settings;
}

bool wanted(const core::Settings& settings, std::string_view app) {
    return std::find(settings.shouldBeRunning.begin(), settings.shouldBeRunning.end(), app) !=
           settings.shouldBeRunning.end();
}

}  // namespace

std::chrono::seconds restart_delay(uint32_t attempt) {
    const uint32_t shift = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
    return std::min(std::chrono::seconds(int64_t{15} << shift), kMaxRestartDelay);
}

WatchdogHooks default_watchdog_hooks(StartFunction start, LanProbe lan_probe, StopTimings stop_timings) {
    WatchdogHooks hooks;
    hooks.start = std::move(start);
    hooks.status = [lan_probe = std::move(lan_probe)](const core::Paths& paths, std::string_view app) {
        return app_process_status(paths, app, lan_probe);
    };
    hooks.not_installed = [](const core::Paths& paths, std::string_view app) {
        return not_installed_reason(paths, app);
    };
    hooks.probe = [](const core::Paths& paths) { return connect_health_probe(paths); };
    hooks.stop = [stop_timings](const core::Paths& paths, std::string_view app) {
        return stop_app_and_wait(paths, app, stop_timings);
    };
    hooks.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    hooks.utc_now = [] { return std::chrono::system_clock::now(); };
    hooks.sleep = [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
    return hooks;
}

void watchdog_loop(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks) {
    WatchdogState state;
    for (;;) {
        watchdog_restart_pass(paths, maintenance, hooks, state);
        connect_health_watch(paths, maintenance, hooks, state.health_failures);
        hooks.sleep(hooks.period);
    }
}

void watchdog_restart_pass(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks,
                           WatchdogState& state) {
    const core::Settings settings = load_wanted(paths);
    for (const std::string& app : settings.shouldBeRunning) {
        if (maintenance_contains(maintenance, app)) continue;

        if (auto running = hooks.status(paths, app)) {
            auto up = uptime_seconds(*running, hooks);
            if (up && *up >= kSettledUptime.count()) {
                state.attempts.erase(app);
                state.next_start.erase(app);
            }
            continue;
        }

        // Nothing to start: said once, not on every pass, and not counted as an attempt.
        if (auto reason = hooks.not_installed ? hooks.not_installed(paths, app) : std::nullopt) {
            if (state.not_installed.insert(app).second)
                log_line(paths, fmt::format("watchdog: {} não será iniciado: {}", app, *reason));
            continue;
        }
        if (auto it = state.not_installed.find(app); it != state.not_installed.end()) state.not_installed.erase(it);

        const auto now = hooks.monotonic_now();
        if (auto it = state.next_start.find(app); it != state.next_start.end() && now < it->second) continue;

        std::optional<uint32_t> attempts_before;
        if (auto it = state.attempts.find(app); it != state.attempts.end()) attempts_before = it->second;
        std::optional<std::chrono::steady_clock::time_point> next_before;
        if (auto it = state.next_start.find(app); it != state.next_start.end()) next_before = it->second;
        const uint32_t n = ++state.attempts[app];
        // Set before the start, so a start that fails waits just as long as one that succeeds.
        state.next_start[app] = now + restart_delay(n);

        // The environment upkeep before the spawn can take minutes, long enough
        // for an install to take the app: it is asked again under the app's
        // lock, immediately before the spawn.
        bool taken = false;
        auto still_free = [&]() -> core::Status {
            if (!maintenance_contains(maintenance, app)) return {};
            taken = true;
            return core::fail_with(fmt::format("{} entrou em manutenção", app));
        };
        auto started = hooks.start(paths, app, still_free);
        if (taken) {
            // Left alone as if it had been under maintenance at the first look: not counted.
            if (attempts_before) state.attempts[app] = *attempts_before;
            else state.attempts.erase(app);
            if (next_before) state.next_start[app] = *next_before;
            else state.next_start.erase(app);
            continue;
        }
        if (started) log_line(paths, fmt::format("watchdog: {} não estava de pé — subiu (pid {})", app, started->pid));
        else log_line(paths, fmt::format("watchdog: {} não subiu (tentativa {}): {}", app, n, started.error().text()));
    }
}

void connect_health_watch(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks,
                          uint32_t& health_failures) {
    const core::Settings settings = load_wanted(paths);
    if (!wanted(settings, kConnectAppId) || maintenance_contains(maintenance, kConnectAppId)) {
        health_failures = 0;
        return;
    }
    auto running = hooks.status(paths, kConnectAppId);
    if (!running) {
        health_failures = 0;
        return;
    }
    // A connector that has just started is given time to open its API.
    auto up = uptime_seconds(*running, hooks);
    if (!up || *up < kSettledUptime.count()) {
        health_failures = 0;
        return;
    }
    if (hooks.probe(paths)) {
        health_failures = 0;
        return;
    }
    if (++health_failures < kConnectHealthFailuresBeforeRestart) return;
    health_failures = 0;
    log_line(paths, "watchdog: vexlo-connect vivo mas sem responder ao /health — reiniciando");
    // The next restart pass finds it down and starts it.
    if (auto stopped = hooks.stop(paths, kConnectAppId); !stopped)
        log_line(paths, fmt::format("watchdog: não foi possível parar o vexlo-connect: {}", stopped.error().text()));
}

}  // namespace vexlo::supervise
