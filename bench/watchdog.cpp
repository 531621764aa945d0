// The watchdog's idle cost: five apps the settings want running, all up (real
// fake_app processes), and the real watchdog loop with its period cut short so
// that a day of passes (86400 s / 15 s = 5760) runs in seconds. The CPU time the
// process spends over those passes, per pass and per app, is what a launcher
// left running all day pays for watching.
//
//   bench_watchdog [--passes 5760] [--period-ms 1] [--apps 5]
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "core/settings.hpp"
#include "supervise/app_status.hpp"
#include "supervise/start.hpp"
#include "supervise/watchdog.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::bench;
using namespace std::chrono_literals;

namespace {

// Counts the loop's sleeps; after the last wanted pass the loop is parked for
// good (the loop never returns). Leaked on purpose: the parked thread outlives main.
struct PassCounter {
    std::mutex mu;
    std::condition_variable cv;
    long long passes = 0;
    long long wanted = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    const long long passes = flags.number("passes", 5760);
    const auto period = std::chrono::milliseconds(flags.number("period-ms", 1));
    const int app_count = static_cast<int>(flags.number("apps", 5));
    if (!fs::exists(test::fake_app_program())) {
        fmt::print("bench_watchdog: {} is not built (cmake --build <dir> --target fake_app)\n",
                   test::fake_app_program().string());
        return 2;
    }

    test::TempDataDir data;
    const core::Paths paths = *core::Paths::from_env();
    test::install_fake_node_runtime(data.root());
    std::vector<std::string> apps;
    for (int i = 1; i <= app_count; ++i) {
        apps.push_back(fmt::format("bench-app-{}", i));
        test::install_fake_node_app(data.root(), apps.back(), {{"FAKE_APP_PORT", "any"}});
    }
    core::Settings settings = core::settings_load(paths);
    settings.shouldBeRunning = apps;
    if (!core::settings_save(settings, paths)) {
        fmt::print("cannot save the settings\n");
        return 1;
    }
    for (const auto& app : apps) {
        auto started = supervise::start_app_process(paths, app);
        if (!started) {
            fmt::print("cannot start {}: {}\n", app, started.error().text());
            test::kill_recorded_apps(data.root());
            return 1;
        }
    }
    const bool listening = test::wait_until([&] {
        for (const auto& app : apps)
            if (!supervise::app_listening_port(paths, app)) return false;
        return true;
    });
    if (!listening) {
        fmt::print("the apps did not come up\n");
        test::kill_recorded_apps(data.root());
        return 1;
    }

    std::atomic<int> restarts{0};
    supervise::WatchdogHooks hooks = supervise::default_watchdog_hooks(
        [&](const core::Paths& p, std::string_view app, const supervise::SpawnCheck& check) {
            ++restarts;
            return supervise::start_app_process(p, app, check);
        });
    hooks.period = period;
    auto* counter = new PassCounter;
    counter->wanted = passes;
    hooks.sleep = [counter](std::chrono::steady_clock::duration d) {
        std::unique_lock lk(counter->mu);
        if (++counter->passes == 1) counter->cv.notify_all();
        if (counter->passes >= counter->wanted + 1) {
            counter->cv.notify_all();
            counter->cv.wait(lk, [] { return false; });
        }
        lk.unlock();
        std::this_thread::sleep_for(d);
    };
    const auto* maintenance = new supervise::Maintenance;

    fmt::print("{} apps up and wanted; {} watchdog passes {} ms apart (a day at 15 s is 5760)\n", app_count, passes,
               period.count());
    // The first pass fills the port cache; the clock starts after it.
    std::thread([&paths, maintenance, hooks] { supervise::watchdog_loop(paths, *maintenance, hooks); }).detach();
    double cpu0 = 0;
    Clock::time_point wall0;
    {
        std::unique_lock lk(counter->mu);
        counter->cv.wait(lk, [&] { return counter->passes >= 1; });
        cpu0 = process_cpu_seconds();
        wall0 = Clock::now();
        counter->cv.wait(lk, [&] { return counter->passes >= counter->wanted + 1; });
    }
    const double cpu = process_cpu_seconds() - cpu0;
    const double wall = seconds_since(wall0);
    const double sleeping = static_cast<double>(passes) * std::chrono::duration<double>(period).count();

    const double per_pass_ms = cpu / static_cast<double>(passes) * 1000.0;
    const double per_app_ms = per_pass_ms / app_count;
    fmt::print("CPU {:.3f} s over {} passes (wall {:.2f} s, of which {:.2f} s asleep)\n", cpu, passes, wall, sleeping);
    fmt::print("per pass {:.3f} ms CPU; per app per pass {:.3f} ms (target < 1 ms: {})\n", per_pass_ms, per_app_ms,
               per_app_ms < 1.0 ? "ok" : "MISSED");
    fmt::print("a real day at 15 s: {:.2f} s CPU; restarts during the run: {}\n", per_pass_ms * 5760 / 1000.0,
               restarts.load());
    test::kill_recorded_apps(data.root());
    // The watchdog thread stays parked with its references; leave without
    // unwinding under it, so the data folder is removed here.
    std::error_code ec;
    fs::remove_all(data.local_app_data(), ec);
    std::fflush(stdout);
    std::quick_exit(restarts.load() == 0 ? 0 : 1);
}
