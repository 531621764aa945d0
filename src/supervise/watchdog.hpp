// The watchdog thread: every 15 seconds it starts again the apps the settings
// want running that are down, with a growing back-off between attempts, and
// restarts the connector when it is alive but stops answering its health route.
// It leaves alone every app under maintenance (and all of them once paused).
// Its counters belong to the thread alone and are lost when the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "core/records.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"

namespace vexlo::supervise {

inline constexpr std::chrono::seconds kWatchdogPeriod{15};
// Uptime after which an app's start counters are forgotten (and the connector is probed).
inline constexpr std::chrono::seconds kSettledUptime{60};
inline constexpr std::chrono::seconds kMaxRestartDelay{300};
inline constexpr uint32_t kConnectHealthFailuresBeforeRestart = 3;

// Starts the app; asks the check under the app's lock just before the spawn
// (start_app_with_environment is one).
using StartFunction =
    std::function<core::Result<core::RunningProcess>(const core::Paths&, std::string_view, const SpawnCheck&)>;

// Everything the watchdog asks of the world, so its passes can be driven by tests.
struct WatchdogHooks {
    StartFunction start;
    std::function<std::optional<core::RunningProcess>(const core::Paths&, std::string_view)> status;
    // Why the app cannot be started at all (no release installed); absent when it can.
    std::function<std::optional<std::string>(const core::Paths&, std::string_view)> not_installed;
    std::function<std::optional<core::Health>(const core::Paths&)> probe;
    std::function<core::Status(const core::Paths&, std::string_view)> stop;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    std::function<std::chrono::system_clock::time_point()> utc_now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    std::chrono::steady_clock::duration period = kWatchdogPeriod;
};

// The real status (its url toward lan_probe), release check, probe, stop (with
// stop_timings' waits), clocks and sleep, with the given start function.
WatchdogHooks default_watchdog_hooks(StartFunction start, LanProbe lan_probe = {}, StopTimings stop_timings = {});

struct WatchdogState {
    std::map<std::string, uint32_t, std::less<>> attempts;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> next_start;
    uint32_t health_failures = 0;
    // Wanted apps without a release, each logged once until one is installed.
    std::set<std::string, std::less<>> not_installed;
};

// min(15 s << min(n - 1, 16), 300 s) for the n-th attempt (n >= 1).
std::chrono::seconds restart_delay(uint32_t attempt);

// The thread body: a restart pass, a connector check, a sleep; forever.
[[noreturn]] void watchdog_loop(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks);

void watchdog_restart_pass(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks,
                           WatchdogState& state);
void connect_health_watch(const core::Paths& paths, const Maintenance& maintenance, const WatchdogHooks& hooks,
                          uint32_t& health_failures);

}  // namespace vexlo::supervise
