// The real launcher in a real window: under a virtual X display and a private
// session bus it starts, loads its page from the embedded files, the page calls
// a command through the bridge (seen in the launcher log), the setup brings up
// the local API and the autostart entry, a second launcher hands over and exits
// 0 while the first stays, and a screenshot of the screen is kept. A second
// launcher, whose page was built against the fake cloud, signs in through its
// window and shows the main screen; then its page tries what the window must
// not let a page do, and links, files and an empty page are dropped on the
// window, which keeps showing its page. Closing the window hides it only while
// a tray (a StatusNotifier host or an XEmbed system tray) shows the icon. The
// launcher's own update ends in a restart in place that leaves no zombie behind.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs_util.hpp"
#include "core/trust_overrides.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/proc.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInsideMarker = "VEXLO_WINDOW_TEST_INSIDE";

// Polls cond until it holds or the limit passes (a bound, not a timing assumption).
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

std::string file_text(const fs::path& p) { return read_text_file(p).value_or(""); }

platform::ChildExit run_to_end(platform::SpawnRequest request) {
    auto child = platform::spawn_child(request);
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    return platform::wait_child(child->pid).value_or(platform::ChildExit{-1, 0});
}

// Ends a started child when the test leaves, whichever assertion ended it.
struct StopOnExit {
    int pid;
    explicit StopOnExit(int child) : pid(child) {}
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;
    ~StopOnExit() {
        ::kill(pid, SIGTERM);
        (void)platform::wait_child(pid);
    }
};

// Takes a picture of the whole virtual screen.
void take_screenshot(const fs::path& file) {
    platform::SpawnRequest shot;
    shot.program = "import";
    shot.args = {"-window", "root", file.string()};
    EXPECT_EQ(run_to_end(shot).code, 0);
    std::printf("screenshot: %s\n", file.c_str());
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// The test helper that closes, looks at and drops things on a window of the display.
int x_window(std::vector<std::string> args) {
    platform::SpawnRequest request;
    request.program = (fs::path(VEXLO_TEST_BIN_DIR) / "x_window").string();
    request.args = std::move(args);
    request.stderr_to = platform::ChildStdio::from_descriptor(2);
    return run_to_end(request).code;
}

constexpr const char* kWindowTitle = "Vexlo Suite";

// The fake cloud on the loopback port the window tests' page was built
// against, with the demo account and a fixed one-time code; ended when the
// test leaves.
struct WindowCloud {
    const int port = VEXLO_WINDOW_E2E_CLOUD_PORT;
    fs::path output;
    std::optional<StopOnExit> stop;
    httplib::Client control{"127.0.0.1", port};

    explicit WindowCloud(fs::path output_file) : output(std::move(output_file)) {}

    // Starts it; false (with the reason added to the test) when it cannot.
    bool start() {
        platform::SpawnRequest req;
        req.program = "node";
        req.args = {fs::path(VEXLO_SOURCE_DIR).append("tests/fake-cloud/server.js").string(), "--port",
                    std::to_string(port)};
        req.env = {{"VEXLO_BUILD_DIR", fs::path(VEXLO_TEST_BIN_DIR).parent_path().string()}};
        // Emptied first: what it prints (its keys) is read back.
        req.stdout_to = platform::ChildStdio::truncate_to(output);
        req.stderr_to = platform::ChildStdio::same_as_stdout();
        auto cloud = platform::spawn_child(req);
        EXPECT_TRUE(cloud.has_value());
        if (!cloud) return false;
        stop.emplace(cloud->pid);
        auto ended = [&] { return platform::try_wait_child(cloud->pid).value_or(std::nullopt).has_value(); };
        EXPECT_TRUE(eventually([&] {
            if (ended()) return true;  // failed below
            auto r = control.Post("/__control/otp-code", R"({"code":"123456"})", "application/json");
            return r && r->status == 200;
        }));
        EXPECT_FALSE(ended()) << "the fake cloud ended:\n" << file_text(output);
        return !::testing::Test::HasFailure();
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

    // Posts a control operation; true when the cloud took it.
    bool set(const std::string& operation, const std::string& json) {
        auto r = control.Post("/__control/" + operation, json, "application/json");
        return r && r->status == 200;
    }

    // The update key's line the cloud prints at its start ("" before it did).
    std::string update_public_key() const {
        const std::string text = file_text(output);
        const std::string key = "VEXLO_UPDATE_PUBLIC_KEY=";
        size_t at = text.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return text.substr(at, text.find('\n', at) - at);
    }
};

// A launcher's own home and data folder, and where the window tests keep their
// screenshots and outputs.
struct WindowRun {
    test::TempDir root;
    fs::path home = root.path() / "home";
    fs::path local = root.path() / "local";
    fs::path out_dir = fs::path(VEXLO_TEST_BIN_DIR) / "test-output" / "shell";
    fs::path screenshot;

    WindowRun(const char* name, const char* screenshot_name) : root(name), screenshot(out_dir / screenshot_name) {
        fs::create_directories(home);
        fs::create_directories(local);
        fs::create_directories(out_dir);
        fs::remove(screenshot);
    }

    // The environment of a launcher started in this run, on the virtual display.
    std::vector<std::pair<std::string, std::string>> launcher_env(std::string cloud_base_url) const {
        return {
            {"HOME", home.string()},
            {"LOCALAPPDATA", local.string()},
            {"XDG_CONFIG_HOME", ""},
            {"XDG_DATA_HOME", ""},
            {"VEXLO_UI_SELFTEST", "1"},
            {"VEXLO_CLOUD_BASE_URL", std::move(cloud_base_url)},
            // Software rendering: the virtual display has no GPU.
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
        };
    }
};

TEST(WindowReal, LauncherStartsShowsItsPageAndKeepsOneInstance) {
    if (!platform::get_env(kInsideMarker)) {
        // This program itself runs again inside a virtual display and a session
        // bus, with an unlocked keyring so that saving the sign-in session asks
        // nobody for a password.
        platform::SpawnRequest wrap;
        wrap.program = "xvfb-run";
        auto exe = fs::read_symlink("/proc/self/exe");
        wrap.args = {"-a",
                     "-s",
                     "-screen 0 1280x800x24",
                     "dbus-run-session",
                     "--",
                     "/bin/sh",
                     "-c",
                     "printf 'senha-de-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                     "exec \"$0\" --gtest_filter='WindowReal.*'",
                     exe.string()};
        // The session bus starts helpers (portals, the keyring) with its own
        // environment: give the whole session a home of its own.
        test::TempDir session_home("vexlo-window-session");
        wrap.env = {{kInsideMarker, "1"},
                    {"HOME", session_home.path().string()},
                    {"XDG_CONFIG_HOME", ""},
                    {"XDG_CACHE_HOME", ""},
                    {"XDG_DATA_HOME", ""}};
        wrap.stdout_to = platform::ChildStdio::from_descriptor(1);
        wrap.stderr_to = platform::ChildStdio::from_descriptor(2);
        platform::ChildExit exit = run_to_end(wrap);
        EXPECT_EQ(exit.code, 0) << "the window test inside xvfb-run failed (output above)";
        return;
    }

    WindowRun run("vexlo-window", "window.png");
    const fs::path& home = run.home;
    const fs::path& local = run.local;
    const fs::path& out_dir = run.out_dir;
    const fs::path& screenshot = run.screenshot;

    platform::SpawnRequest launcher;
    launcher.program = VEXLO_LAUNCHER;
    launcher.args = {"--ignored-argument"};
    // Crash reports, if any, stay on this machine.
    launcher.env = run.launcher_env("http://127.0.0.1:9");
    launcher.stdout_to = platform::ChildStdio::append_to(out_dir / "launcher-output.txt");
    launcher.stderr_to = platform::ChildStdio::same_as_stdout();
    auto first = platform::spawn_child(launcher);
    ASSERT_TRUE(first.has_value());
    const int first_pid = first->pid;
    auto still_running = [&] { return !platform::try_wait_child(first_pid).value_or(std::nullopt).has_value(); };

    const fs::path data = local / "Vexlo";
    const fs::path log = data / "logs" / "launcher.log";
    EXPECT_TRUE(eventually([&] { return file_text(log).find("interface: página carregada") != std::string::npos; }))
        << "the page never logged through the bridge; launcher log:\n"
        << file_text(log) << "\noutput:\n"
        << file_text(out_dir / "launcher-output.txt");
    EXPECT_TRUE(eventually([&] { return fs::exists(data / "local-api.json"); }));
    const fs::path entry = home / ".config" / "autostart" / "com.qarnelix.launcher.desktop";
    EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));
    EXPECT_NE(file_text(entry).find(std::string("Exec=\"") + fs::canonical(VEXLO_LAUNCHER).string() + "\""),
              std::string::npos)
        << file_text(entry);

    take_screenshot(screenshot);
    EXPECT_TRUE(fs::exists(screenshot));

    // A second start hands over to the first and ends at once with 0, leaving
    // the first one's local API file alone.
    const std::string api_before = file_text(data / "local-api.json");
    platform::ChildExit second = run_to_end(launcher);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.signal, 0);
    EXPECT_TRUE(still_running());
    EXPECT_EQ(file_text(data / "local-api.json"), api_before);

    ASSERT_TRUE(still_running());
    ::kill(first_pid, SIGTERM);
    auto ended = platform::wait_child(first_pid);
    EXPECT_TRUE(ended.has_value());
}

// The page of this launcher build talks to the fake cloud on a fixed loopback
// port and, opened with ?selftest, signs in as a person would (typing the demo
// account and the one-time code into the form); it logs when the main screen
// shows, then tries the window's limits and logs what it found.
TEST(WindowReal, SignsInShowsTheMainScreenAndKeepsTheWindowTheLaunchers) {
    if (!platform::get_env(kInsideMarker)) GTEST_SKIP() << "runs inside the virtual display";
    WindowRun run("vexlo-window-signin", "window-main-screen.png");
    const fs::path& local = run.local;
    const fs::path& out_dir = run.out_dir;
    const fs::path& screenshot = run.screenshot;

    WindowCloud cloud(out_dir / "fake-cloud-output.txt");
    ASSERT_TRUE(cloud.start());
    const int port = cloud.port;
    httplib::Client& control = cloud.control;

    platform::SpawnRequest launcher;
    launcher.program = VEXLO_LAUNCHER_WINDOW_E2E;
    launcher.env = run.launcher_env(cloud.url());
    launcher.stdout_to = platform::ChildStdio::append_to(out_dir / "launcher-signin-output.txt");
    launcher.stderr_to = platform::ChildStdio::same_as_stdout();
    auto started = platform::spawn_child(launcher);
    ASSERT_TRUE(started.has_value());
    const StopOnExit stop_launcher{started->pid};

    const fs::path log = local / "Vexlo" / "logs" / "launcher.log";
    EXPECT_TRUE(eventually([&] { return file_text(log).find("interface: tela principal") != std::string::npos; }, 90s))
        << "the page never reached the main screen; launcher log:\n"
        << file_text(log) << "\noutput:\n"
        << file_text(out_dir / "launcher-signin-output.txt");

    take_screenshot(screenshot);

    // The cloud saw the sign-in and the main screen's calls.
    auto seen = control.Get("/__control/log");
    ASSERT_TRUE(seen);
    for (const char* path : {"/auth/otp/request", "/auth/otp/verify", "/auth/me", "/me/catalog"})
        EXPECT_NE(seen->body.find(path), std::string::npos) << path;

    // Then the page tried what a page must not do. Every call got an answer,
    // a wrong argument of the folder picker included; no script of the page
    // saw the bridge's token or channel; the page's policy kept its requests
    // and frames to its own origin and the cloud; and it could not leave.
    std::string limits;
    EXPECT_TRUE(eventually([&] {
        std::string text = file_text(log);
        size_t at = text.find("interface: limites: ");
        if (at == std::string::npos) return false;
        limits = text.substr(at, text.find('\n', at) - at);
        return true;
    })) << "the page's trials never ended; launcher log:\n"
        << file_text(log) << "\noutput:\n"
        << file_text(out_dir / "launcher-signin-output.txt");
    for (const char* expected :
         {"surrogate=erro invalid args `line` for command `log_line`", "profundo=erro ",
          "seletor=erro invalid args `directory` for command `plugin:dialog|open`: invalid type: string \"sim\", "
          "expected a boolean",
          "segredo=protegido", "fetch=erro "})
        EXPECT_NE(limits.find(expected), std::string::npos) << expected << " in " << limits;
    const std::string refused = "janela: navegação recusada para ";
    EXPECT_TRUE(eventually([&] { return file_text(log).find(refused + "http://localhost:") != std::string::npos; }))
        << file_text(log);

    // A link and a file dropped on the window do not replace the page either.
    // A dropped link is refused by the window; a dropped file does not always
    // get as far as a navigation (the web view may set it aside on its own),
    // so for it what counts is that its page never showed: the image it holds
    // is never asked of the cloud. Each drop ends before the next
    // starts, so once the last link's refusal is logged the file's drop has
    // been dealt with.
    const fs::path dropped = run.root.path() / "dropped.html";
    ASSERT_FALSE(platform::write_file(dropped, fmt::format("<img src=\"http://localhost:{}/__trial/file\">", port)));
    struct Drop {
        std::string uri;
        std::string logged;  // "" when the window need not log it
    };
    const Drop drops[] = {
        {fmt::format("http://127.0.0.1:{}/__trial/drop", port), fmt::format("{}http://127.0.0.1:{}", refused, port)},
        {"file://" + dropped.string(), ""},
        {fmt::format("http://[::1]:{}/__trial/last", port), fmt::format("{}http://[::1]:{}", refused, port)},
    };
    for (const Drop& d : drops) {
        SCOPED_TRACE(d.uri);
        const size_t before = d.logged.empty() ? 0 : count_of(file_text(log), d.logged);
        EXPECT_EQ(x_window({"drop", kWindowTitle, d.uri}), 0);
        if (d.logged.empty()) continue;
        EXPECT_TRUE(eventually([&] { return count_of(file_text(log), d.logged) > before; })) << file_text(log);
    }
    // An empty page dropped on the window is one the web view may show (empty
    // frames belong inside the page), but the window goes back to the
    // launcher's page at once: the page loads and logs through the bridge again.
    const std::string loaded = "interface: página carregada";
    const size_t loads_before = count_of(file_text(log), loaded);
    EXPECT_EQ(x_window({"drop", kWindowTitle, "about:blank"}), 0);
    EXPECT_TRUE(eventually([&] { return count_of(file_text(log), loaded) > loads_before; }))
        << "the window stayed blank after about:blank was dropped; launcher log:\n"
        << file_text(log);
    EXPECT_NE(file_text(log).find("janela: a página trocada por about: volta à página do launcher"), std::string::npos)
        << file_text(log);
    take_screenshot(out_dir / "window-after-drops.png");
    seen = control.Get("/__control/log");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body.find("/__trial/"), std::string::npos) << "a request got past the page's limits";
}

// The tray icon brings the window back only where a tray shows it: a
// StatusNotifier host on the session bus, or an XEmbed system tray (a panel
// such as trayer or tint2) that holds the indicator's fallback icon. There,
// closing hides the window, the launcher keeps running (and with it the local
// API, the watchdog and any install) and its window can be shown again;
// without a tray of either kind the close ends the launcher, as it does
// without a tray icon, and the log says why once.
TEST(WindowReal, ClosingTheWindowHidesItOnlyWhileATrayShowsTheIcon) {
    if (!platform::get_env(kInsideMarker)) GTEST_SKIP() << "runs inside the virtual display";
    const std::string no_host = "bandeja sem hospedeiro na sessão: fechar a janela encerra o launcher";
    enum class Tray { none, status_notifier_host, xembed_system_tray };
    struct Case {
        const char* name;
        Tray tray;
        const char* screenshot;
    };
    const Case cases[] = {
        {"without a tray", Tray::none, "window-close-no-tray.png"},
        {"with a StatusNotifier host", Tray::status_notifier_host, "window-close-host.png"},
        {"with an XEmbed system tray", Tray::xembed_system_tray, "window-close-xembed.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRun run("vexlo-window-close", c.screenshot);
        std::optional<StopOnExit> stop_tray;
        if (c.tray == Tray::status_notifier_host) {
            const fs::path ready = run.root.path() / "watcher.txt";
            platform::SpawnRequest watcher;
            watcher.program = (fs::path(VEXLO_TEST_BIN_DIR) / "status_notifier_watcher").string();
            watcher.stdout_to = platform::ChildStdio::append_to(ready);
            auto started = platform::spawn_child(watcher);
            ASSERT_TRUE(started.has_value());
            stop_tray.emplace(started->pid);
            ASSERT_TRUE(eventually([&] { return file_text(ready).find("ready") != std::string::npos; }));
        } else if (c.tray == Tray::xembed_system_tray) {
            // A real system tray of the older kind: it owns _NET_SYSTEM_TRAY_S0
            // and embeds the icons that dock with it.
            platform::SpawnRequest tray;
            tray.program = "trayer";
            tray.args = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"};
            tray.stdout_to = platform::ChildStdio::append_to(run.out_dir / "trayer-output.txt");
            tray.stderr_to = platform::ChildStdio::same_as_stdout();
            auto started = platform::spawn_child(tray);
            ASSERT_TRUE(started.has_value()) << "trayer is installed by scripts/setup";
            stop_tray.emplace(started->pid);
        }

        platform::SpawnRequest launcher;
        launcher.program = VEXLO_LAUNCHER;
        launcher.env = run.launcher_env("http://127.0.0.1:9");
        launcher.stdout_to = platform::ChildStdio::append_to(run.out_dir / "launcher-close-output.txt");
        launcher.stderr_to = platform::ChildStdio::same_as_stdout();
        auto started = platform::spawn_child(launcher);
        ASSERT_TRUE(started.has_value());
        const int pid = started->pid;
        std::optional<platform::ChildExit> ended;
        auto still_running = [&] {
            if (!ended) ended = platform::try_wait_child(pid).value_or(std::nullopt);
            return !ended.has_value();
        };
        const fs::path log = run.local / "Vexlo" / "logs" / "launcher.log";
        const std::string loaded = "interface: página carregada";
        EXPECT_TRUE(eventually([&] { return file_text(log).find(loaded) != std::string::npos; })) << file_text(log);
        if (c.tray == Tray::xembed_system_tray) {
            EXPECT_TRUE(eventually([&] {
                return x_window({"tray-icon", kWindowTitle}) == 0;
            })) << "the system tray never showed the icon:\n"
                << file_text(run.out_dir / "trayer-output.txt");
        }

        EXPECT_EQ(x_window({"close", kWindowTitle}), 0);
        if (c.tray != Tray::none) {
            EXPECT_TRUE(eventually([&] { return x_window({"viewable", kWindowTitle}) == 1; }));
            take_screenshot(run.screenshot);
            EXPECT_EQ(file_text(log).find(no_host), std::string::npos) << file_text(log);
            // A launcher that ended would make the second start below the first one.
            if (!still_running()) {
                ADD_FAILURE() << "closing the window ended the launcher:\n" << file_text(log);
                continue;
            }
            // Shown again: a second start hands over to this launcher, which
            // shows its window as "Abrir o launcher" does.
            EXPECT_EQ(run_to_end(launcher).code, 0);
            EXPECT_TRUE(eventually([&] { return x_window({"viewable", kWindowTitle}) == 0; }));
            EXPECT_TRUE(still_running());
            ::kill(pid, SIGTERM);
            (void)platform::wait_child(pid);
        } else {
            EXPECT_TRUE(eventually([&] { return !still_running(); })) << file_text(log);
            if (still_running()) {
                ::kill(pid, SIGTERM);
                (void)platform::wait_child(pid);
                continue;
            }
            EXPECT_EQ(ended->code, 0);
            EXPECT_EQ(ended->signal, 0);
            EXPECT_EQ(count_of(file_text(log), no_host), 1u) << file_text(log);
        }
    }
}

// The children of pid that ended and were never reaped, as "pid (name)".
std::vector<std::string> zombie_children(int pid) {
    std::vector<std::string> zombies;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto st = platform::read_process_stat(static_cast<platform::ProcessId>(std::stoul(name)));
        if (!st || st->ppid != static_cast<platform::ProcessId>(pid) || st->state != 'Z') continue;
        std::string comm = file_text(it->path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        zombies.push_back(fmt::format("{} ({})", name, comm));
    }
    return zombies;
}

// The launcher's own update ends in a restart in place: the new program
// replaces the running one under the same pid and shows its page again. The
// cloud refuses this launcher's version, so its page updates by itself
// (download, stop the apps, install, restart). The old program's web view
// processes must not stay behind as zombies of the new one, nor anything
// else it started.
TEST(WindowReal, TheRestartAfterTheLaunchersOwnUpdateLeavesNoZombieChild) {
    if (!platform::get_env(kInsideMarker)) GTEST_SKIP() << "runs inside the virtual display";
    if (!core::test_overrides_honoured()) GTEST_SKIP() << "this build does not take the update key of a test";
    WindowRun run("vexlo-window-restart", "window-after-restart.png");
    const fs::path& out_dir = run.out_dir;

    WindowCloud cloud(out_dir / "fake-cloud-restart-output.txt");
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(eventually([&] { return !cloud.update_public_key().empty(); }));
    ASSERT_TRUE(cloud.set("launcher-update", R"({"version":"9.9.9"})"));
    ASSERT_TRUE(cloud.set("minimum-launcher-version", R"({"version":"9.9.9"})"));

    // The program the update replaces: a file of the test's own (the launcher
    // under test restarts from its own file, which stays as it is).
    const fs::path target = run.root.path() / "bin" / "vexlo-launcher";
    fs::create_directories(target.parent_path());
    ASSERT_FALSE(platform::write_file(target, "#!/bin/sh\necho 'vexlo-launcher 1.5.3'\n"));
    fs::permissions(target, fs::perms::owner_all);

    platform::SpawnRequest launcher;
    launcher.program = VEXLO_LAUNCHER_WINDOW_E2E;
    launcher.env = run.launcher_env(cloud.url());
    launcher.env.emplace_back("VEXLO_UPDATE_PUBLIC_KEY", cloud.update_public_key());
    launcher.env.emplace_back("VEXLO_UPDATE_TARGET_EXE", target.string());
    launcher.stdout_to = platform::ChildStdio::append_to(out_dir / "launcher-restart-output.txt");
    launcher.stderr_to = platform::ChildStdio::same_as_stdout();
    auto started = platform::spawn_child(launcher);
    ASSERT_TRUE(started.has_value());
    const int pid = started->pid;
    const StopOnExit stop_launcher{pid};
    const fs::path log = run.local / "Vexlo" / "logs" / "launcher.log";
    auto context = [&] { return file_text(log) + "\noutput:\n" + file_text(out_dir / "launcher-restart-output.txt"); };

    // Once the update is downloaded the cloud takes it back and serves this
    // version again, so the restarted launcher signs in and stays.
    ASSERT_TRUE(
        eventually([&] { return file_text(log).find("launcher-update: 9.9.9 baixada") != std::string::npos; }, 90s))
        << context();
    ASSERT_TRUE(cloud.set("launcher-update", R"({"withdraw":true})"));
    ASSERT_TRUE(cloud.set("minimum-launcher-version", R"({"version":null})"));

    // The same process runs the new start: its page loads again and reaches the main screen.
    EXPECT_TRUE(eventually([&] { return count_of(file_text(log), "interface: página carregada") >= 2; }, 90s))
        << context();
    EXPECT_TRUE(eventually([&] { return file_text(log).find("interface: tela principal") != std::string::npos; }, 90s))
        << context();
    ASSERT_FALSE(platform::try_wait_child(pid).value_or(std::nullopt).has_value()) << context();
    EXPECT_NE(file_text(target).find("vexlo-launcher 9.9.9"), std::string::npos) << "the update was not installed";
    EXPECT_EQ(file_text(log).find("launcher-update FALHOU"), std::string::npos) << context();
    take_screenshot(run.screenshot);

    // Nothing the old program started is left unreaped (a zombie of this
    // launcher would stay for as long as it runs).
    std::vector<std::string> zombies;
    EXPECT_TRUE(eventually(
        [&] {
            zombies = zombie_children(pid);
            return zombies.empty();
        },
        20s))
        << "zombie children of the restarted launcher: " << fmt::format("{}", fmt::join(zombies, ", "));
}

TEST(WindowReal, WithoutADisplayTheStartStopsWith101AndReportsIt) {
    if (platform::get_env(kInsideMarker)) GTEST_SKIP() << "runs outside the virtual display";
    test::TempDir root("vexlo-nodisplay");
    test::HttpServer cloud;
    cloud.serve_bytes("POST /api/9/envelope/", "{}");
    const fs::path output = root.path() / "output.txt";

    platform::SpawnRequest launcher;
    launcher.program = VEXLO_LAUNCHER;
    launcher.env = {{"HOME", root.path().string()},
                    {"LOCALAPPDATA", (root.path() / "local").string()},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""},
                    {"VEXLO_CLOUD_BASE_URL", cloud.url("")}};
    launcher.stderr_to = platform::ChildStdio::append_to(output);
    platform::ChildExit exit = run_to_end(launcher);

    EXPECT_EQ(exit.code, 101);
    EXPECT_NE(file_text(output).find("running the application failed"), std::string::npos) << file_text(output);
    auto reports = cloud.requests("POST /api/9/envelope/");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].body.find("running the application failed"), std::string::npos);
}

}  // namespace
}  // namespace vexlo
