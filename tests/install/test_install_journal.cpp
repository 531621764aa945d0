// The install journal: an install whose launcher ended after its swap and
// before its outcome is undone at the next start (from the ZIP or from the
// release the swap kept), what was done is reported with the app until its next
// install, and a journal never undoes a release other than the one it names.
// The state a kill leaves is made by the install's own steps (archive,
// journal, swap), stopped where the kill would have stopped them.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/markers.hpp"
#include "install/archive.hpp"
#include "install/cancel_flags.hpp"
#include "install/deferred_removal.hpp"
#include "install/executor.hpp"
#include "install/file_steps.hpp"
#include "install/install_journal.hpp"
#include "install/install_lock.hpp"
#include "install/install_release.hpp"
#include "install/launcher_settings.hpp"
#include "install/service_steps.hpp"
#include "install/startup_recovery.hpp"
#include "install/swap.hpp"
#include "install/verify.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/maintenance.hpp"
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
using test::FileMap;

constexpr const char* kEnv = "SECRET=operator\n";

// How the app stands before the update to 1.1.
enum class Layout {
    Flat,             // demo-app
    ConnectFlat,      // the connector before its first move into versions
    ConnectVersions,  // the connector with current 1.0 and previous 0.9
    ConnectSame,      // the connector reinstalling its current version 1.1
};

std::string app_of(Layout l) { return l == Layout::Flat ? "demo-app" : "vexlo-connect"; }

class InstallJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        ASSERT_TRUE(paths.ensure_base_dirs());
        test::install_script_node_runtime(data.root());
    }
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    static FileMap release(const std::string& version) {
        return test::fake_app_release(version, {{"only-" + version + ".txt", version}});
    }

    // The release in place before the update, with its marker and an operator's .env.
    // Returns the folder that holds it.
    fs::path install_old(Layout l, const std::string& version = "1.0") {
        const std::string app = app_of(l);
        fs::remove_all(paths.app_dir(app));
        fs::remove_all(paths.previous_dir(app));
        fs::path release_dir = paths.app_dir(app);
        if (l == Layout::ConnectVersions || l == Layout::ConnectSame) {
            const std::string current = l == Layout::ConnectSame ? "1.1" : version;
            release_dir = paths.versions_dir(app) / current;
            for (const auto& [rel, bytes] : release("0.9"))
                test::write_file(paths.versions_dir(app) / "0.9" / rel, bytes);
            EXPECT_TRUE(write_release_marker(paths.versions_dir(app) / "0.9", old_marker(app, "0.9")));
            EXPECT_TRUE(write_version_pointer(paths.app_dir(app), "current", current));
            EXPECT_TRUE(write_version_pointer(paths.app_dir(app), "previous", "0.9"));
            EXPECT_TRUE(write_release_marker(release_dir, old_marker(app, current)));
            EXPECT_TRUE(write_release_marker(paths.app_dir(app), old_marker(app, current)));
            for (const auto& [rel, bytes] : release(current)) test::write_file(release_dir / rel, bytes);
        } else {
            for (const auto& [rel, bytes] : release(version)) test::write_file(release_dir / rel, bytes);
            EXPECT_TRUE(write_release_marker(release_dir, old_marker(app, version)));
        }
        test::write_file(paths.env_file(app), kEnv);
        return release_dir;
    }
    static ReleaseMarker old_marker(const std::string& app, const std::string& version) {
        return ReleaseMarker{app, version, "rel-" + version, "2026-01-01T00:00:00+00:00"};
    }

    InstallPlan plan(Layout l) const {
        const std::string from = l == Layout::ConnectSame ? "1.1" : "1.0";
        return InstallPlan{app_of(l), from, "1.1", {}};
    }

    // The install's own steps up to its swap (the archive step when asked),
    // as a launcher killed right after the swap leaves them: the journal is
    // there and the outcome was never recorded.
    InstallRun swapped_without_outcome(Layout l, bool with_zip, const FileMap& new_files) {
        const InstallPlan p = plan(l);
        InstallContext ctx = test::make_install_context(paths);
        ctx.release_id = "rel-1.1";
        InstallRun run;
        if (with_zip) {
            auto zip = effect_archive(ctx, p.app, *p.fromVersion);
            EXPECT_TRUE(zip) << zip.error().text();
            if (zip) run.archive_zip = *zip;
        }
        const fs::path staging = paths.download_dir(p.app, "1.1");
        for (const auto& [rel, bytes] : new_files) test::write_file(staging / rel, bytes);
        ctx.extracted_dir = staging;
        EXPECT_TRUE(open_install_journal(ctx, p, run));
        run.swapped = true;
        auto swapped = effect_swap(ctx, p.app, "1.1");
        EXPECT_TRUE(swapped) << swapped.error().text();
        return run;
    }

    // The folder that holds the app's release in use and its files, without
    // what the launcher keeps beside them.
    FileMap release_in_use(const std::string& app) const {
        FileMap found = test::snapshot_folder(paths.current_release_dir(app));
        for (const char* own : {".env", ".vexlo-release.json", ".vexlo-interrupted-install.json"}) found.erase(own);
        return found;
    }

    std::vector<std::string> log() const { return test::launcher_log_messages(data.root()); }
    std::string log_text() const { return fmt::format("{}", fmt::join(log(), "\n")); }
    bool logged(const std::string& line) const {
        const auto l = log();
        return std::find(l.begin(), l.end(), line) != l.end();
    }

    test::TempDataDir data;
    Paths paths;
    const StopTimings stop_timings{.grace = 2s, .poll = 10ms};
};

// Killed after the swap, before the outcome: the next start puts back the
// release the install replaced, from its ZIP or, without one, from the folder
// the swap kept; the app's own .env stays; one line is logged and the page
// learns it through local_state's interruptedInstall until the next install.
TEST_F(InstallJournalTest, AnInstallCutShortAfterItsSwapIsUndoneAtTheNextStart) {
    struct Case {
        Layout layout;
        bool zip;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Layout::Flat, true, "código restaurado do ZIP"},
        {Layout::Flat, false, "código restaurado da pasta anterior"},
        {Layout::ConnectFlat, true, "código restaurado do ZIP"},
        {Layout::ConnectFlat, false, "código restaurado da pasta anterior"},
        {Layout::ConnectVersions, true, "código restaurado do ZIP"},
        {Layout::ConnectVersions, false, "código restaurado da pasta anterior"},
        {Layout::ConnectSame, false, "código restaurado da pasta anterior"},
    };
    for (const Case& c : cases) {
        const std::string app = app_of(c.layout);
        SCOPED_TRACE(fmt::format("{} layout {}{}", app, static_cast<int>(c.layout), c.zip ? " with ZIP" : ""));
        install_old(c.layout);
        const std::string from = *plan(c.layout).fromVersion;
        const FileMap old_files = release_in_use(app);
        const auto old_pointers = std::pair{read_version_pointer(paths.app_dir(app), "current"),
                                            read_version_pointer(paths.app_dir(app), "previous")};
        fs::remove(paths.launcher_log_file());
        swapped_without_outcome(c.layout, c.zip, release("1.1-new"));
        ASSERT_EQ(read_release_marker(paths.app_dir(app))->version, "1.1");
        ASSERT_TRUE(fs::exists(install_journal_path(paths, app)));

        EXPECT_TRUE(recover_at_start(paths, stop_timings));
        wait_for_deferred_removals();
        EXPECT_TRUE(release_in_use(app) == old_files) << "not the release the install replaced";
        EXPECT_EQ(read_release_marker(paths.app_dir(app))->installedAt, "2026-01-01T00:00:00+00:00");
        EXPECT_EQ(test::read_file(paths.env_file(app)), kEnv);
        EXPECT_EQ(read_version_pointer(paths.app_dir(app), "current"), old_pointers.first);
        // The swap had pruned 0.9 as usual when it moved to 1.1; only the ZIP brings it back.
        const bool pruned_previous = c.layout == Layout::ConnectVersions && !c.zip;
        EXPECT_EQ(read_version_pointer(paths.app_dir(app), "previous"),
                  pruned_previous ? std::nullopt : old_pointers.second);
        EXPECT_FALSE(fs::exists(install_journal_path(paths, app)));
        EXPECT_FALSE(fs::exists(replaced_dir(paths, app)));
        EXPECT_FALSE(fs::exists(replaced_version_dir(paths, app, "1.1")));
        EXPECT_TRUE(logged(fmt::format("instalação interrompida de {}: 1.1 -> {}: {}", app, from, c.text)))
            << log_text();
        const auto record = read_interrupted_install(paths, app);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, "rolled_back");
        EXPECT_EQ(record->toVersion, "1.1");
        EXPECT_EQ(record->fromVersion, from);
        EXPECT_EQ(record->recovery, std::vector<std::string>{c.text});

        // A second start finds nothing more to do.
        EXPECT_TRUE(recover_at_start(paths, stop_timings));
        EXPECT_TRUE(release_in_use(app) == old_files);
        fs::remove_all(paths.app_dir(app));
        fs::remove_all(data.root() / "backups" / app);
    }
}

// The release the install put in runs unchecked code (a start step ran before
// the kill): it is stopped before its folder is replaced, so nothing runs
// from a release that is no longer there.
TEST_F(InstallJournalTest, TheUncheckedReleaseIsStoppedBeforeItIsUndone) {
    install_old(Layout::Flat);
    swapped_without_outcome(Layout::Flat, false, release("1.1"));
    ASSERT_TRUE(effect_start(paths, "demo-app"));
    ASSERT_TRUE(test::wait_until([&] { return app_listening_port(paths, "demo-app").has_value(); }, 30s));
    const auto running = app_process_status(paths, "demo-app");
    ASSERT_TRUE(running);

    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_FALSE(app_process_status(paths, "demo-app"));
    EXPECT_FALSE(platform::process_running(running->pid));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.0\n");
    EXPECT_EQ(read_interrupted_install(paths, "demo-app")->recovery,
              std::vector<std::string>{"código restaurado da pasta anterior"});
}

// What a journal cannot undo is said so, and a database a script may have
// changed is not claimed to be back.
TEST_F(InstallJournalTest, WhatTheNextStartCannotUndoIsReportedAsNotUndone) {
    // A first install: nothing was replaced and there is no ZIP.
    fs::remove_all(paths.app_dir("demo-app"));
    InstallContext ctx = test::make_install_context(paths);
    InstallRun run;
    for (const auto& [rel, bytes] : release("1.1"))
        test::write_file(paths.download_dir("demo-app", "1.1") / rel, bytes);
    ctx.extracted_dir = paths.download_dir("demo-app", "1.1");
    const InstallPlan first{"demo-app", std::nullopt, "1.1", {}};
    ASSERT_TRUE(open_install_journal(ctx, first, run));
    ASSERT_TRUE(effect_swap(ctx, "demo-app", "1.1"));
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    auto record = read_interrupted_install(paths, "demo-app");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->fromVersion, std::nullopt);
    EXPECT_EQ(record->recovery,
              std::vector<std::string>{"sem ZIP para restaurar: o roteiro não tinha o passo archive"});
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));

    // An update killed after its migration began: the code comes back, the database is not claimed to.
    install_old(Layout::Flat);
    InstallRun migrated = swapped_without_outcome(Layout::Flat, true, release("1.1"));
    migrated.backup_id = "dump-7";
    migrated.journal->backup_id = "dump-7";
    note_database_touched(paths, migrated);
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    record = read_interrupted_install(paths, "demo-app");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->recovery,
              (std::vector<std::string>{"código restaurado do ZIP", "banco não restaurado: restaure o dump dump-7"}));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.0\n");
}

// A plan without an archive step whose later step fails: the swap kept the
// release it replaced until the outcome, and the rollback puts it back (for
// the connector: its version folder and pointers, or its flat folder).
// Without any earlier release there is nothing to go back to, as before.
TEST_F(InstallJournalTest, WithoutAZipTheRollbackRestoresTheReleaseTheSwapKept) {
    for (Layout l : {Layout::Flat, Layout::ConnectFlat, Layout::ConnectVersions, Layout::ConnectSame}) {
        const std::string app = app_of(l);
        SCOPED_TRACE(fmt::format("{} layout {}", app, static_cast<int>(l)));
        install_old(l);
        const FileMap old_files = release_in_use(app);
        const auto old_current = read_version_pointer(paths.app_dir(app), "current");
        InstallContext ctx = test::make_install_context(paths);
        for (const auto& [rel, bytes] : release("1.1-new"))
            test::write_file(paths.download_dir(app, "1.1") / rel, bytes);
        ctx.extracted_dir = paths.download_dir(app, "1.1");
        InstallPlan p = plan(l);
        p.steps = {step::Swap{}, step::Start{"no-such-app"}};
        fs::remove(paths.launcher_log_file());
        const auto out = run_install_steps(p, ctx);
        wait_for_deferred_removals();
        EXPECT_EQ(out.status, InstallStatus::RolledBack) << out.error.value_or("");
        EXPECT_EQ(out.failedStep, "start");
        EXPECT_EQ(out.recovery, std::vector<std::string>{"código restaurado da pasta anterior"});
        EXPECT_TRUE(release_in_use(app) == old_files);
        EXPECT_EQ(read_release_marker(paths.app_dir(app))->installedAt, "2026-01-01T00:00:00+00:00");
        EXPECT_EQ(read_version_pointer(paths.app_dir(app), "current"), old_current);
        EXPECT_EQ(test::read_file(paths.env_file(app)), kEnv);
        EXPECT_FALSE(fs::exists(install_journal_path(paths, app)));
        EXPECT_FALSE(fs::exists(replaced_dir(paths, app)));
        EXPECT_FALSE(fs::exists(replaced_version_dir(paths, app, "1.1")));
        const auto lines = test::step_log_lines(data.root());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("  restore_app ") && lines.back().ends_with(" ok")) << lines.back();
        fs::remove_all(paths.app_dir(app));
        fs::remove_all(paths.previous_dir(app));
    }

    // A successful update deletes what it replaced once its outcome is known.
    install_old(Layout::Flat);
    InstallContext ctx = test::make_install_context(paths);
    for (const auto& [rel, bytes] : release("1.1"))
        test::write_file(paths.download_dir("demo-app", "1.1") / rel, bytes);
    ctx.extracted_dir = paths.download_dir("demo-app", "1.1");
    InstallPlan p = plan(Layout::Flat);
    p.steps = {step::Swap{}};
    EXPECT_EQ(run_install_steps(p, ctx).status, InstallStatus::Succeeded);
    wait_for_deferred_removals();
    EXPECT_FALSE(fs::exists(replaced_dir(paths, "demo-app")));
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_TRUE(test::snapshot_folder(discard_dir(paths)).empty());

    // A first install has no earlier release to go back to.
    fs::remove_all(paths.app_dir("demo-app"));
    for (const auto& [rel, bytes] : release("1.1"))
        test::write_file(paths.download_dir("demo-app", "1.1") / rel, bytes);
    ctx.extracted_dir = paths.download_dir("demo-app", "1.1");
    const auto first =
        run_install_steps(InstallPlan{"demo-app", std::nullopt, "1.1", {step::Swap{}, step::Start{"no-such-app"}}},
                          ctx);
    EXPECT_EQ(first.status, InstallStatus::Failed);
    EXPECT_EQ(first.recovery, std::vector<std::string>{"sem ZIP para restaurar: o roteiro não tinha o passo archive"});
}

// A journal names the release it undoes: a folder that holds any other one
// (a later update went through) is left alone, and the journal goes. One whose
// install had not swapped yet (or whose rollback had finished) leaves the old
// release as it is and says the install was interrupted.
TEST_F(InstallJournalTest, AJournalNeverUndoesAReleaseItDoesNotName) {
    install_old(Layout::Flat);
    swapped_without_outcome(Layout::Flat, true, release("1.1"));
    // A later update put 1.2 in place (its own journal long gone).
    const FileMap later = release("1.2");
    fs::remove_all(paths.app_dir("demo-app"));
    for (const auto& [rel, bytes] : later) test::write_file(paths.app_dir("demo-app") / rel, bytes);
    test::write_file(paths.env_file("demo-app"), kEnv);
    ASSERT_TRUE(write_release_marker(paths.app_dir("demo-app"),
                                     ReleaseMarker{"demo-app", "1.2", "rel-1.2", "2026-02-01T00:00:00+00:00"}));
    fs::remove(paths.launcher_log_file());
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_TRUE(release_in_use("demo-app") == later);
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_FALSE(read_interrupted_install(paths, "demo-app"));
    EXPECT_TRUE(logged("instalação interrompida de demo-app: 1.1 -> 1.0: a pasta tem a versão 1.2; diário descartado"))
        << log_text();

    // The same release number installed again later is another release too.
    install_old(Layout::Flat);
    swapped_without_outcome(Layout::Flat, true, release("1.1"));
    auto marker = *read_release_marker(paths.app_dir("demo-app"));
    marker.installedAt = "2026-02-02T00:00:00.5+00:00";
    ASSERT_TRUE(write_release_marker(paths.app_dir("demo-app"), marker));
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));

    // Killed between the journal and the swap: 1.0 is still in place.
    install_old(Layout::Flat);
    InstallContext ctx = test::make_install_context(paths);
    InstallRun run;
    for (const auto& [rel, bytes] : release("1.1"))
        test::write_file(paths.download_dir("demo-app", "1.1") / rel, bytes);
    ctx.extracted_dir = paths.download_dir("demo-app", "1.1");
    ASSERT_TRUE(open_install_journal(ctx, plan(Layout::Flat), run));
    fs::remove(paths.launcher_log_file());
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.0\n");
    EXPECT_TRUE(logged("instalação interrompida de demo-app: 1.1 -> 1.0: a versão 1.0 continua no lugar"))
        << log_text();
    EXPECT_EQ(read_interrupted_install(paths, "demo-app")->status, "rolled_back");
}

// A restore that fails at start-up (the ZIP does not read) keeps the journal
// for the next try and says the install could not be undone.
TEST_F(InstallJournalTest, AFailedUndoKeepsTheJournalForTheNextStart) {
    install_old(Layout::Flat);
    InstallRun run = swapped_without_outcome(Layout::Flat, true, release("1.1"));
    const std::string zip_bytes = test::read_file(*run.archive_zip);
    test::write_file(*run.archive_zip, "not a zip");
    EXPECT_FALSE(recover_at_start(paths, stop_timings));
    EXPECT_TRUE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
    auto record = read_interrupted_install(paths, "demo-app");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "failed");
    ASSERT_EQ(record->recovery.size(), 1u);
    EXPECT_TRUE(record->recovery[0].starts_with("FALHA ao restaurar o código: ")) << record->recovery[0];

    test::write_file(*run.archive_zip, zip_bytes);
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.0\n");
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_EQ(read_interrupted_install(paths, "demo-app")->status, "rolled_back");
}

// A start-up recovery (of a second process on the same data folder) leaves
// alone the files of an install that is still running.
TEST_F(InstallJournalTest, ARecoveryLeavesALiveInstallsFilesAlone) {
    install_old(Layout::Flat);
    swapped_without_outcome(Layout::Flat, false, release("1.1"));
    test::write_file(paths.download_dir("demo-app", "1.2") / "half.txt", "h");
    test::write_file(data.root() / "downloads" / "demo-app_1.2.tar.gz", "partial");
    {
        auto live = claim_install(paths, "demo-app");
        ASSERT_TRUE(live) << live.error().text();
        auto second = claim_install(paths, "demo-app");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), Error::Kind::Failed);
        EXPECT_EQ(second.error().text(), "já existe uma instalação de demo-app em andamento");
        EXPECT_TRUE(recover_at_start(paths, stop_timings));
        EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
        EXPECT_TRUE(fs::exists(install_journal_path(paths, "demo-app")));
        EXPECT_TRUE(fs::exists(replaced_dir(paths, "demo-app")));
        EXPECT_TRUE(fs::exists(paths.download_dir("demo-app", "1.2")));
    }
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.0\n");
    EXPECT_FALSE(fs::exists(paths.download_dir("demo-app", "1.2")));
    EXPECT_FALSE(fs::exists(data.root() / "downloads" / "demo-app_1.2.tar.gz"));
}

// The app's next install: it first finishes a journal left behind (or finds
// it no longer applies) and forgets the last start's report; a journal left
// by a start-up whose restore failed never undoes the update that follows.
class JournalAndNextInstall : public InstallJournalTest {
protected:
    void SetUp() override {
        InstallJournalTest::SetUp();
        register_settings(handle);
        handle.manage(std::make_shared<CancelFlags>());
        handle.manage(std::make_shared<Maintenance>());
        handle.set_paths(paths);
        handle.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        handle.manage(std::make_shared<StopTimings>(stop_timings));
        handle.manage(
            std::make_shared<ServiceStepTimings>(ServiceStepTimings{.health_poll = 10ms, .backup_timeout = 5s}));
    }
    InstallOutcome install(const std::string& to, const FileMap& files) {
        auto source = test::publish_release(server, signer, "/" + to + ".tar.gz", test::tar_gz_bytes(files));
        InstallRequest r{"rel-" + to, source.url, source.sha256, source.signature,
                         InstallPlan{"demo-app", "1.0", to, {step::Archive{}, step::Extract{}, step::Swap{}}}};
        auto out = install_release(handle, std::move(r));
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out.value_or(InstallOutcome{});
    }
    AppHandle handle;
    test::HttpServer server;
    test::MinisignSigner signer;
};

TEST_F(JournalAndNextInstall, AJournalLeftBehindNeverUndoesTheUpdateThatFollows) {
    // As an older launcher's rollback left it when its restore failed at start-up: naming only the ZIP.
    install_old(Layout::Flat);
    InstallRun run = swapped_without_outcome(Layout::Flat, true, release("1.1"));
    run.journal.reset();
    fs::remove_all(replaced_dir(paths, "demo-app"));
    test::write_file(install_journal_path(paths, "demo-app"),
                     fmt::format(R"({{"app":"demo-app","fromVersion":"1.0","toVersion":"1.1","zip":"{}"}})",
                                 run.archive_zip->string()));
    test::write_file(interrupted_install_path(paths, "demo-app"),
                     R"({"fromVersion":"1.0","toVersion":"1.1","status":"failed","recovery":[],"undoneAt":"x"})");
    ASSERT_TRUE(read_interrupted_install(paths, "demo-app"));

    const FileMap good = release("1.2");
    auto out = install("1.2", good);
    EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_FALSE(read_interrupted_install(paths, "demo-app"));
    // Files the app writes under its new release.
    test::write_file(paths.app_dir("demo-app") / "data" / "written-under-1.2.txt", "kept");

    fs::remove(paths.launcher_log_file());
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    wait_for_deferred_removals();
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.2\n");
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "data" / "written-under-1.2.txt"), "kept");
    EXPECT_TRUE(log().empty()) << log_text();
}

// Another process on the same data folder installing the app holds its
// install lock: this install is refused before it touches anything.
TEST_F(JournalAndNextInstall, AnInstallOfTheAppThatAnotherProcessRunsIsRefused) {
    install_old(Layout::Flat);
    const FileMap before = test::snapshot_folder(paths.app_dir("demo-app"));
    auto elsewhere = claim_install(paths, "demo-app");
    ASSERT_TRUE(elsewhere) << elsewhere.error().text();
    auto source = test::publish_release(server, signer, "/1.2.tar.gz", test::tar_gz_bytes(release("1.2")));
    auto out =
        install_release(handle, InstallRequest{"rel-1.2", source.url, source.sha256, source.signature,
                                               InstallPlan{"demo-app", "1.0", "1.2", {step::Extract{}, step::Swap{}}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "já existe uma instalação de demo-app em andamento");
    EXPECT_EQ(core::error_kind_name(out.error().kind()), "failed");
    EXPECT_EQ(server.request_count("/1.2.tar.gz"), 0);
    EXPECT_TRUE(test::snapshot_folder(paths.app_dir("demo-app")) == before);
}

// A journal of the install that never got its outcome is finished by the
// next install before that one does anything; one whose undo fails is
// discarded, so the app is never stuck without installs.
TEST_F(JournalAndNextInstall, TheNextInstallFinishesOrDiscardsTheJournalFirst) {
    install_old(Layout::Flat);
    swapped_without_outcome(Layout::Flat, false, release("1.1"));
    auto out = install("1.2", release("1.2"));
    EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
    EXPECT_TRUE(logged("instalação interrompida de demo-app: 1.1 -> 1.0: código restaurado da pasta anterior"))
        << log_text();
    // The update's backup was made from the release that came back, not the unchecked one.
    bool from_old = false;
    for (const auto& entry : fs::directory_iterator(data.root() / "backups" / "demo-app")) {
        if (entry.path().extension() != ".zip") continue;
        test::TempDir unpacked;
        ASSERT_TRUE(extract_zip(entry.path(), unpacked.path()));
        from_old = from_old || test::read_file(unpacked.path() / "VERSION") == "1.0\n";
    }
    EXPECT_TRUE(from_old);

    install_old(Layout::Flat);
    InstallRun run = swapped_without_outcome(Layout::Flat, true, release("1.1"));
    test::write_file(*run.archive_zip, "not a zip");
    out = install("1.2", release("1.2"));
    EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
    EXPECT_FALSE(fs::exists(install_journal_path(paths, "demo-app")));
    EXPECT_TRUE(recover_at_start(paths, stop_timings));
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.2\n");
}

}  // namespace
}  // namespace vexlo
