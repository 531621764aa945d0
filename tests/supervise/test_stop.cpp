// Stopping real app processes: SIGTERM, the connector's admin shutdown, and
// SIGKILL after a shortened grace for an app (and its child) that ignores
// SIGTERM. The fake app notes every SIGTERM and accepted shutdown in its log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "platform/proc.hpp"
#include "platform/socket.hpp"
#include "supervise/app_status.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeEnv;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fixture for stopping fake apps. A test starts an app, calls stop_app_and_wait, and then judges
// the outcome by the pid, the record and what the app wrote to its log.
class StopTest : public ::testing::Test {
protected:
    // Status urls toward loopback, so they do not depend on the machine having a route out.
    const LanProbe probe{"127.0.0.1:9"};
    void SetUp() override {
        paths = *Paths::from_env();
        test::install_fake_node_runtime(data.root());
    }
    // Kills what a failed test left running, as long as its record is still there. Tests whose
    // processes can outlive the record clean those up themselves.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    std::string log_of(const std::string& id) { return test::read_file(paths.app_log(id)); }
    // The app writes its log from another process, so a text that is expected before the stop has
    // to be polled for.
    bool log_shows(const std::string& id, const std::string& text) {
        return test::wait_until([&] { return log_of(id).find(text) != std::string::npos; });
    }
    bool record_exists(const std::string& id) { return fs::exists(process_record_path(paths, id)); }

    // Starts the connector listening, with its local-api.json and admin.token in place.
    RunningProcess start_connector(FakeEnv env) {
        fs::path token_file = data.local_app_data() / "vexlo-connect" / "admin.token";
        fs::path port_file = scratch.path() / "connect.port";
        // env is the function's own copy, so the caller's map stays unchanged. These settings
        // replace entries of the same name and must be in place before the install, which receives
        // the map.
        env["FAKE_APP_PORT"] = "any";
        env["FAKE_APP_PORT_FILE"] = port_file.string();
        env["FAKE_APP_ADMIN_TOKEN_FILE"] = token_file.string();
        test::install_fake_connect(data.root(), env);
        // The trailing newline is part of the setup: the shutdown is still accepted, so the token
        // must be compared without it.
        test::write_connect_admin_token(data.local_app_data(), kToken + "\n");
        auto started = start_app_process(paths, "vexlo-connect", {}, probe);
        EXPECT_TRUE(started) << started.error().text();
        // The kernel picks the port, so it is known only after the start. That is why
        // local-api.json is written last, and a stop before this point would not find the
        // connector's API.
        auto port = test::wait_for_number_file(port_file);
        EXPECT_TRUE(port);
        test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(port.value_or(0)));
        return *started;
    }

    test::TempDataDir data;
    // The long grace leaves an app that ends on its own plenty of time, so a forced kill does not
    // blur the result. Tests that want the kill shorten it to 300ms.
    StopTimings timings{.grace = 5000ms, .poll = 20ms};
    test::TempDir scratch{"vexlo-stop"};
    Paths paths;
};

TEST_F(StopTest, AnAppThatDoesNotRunIsStoppedAtOnceAndItsLeftoverRecordRemoved) {
    // Without a record there is nothing to stop, and that counts as success.
    EXPECT_TRUE(stop_app_and_wait(paths, "vexlo-edge", timings));
    // The second record names a pid that is alive, this program's own, but with a start in 2001.
    // The times disagree, so it is taken for a reused pid and handled like an app that has ended.
    for (std::string leftover :
         {std::string("not json at all"),
          stored_marker_to_json(StoredMarker{platform::current_process_id(), "2001-01-01T00:00:00+00:00"})}) {
        SCOPED_TRACE(leftover);
        test::write_file(process_record_path(paths, "vexlo-edge"), leftover);
        EXPECT_TRUE(stop_app_and_wait(paths, "vexlo-edge", timings));
        // The stop removes even a record that does not parse, which the status check would leave
        // in place.
        EXPECT_FALSE(record_exists("vexlo-edge"));
    }
    // A reused pid (here: this test program) got no signal: we are still here.
}

TEST_F(StopTest, AStopSignalThatIsRefusedFailsAtOnceAndKeepsTheRecord) {
    // The record names this test program, which the stop refuses to signal.
    timings = {.grace = 5000ms, .poll = 20ms};
    uint32_t self = platform::current_process_id();
    auto started = platform::process_start_time(self);
    ASSERT_TRUE(started);
    std::string record = stored_marker_to_json(StoredMarker{self, rfc3339_utc(*started)});
    test::write_file(process_record_path(paths, "vexlo-edge"), record);
    // The record must count as running, or the stop would take the path for a stopped app, delete
    // the record and succeed without trying to signal.
    ASSERT_TRUE(app_process_status(paths, "vexlo-edge", probe));

    auto t0 = std::chrono::steady_clock::now();
    auto r = stop_app_and_wait(paths, "vexlo-edge", timings);
    ASSERT_FALSE(r);
    // The grace is 5s, so finishing within 1s shows that the refusal ended the stop before the
    // waiting began.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "no wait after a refused request";
    EXPECT_EQ(r.error().text(), os_error_text(std::make_error_code(std::errc::invalid_argument)));
    // The app is still running as far as anyone can tell, so its record has to stay, byte for
    // byte, for a later attempt.
    EXPECT_EQ(test::read_file(process_record_path(paths, "vexlo-edge")), record);
    // Removed by hand so that TearDown does not come across a record naming this very program.
    fs::remove(process_record_path(paths, "vexlo-edge"));
}

TEST_F(StopTest, AnIdThatIsNoAppNameIsRefused) {
    fs::path outside = paths.root / ".vexlo-process.json";
    // Inside apps/ a stop would delete such an unreadable leftover, so the file surviving shows
    // that ".." was refused before the path was used.
    test::write_file(outside, "not json");
    auto r = stop_app_and_wait(paths, "..", timings);
    // A stop reports a bad id as an error, whereas the status functions just answer that nothing
    // runs.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "nome de aplicativo inválido: ..");
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(StopTest, AnAppEndsOnSigtermAndItsRecordIsDeleted) {
    test::install_fake_node_app(data.root(), "vexlo-edge");
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    // Waits for the app's own first output, so that the SIGTERM meets a program that is up and can
    // note it in the log.
    ASSERT_TRUE(log_shows("vexlo-edge", "cwd="));

    auto stopped = stop_app_and_wait(paths, "vexlo-edge", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    // Checked without polling: for an app that ends on SIGTERM, the stop returns only after the
    // process is gone.
    EXPECT_FALSE(pid_alive(started->pid));
    EXPECT_FALSE(record_exists("vexlo-edge"));
    EXPECT_NE(log_of("vexlo-edge").find("signal SIGTERM"), std::string::npos);
    EXPECT_FALSE(app_process_status(paths, "vexlo-edge", probe));
}

TEST_F(StopTest, AnAppIsStoppedAfterTheWallClockWasSetByAnHour) {
    test::install_fake_node_app(data.root(), "vexlo-edge", {{"FAKE_APP_IGNORE_TERM", "1"}});
    timings = {.grace = 300ms, .poll = 20ms};
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(log_shows("vexlo-edge", "cwd="));
    auto record = read_process_record(paths, "vexlo-edge");
    ASSERT_TRUE(record);
    // Moves startedAt alone and keeps the other fields, as if the wall clock had been set: a start
    // recorded as 10:00:00 now reads 11:00:00. By time alone this would be a reused pid, so the
    // stop has to go by the start ticks and the boot id.
    record->startedAt = rfc3339_utc(*parse_rfc3339(record->startedAt) + 1h);
    test::write_file(process_record_path(paths, "vexlo-edge"), stored_marker_to_json(*record));

    // It ignores SIGTERM: only the forced stop, which checks the record again, ends it.
    auto stopped = stop_app_and_wait(paths, "vexlo-edge", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    // The record is deleted once the kill is sent, but the kernel may need a moment more to end
    // the process, hence the polling.
    EXPECT_TRUE(test::wait_until([&] { return !pid_alive(started->pid); }));
    EXPECT_FALSE(record_exists("vexlo-edge"));
}

TEST_F(StopTest, AnAppThatIgnoresSigtermIsKilledWithItsChildAfterTheGrace) {
    timings = {.grace = 300ms, .poll = 20ms};
    fs::path child_file = scratch.path() / "child";
    // App and child both ignore SIGTERM, so neither can end before SIGKILL, and the child's pid is
    // passed out through a file.
    test::install_fake_node_app(data.root(), "vexlo-edge",
                                {{"FAKE_APP_IGNORE_TERM", "1"},
                                 {"FAKE_APP_SPAWN_CHILD", "1"},
                                 {"FAKE_APP_CHILD_PID_FILE", child_file.string()}});
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    auto child = test::wait_for_number_file(child_file);
    ASSERT_TRUE(child);
    ASSERT_TRUE(pid_alive(*child));
    // The child notes SIGTERM once it has printed its start line.
    ASSERT_TRUE(log_shows("vexlo-edge", fmt::format("fake_app start pid={}\n", *child)));

    auto t0 = std::chrono::steady_clock::now();
    auto stopped = stop_app_and_wait(paths, "vexlo-edge", timings);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(stopped) << stopped.error().text();
    // The lower bound proves the order: had SIGKILL been sent straight away, the stop would have
    // returned well before 300ms.
    EXPECT_GE(took, 300ms) << "the grace is waited out first";
    EXPECT_FALSE(record_exists("vexlo-edge"));
    // Both saw SIGTERM (sent to the group and the tree) and ignored it.
    std::string log = log_of("vexlo-edge");
    // The app and its child write to the same log, so two separate matches are needed. The second
    // search starts one character past the first match so as not to find it again.
    size_t first = log.find("signal SIGTERM");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("signal SIGTERM", first + 1), std::string::npos) << log;
    EXPECT_TRUE(test::wait_until([&] { return !pid_alive(started->pid) && !pid_alive(*child); }));
}

// The app ends as asked, but a child of it ignores SIGTERM: after the grace it is
// killed too, though the app it belonged to is gone by then.
TEST_F(StopTest, AChildThatIgnoresSigtermDoesNotOutliveTheStoppedApp) {
    timings = {.grace = 300ms, .poll = 20ms};
    struct Case {
        const char* name;
        std::string app;
    };
    // Covers both ways an app can be asked to end, by signal and by the connector's admin
    // shutdown, because either one could return early once the app itself is gone.
    for (const Case& c :
         {Case{"app ends on SIGTERM", "vexlo-edge"}, Case{"connector accepts the shutdown", "vexlo-connect"}}) {
        SCOPED_TRACE(c.name);
        fs::path child_file = scratch.path() / (c.app + ".child");
        FakeEnv env{{"FAKE_APP_SPAWN_CHILD", "1"},
                    {"FAKE_APP_CHILD_IGNORE_TERM", "1"},
                    {"FAKE_APP_CHILD_PID_FILE", child_file.string()}};
        RunningProcess started;
        if (c.app == kConnectAppId) {
            // start_connector adds the port and token settings to the child settings in env, and
            // returns the process directly instead of a result to check.
            started = start_connector(env);
        } else {
            test::install_fake_node_app(data.root(), c.app, env);
            auto s = start_app_process(paths, c.app, {}, probe);
            ASSERT_TRUE(s) << s.error().text();
            started = *s;
        }
        auto child = test::wait_for_number_file(child_file);
        ASSERT_TRUE(child);
        ASSERT_TRUE(log_shows(c.app, fmt::format("fake_app start pid={}\n", *child)));

        auto t0 = std::chrono::steady_clock::now();
        auto stopped = stop_app_and_wait(paths, c.app, timings);
        auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(stopped) << stopped.error().text();
        // The app ends at once in both cases, so a stop that watched only its pid would return far
        // sooner. At least 300ms means that the child was waited for as well.
        EXPECT_GE(took, 300ms) << "the child had the grace to end on its own";
        EXPECT_FALSE(record_exists(c.app));
        EXPECT_TRUE(test::wait_until([&] { return !pid_alive(started.pid); }));
        EXPECT_TRUE(test::wait_until([&] { return !pid_alive(*child); }, 2s)) << "the child was left running";
        // The record is gone by now, so TearDown would not find a surviving child; without this it
        // would outlive the test run.
        if (pid_alive(*child)) (void)platform::signal_process_tree(*child, platform::StopSignal::kill);
    }
}

// The app starts a process that leaves its group and session (setsid) and
// whose parent ends at once: it is no longer in the app's group nor its tree,
// and still ends with the app.
TEST_F(StopTest, AProcessThatLeftTheAppsSessionEndsWithTheApp) {
    const fs::path escaped_file = scratch.path() / "escaped.pid";
    const fs::path dir = test::install_fake_node_app(data.root(), "vexlo-edge", {{"FAKE_APP_PORT", "any"}});
    // The node stand-in sources this file before it runs the app.
    std::string env = test::read_file(dir / "fake-app.env");
    // In the inner shell $0 is the fake app program and $1 the pid file. setsid gives that shell a
    // session of its own; it starts the program in the background, writes its pid to a .tmp file
    // and renames it, so a reader does not see a half-written number. The shell then ends and
    // leaves the program without its parent.
    env += fmt::format("setsid sh -c '\"$0\" & echo $! > \"$1\".tmp && mv \"$1\".tmp \"$1\"' '{}' '{}'\n",
                       test::fake_app_program().string(), escaped_file.string());
    // Has to happen before the start, since the file is read as the app comes up.
    test::write_file(dir / "fake-app.env", env);
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    const auto escaped = test::wait_for_number_file(escaped_file);
    ASSERT_TRUE(escaped);
    // Confirms the premise: neither the parent nor the group of the escaped process is the app.
    // Otherwise signalling the group or walking the tree would reach it, and the test would prove
    // nothing new.
    ASSERT_TRUE(test::wait_until([&] {
        const auto st = platform::read_process_stat(*escaped);
        return st && st->ppid != started->pid && st->pgrp != started->pid;
    })) << "the process left the app's group and tree";

    auto stopped = stop_app_and_wait(paths, "vexlo-edge", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_FALSE(pid_alive(started->pid));
    // Polled for up to 2s, because this process is no child of the test program and its end is
    // seen only through its pid.
    EXPECT_TRUE(test::wait_until([&] { return !platform::process_running(*escaped); }, 2s))
        << "the process that left the session was left running";
    // Same cleanup as for a surviving child: no record names this process, so TearDown would not
    // reach it.
    if (platform::process_running(*escaped)) (void)platform::signal_process_tree(*escaped, platform::StopSignal::kill);
}

TEST_F(StopTest, TheConnectorAcceptingShutdownGetsNoSigtermAndIsWaitedFor) {
    // It takes a while to close after accepting: the stop waits for it, within the grace.
    auto started = start_connector({{"FAKE_APP_IGNORE_TERM", "1"}, {"FAKE_APP_SHUTDOWN_DELAY_MS", "300"}});
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = stop_app_and_wait(paths, "vexlo-connect", timings);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_GE(took, 300ms);
    // Together the bounds tell three outcomes apart: under 300ms the stop did not wait, near 5s it
    // ran into the grace and the kill, and in between the connector closed by itself.
    EXPECT_LT(took, 3s) << "it ended on its own, well within the grace";
    EXPECT_FALSE(pid_alive(started.pid));
    EXPECT_FALSE(record_exists("vexlo-connect"));
    std::string log = log_of("vexlo-connect");
    // The search text spans a line break, so the acceptance has to follow directly on the request
    // in the log.
    EXPECT_NE(log.find("request POST /admin/shutdown\nshutdown accepted"), std::string::npos) << log;
    EXPECT_NE(log.find("exiting after shutdown"), std::string::npos) << "not killed: " << log;
    EXPECT_EQ(log.find("signal SIGTERM"), std::string::npos) << log;
}

TEST_F(StopTest, TheConnectorThatAcceptsButStaysIsKilledWithoutSigterm) {
    timings = {.grace = 300ms, .poll = 20ms};
    // Here the connector answers that it will shut down and then keeps running, so the end of the
    // grace is the only way out.
    auto started = start_connector({{"FAKE_APP_IGNORE_TERM", "1"}, {"FAKE_APP_SHUTDOWN_STAY", "1"}});
    auto stopped = stop_app_and_wait(paths, "vexlo-connect", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_TRUE(test::wait_until([&] { return !pid_alive(started.pid); }));
    EXPECT_FALSE(record_exists("vexlo-connect"));
    std::string log = log_of("vexlo-connect");
    EXPECT_NE(log.find("shutdown accepted"), std::string::npos) << log;
    // An accepted shutdown takes the place of SIGTERM for good: when the grace runs out, the stop
    // goes straight to SIGKILL.
    EXPECT_EQ(log.find("signal SIGTERM"), std::string::npos) << log;
}

TEST_F(StopTest, TheConnectorRefusingShutdownGetsSigterm) {
    // The connector does not ignore SIGTERM here, so the fallback signal is enough to end it
    // within the grace.
    auto started = start_connector({{"FAKE_APP_SHUTDOWN_STATUS", "500"}});
    auto stopped = stop_app_and_wait(paths, "vexlo-connect", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_FALSE(pid_alive(started.pid));
    std::string log = log_of("vexlo-connect");
    // Both traces are required: the shutdown was asked for over HTTP, and its refusal led to the
    // signal instead of failing the stop.
    EXPECT_NE(log.find("request POST /admin/shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("signal SIGTERM"), std::string::npos) << log;
}

TEST_F(StopTest, TheConnectorWithItsApiDownGetsSigterm) {
    // Its local-api.json names a port nobody listens on.
    test::install_fake_connect(data.root(), {});
    auto started = start_app_process(paths, "vexlo-connect", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    // This connector does not write a port file, so its first log output is the sign that it is
    // up.
    ASSERT_TRUE(log_shows("vexlo-connect", "cwd="));
    uint16_t closed_port;
    {
        // Binding a port the kernel chose and closing it at the end of the block gives a number
        // that was free a moment ago, so a connection to it should be refused.
        auto s = platform::listen_loopback(0);
        ASSERT_TRUE(s);
        closed_port = *platform::local_port(*s);
    }
    test::write_connect_local_api(data.local_app_data(), closed_port);
    test::write_connect_admin_token(data.local_app_data(), kToken);

    auto stopped = stop_app_and_wait(paths, "vexlo-connect", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_FALSE(pid_alive(started->pid));
    // An API that cannot be reached is treated like a refusal: the stop falls back to SIGTERM and
    // does not report an error.
    EXPECT_NE(log_of("vexlo-connect").find("signal SIGTERM"), std::string::npos);
}

// Another process holding the port that local-api.json names gets no token:
// the connector is stopped by signal, and the holder sees no request.
TEST_F(StopTest, TheConnectorsTokenIsNotSentToAnotherProcessOnItsPort) {
    // The connector starts with a working API and a correct local-api.json, which is then
    // overwritten. The changed port is thus the one difference from the tests where the shutdown
    // is accepted.
    auto started = start_connector({});
    // The eavesdropper: a process of its own listening where local-api.json points.
    fs::create_directories(scratch.path() / "other");
    test::RunningFakeApp other(scratch.path() / "other",
                               {{"FAKE_APP_PORT", "any"},
                                {"FAKE_APP_PORT_FILE", (scratch.path() / "other.port").string()}});
    auto port = test::wait_for_number_file(scratch.path() / "other.port");
    ASSERT_TRUE(port);
    // From here on the file names a port that is open and answers, but belongs to a process other
    // than the recorded connector. A successful connection is therefore not enough to send the
    // token.
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(*port));

    auto stopped = stop_app_and_wait(paths, "vexlo-connect", timings);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_FALSE(pid_alive(started.pid));
    EXPECT_FALSE(record_exists("vexlo-connect"));
    // The fake app logs what it receives as "request POST ...", so the word's absence shows that
    // no HTTP request reached it, with or without a token.
    EXPECT_EQ(other.output().find("request"), std::string::npos) << other.output();
    std::string log = log_of("vexlo-connect");
    EXPECT_NE(log.find("signal SIGTERM"), std::string::npos) << log;
    // The connector gets no request either: the stop does not look for its real port but goes on
    // to the signal.
    EXPECT_EQ(log.find("/admin/shutdown"), std::string::npos) << log;
}

TEST_F(StopTest, StopProcessRefusesToSignalTheSystemOrTheLauncher) {
    // To kill(), pid 0 means the caller's whole process group, and pid 1 is init. Together with
    // the launcher's own pid these are refused before a signal is sent, and the test still running
    // is part of the proof.
    for (uint32_t pid : {0u, 1u, platform::current_process_id()}) {
        auto r = stop_app_process(pid, true);
        ASSERT_FALSE(r) << pid;
        EXPECT_FALSE(r.error().text().empty());
    }
}

TEST_F(StopTest, StopProcessOfAGoneProcessSucceeds) {
    test::install_fake_node_app(data.root(), "vexlo-edge");
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(stop_app_process(started->pid, true));
    // Waits until the /proc entry itself has vanished, not just until the process has ended, so
    // that the next call meets a pid that names nothing.
    ASSERT_TRUE(test::wait_until([&] { return !platform::read_process_stat(started->pid); }));
    // A process that is already gone is the wanted result, so an app that ends by itself between a
    // check and the signal does not turn a stop into an error.
    EXPECT_TRUE(stop_app_process(started->pid, false));
}

}  // namespace
}  // namespace vexlo
