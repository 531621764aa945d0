// One app, one process: starts from several threads at once (the start command
// meeting a watchdog pass), and a stop whose wait overlaps a watchdog restart,
// on real fake-app processes. The number of processes is counted in the system,
// not taken from the launcher's answers.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "platform/proc.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/stop.hpp"
#include "supervise/watchdog.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OneProcessTest : public ::testing::Test {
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
        test::install_fake_node_runtime(data.root());
        dir = test::install_fake_node_app(data.root(), kApp);
        Settings s;
        s.shouldBeRunning = {kApp};
        ASSERT_TRUE(settings_save(s, paths));
    }
    void TearDown() override {
        test::kill_recorded_apps(data.root());
        for (uint32_t pid : test::processes_working_in(dir))
            (void)platform::signal_process_tree(pid, platform::StopSignal::kill);
    }
    size_t processes() { return test::processes_working_in(dir).size(); }

    static constexpr const char* kApp = "vexlo-menu";
    test::TempDataDir data;
    Paths paths;
    fs::path dir;
    Maintenance maintenance;
};

TEST_F(OneProcessTest, StartsFromSeveralThreadsAndAWatchdogPassGiveOneProcess) {
    constexpr int kStarters = 6;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::latch go(kStarters + 1);
        std::vector<core::Result<RunningProcess>> answers(kStarters, core::fail_with("not run"));
        std::vector<std::thread> threads;
        for (int i = 0; i < kStarters; ++i)
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                answers[i] = start_app_with_environment(paths, kApp, {}, probe);
            });
        threads.emplace_back([&] {
            WatchdogState state;
            auto hooks = default_watchdog_hooks(start_with_probe(), probe);
            go.arrive_and_wait();
            watchdog_restart_pass(paths, maintenance, hooks, state);
        });
        for (auto& t : threads) t.join();

        std::set<uint32_t> pids;
        for (const auto& a : answers) {
            ASSERT_TRUE(a) << a.error().text();
            pids.insert(a->pid);
        }
        EXPECT_EQ(pids.size(), 1u) << "every start answers the one process";
        auto running = app_process_status(paths, kApp, probe);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->pid, *pids.begin());
        EXPECT_EQ(processes(), 1u);

        ASSERT_TRUE(stop_app_and_wait(paths, kApp));
        EXPECT_TRUE(test::wait_until([&] { return processes() == 0; }));
    }
}

// The app ends at once on SIGTERM, but the stop looks only after its poll: a
// watchdog pass in between finds the app down and starts it again. That start
// waits for the stop, and its record survives it.
TEST_F(OneProcessTest, AWatchdogRestartDuringAStopKeepsItsProcessKnown) {
    // The app takes a moment to end, so the stop's first look finds it alive.
    test::install_fake_node_app(data.root(), kApp, {{"FAKE_APP_TERM_DELAY_MS", "150"}});
    const StopTimings timings{.grace = 5000ms, .poll = 700ms, .first_poll = 700ms};
    auto first = start_app_with_environment(paths, kApp, {}, probe);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(test::wait_until([&] { return processes() == 1; }));
    // The app itself runs (its start script has made way for it), so the
    // signal meets its delay rather than a script that ends at once.
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_file(paths.app_log(kApp)).find(fmt::format("fake_app start pid={}", first->pid)) !=
               std::string::npos;
    }));

    core::Status stopped;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread stopper([&] { stopped = stop_app_and_wait(paths, kApp, timings); });
    ASSERT_TRUE(test::wait_until([&] { return !pid_alive(first->pid); }));
    WatchdogState state;
    watchdog_restart_pass(paths, maintenance, default_watchdog_hooks(start_with_probe(), probe), state);
    stopper.join();
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms) << "the stop's wait overlapped the restart";

    auto running = app_process_status(paths, kApp, probe);
    ASSERT_TRUE(running) << "the restarted process has its record";
    EXPECT_NE(running->pid, first->pid);
    EXPECT_TRUE(pid_alive(running->pid));
    EXPECT_EQ(test::processes_working_in(dir), std::vector<uint32_t>{running->pid});
}

// The wall clock set by an hour after the app started: the watchdog's passes
// find it running and start no second copy, whether its record carries the
// process's start (it is the app) or only startedAt (the start is refused while
// the app works in its folder).
TEST_F(OneProcessTest, AWallClockStepGivesTheWatchdogNoSecondCopy) {
    struct Case {
        const char* what;
        bool keep_start;
        std::chrono::hours step;
    } cases[] = {
        {"set forward, a record with the start", true, 1h},
        {"set back, a record with the start", true, -1h},
        {"set forward, a record of the two-key form", false, 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = start_app_with_environment(paths, kApp, {}, probe);
        ASSERT_TRUE(first) << first.error().text();
        auto record = read_process_record(paths, kApp);
        ASSERT_TRUE(record);
        StoredMarker stepped = *record;
        stepped.startedAt = rfc3339_utc(*parse_rfc3339(record->startedAt) - c.step);
        if (!c.keep_start) {
            stepped.startTicks.reset();
            stepped.bootId.reset();
        }
        test::write_file(process_record_path(paths, kApp), stored_marker_to_json(stepped));

        WatchdogState state;
        for (int pass = 0; pass < 2; ++pass)
            watchdog_restart_pass(paths, maintenance, default_watchdog_hooks(start_with_probe(), probe), state);
        EXPECT_EQ(test::processes_working_in(dir), std::vector<uint32_t>{first->pid});
        if (c.keep_start) {
            auto running = app_process_status(paths, kApp, probe);
            ASSERT_TRUE(running);
            EXPECT_EQ(running->pid, first->pid);
        }
        (void)platform::signal_process_tree(first->pid, platform::StopSignal::kill);
        ASSERT_TRUE(test::wait_until([&] { return processes() == 0; }));
        remove_process_record(paths, kApp);
    }
}

}  // namespace
}  // namespace vexlo
