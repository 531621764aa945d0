// What the launcher's window costs while nobody touches it: the CPU time of
// the launcher and every process it started (WebKit's web and network
// processes) over quiet seconds, on the main screen with N running apps and
// on the sign-in screen, under a virtual X display (software rendering, as on
// a machine without a GPU). Each round measures both screens, alternating
// which goes first; the ratio pairs the two of one round.
//   bench_idle_window [--apps 5] [--rounds 3] [--seconds 20] [--settle 5]
#include <httplib.h>

#include "commands/session_store.hpp"
#include "core/settings.hpp"
#include "supervise/app_status.hpp"
#include "supervise/start.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "window_util.hpp"

namespace fs = std::filesystem;

using namespace vexlo;
using namespace vexlo::bench;

namespace {

bool log_has(const fs::path& log, const std::string& text) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
}

bool wait_for(const std::function<bool()>& cond, double seconds) {
    const auto t0 = Clock::now();
    while (seconds_since(t0) < seconds) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

struct Cost {
    double total = 0;
    std::map<std::string, double> by_name;
};

// CPU seconds the process tree spends over `seconds` of quiet.
Cost idle_cost(int pid, double seconds) {
    std::map<int, double> before;
    for (int p : process_tree(pid)) before[p] = cpu_seconds_of(p);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Cost cost;
    for (int p : process_tree(pid)) {
        const double now = cpu_seconds_of(p);
        if (now <= 0) continue;  // ended between the listing and the read
        double used = now - (before.contains(p) ? before[p] : 0);
        cost.total += used;
        cost.by_name[process_name(p)] += used;
    }
    return cost;
}

std::string breakdown(const Cost& c) {
    std::string out;
    for (const auto& [name, s] : c.by_name) out += fmt::format("{} {:.2f} s; ", name, s);
    return out;
}

// The apps of the main screen: the five of a shop first, then numbered ones.
std::vector<std::string> app_names(int count) {
    std::vector<std::string> apps = {"vexlo-edge", "vexlo-frontman", "vexlo-menu", "vexlo-self", "vexlo-dashboard"};
    apps.resize(std::min<size_t>(apps.size(), static_cast<size_t>(std::max(count, 0))));
    for (int i = static_cast<int>(apps.size()) + 1; i <= count; ++i) apps.push_back(fmt::format("vexlo-app-{:02}", i));
    return apps;
}

// Each launch starts signed out: the session a main-screen run stored in the
// keyring would take a later launch past the sign-in form.
void forget_session() {
    if (auto removed = commands::delete_stored_session(*commands::credential_session_store()); !removed)
        throw std::runtime_error("cannot remove the stored session: " + removed.error().text());
}

// Starts the launcher, waits for `ready` in its log, lets it settle and sums
// its CPU time over `seconds`; nullopt (after printing the log) when it never
// got there.
std::optional<Cost> measure_screen(const std::string& program, std::vector<std::pair<std::string, std::string>> env,
                                   const fs::path& log, const std::string& ready, double limit, double settle,
                                   double seconds, const std::function<bool()>& also_ready = {}) {
    forget_session();
    std::error_code ec;
    fs::remove(log, ec);
    platform::SpawnRequest launcher;
    launcher.program = program;
    launcher.env = std::move(env);
    auto child = platform::spawn_child(launcher);
    if (!child) return std::nullopt;
    if (!wait_for([&] { return log_has(log, ready); }, limit) || (also_ready && !wait_for(also_ready, 30))) {
        std::ifstream in(log);
        fmt::print("the screen never showed (\"{}\"); launcher log:\n{}\n", ready,
                   std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        end_tree(child->pid);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    Cost cost = idle_cost(child->pid, seconds);
    end_tree(child->pid);
    return cost;
}

}  // namespace

int main(int argc, char** argv) {
    if (int code = run_inside_display(argc, argv); code >= 0) return code;
    Flags flags(argc, argv);
    const double seconds = static_cast<double>(flags.number("seconds", 20));
    const double settle = static_cast<double>(flags.number("settle", 5));
    const int rounds = static_cast<int>(std::max(1LL, flags.number("rounds", 3)));
    const std::vector<std::string> apps = app_names(static_cast<int>(flags.number("apps", 5)));

    test::TempDataDir data;  // LOCALAPPDATA of this process and of the main screen's launcher
    const fs::path home = data.local_app_data() / "home";
    fs::create_directories(home);
    // The sign-in screen's launcher has a data folder of its own, empty: no apps, nothing stored.
    test::TempDir signin_local("vexlo-bench-idle-signin");
    auto env = [&](const fs::path& local, std::string cloud) {
        return std::vector<std::pair<std::string, std::string>>{
            {"HOME", home.string()}, {"LOCALAPPDATA", local.string()}, {"XDG_CONFIG_HOME", ""},
            {"XDG_DATA_HOME", ""},   {"VEXLO_UI_SELFTEST", "1"},       {"VEXLO_CLOUD_BASE_URL", std::move(cloud)}};
    };

    // The main screen's apps, installed, wanted running and started once for all rounds.
    const core::Paths paths = *core::Paths::from_env();
    test::install_fake_node_runtime(data.root());
    for (const auto& app : apps) test::install_fake_node_app(data.root(), app, {{"FAKE_APP_PORT", "any"}});
    core::Settings settings = core::settings_load(paths);
    settings.shouldBeRunning = apps;
    (void)core::settings_save(settings, paths);
    for (const auto& app : apps) {
        if (auto started = supervise::start_app_process(paths, app); !started) {
            fmt::print("cannot start {}: {}\n", app, started.error().text());
            test::kill_recorded_apps(data.root());
            return 1;
        }
    }

    // The fake cloud on the port the window-test page was built for, with one branch holding the apps.
    const int port = VEXLO_WINDOW_E2E_CLOUD_PORT;
    platform::SpawnRequest cloud_req;
    cloud_req.program = "node";
    cloud_req.args = {fs::path(VEXLO_SOURCE_DIR).append("tests/fake-cloud/server.js").string(), "--port",
                      std::to_string(port)};
    cloud_req.env = {{"VEXLO_BUILD_DIR", fs::path(VEXLO_LAUNCHER).parent_path().string()}};
    auto cloud = platform::spawn_child(cloud_req);
    if (!cloud) {
        test::kill_recorded_apps(data.root());
        return 1;
    }
    auto end_all = [&] {
        end_tree(cloud->pid);
        test::kill_recorded_apps(data.root());
    };
    httplib::Client control("127.0.0.1", port);
    const bool cloud_up = wait_for(
        [&] {
            auto r = control.Post("/__control/otp-code", R"({"code":"123456"})", "application/json");
            return r && r->status == 200;
        },
        30);
    std::string branch;
    if (auto state = control.Get("/__control/state"); state && state->status == 200) {
        auto j = nlohmann::json::parse(state->body, nullptr, false);
        if (!j.is_discarded() && !j["branches"].empty()) branch = j["branches"][0].value("customerCompanyBranchId", "");
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& app : apps) items.push_back({{"platform", app}, {"delivery", "managed"}});
    auto set = control.Post("/__control/catalog", nlohmann::json{{"branchId", branch}, {"items", items}}.dump(),
                            "application/json");
    if (!cloud_up || !set || set->status != 200) {
        fmt::print("the fake cloud did not take the catalog\n");
        end_all();
        return 1;
    }

    fmt::print("{} running apps, {} paired rounds of {:.0f} s each screen after {:.0f} s of settling\n", apps.size(),
               rounds, seconds, settle);
    PairedRounds idle;
    try {
        for (int i = 0; i < rounds; ++i) {
            std::optional<Cost> main_screen, signin;
            bool all_running = false;
            run_round(
                i,
                [&] {
                    main_screen = measure_screen(VEXLO_LAUNCHER_WINDOW_E2E,
                                                 env(data.local_app_data(), fmt::format("http://127.0.0.1:{}", port)),
                                                 data.root() / "logs" / "launcher.log", "interface: tela principal", 60,
                                                 settle, seconds, [&] {
                                                     for (const auto& app : apps)
                                                         if (!supervise::app_listening_port(paths, app)) return false;
                                                     return all_running = true;
                                                 });
                },
                [&] {
                    // Nothing stored and no cloud to reach.
                    signin = measure_screen(VEXLO_LAUNCHER, env(signin_local.path(), "http://127.0.0.1:9"),
                                            signin_local.path() / "Vexlo" / "logs" / "launcher.log",
                                            "interface: página carregada", 30, settle, seconds);
                });
            if (!main_screen || !signin) {
                end_all();
                return 1;
            }
            fmt::print("round {} ({}): main screen, {} apps {}: {:.2f} s CPU ({}); sign-in screen: {:.2f} s CPU ({}); "
                       "ratio {:.2f}\n",
                       i + 1, first_side(i), apps.size(), all_running ? "running" : "(not all running)",
                       main_screen->total, breakdown(*main_screen), signin->total, breakdown(*signin),
                       main_screen->total / std::max(signin->total, 0.01));
            idle.add(main_screen->total, signin->total);
        }
    } catch (const std::exception& e) {
        fmt::print("bench_idle_window: {}\n", e.what());
        end_all();
        return 1;
    }
    end_all();

    print_paired(fmt::format("idle main screen, {} apps", apps.size()), idle, at_most(1.5), "s CPU", "sign-in");
    return 0;
}
