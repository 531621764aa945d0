// What the launcher's window costs while nobody touches it: the CPU time of
// the launcher and every process it started (WebKit's web and network
// processes) over a quiet minute, on the sign-in screen and on the main screen
// with five running apps, under a virtual X display (software rendering, as on
// a machine without a GPU).
//   bench_idle_window [--seconds 60] [--settle 5]
#include <httplib.h>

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
        double used = cpu_seconds_of(p) - (before.contains(p) ? before[p] : 0);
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

}  // namespace

int main(int argc, char** argv) {
    if (int code = run_inside_display(argc, argv); code >= 0) return code;
    Flags flags(argc, argv);
    const double seconds = static_cast<double>(flags.number("seconds", 60));
    const double settle = static_cast<double>(flags.number("settle", 5));

    test::TempDataDir data;  // LOCALAPPDATA of this process and of the launchers
    const fs::path home = data.local_app_data() / "home";
    fs::create_directories(home);
    const fs::path log = data.root() / "logs" / "launcher.log";
    auto env = [&](std::string cloud) {
        return std::vector<std::pair<std::string, std::string>>{{"HOME", home.string()},
                                                                {"LOCALAPPDATA", data.local_app_data().string()},
                                                                {"XDG_CONFIG_HOME", ""},
                                                                {"XDG_DATA_HOME", ""},
                                                                {"VEXLO_UI_SELFTEST", "1"},
                                                                {"VEXLO_CLOUD_BASE_URL", std::move(cloud)}};
    };

    // 1. The sign-in screen (nothing stored, no cloud to reach).
    Cost signin;
    {
        platform::SpawnRequest launcher;
        launcher.program = VEXLO_LAUNCHER;
        launcher.env = env("http://127.0.0.1:9");
        auto child = platform::spawn_child(launcher);
        if (!child) return 1;
        if (!wait_for([&] { return log_has(log, "interface: página carregada"); }, 30)) {
            fmt::print("the sign-in screen never painted\n");
            end_tree(child->pid);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        signin = idle_cost(child->pid, seconds);
        end_tree(child->pid);
        fmt::print("sign-in screen: {:.2f} s CPU over {:.0f} s ({})\n", signin.total, seconds, breakdown(signin));
    }
    std::error_code ec;
    fs::remove(log, ec);

    // 2. The main screen with five running apps, signed in against the fake cloud.
    const std::vector<std::string> apps = {"vexlo-edge", "vexlo-frontman", "vexlo-menu", "vexlo-self",
                                           "vexlo-dashboard"};
    const core::Paths paths = *core::Paths::from_env();
    test::install_fake_node_runtime(data.root());
    for (const auto& app : apps) test::install_fake_node_app(data.root(), app, {{"FAKE_APP_PORT", "any"}});
    core::Settings settings = core::settings_load(paths);
    settings.shouldBeRunning = apps;
    (void)core::settings_save(settings, paths);
    for (const auto& app : apps) {
        if (auto started = supervise::start_app_process(paths, app); !started) {
            fmt::print("cannot start {}: {}\n", app, started.error());
            test::kill_recorded_apps(data.root());
            return 1;
        }
    }

    const int port = VEXLO_WINDOW_E2E_CLOUD_PORT;
    platform::SpawnRequest cloud_req;
    cloud_req.program = "node";
    cloud_req.args = {fs::path(VEXLO_SOURCE_DIR).append("tests/fake-cloud/server.js").string(), "--port",
                      std::to_string(port)};
    cloud_req.env = {{"VEXLO_BUILD_DIR", fs::path(VEXLO_LAUNCHER).parent_path().string()}};
    auto cloud = platform::spawn_child(cloud_req);
    if (!cloud) return 1;
    httplib::Client control("127.0.0.1", port);
    const bool cloud_up = wait_for(
        [&] {
            auto r = control.Post("/__control/otp-code", R"({"code":"123456"})", "application/json");
            return r && r->status == 200;
        },
        30);
    // One branch holding the five apps.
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
        end_tree(cloud->pid);
        test::kill_recorded_apps(data.root());
        return 1;
    }

    Cost main_screen;
    {
        platform::SpawnRequest launcher;
        launcher.program = VEXLO_LAUNCHER_WINDOW_E2E;
        launcher.env = env(fmt::format("http://127.0.0.1:{}", port));
        auto child = platform::spawn_child(launcher);
        if (!child) return 1;
        if (!wait_for([&] { return log_has(log, "interface: tela principal"); }, 60)) {
            std::ifstream in(log);
            fmt::print("the main screen never showed; launcher log:\n{}\n",
                       std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
            end_tree(child->pid);
            end_tree(cloud->pid);
            test::kill_recorded_apps(data.root());
            return 1;
        }
        bool all_running = wait_for(
            [&] {
                for (const auto& app : apps)
                    if (!supervise::app_listening_port(paths, app)) return false;
                return true;
            },
            30);
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        main_screen = idle_cost(child->pid, seconds);
        end_tree(child->pid);
        fmt::print("main screen, {} apps {}: {:.2f} s CPU over {:.0f} s ({})\n", apps.size(),
                   all_running ? "running" : "(not all running)", main_screen.total, seconds, breakdown(main_screen));
    }
    end_tree(cloud->pid);
    test::kill_recorded_apps(data.root());

    const double ratio = main_screen.total / std::max(signin.total, 0.01);
    fmt::print("idle main screen with five running apps / idle sign-in screen: {:.2f}x (target <= 2x: {})\n", ratio,
               target_line(ratio <= 2.0));
    return 0;
}
