// The steps that talk to an app as a service, against real fake-app processes
// started through the launcher and real loopback servers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "install/service_steps.hpp"
#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;
using test::FakeEnv;
namespace fs = std::filesystem;

// One URL as a plan writes it, the port the app listens on (nullopt when there is none), and the
// URL that must be polled as a result.
struct TargetCase {
    std::string url;
    std::optional<uint16_t> port;
    std::string polled;
};

TEST(HealthcheckTarget, RebuildsTheAuthorityWithTheLivePort) {
    const TargetCase cases[] = {
        {"http://localhost/health", 3000, "http://localhost:3000/health"},
        {"http://localhost/health", std::nullopt, "http://localhost/health"},
        {"http://127.0.0.1:1/health?deep=1#x", 4100, "http://127.0.0.1:4100/health?deep=1#x"},
        {"http://[::1]:9/health", 3000, "http://[::1]:3000/health"},
        {"http://[::1]/health", 3000, "http://[::1]:3000/health"},
        {"http://127.0.0.1?ready=1", 3000, "http://127.0.0.1:3000?ready=1"},
        {"http://localhost", 3000, "http://localhost:3000"},
        {"localhost/health", 3000, "localhost/health"},
    };
    for (const auto& c : cases) EXPECT_EQ(healthcheck_target(c.url, c.port), c.polled) << c.url;
}

class ServiceSteps : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes are installed under data.root() while the steps look them up through paths, so
        // both must name the same root. The paths are read here, after the data member has been
        // constructed.
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        test::install_fake_node_runtime(data.root());
    }
    // Runs even when an ASSERT has left the test early, and before the fixture's members are
    // destroyed, so apps that are still running are ended while the data root exists.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    // A context with this suite's short waits.
    InstallContext context() {
        InstallContext ctx = test::make_install_context(paths, {});
        ctx.stop_timings = stop_timings;
        // With 10 ms between polls, the timeouts of 30 to 60 ms in the tests below leave room for
        // several attempts.
        ctx.service_timings = {.health_poll = 10ms, .backup_timeout = 5s};
        return ctx;
    }

    // Starts a fake app through the launcher and waits until it listens.
    uint16_t start_listening(const std::string& id, FakeEnv env) {
        // emplace leaves an existing entry alone, so a test that sets its own FAKE_APP_PORT keeps
        // it.
        env.emplace("FAKE_APP_PORT", "any");
        test::install_fake_node_app(data.root(), id, env);
        auto started = start_app_process(paths, id);
        // ASSERT macros return from a void function and cannot be used here. A failed start is
        // therefore recorded, the wait below fails too, and the caller gets port 0.
        EXPECT_TRUE(started) << (started ? "" : started.error().text());
        std::optional<uint16_t> port;
        EXPECT_TRUE(test::wait_until([&] { return (port = app_listening_port(paths, id)).has_value(); }));
        return port.value_or(0);
    }

    test::TempDataDir data;
    Paths paths;
    const StopTimings stop_timings{.grace = 2s, .poll = 10ms};
};

TEST_F(ServiceSteps, AppPortOfAnAppThatDoesNotRun) {
    auto ctx = context();
    auto port = app_port(ctx, "demo-app");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().text(), "passo porta_local falhou: demo-app não está escutando em porta nenhuma");

    // The backup looks up the port first and hands on that failure as it is, so the message names
    // the porta_local step and not the backup.
    auto backup = effect_backup(ctx, "demo-app");
    ASSERT_FALSE(backup);
    EXPECT_EQ(backup.error().text(), "passo porta_local falhou: demo-app não está escutando em porta nenhuma");
}

struct BackupCase {
    std::string name;
    FakeEnv env;
    std::string expected;  // the id, or the error text
    bool ok;
};

TEST_F(ServiceSteps, BackupAnswers) {
    // The answer must be a JSON object with a text under backupId; other keys are ignored. The
    // number 42, a missing key and a top-level array all end in the same "resposta sem backupId",
    // while a 500 or 503 is reported by its status.
    const BackupCase cases[] = {
        {"id", {{"FAKE_APP_BACKUP_ID", "dump-7"}}, "dump-7", true},
        {"extra keys", {{"FAKE_APP_BACKUP_BODY", R"({"ok":true,"backupId":"b-2","size":3})"}}, "b-2", true},
        {"number",
         {{"FAKE_APP_BACKUP_BODY", R"({"backupId":42})"}},
         "passo backup falhou: resposta sem backupId",
         false},
        {"missing", {{"FAKE_APP_BACKUP_BODY", R"({"id":"x"})"}}, "passo backup falhou: resposta sem backupId", false},
        {"array", {{"FAKE_APP_BACKUP_BODY", R"(["backupId"])"}}, "passo backup falhou: resposta sem backupId", false},
        {"500",
         {{"FAKE_APP_BACKUP_STATUS", "500"}},
         "passo backup falhou: o app respondeu 500 Internal Server Error",
         false},
        {"503",
         {{"FAKE_APP_BACKUP_STATUS", "503"}},
         "passo backup falhou: o app respondeu 503 Service Unavailable",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id per case (app-0, app-1, ...) gives each its own folder and process, so the
        // apps of earlier cases can keep running until TearDown without answering for a later one.
        const std::string id = "app-" + std::to_string(n++);
        start_listening(id, c.env);
        auto ctx = context();
        auto r = effect_backup(ctx, id);
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(*r, c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), c.expected) << c.name;
        }
    }
}

TEST_F(ServiceSteps, BackupBodyThatIsNotJson) {
    start_listening("demo-app", {{"FAKE_APP_BACKUP_BODY", "not json"}});
    auto ctx = context();
    auto r = effect_backup(ctx, "demo-app");
    ASSERT_FALSE(r);
    // Only the step's prefix is pinned, but the text must differ from the one for a missing
    // backupId, so that a body that cannot be parsed is told apart from a record without the key.
    EXPECT_TRUE(r.error().text().starts_with("passo backup falhou: ")) << r.error().text();
    EXPECT_NE(r.error().text(), "passo backup falhou: resposta sem backupId");
}

TEST_F(ServiceSteps, BackupThatTimesOutNamesTheApp) {
    // The app holds its answer back for 3000 ms against a timeout of 100 ms, a gap wide enough
    // that a slow machine does not turn this into a success.
    start_listening("demo-app", {{"FAKE_APP_BACKUP_DELAY_MS", "3000"}});
    auto ctx = context();
    ctx.service_timings.backup_timeout = 100ms;
    auto r = effect_backup(ctx, "demo-app");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("passo backup falhou: demo-app: ")) << r.error().text();
}

TEST_F(ServiceSteps, HealthcheckFollowsTheLivePort) {
    const uint16_t port = start_listening("demo-app", {});
    auto ctx = context();
    // The plan's port is a placeholder: the app's own port is polled.
    EXPECT_TRUE(effect_healthcheck(ctx, "demo-app", "http://127.0.0.1:1/health", 0));
    EXPECT_TRUE(effect_healthcheck(ctx, "demo-app", "http://localhost/health", 0));
    // A 404 does not end the check early: it keeps polling for the 30 ms and then reports the last
    // answer. The URL has no port here, yet the message shows the live one, so it quotes the
    // address that was really polled.
    auto missing = effect_healthcheck(ctx, "demo-app", "http://127.0.0.1/nope", 30);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              fmt::format("passo healthcheck falhou: http://127.0.0.1:{}/nope respondeu 404 Not Found em 30 ms", port));
}

// A health check that got an answer says which; "não respondeu" is kept for
// one that got none at all.
TEST_F(ServiceSteps, HealthcheckFailureNamesTheAnswerItGot) {
    const uint16_t port = start_listening("demo-app", {{"FAKE_APP_HEALTH_STATUS", "503"}});
    std::string nobody;
    {
        // Binding a server yields a port that was free a moment ago. Its URL is kept and the
        // server is destroyed at the end of the block, which leaves an address where nothing
        // listens.
        test::HttpServer gone;
        nobody = gone.url("/health");
    }
    test::HttpServer server;
    server.serve_status("/down", 500);
    struct Case {
        const char* name;
        std::string app;
        std::string url;
        uint64_t timeout_ms;
        std::string expected;
    } cases[] = {
        {"an app answering 503", "demo-app", "http://127.0.0.1/health", 50,
         fmt::format("passo healthcheck falhou: http://127.0.0.1:{}/health respondeu 503 Service Unavailable em 50 ms",
                     port)},
        {"a url answering 500", "other-app", server.url("/down"), 0,
         fmt::format("passo healthcheck falhou: {} respondeu 500 Internal Server Error em 0 ms", server.url("/down"))},
        {"nobody listening", "other-app", nobody, 30,
         fmt::format("passo healthcheck falhou: {} não respondeu em 30 ms", nobody)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = effect_healthcheck(context(), c.app, c.url, c.timeout_ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.expected);
    }
}

TEST_F(ServiceSteps, HealthcheckOfAnAppThatDoesNotRunPollsTheUrlAsWritten) {
    test::HttpServer server;  // listens, but the app has no port of its own
    server.serve_bytes("/health", "{}");
    auto ctx = context();
    const std::string url = server.url("/health");
    EXPECT_TRUE(effect_healthcheck(ctx, "demo-app", url, 0));
    // Exactly one request: the first good answer ends the polling.
    EXPECT_EQ(server.request_count("/health"), 1);

    server.serve_status("/down", 500);
    auto r = effect_healthcheck(ctx, "demo-app", server.url("/down"), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("passo healthcheck falhou: {} respondeu 500 Internal Server Error em 0 ms",
                                            server.url("/down")));
    EXPECT_EQ(server.request_count("/down"), 1);  // at least one attempt, even with no time at all
}

TEST_F(ServiceSteps, HealthcheckWaitsForAnAppThatComesUpLate) {
    test::HttpServer server;
    server.serve_status("/health", 503);
    auto ctx = context();
    // The server answers 503 until three requests have come in, then turns healthy. The check must
    // therefore survive at least three failures and make a fourth attempt. The count is compared
    // with >= because another poll may still meet the 503 before the switch.
    std::thread later([&] {
        test::wait_until([&] { return server.request_count("/health") >= 3; });
        server.serve_bytes("/health", "ok");
    });
    // EXPECT and not ASSERT: leaving the test before join() would destroy a running std::thread,
    // which terminates the whole program.
    EXPECT_TRUE(effect_healthcheck(ctx, "demo-app", server.url("/health"), 5000));
    later.join();
    EXPECT_GE(server.request_count("/health"), 4);
}

// A timeout near the clock's range keeps polling like any other: the app
// that is not up at the first attempt is waited for, not given up on.
TEST_F(ServiceSteps, HealthcheckWithAHugeTimeoutKeepsPolling) {
    test::HttpServer connector;
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(connector.port()));
    const std::string healthy_connector = R"({"status":"ok","version":"1.0.0","busy":false})";
    for (const std::string app : {"demo-app", "vexlo-connect"}) {
        // These values break a deadline computed without care. 10'000'000'000'000 ms is 10^19 ns,
        // more than the roughly 9.22 * 10^18 that a signed 64-bit nanosecond count holds.
        // INT64_MAX still fits as milliseconds but not in a finer unit, and UINT64_MAX does not
        // even fit a signed millisecond count. A deadline that wrapped into the past would stop
        // the polling after the first attempt.
        for (const uint64_t timeout_ms : {uint64_t{10'000'000'000'000}, uint64_t{INT64_MAX}, UINT64_MAX}) {
            SCOPED_TRACE(fmt::format("{} {}", app, timeout_ms));
            test::HttpServer server;
            // The connector is polled at the port in its local API file whatever URL is passed, so
            // its own server has to change its answer; for demo-app it is the server in the URL.
            test::HttpServer& answering = app == "vexlo-connect" ? connector : server;
            answering.serve_status("/health", 503);
            // The connector's server lives through all rounds and its count keeps growing, so the
            // thresholds are relative to the count at the start of the round.
            const int before = answering.request_count("/health");
            auto ctx = context();
            std::thread later([&] {
                test::wait_until([&] { return answering.request_count("/health") >= before + 3; });
                // The connector is healthy only with a health record whose status is "ok"; for
                // another app a successful answer with any text will do.
                answering.serve_bytes("/health", app == "vexlo-connect" ? healthy_connector : "ok");
            });
            auto r = effect_healthcheck(ctx, app, server.url("/health"), timeout_ms);
            // Joined before the checks and before this round's server, which the thread uses by
            // reference, goes out of scope.
            later.join();
            EXPECT_TRUE(r) << r.error().text();
            EXPECT_GE(answering.request_count("/health"), before + 4);
        }
    }
}

TEST_F(ServiceSteps, ConnectorHealthUsesItsOwnRoute) {
    test::HttpServer connector;
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(connector.port()));
    auto ctx = context();

    // Each failure names what the connector answered last; "não respondeu" is
    // kept for a connector that answered nothing at all.
    test::HttpRoute busy;
    busy.body = R"({"status":"busy","version":"1.0.0","busy":true})";
    test::HttpRoute unavailable;
    unavailable.status = 503;
    // The body alone would pass as healthy; the 503 has to win over it.
    unavailable.body = R"({"status":"ok","version":"1.0.0","busy":false})";
    test::HttpRoute not_health;
    not_health.body = R"({"up":true})";
    struct Case {
        const char* name;
        std::optional<test::HttpRoute> route;  // none: nothing listens at its port
        std::string expected;
    } cases[] = {
        {"busy", busy, R"(passo healthcheck falhou: vexlo-connect respondeu ao /health com status "busy" em 60 ms)"},
        {"503", unavailable,
         "passo healthcheck falhou: vexlo-connect respondeu 503 Service Unavailable ao /health em 60 ms"},
        {"not a health record", not_health,
         "passo healthcheck falhou: vexlo-connect respondeu ao /health sem um status legível em 60 ms"},
        {"nothing listening", std::nullopt,
         "passo healthcheck falhou: vexlo-connect não respondeu ao /health em 60 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = connector.request_count("/health");
        std::optional<test::HttpServer> gone;
        if (c.route) {
            connector.route("/health", *c.route);
        } else {
            gone.emplace();
            // The port is written to the connector's file while the server still exists to be
            // asked for it; the reset that follows closes it, so the file then names a port where
            // nothing listens.
            test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(gone->port()));
            gone.reset();
        }
        auto r = effect_healthcheck(ctx, "vexlo-connect", "http://127.0.0.1:1/ignored", 60);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.expected);
        if (c.route) EXPECT_GE(connector.request_count("/health"), before + 2);  // kept polling
    }
    // The last case left the file pointing at a closed port, so it must name the live connector
    // again before the healthy check.
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(connector.port()));

    test::HttpRoute healthy;
    healthy.body = R"({"status":"ok","version":"1.0.0","busy":false})";
    connector.route("/health", healthy);
    EXPECT_TRUE(effect_healthcheck(ctx, "vexlo-connect", "http://127.0.0.1:1/ignored", 60));
    // The path in the plan's URL is never requested from the connector; its health always comes
    // from /health.
    EXPECT_EQ(connector.request_count("/ignored"), 0);
}

TEST_F(ServiceSteps, StartAndStop) {
    test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
    // Stopping an app that does not run is no error.
    EXPECT_TRUE(effect_stop(paths, "demo-app", stop_timings));

    ASSERT_TRUE(effect_start(paths, "demo-app"));
    auto first = app_process_status(paths, "demo-app");
    ASSERT_TRUE(first);
    // A second start finds the running process and starts nothing.
    ASSERT_TRUE(effect_start(paths, "demo-app"));
    auto second = app_process_status(paths, "demo-app");
    ASSERT_TRUE(second);
    // An equal pid proves that the second start kept the first process.
    EXPECT_EQ(first->pid, second->pid);

    EXPECT_TRUE(effect_stop(paths, "demo-app", stop_timings));
    EXPECT_FALSE(app_process_status(paths, "demo-app"));

    auto missing = effect_start(paths, "not-installed");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("passo start falhou: ")) << missing.error().text();
}

// The stop step also ends what still works in the app's folder with no record
// naming it, so the start step that follows runs the one copy.
TEST_F(ServiceSteps, TheStopStepEndsProcessesThatStillUseTheFolderWithoutARecord) {
    const fs::path dir = paths.app_dir("demo-app");
    struct Case {
        const char* what;
        // Starts the process that loses its record; answers its pid.
        std::function<std::optional<uint32_t>()> start;
    } cases[] = {
        {"the app, after its folder was deleted and installed again",
         [&]() -> std::optional<uint32_t> {
             // The app ignores the polite request to end, so the stop step has to go further than
             // asking.
             test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_IGNORE_TERM", "1"}});
             auto started = start_app_process(paths, "demo-app");
             if (!started) return std::nullopt;
             // Deleting the folder takes the process record with it, while the app keeps running
             // in a working folder that no longer exists. The second install puts a new folder at
             // the same path for the start step further down.
             fs::remove_all(dir);
             test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
             return started->pid;
         }},
        {"a process working in / that holds the app's database open",
         [&]() -> std::optional<uint32_t> {
             test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
             test::write_file(dir / "data.db", "rows");
             platform::SpawnRequest r;
             r.program = "/bin/sh";
             // The shell opens the database as descriptor 3 and then replaces itself with sleep,
             // which inherits the descriptor and keeps the pid. With "/" as its working folder,
             // the open file is what ties this process to the app.
             r.args = {"-c", "exec 3>>'" + (dir / "data.db").string() + "'; exec sleep 30"};
             r.cwd = "/";
             r.new_session = true;
             // The child belongs to this test process, so something here must reap it: once killed
             // it would otherwise remain a zombie whose pid still exists, and the wait for its end
             // could fail.
             auto child = platform::spawn_child(r);
             if (!child) return std::nullopt;
             (void)platform::reap_in_background(child->pid);
             return static_cast<uint32_t>(child->pid);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto stray = c.start();
        ASSERT_TRUE(stray);
        // Waits until the stray can be found through the folder; stopping sooner could miss a
        // shell that has not opened the file yet.
        ASSERT_TRUE(test::wait_until(
            [&] { return platform::process_using_folder(dir, platform::FolderUse::program_or_working_dir) == stray; }));
        // Makes sure that no record leads to the stray, so that the stop below has to find it by
        // its use of the folder.
        ASSERT_FALSE(app_process_status(paths, "demo-app"));

        ASSERT_TRUE(effect_stop(paths, "demo-app", stop_timings));
        EXPECT_TRUE(test::wait_until([&] { return !pid_alive(*stray); }));
        ASSERT_TRUE(effect_start(paths, "demo-app"));
        auto running = app_process_status(paths, "demo-app");
        ASSERT_TRUE(running);
        EXPECT_NE(running->pid, *stray);
        // Exactly one process may work in the folder, the newly started one; a surviving stray
        // would show up here as a second copy.
        EXPECT_EQ(test::processes_working_in(dir), std::vector<uint32_t>{running->pid});
        ASSERT_TRUE(effect_stop(paths, "demo-app", stop_timings));
        fs::remove_all(dir);
    }
}

// The start step watches the process it started: one that ends before it
// listens or has run for the settle time fails the step with its exit code and
// the end of its log; a healthy start returns as soon as its port is bound.
TEST_F(ServiceSteps, StartWatchesTheProcessItStartedUntilItSettles) {
    // Far longer than a start takes, so a step that returns within half of it (one minute) must
    // have reacted to the exit or to the bound port and not to the settle time running out.
    constexpr auto kLongSettle = std::chrono::milliseconds(std::chrono::minutes(2));
    struct Case {
        std::string name;
        // The environment decides the fake app's fate: exit at once, exit after 150 ms, listen, or
        // run on without a port. Ending before it settles is a failure even with exit code 0.
        FakeEnv env;
        std::chrono::milliseconds settle;
        std::optional<std::string> error;  // the start of the step's error text
    } cases[] = {
        {"exits at once",
         {{"FAKE_APP_EXIT", "3"}},
         kLongSettle,
         "passo start falhou: o processo terminou ao iniciar (código 3); últimas linhas do log: fake_app start pid="},
        {"exits before it listens",
         {{"FAKE_APP_EXIT", "0"}, {"FAKE_APP_EXIT_AFTER_MS", "150"}},
         kLongSettle,
         "passo start falhou: o processo terminou ao iniciar (código 0); últimas linhas do log: fake_app start pid="},
        {"listens", {{"FAKE_APP_PORT", "any"}}, kLongSettle, std::nullopt},
        {"runs without listening", {}, 50ms, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::install_fake_node_app(data.root(), "demo-app", c.env);
        StartWatch watch;
        watch.settle = c.settle;

        const auto t0 = std::chrono::steady_clock::now();
        auto st = effect_start(paths, "demo-app", watch);
        const auto took = std::chrono::steady_clock::now() - t0;
        // The 50 ms case is left out because it never listens, so waiting out the settle time is
        // the right way for it to pass.
        if (c.settle == kLongSettle) {
            EXPECT_LT(took, kLongSettle / 2) << "waited for the settle time though the process had settled or ended";
        }
        if (c.error) {
            ASSERT_FALSE(st);
            // The pid in the middle of the message changes from run to run, so only the start and
            // the end are compared. The log lines are joined with " | ".
            EXPECT_TRUE(st.error().text().starts_with(*c.error)) << st.error().text();
            EXPECT_TRUE(st.error().text().ends_with(" | arg[1]=dist/main | cwd=" + paths.app_dir("demo-app").string()))
                << st.error().text();
            EXPECT_FALSE(app_process_status(paths, "demo-app"));
        } else {
            ASSERT_TRUE(st) << st.error().text();
            auto running = app_process_status(paths, "demo-app");
            ASSERT_TRUE(running);
            // The app listens exactly when the case gave it a port; the last case shows that a
            // start can succeed with no port at all.
            EXPECT_EQ(app_listening_port(paths, "demo-app").has_value(), c.env.contains("FAKE_APP_PORT"));
            // Running already: passes at once, nothing started.
            ASSERT_TRUE(effect_start(paths, "demo-app"));
            EXPECT_EQ(app_process_status(paths, "demo-app")->pid, running->pid);
            ASSERT_TRUE(effect_stop(paths, "demo-app", stop_timings));
        }
    }
}

// The start failure quotes the end of the app's log as it is: a byte of an
// older code page shows as U+FFFD and costs nothing else.
TEST_F(ServiceSteps, AStartFailureQuotesALogThatIsNotUtf8) {
    // 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, which the space after
    // it breaks. That single byte becomes EF BF BD, the UTF-8 form of U+FFFD, and " pronto"
    // survives. The space also ends the hex escape in the C++ literal, which would otherwise
    // swallow any hex digits that follow.
    test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_SAY", "Caf\xe9 pronto"}, {"FAKE_APP_EXIT", "2"}});
    auto st = effect_start(paths, "demo-app");
    ASSERT_FALSE(st);
    const std::string text = st.error().text();
    EXPECT_TRUE(
        text.starts_with("passo start falhou: o processo terminou ao iniciar (código 2); últimas linhas do log: "
                         "fake_app start pid="))
        << text;
    EXPECT_TRUE(text.ends_with(" | cwd=" + paths.app_dir("demo-app").string() + " | Caf\xEF\xBF\xBD pronto")) << text;
}

}  // namespace
}  // namespace vexlo
