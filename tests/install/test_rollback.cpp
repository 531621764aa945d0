// Undoing a failed install: the order of the undo actions, their texts, their
// log lines and the status they lead to, with a real backup ZIP, the real
// system node running the app's restore script, and a real fake-app process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "install/archive.hpp"
#include "install/install_journal.hpp"
#include "install/rollback.hpp"
#include "install/service_steps.hpp"
#include "install/swap.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/stop.hpp"
#include "support/archive_maker.hpp"
#include "support/fake_app.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Its text reads "passo migrate falhou: código 1: boom". Tests pass it along with other step names
// too, which works because failedStep comes from the separate step argument and the error text is
// taken over as it is.
const Error kStepError = Error::step_failed("migrate", "código 1: boom");

// Gives each test its own data folder and the paths inside it. GoogleTest builds a new fixture
// object per test, and the members exist before SetUp runs and until after TearDown, so processes
// can be ended while their folder is still there.
class Rollback : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so tests can use the paths without
    // checking them again. The database of these tests is a plain text file, db, which they read
    // back to see what the restore script did.
    void SetUp() override {
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        ASSERT_TRUE(paths.ensure_base_dirs());
        test::install_script_node_runtime(data.root());
        db = data.local_app_data() / "db.txt";
        ::setenv("VEXLO_TEST_DB", db.c_str(), 1);
    }
    // The apps are real processes and would outlive the test if they were not ended here. The
    // environment belongs to the whole test program, so a variable left set would reach the tests
    // that run next.
    void TearDown() override {
        test::kill_recorded_apps(data.root());
        ::unsetenv("VEXLO_TEST_DB");
        ::unsetenv("VEXLO_TEST_RESTORE_FAIL");
    }

    // Installs the app at 1.0 from its release files and packs a backup ZIP of it.
    fs::path installed_with_zip(const std::string& app) {
        // The release, its marker and .env are all written before the folder is packed. ASSERT
        // cannot be used in a function that returns a value, so a failed pack is reported with
        // EXPECT and gives an empty path; the caller goes on unless it checks for that.
        const fs::path dir = paths.app_dir(app);
        for (const auto& [rel, bytes] : test::fake_app_release("1.0")) test::write_file(dir / rel, bytes);
        release_marker(dir);
        test::write_file(dir / ".env", "KEY=old\n");
        auto zip = archive_app_folder(paths, app, "1.0", "2026-01-01T00-00-00Z");
        EXPECT_TRUE(zip) << zip.error().text();
        return zip.value_or(fs::path());
    }

    // Reads the log again at each call and does not empty it, so the result covers every rollback
    // the test has run so far.
    std::vector<std::string> step_lines() const { return test::step_log_lines(data.root()); }

    // Returns void because ASSERT_TRUE needs that; a failure leaves only this helper, not the
    // calling test. The marker holds the current time, so a snapshot meant for later comparison
    // has to be taken after this call.
    static void release_marker(const fs::path& dir) {
        ASSERT_TRUE(write_release_marker(dir, ReleaseMarker{"demo-app", "1.0", std::nullopt, now_rfc3339()}));
    }

    test::TempDataDir data;
    Paths paths;
    fs::path db;
    // Passed by the tests that have a running app to stop; the other calls leave the timings at
    // their defaults.
    const StopTimings stop_timings{.grace = 2s, .poll = 10ms};
};

TEST_F(Rollback, NothingDue) {
    // A fresh InstallRun records nothing done, so no undo action is due. The status still says
    // RolledBack, because nothing that had to be undone was left undone.
    InstallRun run;
    auto failed = rollback_install("demo-app", paths, run, "backup", kStepError);
    EXPECT_EQ(failed.status, InstallStatus::RolledBack);
    EXPECT_EQ(failed.failedStep, "backup");
    EXPECT_EQ(failed.error, kStepError.text());
    EXPECT_FALSE(failed.backupId);
    EXPECT_TRUE(failed.recovery.empty());

    // Having a backup is no reason to restore it: database_touched is still false, so the id is
    // only passed on in the outcome. A cancel error turns the status into Cancelled instead of
    // RolledBack.
    run.backup_id = "b-9";
    auto cancelled = rollback_install("demo-app", paths, run, "stop", Error::cancelled());
    EXPECT_EQ(cancelled.status, InstallStatus::Cancelled);
    EXPECT_EQ(cancelled.error, "cancelado pelo usuário");
    EXPECT_EQ(cancelled.backupId, "b-9");
    EXPECT_TRUE(cancelled.recovery.empty());
    EXPECT_TRUE(step_lines().empty());
}

TEST_F(Rollback, CancelAfterAStopStartsTheServiceAgain) {
    test::install_fake_node_app(data.root(), "demo-app", {{"FAKE_APP_PORT", "any"}});
    InstallRun run;
    // Only the stop has happened, neither a swap nor a database change, so starting the service
    // again is the single action due. It succeeds, which lets the status stay Cancelled.
    run.stopped_service = "demo-app";
    auto out = rollback_install("demo-app", paths, run, "archive", Error::cancelled());
    EXPECT_EQ(out.status, InstallStatus::Cancelled);
    EXPECT_EQ(out.failedStep, "archive");
    EXPECT_EQ(out.recovery, std::vector<std::string>{"serviço demo-app de volta no ar"});
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
    EXPECT_EQ(step_lines(), std::vector<std::string>{"  start demo-app ok"});
}

TEST_F(Rollback, ImpossibleUndoMakesTheRunFailed) {
    // Both flags call for an undo, but there is no archive_zip and no backup_id to undo from. Each
    // gap adds its own recovery text, and either cause of the rollback, a step error or a cancel,
    // then ends as Failed.
    InstallRun run;
    run.swapped = true;
    run.database_touched = true;
    auto out = rollback_install("demo-app", paths, run, "swap", kStepError);
    EXPECT_EQ(out.status, InstallStatus::Failed);
    EXPECT_EQ(out.recovery, (std::vector<std::string>{"sem ZIP para restaurar: o roteiro não tinha o passo archive",
                                                      "sem dump para restaurar: o roteiro não tinha o passo backup"}));
    // Also when the run was stopped by a cancel request.
    EXPECT_EQ(rollback_install("demo-app", paths, run, "swap", Error::cancelled()).status, InstallStatus::Failed);
    // The missing sources are found before an action begins, so they show up in the outcome but
    // write no step line.
    EXPECT_TRUE(step_lines().empty());
}

TEST_F(Rollback, CodeDatabaseAndServiceInThisOrder) {
    const fs::path zip = installed_with_zip("demo-app");
    // Taken before the damage below. To match it again, the restore must bring dist back, reset
    // VERSION and remove new-only.txt; unpacking the ZIP over the existing folder would leave that
    // last file behind.
    const auto before = test::snapshot_folder(paths.app_dir("demo-app"));
    // A half-done swap: the folder holds parts of another release.
    fs::remove_all(paths.app_dir("demo-app") / "dist");
    test::write_file(paths.app_dir("demo-app") / "VERSION", "1.1\n");
    test::write_file(paths.app_dir("demo-app") / "new-only.txt", "x");

    InstallRun run;
    run.backup_id = "b-1";
    run.archive_zip = zip;
    run.stopped_service = "demo-app";
    run.swapped = true;
    run.database_touched = true;
    // The order matters. The database is restored by the app's own script, run in the app folder,
    // so the code has to be back first. The service comes last and so starts on restored code and
    // data.
    auto out = rollback_install("demo-app", paths, run, "migrate", kStepError);

    EXPECT_EQ(out.status, InstallStatus::RolledBack);
    EXPECT_EQ(out.failedStep, "migrate");
    EXPECT_EQ(out.error, "passo migrate falhou: código 1: boom");
    EXPECT_EQ(out.backupId, "b-1");
    EXPECT_EQ(out.recovery, (std::vector<std::string>{"código restaurado do ZIP", "banco restaurado do dump",
                                                      "serviço demo-app de volta no ar"}));
    // The service has been started again by now, so this comparison also relies on a snapshot that
    // does not change when the app starts.
    EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
    // The text comes from the restore script and shows that it received the run's backup id.
    EXPECT_EQ(test::read_file(db), "restore b-1\n");
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
    EXPECT_EQ(step_lines(), (std::vector<std::string>{"  restore_app " + zip.string() + " ok",
                                                      "  restore_database b-1 ok", "  start demo-app ok"}));
}

TEST_F(Rollback, FailuresBecomeRecoveryTextsAndEveryActionStillRuns) {
    // The ZIP is gone, the app has no restore script, the service is not installed.
    InstallRun run;
    run.backup_id = "b-2";
    run.archive_zip = data.root() / "backups" / "missing.zip";
    run.stopped_service = "ghost-app";
    run.swapped = true;
    run.database_touched = true;
    // The folder exists but is empty, so the database action gets as far as running the script and
    // fails there with code 1, as the text checked below shows.
    fs::create_directories(paths.app_dir("demo-app"));
    auto out = rollback_install("demo-app", paths, run, "healthcheck", Error::cancelled());

    // The cause was a cancel, but a failed undo outranks it: Cancelled would suggest that the old
    // state is back.
    EXPECT_EQ(out.status, InstallStatus::Failed);
    ASSERT_EQ(out.recovery.size(), 3u);
    EXPECT_TRUE(out.recovery[0].starts_with("FALHA ao restaurar o código: ")) << out.recovery[0];
    EXPECT_TRUE(out.recovery[1].starts_with("FALHA ao restaurar o banco: passo restore_database falhou: código 1: "))
        << out.recovery[1];
    EXPECT_TRUE(out.recovery[2].starts_with("FALHA ao subir ghost-app: passo start falhou: ")) << out.recovery[2];

    // Three lines in the usual order show that a failed code restore does not keep the database
    // and service actions from being tried.
    auto lines = step_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("  restore_app " + run.archive_zip->string() + " FALHOU: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("  restore_database b-2 FALHOU: passo restore_database falhou: ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("  start ghost-app FALHOU: passo start falhou: ")) << lines[2];
    // The recovery text carries the same error text as the log line.
    EXPECT_EQ(lines[1].substr(std::string("  restore_database b-2 FALHOU: ").size()),
              out.recovery[1].substr(std::string("FALHA ao restaurar o banco: ").size()));
}

// A health check failed after the start step. What the plan started is
// stopped before the code is restored; a process the plan did not start that
// still works in the folder makes the restore refuse, and it stays tracked.
TEST_F(Rollback, CodeRestoreAfterAStartStopsWhatItStartedAndRefusesABusyFolder) {
    for (const bool started_by_the_plan : {true, false}) {
        SCOPED_TRACE(started_by_the_plan ? "started by the plan" : "started elsewhere");
        const fs::path zip = installed_with_zip("demo-app");
        const fs::path dir = paths.app_dir("demo-app");
        const auto zipped = test::snapshot_folder(dir);
        // Written after the ZIP was packed, so `zipped` lacks this file and `before` has it. That
        // difference lets the checks tell a restored folder from one that was left alone.
        test::write_file(dir / "fake-app.env", "FAKE_APP_PORT=any\n");
        const auto before = test::snapshot_folder(dir);
        platform::ProcessFamily family;
        // The start fills `family` with the process it created. Its leader must be the process the
        // app's status reports, since this value is what the rollback later uses to stop the right
        // one.
        ASSERT_TRUE(effect_start(paths, "demo-app", {}, &family));
        const auto running = app_process_status(paths, "demo-app");
        ASSERT_TRUE(running);
        EXPECT_EQ(family.leader.pid, running->pid);

        InstallRun run;
        run.archive_zip = zip;
        run.swapped = true;
        // The only difference between the two passes. Without this entry the rollback has no claim
        // on the running process and must not stop it, even though it belongs to the same app.
        if (started_by_the_plan) run.started.emplace_back("demo-app", family);
        auto out = rollback_install("demo-app", paths, run, "healthcheck", kStepError, {}, stop_timings);
        const auto still = app_process_status(paths, "demo-app");
        if (started_by_the_plan) {
            EXPECT_EQ(out.status, InstallStatus::RolledBack);
            // The stop appears in the log but adds no recovery text. The app is not started again
            // either, because stopped_service is empty: the plan had not found it running and
            // stopped it.
            EXPECT_EQ(out.recovery, std::vector<std::string>{"código restaurado do ZIP"});
            // Asks for the pid noted before the rollback. An empty app status alone would not
            // prove that the process ended, only that it is no longer tracked.
            EXPECT_FALSE(platform::process_running(running->pid));
            EXPECT_FALSE(still);
            EXPECT_TRUE(test::processes_working_in(dir).empty());
            EXPECT_EQ(test::snapshot_folder(dir), zipped);
            EXPECT_EQ(step_lines().front(), "  stop demo-app ok");
        } else {
            EXPECT_EQ(out.status, InstallStatus::Failed);
            ASSERT_EQ(out.recovery.size(), 1u);
            // Error 26 is ETXTBSY on Linux. The refusal has to come before anything is changed,
            // which is why the folder is compared with `before`, the state that includes
            // fake-app.env.
            EXPECT_EQ(out.recovery[0],
                      "FALHA ao restaurar o código: erro de arquivo: Text file busy (os error 26): " + dir.string());
            EXPECT_EQ(test::snapshot_folder(dir), before);
            ASSERT_TRUE(still);
            EXPECT_EQ(still->pid, running->pid);
            // The rollback left this process alive, so the test has to stop it before deleting the
            // folder it works in.
            ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
        }
        // Both passes use the same data folder, so the app and the log are removed to let the next
        // pass begin from nothing.
        fs::remove_all(dir);
        fs::remove(data.root() / "logs" / "launcher.log");
    }
}

// A ZIP that cannot be restored whole (a name the restore refuses, an entry
// that cannot be written, no ZIP at all, bytes that are no ZIP) leaves the app
// folder exactly as it was, .env included, and nothing beside it.
TEST_F(Rollback, RestoreThatCannotUnpackLeavesTheFolderAsItWas) {
    struct Case {
        const char* name;
        std::vector<test::ZipEntry> entries;  // empty: the file below is written instead
        std::string raw;                      // bytes of a file that is no ZIP ("" = no file)
    };
    // In the rows with entries the bad one comes after a good dist/main.js, so a restore that
    // unpacked straight into the app folder would already have overwritten a file when it failed.
    // In the third row VERSION would have to be a file and a folder at once.
    const Case cases[] = {
        {"a Windows path as an entry", {{"dist/main.js", "x"}, {"C:/ProgramData/x.log", "log"}}, ""},
        {"a drive-like top-level name", {{"dist/main.js", "x"}, {"x:foo", "y"}}, ""},
        {"an entry below a file", {{"dist/main.js", "x"}, {"VERSION", "1.0"}, {"VERSION/inside", "y"}}, ""},
        {"no ZIP", {}, ""},
        {"not a ZIP", {}, "PK\x03\x04 cut short"},
    };
    installed_with_zip("demo-app");
    // One snapshot serves all rows: each must leave the folder unchanged, so the next row starts
    // from the same state.
    const auto before = test::snapshot_folder(paths.app_dir("demo-app"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the row's index, giving case-0.zip to case-4.zip. With a name
        // of its own no row can find a ZIP left by an earlier one, which matters for the "no ZIP"
        // row, where nothing is written.
        const fs::path zip = data.root() / "backups" / "demo-app" / fmt::format("case-{}.zip", &c - cases);
        if (!c.entries.empty()) test::make_zip(zip, c.entries);
        else if (!c.raw.empty()) test::write_file(zip, c.raw);
        InstallRun run;
        run.archive_zip = zip;
        run.swapped = true;
        auto out = rollback_install("demo-app", paths, run, "healthcheck", kStepError);
        EXPECT_EQ(out.status, InstallStatus::Failed);
        ASSERT_EQ(out.recovery.size(), 1u);
        EXPECT_TRUE(out.recovery[0].starts_with("FALHA ao restaurar o código: ")) << out.recovery[0];
        EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
        EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / ".env"), "KEY=old\n");
        // A restore needs working folders beside the app folder, and they must be gone after a
        // failure as well.
        for (const auto& entry : fs::directory_iterator(data.root() / "apps"))
            EXPECT_EQ(entry.path().filename(), "demo-app");
    }
}

// The process record the restored folder gets when the plan's start step had
// brought the app up: none of a live process, whatever the ZIP held (packed
// while an older process ran, or before any start), since what the start
// started is stopped first.
TEST_F(Rollback, RestoreAfterAStartLeavesNoProcessOfTheFailedRelease) {
    for (const bool zip_while_running : {true, false}) {
        SCOPED_TRACE(zip_while_running ? "ZIP holds the record of a process stopped since" : "ZIP holds no record");
        const fs::path dir = paths.app_dir("demo-app");
        // The release is laid out here and not through installed_with_zip, because one pass has to
        // start the app before the folder is packed.
        for (const auto& [rel, bytes] : test::fake_app_release("1.0")) test::write_file(dir / rel, bytes);
        release_marker(dir);
        test::write_file(dir / "fake-app.env", "FAKE_APP_PORT=any\n");
        if (zip_while_running) {
            ASSERT_TRUE(effect_start(paths, "demo-app"));
            // Packing waits until the app listens on its port, so the ZIP is made from the folder
            // of an app that is fully up.
            ASSERT_TRUE(test::wait_until([&] { return app_listening_port(paths, "demo-app").has_value(); }));
        }
        auto zip = archive_app_folder(paths, "demo-app", "1.0",
                                      zip_while_running ? "2026-01-01T00-00-00Z" : "2026-01-02T00-00-00Z");
        ASSERT_TRUE(zip) << zip.error().text();
        if (zip_while_running) {
            // Stopped after packing, so the record inside the ZIP now names a process that is
            // gone. Bringing that record back must not make the app look alive.
            ASSERT_TRUE(stop_app_and_wait(paths, "demo-app", stop_timings));
        }
        // The plan's start step brought the app up again; then its health check failed.
        platform::ProcessFamily family;
        ASSERT_TRUE(effect_start(paths, "demo-app", {}, &family));
        const auto running = app_process_status(paths, "demo-app");
        ASSERT_TRUE(running);

        InstallRun run;
        run.archive_zip = *zip;
        run.swapped = true;
        run.started.emplace_back("demo-app", family);
        auto out = rollback_install("demo-app", paths, run, "healthcheck", kStepError, {}, stop_timings);
        EXPECT_EQ(out.status, InstallStatus::RolledBack);
        // Three views are needed: no tracked process, the noted pid gone, and no other process,
        // such as a child, still working in the folder.
        EXPECT_FALSE(app_process_status(paths, "demo-app"));
        EXPECT_FALSE(platform::process_running(running->pid));
        EXPECT_TRUE(test::processes_working_in(dir).empty());
        fs::remove_all(dir);
    }
}

// A journal of an older launcher, written while its rollback restored the ZIP
// and naming only that ZIP: the next start restores the ZIP it names, whatever
// state the kill left, and removes it.
TEST_F(Rollback, AJournalLeftByAKilledRollbackIsFinishedAtTheNextStart) {
    const std::string app = "demo-app";
    const fs::path zip = installed_with_zip(app);
    // installed_with_zip gives an empty path when packing fails, and all the cases below depend on
    // this ZIP.
    ASSERT_FALSE(zip.empty());
    const test::FileMap old_release = test::snapshot_folder(paths.app_dir(app));
    // The extra file only-new.txt exists in no old release, so finding it later proves that the
    // new release was left in place.
    const test::FileMap new_release = test::fake_app_release("1.1", {{"only-new.txt", "n"}});
    const fs::path journal = install_journal_path(paths, app);
    // Doubled braces are how fmt writes a literal brace. The path is inserted without JSON
    // escaping, so it must hold no quotes or backslashes.
    auto journal_text = [&](const std::string& zip_path) {
        return fmt::format(R"({{"app":"{}","fromVersion":"1.0","toVersion":"1.1","zip":"{}"}})", app, zip_path);
    };
    // Clears the folder first so that no old file survives, then writes the same .env as the old
    // release, which lets one .env check serve restored and unrestored cases alike.
    auto put_new_release_in = [&](const fs::path& dir) {
        fs::remove_all(dir);
        for (const auto& [rel, bytes] : new_release) test::write_file(dir / rel, bytes);
        test::write_file(dir / ".env", "KEY=old\n");
    };
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string journal;
        bool restored;    // the old release is back
        std::string log;  // the line the recovery writes
    };
    // The first three rows are states a kill can leave, and all must end with the same log line,
    // in which the versions run from new to old. In the last two the journal's ZIP cannot be used:
    // one is missing from the app's backups, the other lies outside them and makes the whole
    // journal count as unreadable, so its line names no versions.
    const std::vector<Case> cases = {
        {"the failed release still in place", [&] { put_new_release_in(paths.app_dir(app)); },
         journal_text(zip.string()), true,
         "rollback interrompido de demo-app: 1.1 -> 1.0: código restaurado de " + zip.string()},
        {"killed after the app folder went aside",
         [&] {
             // Here the app folder is missing, the failed release sits in the aside folder and the
             // fresh one is half unpacked. The recovery has to rebuild the app without its folder
             // and clear both leftovers.
             fs::remove_all(paths.app_dir(app));
             put_new_release_in(restore_aside_dir(paths, app));
             test::write_file(restore_fresh_dir(paths, app) / "dist/main.js", "half");
         },
         journal_text(zip.string()), true,
         "rollback interrompido de demo-app: 1.1 -> 1.0: código restaurado de " + zip.string()},
        {"killed after the restore, before the journal went", [] {}, journal_text(zip.string()), true,
         "rollback interrompido de demo-app: 1.1 -> 1.0: código restaurado de " + zip.string()},
        {"the ZIP is gone", [&] { put_new_release_in(paths.app_dir(app)); },
         journal_text((zip.parent_path() / "gone.zip").string()), false,
         "rollback interrompido de demo-app: 1.1 -> 1.0: FALHOU: " + (zip.parent_path() / "gone.zip").string() +
             " não existe; diário removido"},
        {"a ZIP outside the app's backups", [&] { put_new_release_in(paths.app_dir(app)); },
         journal_text((data.root() / "elsewhere.zip").string()), false,
         "rollback interrompido de demo-app: FALHOU: diário ilegível (sem ZIP do app), removido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the old release back in full, so a case does not depend on what the one before it
        // left. This needs the ZIP to survive each recovery.
        ASSERT_TRUE(restore_app_from_zip(paths, app, zip));
        c.arrange();
        test::write_file(journal, c.journal);
        // Several rows expect the very same line, so a log kept from an earlier row could make a
        // later one pass wrongly.
        fs::remove(paths.launcher_log_file());
        // True is expected even for the rows that restore nothing; there only the log tells of the
        // failure. The journal goes in every case, so an unusable one is not tried again at each
        // start.
        EXPECT_TRUE(finish_install_journals(paths));
        EXPECT_FALSE(fs::exists(journal));
        const auto found = test::snapshot_folder(paths.app_dir(app));
        EXPECT_EQ(found == old_release, c.restored);
        if (!c.restored) {
            EXPECT_TRUE(found.contains("only-new.txt"));
        }
        EXPECT_EQ(test::read_file(paths.env_file(app)), "KEY=old\n");
        EXPECT_FALSE(fs::exists(restore_aside_dir(paths, app)));
        EXPECT_FALSE(fs::exists(restore_fresh_dir(paths, app)));
        const auto log = test::launcher_log_messages(data.root());
        EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end()) << fmt::format("{}", fmt::join(log, "\n"));
    }

    // A rollback that runs to its end leaves no journal behind.
    put_new_release_in(paths.app_dir(app));
    // This run goes through rollback_install itself and carries both versions, unlike the
    // hand-written journals above.
    InstallRun run;
    run.swapped = true;
    run.archive_zip = zip;
    run.from_version = "1.0";
    run.to_version = "1.1";
    auto out = rollback_install(app, paths, run, "healthcheck", kStepError);
    EXPECT_EQ(out.status, InstallStatus::RolledBack);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(test::snapshot_folder(paths.app_dir(app)) == old_release);
}

TEST_F(Rollback, RestoreDatabaseRunsTheAppsScriptInTheAppFolder) {
    installed_with_zip("demo-app");
    // The id contains a space and must come out of the script unchanged.
    ASSERT_TRUE(effect_restore_database(paths, "demo-app", "dump 7"));
    EXPECT_EQ(test::read_file(db), "restore dump 7\n");

    // The app and its script are still there, so the missing runtime is the only cause left. The
    // call must report an error and not fall back on a node found elsewhere on the system.
    fs::remove_all(data.root() / "runtime");
    auto no_node = effect_restore_database(paths, "demo-app", "b");
    ASSERT_FALSE(no_node);
}

}  // namespace
}  // namespace vexlo
