// The watchdog's passes driven by a fake clock: what runs, what starts and what
// the connector answers are all in the test's hands, so hours of back-off pass
// in milliseconds. Settings and the launcher log are the real files. The last
// suite runs the real start, status and stop on fake app processes, with only
// the monotonic clock faked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/launcher_log.hpp"
#include "core/settings.hpp"
#include "platform/proc.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/watchdog.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct FakeWorld {
    Paths paths = *Paths::from_env();
    std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point utc = std::chrono::system_clock::from_time_t(1'800'000'000);
    std::map<std::string, RunningProcess, std::less<>> running;
    // Per start: true starts the app (it then runs until the test ends it), false fails.
    bool start_succeeds = true;
    bool started_app_stays_up = true;
    std::vector<std::pair<std::string, int64_t>> starts;  // app, seconds since the first cycle
    uint32_t next_pid = 100;
    std::vector<std::string> looked_at;  // every id given to status, start or stop
    std::deque<bool> probe_answers;      // true: healthy; empty: healthy
    // Runs inside a start before the spawn check, as the environment upkeep does.
    std::function<void(std::string_view)> during_upkeep;
    std::vector<std::pair<std::string, std::string>> refused;  // starts the spawn check stopped
    int probes = 0;
    int stops = 0;
    std::string stop_error;
    Maintenance maintenance;
    WatchdogState state;
    std::chrono::steady_clock::time_point t0 = mono;

    WatchdogHooks hooks() {
        WatchdogHooks h;
        h.start = [this](const Paths&, std::string_view app, const SpawnCheck& check) -> core::Result<RunningProcess> {
            looked_at.emplace_back(app);
            if (during_upkeep) during_upkeep(app);
            if (check) {
                if (auto may = check(); !may) {
                    refused.emplace_back(app, may.error().text());
                    return std::unexpected(may.error());
                }
            }
            starts.emplace_back(std::string(app), std::chrono::duration_cast<std::chrono::seconds>(mono - t0).count());
            if (!start_succeeds) return core::fail_with("boom");
            RunningProcess p{next_pid++, rfc3339_utc(utc), std::nullopt};
            if (started_app_stays_up) running[std::string(app)] = p;
            return p;
        };
        h.status = [this](const Paths&, std::string_view app) -> std::optional<RunningProcess> {
            looked_at.emplace_back(app);
            auto it = running.find(app);
            if (it == running.end()) return std::nullopt;
            return it->second;
        };
        h.probe = [this](const Paths&) -> std::optional<Health> {
            ++probes;
            bool healthy = true;
            if (!probe_answers.empty()) {
                healthy = probe_answers.front();
                probe_answers.pop_front();
            }
            if (!healthy) return std::nullopt;
            return Health{"ok", "1.0.0", false};
        };
        h.stop = [this](const Paths&, std::string_view app) -> core::Status {
            looked_at.emplace_back(app);
            ++stops;
            if (!stop_error.empty()) return core::fail_with(stop_error);
            running.erase(std::string(app));
            return {};
        };
        h.monotonic_now = [this] { return mono; };
        h.utc_now = [this] { return utc; };
        h.sleep = [this](std::chrono::steady_clock::duration d) { advance(d); };
        return h;
    }

    void advance(std::chrono::steady_clock::duration d) {
        mono += d;
        utc += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    void want(std::vector<std::string> apps) {
        Settings s;
        s.shouldBeRunning = std::move(apps);
        ASSERT_TRUE(settings_save(s, paths));
    }
    // One cycle of the loop, then the 15 s sleep.
    void cycle() {
        auto h = hooks();
        watchdog_restart_pass(paths, maintenance, h, state);
        connect_health_watch(paths, maintenance, h, state.health_failures);
        advance(kWatchdogPeriod);
    }
    std::string log() const { return test::read_file(paths.launcher_log_file()); }
    std::vector<int64_t> start_times(std::string_view app) const {
        std::vector<int64_t> t;
        for (const auto& [a, s] : starts)
            if (a == app) t.push_back(s);
        return t;
    }
};

class WatchdogTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    FakeWorld w;
};

TEST(RestartDelay, GrowsToFiveMinutes) {
    const std::vector<int64_t> expected = {15, 30, 60, 120, 240, 300, 300, 300};
    for (uint32_t n = 1; n <= expected.size(); ++n) EXPECT_EQ(restart_delay(n).count(), expected[n - 1]) << n;
    EXPECT_EQ(restart_delay(1000).count(), 300);
    EXPECT_EQ(restart_delay(UINT32_MAX).count(), 300);
}

TEST_F(WatchdogTest, CrashingAppBacksOffAndKeepsCounting) {
    w.want({"vexlo-menu"});
    w.start_succeeds = false;
    for (int i = 0; i < 80; ++i) w.cycle();  // 20 minutes
    EXPECT_EQ(w.start_times("vexlo-menu"), (std::vector<int64_t>{0, 15, 45, 105, 225, 465, 765, 1065}));
    const std::string log = w.log();
    EXPECT_NE(log.find("watchdog: vexlo-menu não subiu (tentativa 1): boom"), std::string::npos);
    EXPECT_NE(log.find("watchdog: vexlo-menu não subiu (tentativa 8): boom"), std::string::npos);
}

TEST_F(WatchdogTest, SuccessfulStartsDoNotResetTheCounters) {
    w.want({"vexlo-menu"});
    w.started_app_stays_up = false;  // comes up, dies before the next look
    for (int i = 0; i < 16; ++i) w.cycle();
    EXPECT_EQ(w.start_times("vexlo-menu"), (std::vector<int64_t>{0, 15, 45, 105, 225}));
    EXPECT_NE(w.log().find("watchdog: vexlo-menu não estava de pé — subiu (pid 100)"), std::string::npos);
}

TEST_F(WatchdogTest, SixtySecondsOfUptimeGiveFreshCounters) {
    w.want({"vexlo-menu"});
    w.start_succeeds = false;
    w.cycle();
    w.cycle();  // attempts 1 and 2; the next is due 30 s after the second
    w.start_succeeds = true;
    for (int i = 0; i < 2; ++i) w.cycle();  // third attempt at 45 s starts it
    ASSERT_EQ(w.start_times("vexlo-menu").size(), 3u);
    // Up for 45 s (not yet 60): a crash now still waits out the back-off.
    w.cycle();
    w.cycle();
    w.running.clear();
    w.cycle();
    EXPECT_EQ(w.start_times("vexlo-menu").size(), 3u) << "attempt 4 is not due yet";

    // Once up for 60 s, a crash is restarted at once, as attempt 1 again.
    w.state = {};
    w.starts.clear();
    w.start_succeeds = true;
    w.cycle();                              // attempt 1
    for (int i = 0; i < 4; ++i) w.cycle();  // seen up at 15, 30, 45, 60 s
    w.running.clear();
    w.start_succeeds = false;
    w.cycle();
    ASSERT_EQ(w.start_times("vexlo-menu").size(), 2u);
    EXPECT_TRUE(w.log().ends_with(" watchdog: vexlo-menu não subiu (tentativa 1): boom\n")) << w.log();
}

TEST_F(WatchdogTest, UnreadableStartTimeNeverResets) {
    w.want({"vexlo-menu"});
    w.cycle();
    w.running["vexlo-menu"].startedAt = "yesterday";
    for (int i = 0; i < 10; ++i) w.cycle();
    EXPECT_EQ(w.state.attempts["vexlo-menu"], 1u);
}

TEST_F(WatchdogTest, AppUnderMaintenanceIsLeftAloneAndKeepsItsCounters) {
    w.want({"vexlo-edge", "vexlo-menu"});
    w.start_succeeds = false;
    w.cycle();  // both attempted once
    {
        auto guard = maintenance_enter(w.maintenance, "vexlo-edge");
        for (int i = 0; i < 10; ++i) w.cycle();
        EXPECT_EQ(w.start_times("vexlo-edge").size(), 1u);
        EXPECT_GT(w.start_times("vexlo-menu").size(), 1u);
        EXPECT_EQ(w.state.attempts["vexlo-edge"], 1u);
    }
    w.cycle();
    EXPECT_EQ(w.start_times("vexlo-edge").size(), 2u) << "started in the first cycle after the guard went";
    EXPECT_NE(w.log().find("watchdog: vexlo-edge não subiu (tentativa 2): boom"), std::string::npos);
}

// An install can take the app while the start's environment upkeep runs: the
// check under the app's lock, just before the spawn, leaves it alone then.
TEST_F(WatchdogTest, AppTakenIntoMaintenanceDuringTheUpkeepIsNotSpawnedNorCounted) {
    struct Case {
        const char* name;
        bool pause;            // stop_all_apps instead of an install's guard
        bool earlier_failure;  // the app already had a failed attempt and its back-off
    };
    for (const Case& c : {Case{"install guard, first attempt", false, false},
                          Case{"install guard, after a failure", false, true}, Case{"pause", true, false}}) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.want({"vexlo-edge"});
        if (c.earlier_failure) {
            world.start_succeeds = false;
            world.cycle();  // attempt 1 fails; the cycle lets the 15 s back-off pass
            world.start_succeeds = true;
        }
        const auto attempts = world.state.attempts;
        const auto next_start = world.state.next_start;
        const size_t spawned = world.starts.size();
        const std::string log_before = world.log();
        std::optional<MaintenanceGuard> install;
        world.during_upkeep = [&](std::string_view app) {
            if (c.pause) maintenance_pause(world.maintenance);
            else install.emplace(maintenance_enter(world.maintenance, app));
        };
        watchdog_restart_pass(world.paths, world.maintenance, world.hooks(), world.state);
        world.during_upkeep = nullptr;

        EXPECT_EQ(world.starts.size(), spawned) << "no spawn";
        ASSERT_EQ(world.refused.size(), 1u);
        EXPECT_EQ(world.refused[0].first, "vexlo-edge");
        EXPECT_EQ(world.state.attempts, attempts) << "not counted";
        EXPECT_EQ(world.state.next_start, next_start);
        EXPECT_EQ(world.log(), log_before) << "nothing was tried, nothing is logged";
        if (c.pause) continue;
        install.reset();
        watchdog_restart_pass(world.paths, world.maintenance, world.hooks(), world.state);
        EXPECT_EQ(world.starts.size(), spawned + 1) << "started once the install let go";
    }
}

TEST_F(WatchdogTest, PausedWatchdogStartsAndProbesNothing) {
    w.want({"vexlo-menu", "vexlo-connect"});
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 600s), std::nullopt};
    maintenance_pause(w.maintenance);
    for (int i = 0; i < 10; ++i) w.cycle();
    EXPECT_TRUE(w.starts.empty());
    EXPECT_EQ(w.probes, 0);
}

TEST_F(WatchdogTest, EmptyListIsANoOp) {
    w.want({});
    for (int i = 0; i < 5; ++i) w.cycle();
    EXPECT_TRUE(w.starts.empty());
    EXPECT_EQ(w.probes, 0);
    EXPECT_FALSE(fs::exists(w.paths.launcher_log_file()));
}

TEST_F(WatchdogTest, EntriesThatAreNoAppNamesAreDroppedBeforeUse) {
    // settings.json can be edited by hand; its ids end up in paths and log lines.
    w.want({"../../outside", "vexlo-menu", "Vexlo-Edge", "a/b", "", "-x", "vexlo-menu\nforged line", "vexlo-connect"});
    w.start_succeeds = false;
    w.cycle();
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 600s), std::nullopt};
    w.probe_answers = {false, false, false};
    for (int i = 0; i < 3; ++i) w.cycle();
    for (const auto& id : w.looked_at) EXPECT_TRUE(id == "vexlo-menu" || id == "vexlo-connect") << id;
    EXPECT_EQ(w.start_times("vexlo-menu"), (std::vector<int64_t>{0, 15, 45}));
    EXPECT_EQ(w.stops, 1) << "the connector is still watched";
    const std::string log = w.log();
    for (const char* bad : {"outside", "Vexlo-Edge", "a/b", "forged"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad;
}

TEST_F(WatchdogTest, ThreeFailedProbesInARowRestartTheConnector) {
    w.want({"vexlo-connect"});
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 120s), std::nullopt};
    w.probe_answers = {false, false, true, false, false};
    for (int i = 0; i < 5; ++i) w.cycle();
    EXPECT_EQ(w.stops, 0) << "a healthy answer in between resets the count";
    w.probe_answers = {false};
    w.cycle();
    EXPECT_EQ(w.stops, 1);
    EXPECT_EQ(w.state.health_failures, 0u);
    EXPECT_NE(w.log().find("watchdog: vexlo-connect vivo mas sem responder ao /health — reiniciando"),
              std::string::npos);
    EXPECT_TRUE(w.starts.empty()) << "the check itself never starts it";
    w.cycle();
    EXPECT_EQ(w.start_times("vexlo-connect").size(), 1u) << "the next restart pass does, at once";
}

TEST_F(WatchdogTest, FailedStopIsLoggedAndTheWatchGoesOn) {
    w.want({"vexlo-connect"});
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 120s), std::nullopt};
    w.stop_error = "negado";
    w.probe_answers = {false, false, false, false, false, false};
    for (int i = 0; i < 6; ++i) w.cycle();
    EXPECT_EQ(w.stops, 2);
    EXPECT_NE(w.log().find("watchdog: não foi possível parar o vexlo-connect: negado"), std::string::npos);
}

TEST_F(WatchdogTest, ConnectorIsProbedOnlyWhenWantedRunningAndSettled) {
    // Not wanted.
    w.want({});
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 600s), std::nullopt};
    w.cycle();
    EXPECT_EQ(w.probes, 0);
    // Wanted but just started.
    w.want({"vexlo-connect"});
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 59s), std::nullopt};
    w.state.health_failures = 2;
    w.cycle();
    EXPECT_EQ(w.probes, 0);
    EXPECT_EQ(w.state.health_failures, 0u);
    // Unreadable start time: never probed.
    w.running["vexlo-connect"].startedAt = "not a time";
    for (int i = 0; i < 6; ++i) w.cycle();
    EXPECT_EQ(w.probes, 0);
    // Under maintenance.
    w.running["vexlo-connect"] = {7, rfc3339_utc(w.utc - 600s), std::nullopt};
    {
        auto g = maintenance_enter(w.maintenance, "vexlo-connect");
        w.cycle();
        EXPECT_EQ(w.probes, 0);
    }
    w.cycle();
    EXPECT_EQ(w.probes, 1);
}

TEST_F(WatchdogTest, LoopRunsTheFirstCycleAtOnceThenEveryPeriod) {
    w.want({"vexlo-menu"});
    w.start_succeeds = false;
    auto h = w.hooks();
    std::vector<std::chrono::steady_clock::duration> sleeps;
    struct Done {};
    h.sleep = [&](std::chrono::steady_clock::duration d) {
        sleeps.push_back(d);
        w.advance(d);
        if (sleeps.size() == 4) throw Done{};
    };
    EXPECT_THROW(watchdog_loop(w.paths, w.maintenance, h), Done);
    EXPECT_EQ(w.start_times("vexlo-menu"), (std::vector<int64_t>{0, 15, 45}));
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::steady_clock::duration(kWatchdogPeriod));
}

// The real start (with its environment upkeep), status and process records on
// fake app processes; only the monotonic clock is the test's, so the back-off
// is passed in a few cycles.
class WatchdogWithAppsTest : public ::testing::Test {
protected:
    // Status urls toward loopback, so they do not depend on the machine having a route out.
    const LanProbe probe{"127.0.0.1:9"};
    StartFunction start_with_probe() const {
        return [probe = probe](const Paths& p, std::string_view app, const SpawnCheck& check) {
            return start_app_with_environment(p, app, check, probe);
        };
    }
    void SetUp() override {
        paths = *Paths::from_env();
        test::install_fake_node_runtime(paths.root);
        hooks = default_watchdog_hooks(start_with_probe(), probe);
        hooks.monotonic_now = [this] { return mono; };
    }
    void TearDown() override { test::kill_recorded_apps(paths.root); }
    // One cycle, then the period passes on the monotonic clock.
    void cycle() {
        watchdog_restart_pass(paths, maintenance, hooks, state);
        connect_health_watch(paths, maintenance, hooks, state.health_failures);
        mono += kWatchdogPeriod;
    }
    std::optional<uint32_t> pid_of(std::string_view app) {
        auto running = app_process_status(paths, app, probe);
        if (!running) return std::nullopt;
        return running->pid;
    }
    bool down(std::string_view app) {
        return test::wait_until([&] { return !app_process_status(paths, app, probe); });
    }
    size_t count_in_log(const std::string& text) {
        const std::string log = test::read_file(paths.launcher_log_file());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    test::TempDataDir data;
    Paths paths;
    Maintenance maintenance;
    WatchdogHooks hooks;
    WatchdogState state;
    std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
};

TEST_F(WatchdogWithAppsTest, KilledAppComesBackCrashingAppBacksOffMaintainedAppStaysDown) {
    test::install_fake_node_app(paths.root, "vexlo-menu");
    test::install_fake_node_app(paths.root, "vexlo-kitchen", {{"FAKE_APP_EXIT", "1"}});
    test::install_fake_node_app(paths.root, "vexlo-tables");
    Settings s;
    s.shouldBeRunning = {"vexlo-menu", "vexlo-kitchen", "vexlo-tables"};
    ASSERT_TRUE(settings_save(s, paths));
    auto guard = maintenance_enter(maintenance, "vexlo-tables");

    // First cycle: everything wanted and free is started at once.
    cycle();
    const auto first_pid = pid_of("vexlo-menu");
    ASSERT_TRUE(first_pid);
    EXPECT_EQ(count_in_log(fmt::format("watchdog: vexlo-menu não estava de pé — subiu (pid {})", *first_pid)), 1u);
    EXPECT_EQ(count_in_log(fmt::format("start vexlo-menu ok (pid {})", *first_pid)), 1u);
    EXPECT_EQ(count_in_log("watchdog: vexlo-kitchen não "), 1u);

    // The wanted app is killed: the next cycle brings it back with a new process.
    ASSERT_FALSE(platform::signal_process_tree(*first_pid, platform::StopSignal::kill));
    ASSERT_TRUE(down("vexlo-menu"));
    ASSERT_TRUE(down("vexlo-kitchen"));
    cycle();  // 15 s
    const auto second_pid = pid_of("vexlo-menu");
    ASSERT_TRUE(second_pid);
    EXPECT_NE(*second_pid, *first_pid);
    EXPECT_EQ(count_in_log(fmt::format("watchdog: vexlo-menu não estava de pé — subiu (pid {})", *second_pid)), 1u);

    // The app that dies right after each start is tried at 0, 15, 45 and 105 s
    // (whether a start is seen to succeed depends on how fast it dies).
    std::vector<int> kitchen_starts_by_cycle;
    for (int i = 2; i < 9; ++i) {  // cycles at 30 .. 120 s
        ASSERT_TRUE(down("vexlo-kitchen"));
        cycle();
        kitchen_starts_by_cycle.push_back(static_cast<int>(count_in_log("watchdog: vexlo-kitchen não ")));
    }
    //                                 30 45 60 75 90 105 120 s
    EXPECT_EQ(kitchen_starts_by_cycle, (std::vector<int>{2, 3, 3, 3, 3, 4, 4}));
    EXPECT_EQ(state.attempts["vexlo-kitchen"], 4u);
    EXPECT_EQ(pid_of("vexlo-menu"), second_pid) << "a running app is left as it is";

    // The app under maintenance was never started nor counted.
    EXPECT_FALSE(pid_of("vexlo-tables"));
    EXPECT_FALSE(state.attempts.contains("vexlo-tables"));
    EXPECT_EQ(count_in_log("vexlo-tables"), 0u);

    // Released: the next cycle starts it.
    { auto released = std::move(guard); }
    cycle();
    EXPECT_TRUE(pid_of("vexlo-tables"));
    EXPECT_EQ(count_in_log("watchdog: vexlo-tables não estava de pé — subiu"), 1u);
}

// A wanted app whose folder holds no release (what a failed first install
// leaves) is never started: the log says why once, not on every pass, and
// no attempt is counted. Once a release is there it is started at once.
TEST_F(WatchdogWithAppsTest, AppWithoutAReleaseIsNeverStartedAndTheLogSaysWhyOnce) {
    const fs::path dir = test::install_fake_node_app(paths.root, "vexlo-menu");
    fs::remove(dir / ".vexlo-release.json");
    Settings s;
    s.shouldBeRunning = {"vexlo-menu"};
    ASSERT_TRUE(settings_save(s, paths));
    const std::string why =
        fmt::format("watchdog: vexlo-menu não será iniciado: vexlo-menu não está instalado: não há release em {}",
                    dir.string());

    for (int i = 0; i < 4; ++i) cycle();
    EXPECT_FALSE(pid_of("vexlo-menu"));
    EXPECT_TRUE(test::processes_working_in(dir).empty());
    EXPECT_EQ(count_in_log(why), 1u);
    EXPECT_EQ(count_in_log("watchdog: "), 1u) << "nothing else is said of it";
    EXPECT_FALSE(state.attempts.contains("vexlo-menu"));

    test::install_fake_node_app(paths.root, "vexlo-menu");
    cycle();
    const auto pid = pid_of("vexlo-menu");
    ASSERT_TRUE(pid);
    EXPECT_EQ(count_in_log(fmt::format("watchdog: vexlo-menu não estava de pé — subiu (pid {})", *pid)), 1u);

    // Gone again: said once more.
    ASSERT_FALSE(platform::signal_process_tree(*pid, platform::StopSignal::kill));
    ASSERT_TRUE(down("vexlo-menu"));
    fs::remove(dir / ".vexlo-release.json");
    cycle();
    cycle();
    EXPECT_EQ(count_in_log(why), 2u);
}

}  // namespace
}  // namespace vexlo
