// start_app, stop_app, stop_all_apps, uninstall_app, open_app_folder,
// read_app_log and log_line, with real fake-app processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_fixture.hpp"
#include "core/settings.hpp"
#include "platform/proc.hpp"
#include "supervise/app_environment.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/maintenance.hpp"
#include "supervise/stop.hpp"
#include "supervise/watchdog.hpp"
#include "support/small_disk.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;

class AppControlTest : public CommandTest {
protected:
    // Status urls toward loopback, so they do not depend on the machine having a route out.
    const LanProbe probe{"127.0.0.1:9"};
    void SetUp() override {
        host.app().manage(std::make_shared<LanProbe>(probe));
        host.app().manage(std::make_shared<StopTimings>(StopTimings{.grace = 5000ms, .poll = 20ms}));
        install_fake_node_runtime(data.root());
    }
    void TearDown() override { kill_recorded_apps(data.root()); }
    std::vector<std::string> wanted() const { return settings_load(Paths{data.root()}).shouldBeRunning; }
    std::vector<std::string> log() const { return launcher_log_messages(data.root()); }
    bool has_log(const std::string& line) const {
        auto l = log();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    Answer with_platform(const char* cmd, const std::string& platform) const {
        return call(cmd, Json{{"platform", platform}}.dump());
    }
};

TEST_F(AppControlTest, InvalidNamesAreRefusedBeforeAnything) {
    const std::string long_name(61, 'a');
    for (const char* cmd : {"start_app", "stop_app", "uninstall_app", "open_app_folder", "read_app_log",
                            "provision_database", "rotate_database_password"}) {
        for (std::string name : {std::string("Vexlo-edge"), std::string(""), std::string("-edge"), long_name,
                                 std::string("../x"), std::string("a b")}) {
            SCOPED_TRACE(std::string(cmd) + " " + name);
            EXPECT_EQ(with_platform(cmd, name), err("nome de aplicativo inválido: " + name));
        }
    }
    EXPECT_FALSE(fs::exists(data.root() / "settings.json"));
    EXPECT_FALSE(fs::exists(data.root() / "logs"));
}

TEST_F(AppControlTest, StartMarksTheAppWantedOnlyAfterItRuns) {
    // No release installed: the start fails and the desired state stays as it was.
    Answer failed = with_platform("start_app", "vexlo-menu");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(wanted().empty());

    install_fake_node_app(data.root(), "vexlo-menu", {{"FAKE_APP_PORT", "any"}});
    Answer started = with_platform("start_app", "vexlo-menu");
    ASSERT_TRUE(started.ok) << started.body;
    Json process = Json::parse(started.body);
    std::vector<std::string> keys;
    for (auto it = process.begin(); it != process.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "startedAt", "url"}));
    EXPECT_EQ(wanted(), std::vector<std::string>{"vexlo-menu"});
    EXPECT_TRUE(has_log(fmt::format("start vexlo-menu ok (pid {})", process["pid"].get<uint32_t>())));

    // Already running: the same process, still wanted once.
    Answer again = with_platform("start_app", "vexlo-menu");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(Json::parse(again.body)["pid"], process["pid"]);
    EXPECT_EQ(wanted(), std::vector<std::string>{"vexlo-menu"});

    EXPECT_EQ(with_platform("stop_app", "vexlo-menu"), ok("null"));
    EXPECT_TRUE(wanted().empty());
    EXPECT_FALSE(pid_alive(process["pid"].get<uint32_t>()));
    EXPECT_EQ(log().back(), "stop_app vexlo-menu ok");
    // Not running: still answered, logged and unwanted.
    EXPECT_EQ(with_platform("stop_app", "vexlo-menu"), ok("null"));
    EXPECT_EQ(log().back(), "stop_app vexlo-menu ok");
}

// A file error met on the way keeps its own kind and text up to the page.
TEST_F(AppControlTest, AStartWhoseSettingsCannotBeReadAnswersTheFileErrorsKind) {
    const Paths paths{data.root()};
    fs::create_directories(paths.env_file("vexlo-edge") / "inner");
    const Answer a = with_platform("start_app", "vexlo-edge");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.body.starts_with("erro de arquivo: ")) << a.body;
    EXPECT_TRUE(a.body.ends_with("(os error 21)")) << a.body;
    EXPECT_EQ(a.kind, "io");
}

// While an install holds the app, its start and stop would act on the release
// being replaced: both are refused and change nothing; the pause of
// stop_all_apps, an install of another app, or one that has ended do not refuse.
TEST_F(AppControlTest, StartAndStopAreRefusedWhileAnInstallHoldsTheApp) {
    const Maintenance& maintenance = *host.app().state<Maintenance>();
    install_fake_node_app(data.root(), "vexlo-menu", {{"FAKE_APP_PORT", "any"}});
    const Paths paths{data.root()};
    const std::string refusal = "instalação de vexlo-menu em andamento: aguarde terminar";
    struct Case {
        const char* name;
        const char* holds;  // the id an install holds meanwhile, if any
        bool paused;
        bool running;  // the app runs before the command
        const char* cmd;
        bool refused;
    } cases[] = {
        {"start during its install", "vexlo-menu", false, false, "start_app", true},
        {"stop during its install", "vexlo-menu", false, true, "stop_app", true},
        {"start while another app installs", "vexlo-edge", false, false, "start_app", false},
        {"stop while another app installs", "vexlo-edge", false, true, "stop_app", false},
        {"start after stop_all_apps", nullptr, true, false, "start_app", false},
        {"stop after stop_all_apps", nullptr, true, true, "stop_app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        maintenance_resume(maintenance);
        if (c.running) {
            ASSERT_TRUE(with_platform("start_app", "vexlo-menu").ok);
        } else {
            ASSERT_EQ(with_platform("stop_app", "vexlo-menu"), ok("null"));
        }
        const auto wanted_before = wanted();
        const auto before = app_process_status(paths, "vexlo-menu", probe);
        fs::remove(data.root() / "logs" / "launcher.log");
        if (c.paused) maintenance_pause(maintenance);
        std::optional<MaintenanceGuard> install;
        if (c.holds) install.emplace(maintenance_enter(maintenance, c.holds));

        Answer answer = with_platform(c.cmd, "vexlo-menu");
        const auto after = app_process_status(paths, "vexlo-menu", probe);
        if (c.refused) {
            EXPECT_EQ(answer, err(refusal));
            EXPECT_EQ(after.has_value(), before.has_value());
            if (before && after) {
                EXPECT_EQ(after->pid, before->pid);
            }
            EXPECT_EQ(wanted(), wanted_before);
            EXPECT_TRUE(log().empty());
            // The same command goes through once the install has ended.
            install.reset();
            answer = with_platform(c.cmd, "vexlo-menu");
        }
        EXPECT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(app_process_status(paths, "vexlo-menu", probe).has_value(), std::string(c.cmd) == "start_app");
    }
    maintenance_resume(maintenance);
}

// Fills the file system of dir to its last byte.
void fill_disk(const fs::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'f');
    for (size_t size : {chunk.size(), size_t{4096}, size_t{1}}) {
        while (::write(fd, chunk.data(), size) > 0) {
        }
    }
    ::close(fd);
}

// A stop whose desired state the disk refuses: the answer says it was not
// saved, and the stop holds for the run all the same. The watchdog, which
// reads settings.json, leaves the app down, also once the disk takes writes
// again, until the user starts it; the next change that is saved writes the
// stop into the file.
class StopThatCannotBeSavedTest : public ::testing::Test {
protected:
    const LanProbe probe{"127.0.0.1:9"};

    void check(const fs::path& local_app_data, const std::function<void(const Paths&)>& break_saves,
               const std::function<void(const Paths&)>& mend, const std::string& os_error) {
        ScopedEnv env("LOCALAPPDATA", local_app_data.string());
        CommandHarness host;
        host.app().manage(std::make_shared<LanProbe>(probe));
        host.app().manage(std::make_shared<StopTimings>(StopTimings{.grace = 5000ms, .poll = 20ms}));
        const Paths paths{local_app_data / "Vexlo"};
        install_fake_node_runtime(paths.root);
        install_fake_node_app(paths.root, "vexlo-menu", {{"FAKE_APP_PORT", "any"}});
        struct Cleanup {
            fs::path root;
            ~Cleanup() { kill_recorded_apps(root); }
        } cleanup{paths.root};
        auto platform_arg = Json{{"platform", "vexlo-menu"}}.dump();
        auto on_disk = [&] { return settings_from_json(read_file(paths.settings_file()))->shouldBeRunning; };
        auto running = [&] { return app_process_status(paths, "vexlo-menu", probe); };
        Maintenance maintenance;
        WatchdogState state;
        std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
        WatchdogHooks hooks = default_watchdog_hooks(
            [this](const Paths& p, std::string_view app, const SpawnCheck& check) {
                return start_app_with_environment(p, app, check, probe);
            },
            probe);
        hooks.monotonic_now = [&] { return mono; };
        // One watchdog cycle, after a back-off's worth of time.
        auto watchdog_pass = [&] {
            mono += kMaxRestartDelay;
            watchdog_restart_pass(paths, maintenance, hooks, state);
        };

        ASSERT_TRUE(host.call("start_app", platform_arg).ok);
        ASSERT_EQ(on_disk(), std::vector<std::string>{"vexlo-menu"});

        break_saves(paths);
        Answer stopped = host.call("stop_app", platform_arg);
        ASSERT_FALSE(stopped.ok);
        EXPECT_TRUE(stopped.body.starts_with("estado desejado de vexlo-menu NÃO foi gravado: erro de arquivo: "))
            << stopped.body;
        EXPECT_TRUE(stopped.body.ends_with(os_error)) << stopped.body;
        EXPECT_FALSE(running());
        ASSERT_EQ(on_disk(), std::vector<std::string>{"vexlo-menu"}) << "the file still wants the app";

        watchdog_pass();
        EXPECT_FALSE(running()) << "the watchdog started the app the user stopped";
        mend(paths);
        watchdog_pass();
        EXPECT_FALSE(running()) << "the disk takes writes again, but nothing wrote the stop yet";

        // The next change that is saved carries the stop.
        ASSERT_EQ(host.call("set_branch", R"({"branchId":"b1"})"), ok("null"));
        EXPECT_TRUE(on_disk().empty());
        watchdog_pass();
        EXPECT_FALSE(running());

        // The user's start ends it: the app is wanted again and kept up.
        Answer started = host.call("start_app", platform_arg);
        ASSERT_TRUE(started.ok) << started.body;
        const auto first = Json::parse(started.body)["pid"].get<uint32_t>();
        ASSERT_FALSE(platform::signal_process_tree(first, platform::StopSignal::kill));
        ASSERT_TRUE(wait_until([&] { return !running(); }));
        watchdog_pass();
        auto again = running();
        ASSERT_TRUE(again);
        EXPECT_NE(again->pid, first);
    }
};

TEST_F(StopThatCannotBeSavedTest, OnAFullDisk) {
    SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    check(
        disk.path(), [&](const Paths&) { fill_disk(disk.path()); },
        [&](const Paths&) { fs::remove(disk.path() / "filler"); }, "(os error 28)");
}

TEST_F(StopThatCannotBeSavedTest, InAReadOnlyDataFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the full-disk case stands in for it";
    TempDir local_app_data("vexlo-read-only");
    check(
        local_app_data.path(),
        [](const Paths& paths) { fs::permissions(paths.root, fs::perms::owner_read | fs::perms::owner_exec); },
        [](const Paths& paths) { fs::permissions(paths.root, fs::perms::owner_all); }, "(os error 13)");
}

TEST_F(AppControlTest, StopAllPausesTheWatchdogAndStopsWhatRuns) {
    auto maintenance = host.app().state<Maintenance>();
    EXPECT_EQ(call("stop_all_apps"), ok("[]"));
    EXPECT_TRUE(maintenance->paused->load());
    EXPECT_TRUE(log().empty());

    for (const char* id : {"app-a", "app-b", "app-c", "app-d"})
        install_fake_node_app(data.root(), id, {{"FAKE_APP_PORT", "any"}});
    std::map<std::string, uint32_t> pids;
    for (const char* id : {"app-a", "app-b", "app-d"}) {
        Answer a = with_platform("start_app", id);
        ASSERT_TRUE(a.ok) << a.body;
        pids[id] = Json::parse(a.body)["pid"].get<uint32_t>();
    }
    // app-d runs but has lost its release marker: it is not an installed app.
    fs::remove(data.root() / "apps" / "app-d" / ".vexlo-release.json");
    fs::remove(data.root() / "logs" / "launcher.log");

    std::vector<std::string> expected;
    for (const std::string& id : installed_app_ids(Paths{data.root()}))
        if (id != "app-c") expected.push_back(id);
    EXPECT_EQ(call("stop_all_apps"), ok(Json(expected).dump()));
    EXPECT_EQ(log(), (std::vector<std::string>{"stop_all_apps " + expected[0] + " ok",
                                               "stop_all_apps " + expected[1] + " ok"}));
    EXPECT_FALSE(pid_alive(pids["app-a"]));
    EXPECT_FALSE(pid_alive(pids["app-b"]));
    EXPECT_TRUE(pid_alive(pids["app-d"]));
    // The desired state is left as it was.
    EXPECT_EQ(wanted(), (std::vector<std::string>{"app-a", "app-b", "app-d"}));
}

TEST_F(AppControlTest, UninstallRemovesAppsAndRuntimes) {
    install_fake_node_app(data.root(), "vexlo-menu", {{"FAKE_APP_PORT", "any"}});
    Answer started = with_platform("start_app", "vexlo-menu");
    ASSERT_TRUE(started.ok);
    write_file(data.root() / "backups" / "vexlo-menu" / "b.zip", "zip");
    write_file(data.root() / "logs" / "vexlo-menu.log", "kept\n");

    struct Case {
        std::string id;
        std::vector<fs::path> gone;
    } cases[] = {
        {"vexlo-menu", {data.root() / "apps" / "vexlo-menu", data.root() / "backups" / "vexlo-menu"}},
        {"vexlo-menu", {}},  // folders already gone
        {"vexlo-node", {data.root() / "runtime" / "node"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(with_platform("uninstall_app", c.id), ok("null"));
        for (auto& p : c.gone) EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_EQ(log().back(), "uninstall_app " + c.id + " ok");
    }
    EXPECT_FALSE(pid_alive(Json::parse(started.body)["pid"].get<uint32_t>()));
    EXPECT_TRUE(fs::exists(data.root() / "logs" / "vexlo-menu.log"));
    EXPECT_TRUE(wanted().empty());
}

TEST_F(AppControlTest, OpenAppFolderShowsTheAppOrRuntimeFolder) {
    TempDir scratch("vexlo-opener");
    const fs::path opened = scratch.path() / "opened";
    write_script(scratch.path() / "opener", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened.string() + ".tmp && mv " +
                                                opened.string() + ".tmp " + opened.string() + "\n");
    host.app().manage(std::make_shared<DesktopOpener>(DesktopOpener{(scratch.path() / "opener").string()}));
    fs::remove_all(data.root() / "runtime" / "node");
    fs::create_directories(data.root() / "runtime" / "postgres");
    fs::create_directories(data.root() / "apps" / "vexlo-edge");
    struct Case {
        std::string id;
        Answer expected;
        std::optional<fs::path> shown;
    } cases[] = {
        {"vexlo-postgres", ok("null"), data.root() / "runtime" / "postgres"},
        {"vexlo-edge", ok("null"), data.root() / "apps" / "vexlo-edge"},
        {"vexlo-node", err("vexlo-node ainda não foi instalado"), std::nullopt},
        {"vexlo-menu", err("vexlo-menu ainda não foi instalado"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        fs::remove(opened);
        EXPECT_EQ(with_platform("open_app_folder", c.id), c.expected);
        if (c.shown) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }));
            EXPECT_EQ(read_file(opened), c.shown->string());
        }
    }
}

TEST_F(AppControlTest, ReadAppLogAnswersTheLastFiveHundredLines) {
    std::string lines;
    for (int i = 1; i <= 501; ++i) lines += fmt::format("linha {}\n", i);
    std::string last500;
    for (int i = 2; i <= 501; ++i) last500 += fmt::format("{}linha {}", i == 2 ? "" : "\n", i);
    // The same 501 lines after the log reached its bound and moved aside, a
    // line cut in two where it moved.
    const size_t cut = lines.find("linha 300") + 7;
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> log;       // written to logs/<id>.log when set
        std::optional<std::string> previous;  // written to logs/<id>.log.1 when set
        Answer expected;
    } cases[] = {
        {"runtime", "vexlo-postgres", std::nullopt, std::nullopt,
         err("vexlo-postgres é um runtime e não tem console próprio")},
        {"no log yet", "vexlo-edge", std::nullopt, std::nullopt, ok("\"\"")},
        {"501 lines", "vexlo-edge", lines, std::nullopt, ok(Json(last500).dump())},
        {"CR LF", "vexlo-edge", "a\r\nb\r\n", std::nullopt, ok("\"a\\nb\"")},
        {"501 lines, the first 300 moved aside", "vexlo-menu", lines.substr(cut), lines.substr(0, cut),
         ok(Json(last500).dump())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.log) write_file(data.root() / "logs" / (c.id + ".log"), *c.log);
        if (c.previous) write_file(data.root() / "logs" / (c.id + ".log.1"), *c.previous);
        EXPECT_EQ(with_platform("read_app_log", c.id), c.expected);
    }
    // A byte of an older code page shows as U+FFFD; the rest of the log as it is.
    write_file(data.root() / "logs" / "vexlo-edge.log", "ok\nCaf\xe9\n");
    EXPECT_EQ(with_platform("read_app_log", "vexlo-edge"), ok(Json("ok\nCaf\xEF\xBF\xBD").dump()));
}

TEST_F(AppControlTest, LogLineWritesTheTextUnchangedAfterOneTimeStamp) {
    EXPECT_EQ(call("log_line", R"({"line":"install-flow: início\nsegunda linha"})"), ok("null"));
    const std::string text = read_file(data.root() / "logs" / "launcher.log");
    const auto space = text.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_TRUE(parse_rfc3339(text.substr(0, space)));
    EXPECT_EQ(text.substr(space + 1), "install-flow: início\nsegunda linha\n");
}

}  // namespace
}  // namespace vexlo::test
