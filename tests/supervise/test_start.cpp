// Starting apps as real detached processes: the fake app stands in for the
// connector and for Node apps (through a node script that execs it), and
// Debian's node runs a real dist/main.js. The local API state is never set in
// this program, so the connector starts without the launcher's address.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/local_api_state.hpp"
#include "supervise/start.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

namespace fs = std::filesystem;
using test::FakeEnv;
using namespace std::chrono_literals;

// Gives each test its own data directory and a separate scratch directory, then starts fake apps
// in it as real processes. What an app did is read back from its log, its port file, its record
// and /proc. A test that ends with a live process no record names has to kill that process itself.
class StartTest : public ::testing::Test {
protected:
    // Status urls toward loopback, so they do not depend on the machine having a route out.
    const LanProbe probe{"127.0.0.1:9"};
    void SetUp() override { paths = *Paths::from_env(); }
    // The apps are detached, so they would outlive the test program if nothing killed them here.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    std::string log_of(const std::string& id) { return test::read_file(paths.app_log(id)); }
    // Waits until the app's log holds text (the fake app prints as it goes).
    bool log_shows(const std::string& id, const std::string& text) {
        // The log is read again at each check, because the app writes it while the test is already
        // looking.
        return test::wait_until([&] { return log_of(id).find(text) != std::string::npos; });
    }
    // Kept in the scratch directory, outside the app folder, so deleting and reinstalling an app
    // does not remove it.
    fs::path port_file(const std::string& id) { return scratch.path() / (id + ".port"); }
    // Adds the settings that make the fake app listen on a port of its own choosing and write the
    // number to its port file. They replace entries of the same name in extra.
    FakeEnv listening(const std::string& id, FakeEnv extra = {}) {
        extra["FAKE_APP_PORT"] = "any";
        extra["FAKE_APP_PORT_FILE"] = port_file(id).string();
        return extra;
    }

    test::TempDataDir data;
    test::TempDir scratch{"vexlo-start"};
    Paths paths;
};

TEST_F(StartTest, NodeAppRunsDistMainInItsFolderWithAFreshLogAndARecord) {
    test::install_fake_node_runtime(data.root());
    fs::path dir = test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
    // Leftover output that the start has to clear; the check for "earlier run" below depends on
    // it.
    test::write_file(paths.app_log("vexlo-edge"), "output of an earlier run\n");

    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_GT(started->pid, 0u);
    EXPECT_FALSE(started->url) << "a fresh start has no address yet";
    EXPECT_TRUE(started->startedAt.ends_with("+00:00")) << started->startedAt;
    EXPECT_TRUE(pid_alive(started->pid));

    // The record names the process beyond its pid: its start in ticks after boot, and the boot.
    const auto identity = platform::process_identity(started->pid);
    ASSERT_TRUE(identity);
    std::string record = test::read_file(process_record_path(paths, "vexlo-edge"));
    // Compares the whole text, so key order and the absence of blanks are fixed too. The doubled
    // braces are fmt's escape for a single one.
    EXPECT_EQ(record, fmt::format("{{\"pid\":{},\"startedAt\":\"{}\",\"startTicks\":{},\"bootId\":\"{}\"}}",
                                  started->pid, started->startedAt, identity->start_ticks, identity->boot_id));

    // The app prints as it goes, and the listening line comes after its arguments and folder.
    // Waiting for it means the log read next already holds the lines checked below.
    ASSERT_TRUE(log_shows("vexlo-edge", "listening port="));
    std::string log = log_of("vexlo-edge");
    EXPECT_EQ(log.find("earlier run"), std::string::npos) << "each start empties the log";
    // The node script replaces itself with the fake app through exec, so the pid the app prints is
    // the one the start returned.
    EXPECT_NE(log.find(fmt::format("fake_app start pid={}\n", started->pid)), std::string::npos) << log;
    EXPECT_NE(log.find("arg[1]=dist/main\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("arg[2]="), std::string::npos) << log;
    EXPECT_NE(log.find("cwd=" + dir.string() + "\n"), std::string::npos) << log;
}

TEST_F(StartTest, TheAppGetsNoDescriptorOfTheLauncherBesideItsThreeStreams) {
    // A descriptor the launcher holds without close-on-exec must not reach the app either.
    std::FILE* held = std::fopen((scratch.path() / "held").c_str(), "w");
    ASSERT_NE(held, nullptr);
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge");
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    // Closed only after the start, so the descriptor was open at the moment the app was spawned.
    std::fclose(held);
    ASSERT_TRUE(started) << started.error().text();
    // Once the app has printed its folder the exec is done, so /proc shows the app's descriptors
    // and not those of the start script.
    ASSERT_TRUE(log_shows("vexlo-edge", "cwd="));

    // This folder has one symbolic link for each open descriptor, named by its number and pointing
    // at what is open.
    fs::path fds = fs::path("/proc") / std::to_string(started->pid) / "fd";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fds)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"0", "1", "2"}));
    // Input comes from /dev/null, while output and errors share the app's log file.
    EXPECT_EQ(fs::read_symlink(fds / "0"), fs::path("/dev/null"));
    EXPECT_EQ(fs::read_symlink(fds / "1"), paths.app_log("vexlo-edge"));
    EXPECT_EQ(fs::read_symlink(fds / "2"), paths.app_log("vexlo-edge"));
}

TEST_F(StartTest, StartingARunningAppAnswersItsRecordAndLeavesTheLogAlone) {
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
    auto first = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(first) << first.error().text();
    // The second start can report an address only once the app listens, so the test waits for the
    // port before asking.
    auto port = test::wait_for_number_file(port_file("vexlo-edge"));
    ASSERT_TRUE(port);
    std::string log_before = log_of("vexlo-edge");

    auto second = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->pid, first->pid);
    EXPECT_EQ(second->startedAt, first->startedAt);
    // The first answer had no url. This one does, because the address is looked up from the
    // running process.
    EXPECT_EQ(second->url, fmt::format("http://127.0.0.1:{}", *port));
    // A real start empties the log; an unchanged log shows that none took place.
    EXPECT_EQ(log_of("vexlo-edge"), log_before);
}

TEST_F(StartTest, AWallClockStepDoesNotMakeARunningAppLookDead) {
    test::install_fake_node_runtime(data.root());
    const fs::path dir = test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
    auto first = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(test::wait_for_number_file(port_file("vexlo-edge")));
    auto record = read_process_record(paths, "vexlo-edge");
    ASSERT_TRUE(record);
    // One hour forward, then one hour back. Each pass starts from the original record, so the
    // steps do not add up.
    for (auto step : {std::chrono::system_clock::duration(1h), std::chrono::system_clock::duration(-1h)}) {
        // What the record's startedAt looks like after the clock was set by an hour.
        StoredMarker stepped = *record;
        // An app started at 10:00 looks as if it had started at 09:00 once the clock is set an
        // hour forward, and at 11:00 once it is set back. startTicks and bootId stay as they were,
        // and they still identify the process.
        stepped.startedAt = rfc3339_utc(*parse_rfc3339(record->startedAt) - step);
        test::write_file(process_record_path(paths, "vexlo-edge"), stored_marker_to_json(stepped));

        auto again = start_app_process(paths, "vexlo-edge", {}, probe);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->pid, first->pid) << "the running app is found, no second copy starts";
        // The answer repeats the startedAt found in the record; it is not worked out again from
        // the process.
        EXPECT_EQ(again->startedAt, stepped.startedAt);
        EXPECT_EQ(test::processes_working_in(dir), std::vector<uint32_t>{first->pid});
    }
}

// A process no live record names but that still works in the app's folder
// keeps the start from running a second copy beside it.
TEST_F(StartTest, AProcessStillWorkingInTheAppFolderRefusesTheStart) {
    test::install_fake_node_runtime(data.root());
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> lose_track;
    } cases[] = {
        {"the folder was deleted with its record and installed again",
         [&](const fs::path&) {
             // The record goes with the folder while the process lives on, its working directory
             // now a deleted one. The new install has the same path, and the old process must
             // still count as using it.
             fs::remove_all(paths.app_dir("vexlo-edge"));
             test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
         }},
        {"a record of the two-key form after a clock step of an hour",
         [&](const fs::path&) {
             auto record = read_process_record(paths, "vexlo-edge");
             ASSERT_TRUE(record);
             // Fills in only pid and startedAt, leaving startTicks and bootId empty. With the time
             // moved by an hour, nothing in the record matches the live process any more.
             StoredMarker old_form{record->pid, rfc3339_utc(*parse_rfc3339(record->startedAt) + 1h)};
             test::write_file(process_record_path(paths, "vexlo-edge"), stored_marker_to_json(old_form));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
        auto first = start_app_process(paths, "vexlo-edge", {}, probe);
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_TRUE(test::wait_for_number_file(port_file("vexlo-edge")));
        c.lose_track(dir);
        // Checks the premise: the launcher no longer knows the process. If it did, the second
        // start would answer with it instead of being refused.
        ASSERT_FALSE(app_process_status(paths, "vexlo-edge", probe));

        auto second = start_app_process(paths, "vexlo-edge", {}, probe);
        ASSERT_FALSE(second) << "a second copy started: " << second->pid;
        EXPECT_EQ(second.error().text(), fmt::format("não foi possível iniciar vexlo-edge: o processo {} ainda usa {}",
                                                     first->pid, paths.app_dir("vexlo-edge").string()));
        EXPECT_TRUE(pid_alive(first->pid));
        // In the first case the record went with the folder. In the second the test wrote one, and
        // the launcher has dropped it as stale by now.
        EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-edge")));
        // No record names this process, so it is killed by the pid the first start returned.
        EXPECT_EQ(platform::signal_process_tree(first->pid, platform::StopSignal::kill), std::error_code());
        // The next case starts the same app, and a process still alive in the folder would get
        // that start refused.
        ASSERT_TRUE(test::wait_until([&] { return !pid_alive(first->pid); }));
        // Otherwise the next case could read this number before its own app has written one.
        fs::remove(port_file("vexlo-edge"));
    }
}

// The runtime is checked before the log is opened, so a refusal keeps the output of the last run.
TEST_F(StartTest, NodeAppWithoutTheNodeRuntimeIsRefusedAndItsLogKept) {
    test::install_fake_node_app(data.root(), "vexlo-edge");
    test::write_file(paths.app_log("vexlo-edge"), "previous\n");

    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "vexlo-node ainda não foi instalado nesta máquina");
    EXPECT_EQ(log_of("vexlo-edge"), "previous\n");
    EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-edge")));
}

// An app folder without a release (nothing installed there, or what a failed
// first install left: the program without its release marker) is never run.
TEST_F(StartTest, AnAppWithoutAReleaseIsRefusedAndNothingRuns) {
    // With the runtime in place, the missing release is the reason left for the refusal.
    test::install_fake_node_runtime(data.root());
    for (const bool program_left : {false, true}) {
        SCOPED_TRACE(program_left ? "program without a release" : "empty folder");
        const fs::path dir = paths.app_dir("vexlo-edge");
        fs::remove_all(dir);
        if (program_left) {
            test::install_fake_node_app(data.root(), "vexlo-edge", listening("vexlo-edge"));
            // Leaves the program and its files but no release marker. The marker decides whether
            // the app counts as installed, not the program's presence.
            fs::remove(dir / ".vexlo-release.json");
        } else {
            fs::create_directories(dir);
        }
        test::write_file(paths.app_log("vexlo-edge"), "previous\n");

        auto started = start_app_process(paths, "vexlo-edge", {}, probe);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), "vexlo-edge não está instalado: não há release em " + dir.string());
        EXPECT_EQ(log_of("vexlo-edge"), "previous\n");
        EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-edge")));
        EXPECT_TRUE(test::processes_working_in(dir).empty());
    }
}

TEST_F(StartTest, AFailedSpawnEmptiesTheLogAndWritesNoRecord) {
    // The program names an interpreter that is not there: the spawn itself fails.
    test::install_fake_node_app(data.root(), "vexlo-menu");
    // The script itself exists, but the kernel cannot find its interpreter and the exec fails with
    // ENOENT, number 2, which the message ends with.
    test::write_file(paths.runtime_bin("node") / "node", "#!/nonexistent/interpreter\n");
    // The file needs its execute bit; without it the spawn would fail with a permission error
    // instead.
    fs::permissions(paths.runtime_bin("node") / "node", fs::perms::owner_all);
    test::write_file(paths.app_log("vexlo-menu"), "previous\n");

    auto started = start_app_process(paths, "vexlo-menu", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("não foi possível iniciar vexlo-menu: ")) << started.error().text();
    EXPECT_TRUE(started.error().text().ends_with("(os error 2)")) << started.error().text();
    // The log is opened and emptied before the spawn, so the earlier text is lost here, unlike in
    // a start refused beforehand.
    EXPECT_EQ(log_of("vexlo-menu"), "");
}

TEST_F(StartTest, ALogThatCannotBeOpenedFailsTheStart) {
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge");
    // Opening a folder for writing fails, so the start ends before there is a process to record.
    fs::create_directories(paths.app_log("vexlo-edge"));  // a folder where the log goes

    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("não foi possível abrir o log de vexlo-edge: "))
        << started.error().text();
    EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-edge")));
}

TEST_F(StartTest, ARecordThatCannotBeWrittenFailsTheStartButTheAppRuns) {
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge");
    // A folder where the record goes: the rename onto it fails.
    fs::create_directories(process_record_path(paths, "vexlo-edge") / "inner");

    // The record is written after the spawn, so this failure comes when the app is already
    // running. Error 21 is EISDIR: a file cannot be renamed onto a folder.
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("não foi possível registrar vexlo-edge: "))
        << started.error().text();
    EXPECT_TRUE(started.error().text().ends_with("(os error 21)")) << started.error().text();

    ASSERT_TRUE(log_shows("vexlo-edge", "cwd="));
    std::smatch m;
    std::string log = log_of("vexlo-edge");
    // The failed start returns no pid, so it is taken from the line the app prints about itself.
    ASSERT_TRUE(std::regex_search(log, m, std::regex("fake_app start pid=(\\d+)")));
    uint32_t pid = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_TRUE(pid_alive(pid)) << "the started process keeps running";
    EXPECT_FALSE(app_process_status(paths, "vexlo-edge", probe)) << "without a record the launcher does not know it";
    // The call returns an error code, and EXPECT_FALSE means it holds no error. The process has no
    // record, so the test ends it here.
    EXPECT_FALSE(platform::signal_process_tree(pid, platform::StopSignal::kill));
}

TEST_F(StartTest, DebianNodeRunsTheRealDistMain) {
    // The test needs a real Node on the machine and is skipped where there is none.
    if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no node here";
    fs::create_directories(paths.runtime_bin("node"));
    fs::create_symlink("/usr/bin/node", paths.runtime_bin("node") / "node");
    fs::path dir = paths.app_dir("vexlo-menu");
    // Without this marker the start would be refused as not installed.
    ASSERT_TRUE(write_release_marker(dir, ReleaseMarker{"vexlo-menu", "1.0.0", std::nullopt, now_rfc3339()}));
    // The script writes one line to standard output and one to standard error, then keeps a timer
    // running so that the process is still alive when its status is asked for.
    test::write_file(dir / "dist" / "main.js",
                     "console.log('menu up in ' + process.cwd() + ' args ' + process.argv.slice(2).join(','));\n"
                     "console.error('menu warning');\n"
                     "setInterval(() => {}, 1000);\n");

    auto started = start_app_process(paths, "vexlo-menu", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    // The warning is written second, so once it shows, the line checked next is in the log as
    // well. Both being there also shows that the two streams share one file.
    ASSERT_TRUE(log_shows("vexlo-menu", "menu warning"));
    // Nothing stands between "args " and the line end: the app is given no arguments after its
    // main script.
    EXPECT_NE(log_of("vexlo-menu").find("menu up in " + dir.string() + " args \n"), std::string::npos)
        << log_of("vexlo-menu");
    auto status = app_process_status(paths, "vexlo-menu", probe);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, started->pid);
}

// An id becomes part of file paths, so "../outside" or "a/b" could lead out of the app's folder.
// Capitals and the empty id are refused as well.
TEST_F(StartTest, IdsThatAreNoAppNamesAreRefusedBeforeAnyPathIsBuilt) {
    test::install_fake_node_runtime(data.root());
    for (const char* id : {"../outside", "Vexlo-Edge", "", "a/b"}) {
        SCOPED_TRACE(id);
        auto started = start_app_process(paths, id, {}, probe);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), fmt::format("nome de aplicativo inválido: {}", id));
    }
    // Not even the log folder was created, so the refusal came before anything was written.
    EXPECT_FALSE(fs::exists(data.root() / "logs"));
}

// ---- the connector ----

TEST_F(StartTest, ConnectorWithoutManifestRunsItsProgramWithItsEnvFile) {
    // Premise of the test: with a local API state set, the launcher would add its own address and
    // token to the app's environment.
    ASSERT_EQ(local_api_state(), nullptr);
    FakeEnv env{{"FAKE_APP_PRINT_ENV", "EDGE_URL,SPACED,VEXLO_LAUNCHER_URL,VEXLO_LAUNCHER_TOKEN"}};
    fs::path release = test::install_fake_connect(data.root(), env);
    // The file mixes a comment line, a plain entry and an entry with blanks around its name and
    // value. " a b " must reach the app as "a b": the outer blanks go, the inner one stays.
    test::write_file(paths.env_file("vexlo-connect"),
                     "# connector settings\nEDGE_URL=http://10.0.0.5:8080\nSPACED = a b \n"
                     "VEXLO_LAUNCHER_TOKEN=from-env-file\n");

    auto started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    // This name is last in the list the app is told to print, so the other variables are in the
    // log by then.
    ASSERT_TRUE(log_shows("vexlo-connect", "env VEXLO_LAUNCHER_TOKEN"));
    std::string log = log_of("vexlo-connect");
    // With no manifest the default program runs, and without arguments.
    EXPECT_EQ(log.find("arg[1]"), std::string::npos) << log;
    EXPECT_NE(log.find("cwd=" + release.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env EDGE_URL=http://10.0.0.5:8080\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env SPACED=a b\n"), std::string::npos) << log;
    // Without the local API the launcher's two names are not added, and the
    // file's value passes through.
    EXPECT_NE(log.find("env VEXLO_LAUNCHER_URL unset\n"), std::string::npos) << log;
    EXPECT_NE(log.find("env VEXLO_LAUNCHER_TOKEN=from-env-file\n"), std::string::npos) << log;
    // The record lives in the app folder, not the release folder.
    EXPECT_TRUE(fs::exists(paths.app_dir("vexlo-connect") / ".vexlo-process.json"));
}

// A .env may hold entries no process can be given ("=x" has the empty name).
// Each is left out with a launcher log line naming it; the app starts with the rest.
TEST_F(StartTest, EnvironmentEntriesTheSystemCannotTakeAreSkippedAndLogged) {
    using namespace std::string_literals;
    // One bad .env entry with its expected name in the launcher log. The line is a std::string
    // because two of the cases contain a NUL, which would cut a C string short.
    struct Case {
        const char* name;
        std::string line;    // in the .env, before GOOD=1
        std::string logged;  // the name as the launcher log shows it
    };
    // The s suffix keeps the text after the NUL. In the log a NUL in a name is written as the two
    // characters \0, and an entry with a bad value is reported by its name alone.
    for (const Case& c :
         {Case{"empty name", "=x", ""}, Case{"empty name and value", "=", ""},
          Case{"NUL in the name", "BAD\0NAME=1"s, "BAD\\0NAME"}, Case{"NUL in the value", "NULVAL=a\0b"s, "NULVAL"}}) {
        SCOPED_TRACE(c.name);
        // Has to come before the tree is removed, since the records that name the running apps are
        // in it.
        test::kill_recorded_apps(data.root());
        // Each case starts from an empty root, so nothing installed or configured by the previous
        // one remains.
        fs::remove_all(paths.root);
        test::install_fake_connect(data.root(), {{"FAKE_APP_PRINT_ENV", "GOOD"}});
        test::write_file(paths.env_file("vexlo-connect"), c.line + "\nGOOD=1\n");

        auto started = start_app_process(paths, "vexlo-connect", {}, probe);
        ASSERT_TRUE(started) << started.error().text();
        // GOOD=1 stands after the bad entry, so this shows that reading went on past it and the
        // app still started.
        ASSERT_TRUE(log_shows("vexlo-connect", "env GOOD=1\n")) << log_of("vexlo-connect");
        std::string launcher = test::read_file(paths.launcher_log_file());
        EXPECT_NE(launcher.find("start vexlo-connect: variável de ambiente \"" + c.logged +
                                "\" ignorada: o sistema não aceita esse nome ou valor"),
                  std::string::npos)
            << launcher;
    }
}

TEST_F(StartTest, ConnectorManifestNamesProgramAndArgumentsInTheCurrentRelease) {
    // The program is placed at bin/app in version 2.1.0, where the default program name would not
    // find it.
    fs::path release = test::install_fake_connect(data.root(), {}, "bin/app", "2.1.0");
    test::write_file(release / "vexlo-launch.json", R"({"command": "bin/app", "args": ["--tray"]})");

    auto started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(log_shows("vexlo-connect", "cwd="));
    std::string log = log_of("vexlo-connect");
    EXPECT_NE(log.find("arg[1]=--tray\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("arg[2]"), std::string::npos) << log;
    // The working directory is the release folder, even though the program sits in its bin folder.
    EXPECT_NE(log.find("cwd=" + release.string() + "\n"), std::string::npos) << log;
    EXPECT_TRUE(release.string().ends_with("versions/2.1.0"));
}

TEST_F(StartTest, ManifestCommandWithInnerDotComponentRunsThePlainPath) {
    fs::path release = test::install_fake_connect(data.root(), {}, "a/app");
    test::write_file(release / "vexlo-launch.json", R"({"command": "a/./app"})");

    auto plan = build_launch_plan(paths, "vexlo-connect");
    ASSERT_TRUE(plan) << plan.error().text();
    // Paths are compared part by part as text, so "a/./app" would not equal "a/app". The dot must
    // really have been taken out of the plan.
    EXPECT_EQ(plan->program, release / "a" / "app");
    EXPECT_TRUE(plan->args.empty());
    auto started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
}

TEST_F(StartTest, ManifestCommandsOutsideTheReleaseAreRefused) {
    fs::path release = test::install_fake_connect(data.root(), {});
    // Covers parent steps, a leading dot, absolute paths, drive letters, a server path and
    // backslashes. Drive letters and backslashes are refused on Linux too, where they would be
    // legal in a file name.
    for (const char* command : {"bin\\\\app.exe", "../app.exe", "a/../../app.exe", "./app.exe", "/app.exe",
                                "C:/app.exe", "c:app.exe", "//server/share/app.exe"}) {
        SCOPED_TRACE(command);
        test::write_file(release / "vexlo-launch.json", fmt::format(R"({{"command": "{}"}})", command));
        test::write_file(paths.app_log("vexlo-connect"), "previous\n");
        // The manifest is checked before the log is touched, so the earlier output stays.
        auto started = start_app_process(paths, "vexlo-connect", {}, probe);
        ASSERT_FALSE(started);
        std::string as_written = command;
        // The literal yields two backslashes in the manifest, which JSON reads as one. The message
        // shows the decoded command, so the expected text has one.
        if (as_written.starts_with("bin")) as_written = "bin\\app.exe";
        EXPECT_EQ(started.error().text(), "vexlo-launch.json: comando fora da pasta do app: " + as_written);
        EXPECT_EQ(log_of("vexlo-connect"), "previous\n");
        EXPECT_FALSE(fs::exists(process_record_path(paths, "vexlo-connect")));
    }
}

TEST_F(StartTest, ManifestsThatDoNotReadAreRefused) {
    fs::path release = test::install_fake_connect(data.root(), {});
    // In order: text that is not JSON, an object without a command, extra text after the command's
    // value, a null where the argument list belongs, and a byte that is not valid UTF-8.
    for (std::string bytes : {std::string("not json"), std::string(R"({"args": ["--tray"]})"),
                              std::string(R"({"command": "Vexlo.Connect"} x)"),
                              std::string(R"({"command": "Vexlo.Connect", "args": null})"),
                              std::string("{\"command\": \"Vexlo.Connect\xff\"}")}) {
        SCOPED_TRACE(bytes);
        test::write_file(release / "vexlo-launch.json", bytes);
        auto started = start_app_process(paths, "vexlo-connect", {}, probe);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().text().starts_with("vexlo-launch.json ilegível: ")) << started.error().text();
        // The message must go on after the fixed prefix, so that a reason is given.
        EXPECT_GT(started.error().text().size(), std::string("vexlo-launch.json ilegível: ").size());
    }
    // Trailing blanks after the value are fine.
    test::write_file(release / "vexlo-launch.json", "{\"command\": \"Vexlo.Connect\"}\n  \n");
    // Building the plan is enough to show that the manifest is accepted; no process is needed.
    EXPECT_TRUE(build_launch_plan(paths, "vexlo-connect"));
}

// A manifest whose content is wrong stops the start, but one that cannot be read at all is treated
// as if there were none.
TEST_F(StartTest, AManifestThatCannotBeReadFallsBackToTheDefaultProgram) {
    fs::path release = test::install_fake_connect(data.root(), {});
    fs::create_directories(release / "vexlo-launch.json");  // exists, but cannot be read as a file
    auto plan = build_launch_plan(paths, "vexlo-connect");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->program, release / "Vexlo.Connect");
}

TEST_F(StartTest, MissingConnectorProgramIsReported) {
    // The program is installed under another name, so the default one is missing from a release
    // that is otherwise in order.
    fs::path release = test::install_fake_connect(data.root(), {}, "other-name");
    auto started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              fmt::format("{} não foi encontrado em {}", (release / "Vexlo.Connect").string(), release.string()));

    // A folder of the program's name does not count either.
    test::write_file(release / "vexlo-launch.json", R"({"command": "bin"})");
    // The path now exists, but a folder cannot be run, so the answer is the same "not found"
    // message.
    fs::create_directories(release / "bin");
    started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(),
              fmt::format("{} não foi encontrado em {}", (release / "bin").string(), release.string()));
}

// Turns a manifest command into a relative path, or into nothing when it is refused. Double
// slashes and inner dots are dropped, so "a//b" and "a/./b" both become "a/b". A colon is allowed
// in a later part, as in "a/b:c", but not as a drive letter at the front. Parent steps are refused
// even where they would stay inside, as "a/.." does.
TEST(ManifestCommandPath, KeepsPlainRelativePaths) {
    EXPECT_EQ(manifest_command_path("Vexlo.Connect"), fs::path("Vexlo.Connect"));
    EXPECT_EQ(manifest_command_path("bin/app.exe"), fs::path("bin/app.exe"));
    EXPECT_EQ(manifest_command_path("a//b"), fs::path("a/b"));
    EXPECT_EQ(manifest_command_path("a/./b"), fs::path("a/b"));
    EXPECT_EQ(manifest_command_path("a/b:c"), fs::path("a/b:c"));
    EXPECT_FALSE(manifest_command_path("a/.."));
    EXPECT_FALSE(manifest_command_path("."));
    EXPECT_FALSE(manifest_command_path("D:"));
}

}  // namespace
}  // namespace vexlo
