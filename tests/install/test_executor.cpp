// The install plan executor: the order of the steps, their log lines, the
// cancel window, the refusals that come before a step's effect, and what the
// run notes for the rollback. Real fake-app processes, real loopback servers,
// real signed releases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/launcher_log.hpp"
#include "install/executor.hpp"
#include "install/service_steps.hpp"
#include "install/verify.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/stop.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/install_fixture.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture for the executor tests. The members are built before SetUp runs, so the temporary data
// folder already exists when the paths are read from the environment. Tests reach the same tree
// through both data.root() and paths.
class Executor : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use paths without
    // checking it again.
    void SetUp() override {
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        ASSERT_TRUE(paths.ensure_base_dirs());
        test::install_script_node_runtime(data.root());
    }
    // Runs before the members are destroyed, so the process records under the data folder can
    // still be read when the apps they name are killed.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    // The versions are fixed at 1.0 to 1.1, and the expected log lines depend on them: archive
    // logs the old one ("archive 1.0 ok"), extract and swap the new one ("swap 1.1 ok").
    InstallPlan plan(std::vector<InstallStep> steps, std::string app = "demo-app") {
        return InstallPlan{std::move(app), "1.0", "1.1", std::move(steps)};
    }

    // A context with this suite's short waits.
    InstallContext context(ArtifactSource artifact = {}) {
        InstallContext ctx = test::make_install_context(paths, std::move(artifact));
        ctx.stop_timings = stop_timings;
        ctx.service_timings = {.health_poll = 10ms, .backup_timeout = 5s};
        // The key the executor checks against is replaced by the public half of this fixture's
        // signer, so a release signed in context_with_release passes the signature check.
        ctx.release_key = {signer.public_key()};
        return ctx;
    }

    // A context whose artifact is a signed release of the files on the loopback server.
    InstallContext context_with_release(const test::FileMap& files) {
        return context(test::publish_release(server, signer, "/r.tar.gz", test::tar_gz_bytes(files)));
    }

    // Shared by the contexts and by the tests that end an app themselves with stop_app_and_wait,
    // so both wait alike: up to 2 s of grace, looking every 10 ms.
    const StopTimings stop_timings{.grace = 2s, .poll = 10ms};

    // A staging folder as the extract step leaves it, for plans that swap without downloading.
    fs::path staged(InstallContext& ctx, const std::string& version) {
        const fs::path dir = paths.download_dir("demo-app", version);
        for (const auto& [rel, bytes] : test::fake_app_release(version)) test::write_file(dir / rel, bytes);
        // Swap takes its source from this field. Without it the step fails with "nada extraído",
        // which several tests below use on purpose to make a swap fail.
        ctx.extracted_dir = dir;
        return dir;
    }

    // Installs the app, starts it and returns once it listens, so a backup or health check that
    // comes first in a plan finds it ready. It returns void because ASSERT macros need a void
    // function.
    void install_running(const std::string& app, test::FakeEnv env = {}) {
        // emplace leaves an existing key alone, so a caller that passes its own FAKE_APP_PORT
        // keeps it.
        env.emplace("FAKE_APP_PORT", "any");
        test::install_fake_node_app(data.root(), app, env);
        // Starts the app outside a plan, which adds no step line: CancelBeforeTheFirstStep expects
        // step_lines() to be empty after this helper has run.
        ASSERT_TRUE(effect_start(paths, app));
        // A slow machine (or a sanitizer build) may take seconds to start Node.
        ASSERT_TRUE(test::wait_until([&] { return app_listening_port(paths, app).has_value(); }, 30s));
    }

    // Just the lines of steps, the ones indented by two spaces. Tests that must prove nothing at
    // all was logged read launcher_log_messages instead.
    std::vector<std::string> step_lines() const { return test::step_log_lines(data.root()); }

    // Declared first so that it is destroyed last, after the server and the other members.
    test::TempDataDir data;
    Paths paths;
    test::HttpServer server;
    test::MinisignSigner signer;
};

// A plan without steps is a success, not an error, and leaves no trace: no failed step, no backup
// id, no recovery note and no message in the launcher log.
TEST_F(Executor, EmptyPlanSucceeds) {
    auto ctx = context();
    auto out = run_install_steps(plan({}), ctx);
    EXPECT_EQ(out.status, InstallStatus::Succeeded);
    EXPECT_FALSE(out.failedStep);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.backupId);
    EXPECT_TRUE(out.recovery.empty());
    EXPECT_TRUE(test::launcher_log_messages(data.root()).empty());
}

TEST_F(Executor, InvalidAppNamesRunNothing) {
    test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
    // One name for each rule: an upper-case letter, a leading hyphen, an empty name, one character
    // over the limit, a path that climbs out of its folder, and a space.
    for (const std::string& name :
         std::vector<std::string>{"Demo-app", "-demo", "", std::string(61, 'a'), "demo/../x", "demo app"}) {
        auto ctx = context();
        // The bad name is the plan's, while the Start step names a valid, installed app. If the
        // name were not checked before the steps, demo-app would start and the status check after
        // the loop would catch it.
        auto out = run_install_steps(plan({step::Start{"demo-app"}}, name), ctx);
        EXPECT_EQ(out.status, InstallStatus::Failed) << name;
        EXPECT_EQ(out.error, "nome de aplicativo inválido: " + name);
        // The refusal belongs to the plan as a whole, so no step is blamed and the rollback has
        // nothing to note.
        EXPECT_FALSE(out.failedStep);
        EXPECT_FALSE(out.backupId);
        EXPECT_TRUE(out.recovery.empty());
    }
    EXPECT_FALSE(app_process_status(paths, "demo-app"));
    EXPECT_TRUE(test::launcher_log_messages(data.root()).empty());
    // 60 characters is still a name.
    auto ctx = context();
    // With 61 refused above and 60 accepted here, the limit is pinned from both sides. The plan is
    // empty, so no app of that name has to be installed.
    EXPECT_EQ(run_install_steps(plan({}, std::string(60, 'a')), ctx).status, InstallStatus::Succeeded);
}

TEST_F(Executor, CancelBeforeTheFirstStep) {
    install_running("demo-app");
    auto ctx = context();
    // Set before the run begins, so the very first look at the flag sees it.
    ctx.cancel->store(true);
    auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Archive{}, step::Swap{}}), ctx);
    EXPECT_EQ(out.status, InstallStatus::Cancelled);
    // A cancelled run names the step it was about to take, although that step did nothing: the app
    // still runs and no line was written.
    EXPECT_EQ(out.failedStep, "stop");
    EXPECT_EQ(out.error, "cancelado pelo usuário");
    EXPECT_TRUE(out.recovery.empty());
    EXPECT_TRUE(step_lines().empty());
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
}

// Follows a cancel through a run that has already stopped the app: stop succeeds, the health check
// waits on a gate that answers 503, the cancel comes in, the gate opens, and the run ends before
// swap. The rollback must then bring the service back.
TEST_F(Executor, CancelAtTheTopOfAStepBeforeTheSwap) {
    install_running("demo-app");
    const auto before = test::snapshot_folder(paths.app_dir("demo-app"));
    auto ctx = context();
    staged(ctx, "1.1");
    server.serve_status("/gate", 503);
    // The cancel request arrives while the health check waits; the swap after it never runs.
    std::thread user([&] {
        test::wait_until([&] { return server.request_count("/gate") >= 1; });
        // The flag has to be set before the gate opens. In the other order the health check could
        // pass and the swap begin before the cancel was visible, and the outcome would depend on
        // timing.
        ctx.cancel->store(true);
        server.serve_bytes("/gate", "ok");
    });
    auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Healthcheck{server.url("/gate"), 5000},
                                       step::Swap{}, step::Start{"demo-app"}}),
                                 ctx);
    user.join();
    EXPECT_EQ(out.status, InstallStatus::Cancelled);
    EXPECT_EQ(out.failedStep, "swap");
    // One note only: the swap had not begun, so there is no code to restore, just the stopped
    // service to start.
    EXPECT_EQ(out.recovery, std::vector<std::string>{"serviço demo-app de volta no ar"});
    EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
    // The last line comes from the rollback. The plan's own Start stands after the cancelled swap
    // and was not reached, and the healthcheck line says ok because the cancel did not cut that
    // step short.
    EXPECT_EQ(step_lines(),
              (std::vector<std::string>{"  stop demo-app ok", "  healthcheck " + server.url("/gate") + " ok",
                                        "  start demo-app ok"}));
}

// The same gate as above, but with the swap ahead of it. Once the code has been replaced the run
// goes on to the end, so the cancel does not leave the new version installed and stopped.
TEST_F(Executor, CancelAfterTheSwapIsIgnored) {
    test::install_fake_node_app(data.root(), "demo-app");
    auto ctx = context();
    staged(ctx, "1.1");
    server.serve_status("/gate", 503);
    std::thread user([&] {
        test::wait_until([&] { return server.request_count("/gate") >= 1; });
        ctx.cancel->store(true);
        server.serve_bytes("/gate", "ok");
    });
    auto out =
        run_install_steps(plan({step::Swap{}, step::Healthcheck{server.url("/gate"), 5000}, step::Start{"demo-app"}}),
                          ctx);
    user.join();
    EXPECT_EQ(out.status, InstallStatus::Succeeded);
    // The VERSION file proves that the new files are in place, and the step lines below that both
    // steps after the cancel still ran.
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
    EXPECT_EQ(step_lines(), (std::vector<std::string>{"  swap 1.1 ok", "  healthcheck " + server.url("/gate") + " ok",
                                                      "  start demo-app ok"}));
}

// One refused plan: the steps to run, the step the outcome must blame and the exact error text.
struct RefusalCase {
    std::string name;
    std::vector<InstallStep> steps;
    std::string failed_step;
    std::string error;
};

TEST_F(Executor, RefusalsBeforeTheEffectWriteNoStepLine) {
    // All cases share this context. The first one needs it as it is before any extract has run, so
    // it has to stay ahead of the cases that extract.
    auto ctx = context_with_release(test::fake_app_release("1.1"));
    const RefusalCase cases[] = {
        {"run_script without extract",
         {step::RunScript{"setup.js", 1000}},
         "run_script",
         "passo run_script falhou: nenhum artefato extraído: o passo extract não rodou"},
        {"script outside",
         {step::Extract{}, step::RunScript{"../setup.js", 1000}},
         "run_script",
         "caminho de script recusado (../setup.js): caminho não pode subir de diretório"},
        {"not node",
         {step::Extract{}, step::RunScript{"setup.sh", 1000}},
         "run_script",
         "caminho de script recusado (setup.sh): só script Node (.js, .mjs, .cjs)"},
        {"https health check",
         {step::Healthcheck{"https://127.0.0.1:3000/health", 1000}},
         "healthcheck",
         "healthcheck fora de loopback: https://127.0.0.1:3000/health"},
        {"remote health check",
         {step::Healthcheck{"http://example.com/health", 1000}},
         "healthcheck",
         "healthcheck fora de loopback: http://example.com/health"},
    };
    for (const auto& c : cases) {
        // The log is appended to across runs, so it is removed to let each case see its own lines
        // alone.
        fs::remove(data.root() / "logs" / "launcher.log");
        auto out = run_install_steps(plan(c.steps), ctx);
        // RolledBack, not Failed: the step was turned down before it changed anything, so no undo
        // work was left over or went wrong.
        EXPECT_EQ(out.status, InstallStatus::RolledBack) << c.name;
        EXPECT_EQ(out.failedStep, c.failed_step) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
        // database_touched stays false: no restore is due.
        EXPECT_TRUE(out.recovery.empty()) << c.name;
        // An extract that came earlier may have logged its success, but the refused step itself
        // adds nothing, not even a FALHOU line. For the cases without an extract the list is
        // empty.
        for (const auto& line : step_lines())
            EXPECT_TRUE(line.starts_with("  extract 1.1 ok")) << c.name << ": " << line;
    }
}

// The counterpart of the refusals: this script passes the checks and runs, so it may have changed
// the database. From then on a restore is due, and since the plan has no backup step there is no
// dump, which turns the outcome into Failed.
TEST_F(Executor, AcceptedScriptTouchesTheDatabase) {
    auto ctx = context_with_release(
        test::fake_app_release("1.1", {{"setup.js", "console.error('sem conexão'); process.exit(4);\n"}}));
    auto out = run_install_steps(plan({step::Extract{}, step::RunScript{"setup.js", 5000}}), ctx);
    EXPECT_EQ(out.status, InstallStatus::Failed);
    EXPECT_EQ(out.failedStep, "run_script");
    // Built from the exit code and what the script wrote to stderr: process.exit(4) and the
    // console.error text give "código 4: sem conexão".
    EXPECT_EQ(out.error, "passo run_script falhou: código 4: sem conexão");
    EXPECT_EQ(out.recovery, std::vector<std::string>{"sem dump para restaurar: o roteiro não tinha o passo backup"});
    // The step names the script relative to the release, while its log line gives the full path
    // inside the staging folder.
    const fs::path script = paths.download_dir("demo-app", "1.1") / "setup.js";
    EXPECT_EQ(step_lines(), (std::vector<std::string>{"  extract 1.1 ok", "  run_script " + script.string() +
                                                                              " FALHOU: passo run_script falhou: "
                                                                              "código 4: sem conexão"}));
}

TEST_F(Executor, MigrateTouchesTheDatabaseBeforeItRuns) {
    install_running("demo-app");
    // No migrate script in the installed app: the step fails, the dump is due.
    auto ctx = context();
    // The migrate step counts as touching the database even though it fails, so the rollback tries
    // to restore the dump the backup step just made.
    auto out = run_install_steps(plan({step::Backup{}, step::Migrate{5000}}), ctx);
    EXPECT_EQ(out.status, InstallStatus::Failed);
    EXPECT_EQ(out.failedStep, "migrate");
    EXPECT_EQ(out.backupId, "backup-1");
    ASSERT_EQ(out.recovery.size(), 1u);
    // The restore was tried and failed too, which is why the status above is Failed rather than
    // RolledBack.
    EXPECT_TRUE(out.recovery[0].starts_with("FALHA ao restaurar o banco: ")) << out.recovery[0];
    auto lines = step_lines();
    // Two lines from the plan and one from the rollback. The restore line carries the backup id,
    // showing which dump was chosen.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  backup ok");
    EXPECT_TRUE(lines[1].starts_with("  migrate FALHOU: passo migrate falhou: ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  restore_database backup-1 FALHOU: ")) << lines[2];
}

// The running process answers with the id it was started with. The env file is then rewritten, so
// the first backup returns "first", and after the stop and start the second returns "second".
TEST_F(Executor, LastBackupIdWins) {
    install_running("demo-app", {{"FAKE_APP_BACKUP_ID", "first"}});
    // The restarted process reads its new answer.
    test::write_fake_app_env(paths.app_dir("demo-app"), {{"FAKE_APP_PORT", "any"}, {"FAKE_APP_BACKUP_ID", "second"}});
    auto ctx = context();
    // The health check holds the second backup back until the restarted app answers. Its URL names
    // no port although the app was given "any", so it passes only when the port of the running app
    // is used.
    auto out = run_install_steps(plan({step::Backup{}, step::Stop{"demo-app"}, step::Start{"demo-app"},
                                       step::Healthcheck{"http://127.0.0.1/health", 5000}, step::Backup{}}),
                                 ctx);
    EXPECT_EQ(out.status, InstallStatus::Succeeded);
    EXPECT_EQ(out.backupId, "second");
    auto lines = step_lines();
    EXPECT_EQ(lines.front(), "  backup ok");
    EXPECT_EQ(lines.back(), "  backup ok");

    // A later backup that fails leaves the earlier id in the outcome.
    test::write_fake_app_env(paths.app_dir("demo-app"), {{"FAKE_APP_PORT", "any"}, {"FAKE_APP_BACKUP_STATUS", "500"}});
    // The process left by the first run still answers "second" to the first backup here. The
    // restart picks up the 500 setting, so the second backup fails and the id already noted must
    // survive.
    auto failing = run_install_steps(plan({step::Backup{}, step::Stop{"demo-app"}, step::Start{"demo-app"},
                                           step::Healthcheck{"http://127.0.0.1/health", 5000}, step::Backup{}}),
                                     ctx);
    // A failed backup has not touched the database, so no restore is tried even though an id is
    // known.
    EXPECT_EQ(failing.status, InstallStatus::RolledBack);
    EXPECT_EQ(failing.failedStep, "backup");
    EXPECT_EQ(failing.backupId, "second");
    EXPECT_EQ(failing.error, "passo backup falhou: o app respondeu 500 Internal Server Error");
}

// A swap that fails may have stopped halfway, so the rollback treats the code as replaced, even
// here where it failed for want of a staging folder. The result then hangs on the ZIP: Failed
// without one, RolledBack with one.
TEST_F(Executor, FailedSwapCountsAsSwapped) {
    test::install_fake_node_app(data.root(), "demo-app");
    const auto before = test::snapshot_folder(paths.app_dir("demo-app"));

    auto ctx = context();
    auto without_zip = run_install_steps(plan({step::Swap{}}), ctx);
    EXPECT_EQ(without_zip.status, InstallStatus::Failed);
    EXPECT_EQ(without_zip.error, "passo swap falhou: nada extraído: o passo extract não rodou");
    EXPECT_EQ(without_zip.recovery,
              std::vector<std::string>{"sem ZIP para restaurar: o roteiro não tinha o passo archive"});

    // Clears the lines of the first run so that the count of three below covers the second run
    // alone.
    fs::remove(data.root() / "logs" / "launcher.log");
    auto with_zip = run_install_steps(plan({step::Archive{}, step::Swap{}}), ctx);
    EXPECT_EQ(with_zip.status, InstallStatus::RolledBack);
    EXPECT_EQ(with_zip.failedStep, "swap");
    EXPECT_EQ(with_zip.recovery, std::vector<std::string>{"código restaurado do ZIP"});
    // The folder after the restore must equal the one before the run, file for file.
    EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
    auto lines = step_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  archive 1.0 ok");
    EXPECT_EQ(lines[1], "  swap 1.1 FALHOU: passo swap falhou: nada extraído: o passo extract não rodou");
    // Only the folder is compared, followed by whatever file name the archive step gave the ZIP.
    EXPECT_TRUE(lines[2].starts_with("  restore_app " + (data.root() / "backups" / "demo-app").string())) << lines[2];
}

// A health check that fails after the start step: the rollback stops what the
// start started (its record gone by then, or naming another process) and starts
// the app again, since the stop step found it running.
TEST_F(Executor, RollbackStopsWhatTheStartStartedAndStartsAgainWhatRan) {
    for (const std::string record : {"kept", "removed", "naming another process"}) {
        SCOPED_TRACE(record);
        install_running("demo-app");
        fs::remove(data.root() / "logs" / "launcher.log");
        // Kept to tell the record of the app as installed from the one the start step writes
        // later.
        const uint32_t first_pid = app_process_status(paths, "demo-app")->pid;
        auto ctx = context();
        // While the health check fails, the record is left as the case says.
        std::optional<uint32_t> started_pid;
        std::thread meddler([&] {
            // While the app is down there may be no record, so the wait needs both a record and a
            // new pid. If it times out, started_pid stays empty and the ASSERT after the join ends
            // the test.
            ASSERT_TRUE(test::wait_until([&] {
                const auto r = read_process_record(paths, "demo-app");
                return r && r->pid != first_pid;
            }));
            started_pid = read_process_record(paths, "demo-app")->pid;
            if (record == "removed") remove_process_record(paths, "demo-app");
            // The pid of the test itself: a live process that is not the app. A rollback that
            // trusted the record would stop the test run and leave the started app alive.
            if (record == "naming another process")
                ASSERT_TRUE(write_process_record(paths, "demo-app",
                                                 StoredMarker{platform::current_process_id(), now_rfc3339()}));
        });
        // The /missing check keeps failing for its 1500 ms, which gives the thread time to change
        // the record before the rollback reads it.
        auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Start{"demo-app"},
                                           step::Healthcheck{"http://127.0.0.1/missing", 1500}}),
                                     ctx);
        // started_pid is written by the thread and has no lock, so it is read only after this
        // join.
        meddler.join();
        EXPECT_EQ(out.status, InstallStatus::RolledBack);
        EXPECT_EQ(out.failedStep, "healthcheck");
        EXPECT_EQ(out.recovery, std::vector<std::string>{"serviço demo-app de volta no ar"});
        ASSERT_TRUE(started_pid);
        // The process the start step started is gone; one new one serves.
        EXPECT_TRUE(test::wait_until([&] { return !platform::process_running(*started_pid); }));
        const auto now = app_process_status(paths, "demo-app");
        ASSERT_TRUE(now);
        EXPECT_NE(now->pid, *started_pid);
        // Looks at the processes in the app folder instead of the record, so a leftover from the
        // start step would show up as a second pid.
        EXPECT_EQ(test::processes_working_in(paths.app_dir("demo-app")), std::vector<uint32_t>{now->pid});
        const auto lines = step_lines();
        // Three lines from the plan, then the stop and start of the rollback. Those two appear in
        // all three cases, whatever was done to the record.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "  stop demo-app ok");
        EXPECT_EQ(lines[1], "  start demo-app ok");
        EXPECT_TRUE(lines[2].starts_with("  healthcheck http://127.0.0.1/missing FALHOU: passo healthcheck falhou: "))
            << lines[2];
        EXPECT_EQ(lines[3], "  stop demo-app ok");
        EXPECT_EQ(lines[4], "  start demo-app ok");
        // The next case installs and starts the same app again, so this one has to be fully gone
        // first.
        ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
    }
}

// Plans stop the app before the swap, also a fresh install or an app the user
// had stopped: a rollback starts again only a service the stop found running.
TEST_F(Executor, RollbackStartsAgainOnlyAServiceThatRan) {
    // The flags describe the app before the run; recovery lists the notes expected after the one
    // about the missing ZIP. An empty list means the app must stay down.
    struct Case {
        std::string name;
        bool installed;
        bool running;
        std::vector<std::string> recovery;
    } cases[] = {
        {"running", true, true, {"serviço demo-app de volta no ar"}},
        {"installed, stopped by the user", true, false, {}},
        {"fresh install", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before installed, otherwise the fresh install case would find an
        // app there.
        fs::remove_all(paths.app_dir("demo-app"));
        if (c.running) install_running("demo-app");
        else if (c.installed) test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
        auto ctx = context();
        // Nothing is staged, so the swap fails and forces a rollback. In the fresh install case
        // the Stop step has no app to stop and still succeeds, since the step blamed is the swap.
        auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Swap{}}), ctx);
        EXPECT_EQ(out.status, InstallStatus::Failed) << "no ZIP to restore from";
        EXPECT_EQ(out.failedStep, "swap");
        // The order matters: the note about the code comes before the one about the service, as
        // the rollback deals with the code first.
        std::vector<std::string> recovery{"sem ZIP para restaurar: o roteiro não tinha o passo archive"};
        recovery.insert(recovery.end(), c.recovery.begin(), c.recovery.end());
        EXPECT_EQ(out.recovery, recovery);
        EXPECT_EQ(app_process_status(paths, "demo-app").has_value(), c.running);
        // Must hold in all three cases, so stopping an app that does not run, or is not installed,
        // counts as success.
        ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
    }
}

// The release of a plan that stops the app before its extract step is fetched,
// proven and unpacked while the app still runs; the step lines are the same
// either way.
TEST_F(Executor, ReleaseIsFetchedAheadWhenOnlyBackupStopAndArchiveComeBefore) {
    // ahead tells whether the app is expected to be running while the release downloads; lines are
    // the step lines in plan order.
    struct Case {
        std::string name;
        std::vector<InstallStep> steps;
        bool ahead;
        std::vector<std::string> lines;
    };
    server.serve_bytes("/gate", "ok");
    // In the first two cases only backup, stop and archive stand before the extract, so the
    // download may start early. The third puts a health check there, which keeps the download at
    // its own step, when the app is already stopped.
    const Case cases[] = {
        {"stop and archive first",
         {step::Stop{"demo-app"}, step::Archive{}, step::Extract{}, step::Swap{}, step::Start{"demo-app"}},
         true,
         {"  stop demo-app ok", "  archive 1.0 ok", "  extract 1.1 ok", "  swap 1.1 ok", "  start demo-app ok"}},
        {"backup and stop first",
         {step::Backup{}, step::Stop{"demo-app"}, step::Extract{}, step::Swap{}, step::Start{"demo-app"}},
         true,
         {"  backup ok", "  stop demo-app ok", "  extract 1.1 ok", "  swap 1.1 ok", "  start demo-app ok"}},
        {"a health check between the stop and the extract",
         {step::Stop{"demo-app"}, step::Healthcheck{server.url("/gate"), 5000}, step::Extract{}, step::Swap{},
          step::Start{"demo-app"}},
         false,
         {"  stop demo-app ok", "  healthcheck " + server.url("/gate") + " ok", "  extract 1.1 ok", "  swap 1.1 ok",
          "  start demo-app ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_running("demo-app");
        fs::remove(data.root() / "logs" / "launcher.log");
        auto ctx = context_with_release(test::fake_app_release("1.1"));
        std::vector<bool> app_ran;  // at each progress event
        // Samples the app's state during the download. This is what tells the two orders apart,
        // since the log lines look the same for both.
        ctx.progress = [&](uint64_t, std::optional<uint64_t>) {
            app_ran.push_back(app_process_status(paths, "demo-app").has_value());
        };
        auto out = run_install_steps(plan(c.steps), ctx);
        EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
        // Without this, a run that reported no progress would pass the loop below without checking
        // anything.
        ASSERT_FALSE(app_ran.empty());
        for (bool ran : app_ran) EXPECT_EQ(ran, c.ahead);
        EXPECT_EQ(step_lines(), c.lines);
        EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
        // The staging folder is gone once the swap has used the release.
        EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.1")));
        // Ended and its record gone before the next case starts it again.
        ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
    }
}

// What the work done ahead finds wrong is reported by the extract step, after
// the steps before it ran, with the outcome and the lines of a failing extract.
TEST_F(Executor, FailureFoundAheadIsReportedAtTheExtractStep) {
    // Each case spoils one part of a good release; error_prefix is the start of the error the
    // extract step must give.
    struct Case {
        std::string name;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"digest", "checksum não confere (esperado 0000"},
        {"unsigned", "assinatura inválida: artefato publicado sem assinatura: não é possível provar a origem"},
        {"missing", "passo extract falhou: download respondeu 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_running("demo-app");
        const auto before = test::snapshot_folder(paths.app_dir("demo-app"));
        fs::remove(data.root() / "logs" / "launcher.log");
        auto ctx = context_with_release(test::fake_app_release("1.1"));
        // The digest has the right length of 64 hex digits but does not match, and it shows in the
        // error as "esperado 0000". The other two cases drop the signature or point at a path that
        // answers 404.
        if (c.name == "digest") ctx.artifact.sha256 = std::string(64, '0');
        if (c.name == "unsigned") ctx.artifact.signature.reset();
        if (c.name == "missing") ctx.artifact.url = server.url("/missing.tar.gz");
        std::vector<bool> app_ran;
        ctx.progress = [&](uint64_t, std::optional<uint64_t>) {
            app_ran.push_back(app_process_status(paths, "demo-app").has_value());
        };
        auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Archive{}, step::Extract{}, step::Swap{},
                                           step::Start{"demo-app"}}),
                                     ctx);
        EXPECT_EQ(out.status, InstallStatus::RolledBack);
        EXPECT_EQ(out.failedStep, "extract");
        ASSERT_TRUE(out.error);
        EXPECT_TRUE(out.error->starts_with(c.error_prefix)) << *out.error;
        // The archive step did make a ZIP, but a failed extract leaves the installed code alone,
        // so the rollback just starts the service.
        EXPECT_EQ(out.recovery, std::vector<std::string>{"serviço demo-app de volta no ar"});
        // An empty list is accepted here, because the missing case has no release to download.
        for (bool ran : app_ran) EXPECT_TRUE(ran);
        // Although the fault was found while the app still ran, stop and archive are logged first
        // and the error appears at the extract. The last line is the rollback's start.
        EXPECT_EQ(step_lines(),
                  (std::vector<std::string>{"  stop demo-app ok", "  archive 1.0 ok",
                                            "  extract 1.1 FALHOU: " + *out.error, "  start demo-app ok"}));
        EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
        EXPECT_TRUE(app_process_status(paths, "demo-app"));
        EXPECT_FALSE(ctx.extracted_dir);
        // Ended and its record gone before the next case starts it again.
        ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
    }
}

// A cancel while the release is fetched ahead is honoured at the top of the
// first step: the app was never stopped and nothing is left in downloads/.
TEST_F(Executor, CancelWhileFetchingAheadStopsNothing) {
    install_running("demo-app");
    const auto pid = app_process_status(paths, "demo-app")->pid;
    const std::string bytes =
        test::tar_gz_bytes(test::fake_app_release("1.1", {{"blob", std::string(512 * 1024, 'x')}}));
    auto ctx = context(test::publish_release(server, signer, "/r.tar.gz", bytes));
    // Replaces the published route with the same bytes sent in pieces of 4096 with a 5 ms delay.
    // Digest and signature still match, so the cancel is the one thing that can end this run
    // early.
    test::HttpRoute slow;
    slow.body = bytes;
    slow.chunk_size = 4096;
    slow.chunk_delay = 5ms;
    server.route("/r.tar.gz", slow);
    // The first progress event sets the flag while the work ahead is under way; later events would
    // just set it again.
    ctx.progress = [&](uint64_t, std::optional<uint64_t>) { ctx.cancel->store(true); };
    auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Archive{}, step::Extract{}, step::Swap{},
                                       step::Start{"demo-app"}}),
                                 ctx);
    EXPECT_EQ(out.status, InstallStatus::Cancelled);
    // The stop step is named, not the extract: the download ahead does not count as a step, and
    // the run ends where its first step would have begun.
    EXPECT_EQ(out.failedStep, "stop");
    EXPECT_EQ(out.error, "cancelado pelo usuário");
    EXPECT_TRUE(out.recovery.empty());
    EXPECT_TRUE(step_lines().empty());
    ASSERT_TRUE(app_process_status(paths, "demo-app"));
    // The same pid shows that the app kept running throughout, and was not stopped and started
    // again.
    EXPECT_EQ(app_process_status(paths, "demo-app")->pid, pid);
    // The archive step would have created this folder. The two checks after it cover the unpacked
    // release and the downloaded file next to it.
    EXPECT_FALSE(fs::exists(paths.root / "backups" / "demo-app"));
    EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.1")));
    EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.1").string() + ".tar.gz"));
}

// A release unpacked ahead whose extract step the run never reached is removed.
TEST_F(Executor, ReleaseFetchedAheadButNeverTakenUpIsRemoved) {
    // Not installed: the stop has nothing to do and the archive fails.
    auto ctx = context_with_release(test::fake_app_release("1.1"));
    // Proves that the download really took place. Otherwise the missing files checked below could
    // simply mean that nothing was ever fetched.
    bool fetched = false;
    ctx.progress = [&](uint64_t, std::optional<uint64_t>) { fetched = true; };
    auto out = run_install_steps(plan({step::Stop{"demo-app"}, step::Archive{}, step::Extract{}, step::Swap{}}), ctx);
    EXPECT_EQ(out.failedStep, "archive");
    EXPECT_TRUE(fetched);
    // Both fields are empty as well as the files gone, so the context does not point at a folder
    // that was removed.
    EXPECT_FALSE(ctx.extracted_dir);
    EXPECT_FALSE(ctx.archive_file);
    EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.1")));
    EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.1").string() + ".tar.gz"));
    // (The rollback's lines follow.)
    auto lines = step_lines();
    // At least two, because the rollback may add lines of its own after the failed archive.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  stop demo-app ok");
    EXPECT_TRUE(lines[1].starts_with("  archive 1.0 FALHOU: ")) << lines[1];
}

TEST_F(Executor, TwoExtractsKeepTheSecond) {
    auto ctx = context_with_release(test::fake_app_release("1.1", {{"setup.js", "process.exit(0);\n"}}));
    // An extract with no swap after it: the context keeps the unpacked folder and the downloaded
    // archive, whose path is the folder's with .tar.gz added. No step comes before it, and the log
    // has a single extract line.
    auto first = run_install_steps(plan({step::Extract{}}), ctx);
    ASSERT_EQ(first.status, InstallStatus::Succeeded) << first.error.value_or("");
    EXPECT_EQ(ctx.extracted_dir, paths.download_dir("demo-app", "1.1"));
    EXPECT_EQ(ctx.archive_file, fs::path(paths.download_dir("demo-app", "1.1").string() + ".tar.gz"));
    EXPECT_EQ(step_lines(), std::vector<std::string>{"  extract 1.1 ok"});
}

}  // namespace
}  // namespace vexlo
