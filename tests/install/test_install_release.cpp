// The release installation end to end: real tar.gz releases signed with a
// test key and served from a loopback server, installed through the body of
// install_release into a test data directory, with fake-app processes as the
// installed apps and the system's node running their database scripts.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/markers.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "install/cancel_flags.hpp"
#include "install/install_release.hpp"
#include "install/launcher_settings.hpp"
#include "install/service_steps.hpp"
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

// Fixture shared by the tests below. A test builds a signed release and a plan with request(),
// runs it through install(), then compares the outcome with what is really there: the app folder,
// the recorded process, the settings, the backups and the launcher log. The handle plays the part
// of the launcher: it carries the paths, the managed state and an event callback. A test that must
// act in the middle of an installation sets on_event, which runs on every event the installation
// emits.
class InstallRelease : public ::testing::Test {
protected:
    // Runs after the members are built, so the temporary data folder already exists when the paths
    // are resolved. Many checks mix paths with data.root(), so both have to name the same tree.
    // Everything the installation looks up in the handle must be registered here, before the first
    // install.
    void SetUp() override {
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        test::install_script_node_runtime(data.root());
        // The database is a text file the release's scripts add lines to, found through the
        // environment. A migration leaves "migrate 1.1" and a restore leaves "restore backup-1.0",
        // so the file's content tells which scripts ran and in which order.
        db = data.local_app_data() / "db.txt";
        ::setenv("VEXLO_TEST_DB", db.c_str(), 1);
        // The hook is called with events_mu held, and std::mutex is not recursive: a hook that
        // took the lock again, or did something that emits another event on the same thread, would
        // deadlock. The event is stored first, so the list already holds it when the hook runs.
        handle = AppHandle([this](const std::string& event, const std::string& payload) {
            std::lock_guard lk(events_mu);
            events.emplace_back(event, payload);
            if (on_event) on_event(event);
            return true;
        });
        register_settings(handle);
        // The handle shares these two objects with the fixture instead of owning them alone. That
        // lets a test look at the same cancel flags and maintenance set after the installation, or
        // occupy them before it.
        handle.manage(cancel_flags);
        handle.manage(maintenance);
        handle.set_paths(paths);
        // Only the public half of the signer's key is registered, so what request() publishes
        // verifies while a signature by another signer does not.
        handle.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        // Short intervals keep the suite quick. The grace of 2 s still has to leave the fake app
        // time to finish what it writes when it is told to stop.
        handle.manage(std::make_shared<StopTimings>(StopTimings{.grace = 2s, .poll = 10ms}));
        handle.manage(
            std::make_shared<ServiceStepTimings>(ServiceStepTimings{.health_poll = 10ms, .backup_timeout = 5s}));
    }
    // GoogleTest calls this before the members are destroyed, so the process records under
    // data.root() can still be read and the apps are killed before their folder goes. Environment
    // variables belong to the whole test process and would reach the next test if they stayed set.
    void TearDown() override {
        test::kill_recorded_apps(data.root());
        ::unsetenv("VEXLO_TEST_DB");
        ::unsetenv("VEXLO_TEST_MIGRATE_FAIL");
    }

    // Packs the files, publishes them as "/<app>-<to>.tar.gz" and takes digest and signature from
    // that publication, so the request is valid as returned. For demo-app and 1.1 the path is
    // "/demo-app-1.1.tar.gz" and the release id "rel-1.1". A test that wants a bad download
    // changes the returned fields or sets another route on the same path.
    InstallRequest request(const std::string& app, std::optional<std::string> from, const std::string& to,
                           std::vector<InstallStep> steps, const FileMap& files) {
        auto source =
            test::publish_release(server, signer, fmt::format("/{}-{}.tar.gz", app, to), test::tar_gz_bytes(files));
        return InstallRequest{"rel-" + to, source.url, source.sha256, source.signature,
                              InstallPlan{app, std::move(from), to, std::move(steps)}};
    }

    static std::vector<InstallStep> fresh_steps(const std::string& app) {
        return {step::Extract{}, step::Swap{}, step::Start{app}, step::Healthcheck{"http://127.0.0.1/health", 5000}};
    }
    // The order matters. Backup comes before Stop because it needs the app listening, and Migrate
    // comes after Swap so that the new release's scripts do the work before the new process
    // starts. Failure cases pass a small health_ms so that an app that never becomes healthy costs
    // a fraction of a second instead of five.
    static std::vector<InstallStep> update_steps(const std::string& app, uint64_t health_ms = 5000) {
        return {step::Backup{},   step::Stop{app},
                step::Archive{},  step::Extract{},
                step::Swap{},     step::Migrate{5000},
                step::Start{app}, step::Healthcheck{"http://127.0.0.1/health", health_ms}};
    }

    // For installations expected to reach an outcome. There are two levels of failure:
    // install_release may return an error and no outcome, which is reported here, or an outcome
    // whose status is Failed, RolledBack or Cancelled, which the caller checks. Tests that expect
    // the error itself call install_release directly. After an error the default outcome lets the
    // test go on to its other checks.
    InstallOutcome install(InstallRequest r) {
        auto out = install_release(handle, std::move(r));
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out.value_or(InstallOutcome{});
    }

    // demo-app 1.0 installed fresh and running, with an operator's .env.
    void install_running_1_0() {
        auto out =
            install(request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"), test::fake_app_release("1.0")));
        ASSERT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
        // Written after the installation, so the file is the operator's and no part of the
        // archive. Later checks use it to tell whether an update or a rollback kept it.
        test::write_file(paths.env_file("demo-app"), "SECRET=operator\n");
        // Drops the lines of this first installation, so that log() in the calling test starts
        // with the installation under test.
        fs::remove(data.root() / "logs" / "launcher.log");
    }

    std::vector<std::string> log() const { return test::launcher_log_messages(data.root()); }

    // Every live process working in a folder under apps/ (a folder deleted
    // since included, as "<path> (deleted)"): pid -> working folder.
    std::map<uint32_t, std::string> processes_in_apps() const {
        // The slash at the end keeps a sibling such as "apps-old" from matching the prefix.
        const std::string apps = (data.root() / "apps").string() + "/";
        std::map<uint32_t, std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Only entries made of digits are processes; names such as "self" or "meminfo" are
            // passed over, which also keeps std::stoul below from throwing.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            // A process can end between the listing and this call, and the folder of another
            // user's process may not be readable. The error code turns both into a skipped entry
            // instead of an exception.
            const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
            const auto pid = static_cast<uint32_t>(std::stoul(name));
            if (!ec && cwd.string().starts_with(apps) && platform::process_running(pid)) found[pid] = cwd.string();
        }
        return found;
    }

    // After an outcome: exactly the recorded process of the app runs, from the
    // app folder, or nothing at all runs from apps/.
    void expect_only_the_recorded_process(const std::string& app, bool running) {
        // A family stopped by SIGTERM may take a moment to be gone from /proc.
        const auto recorded = app_process_status(paths, app);
        EXPECT_EQ(recorded.has_value(), running);
        // Holds one entry or none, and the whole map is compared, so a process left over fails the
        // check as much as a missing one. A process still sitting in a swapped-out folder fails
        // too, because its path ends in " (deleted)". With running set this suits apps that work
        // directly in their app folder, not the connector, which works under versions/.
        std::map<uint32_t, std::string> expected;
        if (recorded) expected[recorded->pid] = paths.app_dir(app).string();
        EXPECT_TRUE(test::wait_until([&] { return processes_in_apps() == expected; }))
            << fmt::format("{}", fmt::join(processes_in_apps(), ", "));
    }

    // A release whose dist/main is a real Node program that starts a child
    // serving the app (the fake app, in a session of its own when asked) and
    // exits 0 at once.
    static FileMap forking_release(const std::string& version, bool new_session) {
        // The exec line makes dist/main become node running fork.js. The doubled braces are fmt's
        // escapes for single ones. With detached true, Node starts the child in a new session and
        // process group, so it cannot be reached through the group of the process that was
        // started. unref() and the ignored stdio let the parent exit while the child lives on.
        return test::fake_app_release(
            version,
            {{"fake-app.env", "exec /usr/bin/node dist/fork.js\n"},
             {"dist/fork.js", fmt::format("const {{ spawn }} = require('child_process');\n"
                                          "const env = {{ ...process.env, FAKE_APP_PORT: 'any' }};\n"
                                          "spawn('{}', [], {{ detached: {}, stdio: 'ignore', env }}).unref();\n"
                                          "process.exit(0);\n",
                                          test::fake_app_program().string(), new_session ? "true" : "false")}});
    }

    // Loads the settings from the data folder on each call, so it sees what the installation
    // saved.
    bool marked_running(const std::string& app) const {
        auto s = settings_load(paths);
        return std::ranges::find(s.shouldBeRunning, app) != s.shouldBeRunning.end();
    }

    // The release's own files in the app folder (without its .env and marker).
    FileMap release_files(const std::string& app) const {
        // Neither file comes from the archive: the .env is the operator's and the marker is
        // written by the installation. Without them the folder can be compared directly with the
        // file map the release was packed from.
        auto files = test::snapshot_folder(paths.app_dir(app));
        files.erase(".env");
        files.erase(".vexlo-release.json");
        return files;
    }

    // Declared first and so destroyed last: the server, the signer and the handle are gone before
    // the data folder is released.
    test::TempDataDir data;
    Paths paths;
    fs::path db;
    test::HttpServer server;
    test::MinisignSigner signer;
    std::shared_ptr<CancelFlags> cancel_flags = std::make_shared<CancelFlags>();
    std::shared_ptr<Maintenance> maintenance = std::make_shared<Maintenance>();
    AppHandle handle;
    std::mutex events_mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::function<void(const std::string&)> on_event;
};

// The simplest full run, which also fixes the exact log wording. Each step gives one indented line
// between the opening and the closing line, and "nada" stands in the opening line when the plan
// names no version to update from. The plan has no Backup step, so the outcome carries no backup
// id.
TEST_F(InstallRelease, FreshInstall) {
    const FileMap files = test::fake_app_release("1.0");
    auto out = install(request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"), files));

    EXPECT_EQ(out.status, InstallStatus::Succeeded);
    EXPECT_FALSE(out.backupId);
    EXPECT_EQ(release_files("demo-app"), files);
    auto marker = read_release_marker(paths.app_dir("demo-app"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "1.0");
    EXPECT_EQ(marker->releaseId, "rel-1.0");
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
    EXPECT_TRUE(marked_running("demo-app"));
    // The fetched archive is kept as app_version.tar.gz under downloads/ and must be gone once the
    // installation has succeeded.
    EXPECT_FALSE(fs::exists(data.root() / "downloads" / "demo-app_1.0.tar.gz"));
    EXPECT_EQ(log(), (std::vector<std::string>{"install_release demo-app nada -> 1.0 (4 passos)", "  extract 1.0 ok",
                                               "  swap 1.0 ok", "  start demo-app ok",
                                               "  healthcheck http://127.0.0.1/health ok",
                                               "install_release demo-app terminou em Succeeded"}));
    {
        // The callback appends to this list under the same lock, so it is read under it as well.
        std::lock_guard lk(events_mu);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().first, "download-progress");
        EXPECT_NE(events.front().second.find("\"platform\":\"demo-app\""), std::string::npos) << events.front().second;
    }
    // Registration and maintenance end with the body.
    EXPECT_TRUE(cancel_flags->flags.empty());
    // Whoever enters maintenance has to leave it on the way out, or the next installation of
    // demo-app would be refused as already in progress.
    EXPECT_FALSE(maintenance_contains(*maintenance, "demo-app"));
}

TEST_F(InstallRelease, UpdateKeepsTheEnvFile) {
    install_running_1_0();
    // Kept to show further down that the update ended with a new process and not with the old one
    // still running.
    const auto old_pid = app_process_status(paths, "demo-app")->pid;
    const FileMap files = test::fake_app_release("1.1");
    auto out = install(request("demo-app", "1.0", "1.1", update_steps("demo-app"), files));

    EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
    // The backup id and the ZIP are two different things. The id comes from the Backup step, while
    // the ZIP is made by Archive and named after the version being replaced, "demo-app_1.0_" and a
    // suffix.
    EXPECT_EQ(out.backupId, "backup-1.0");
    EXPECT_EQ(release_files("demo-app"), files);
    EXPECT_EQ(test::read_file(paths.env_file("demo-app")), "SECRET=operator\n");
    // Exact equality shows that the migration ran once and that no restore followed it.
    EXPECT_EQ(test::read_file(db), "migrate 1.1\n");
    auto running = app_process_status(paths, "demo-app");
    ASSERT_TRUE(running);
    EXPECT_NE(running->pid, old_pid);
    auto zips = test::snapshot_folder(data.root() / "backups" / "demo-app");
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_TRUE(zips.begin()->first.starts_with("demo-app_1.0_")) << zips.begin()->first;
    EXPECT_EQ(log(), (std::vector<std::string>{"install_release demo-app 1.0 -> 1.1 (8 passos)", "  backup ok",
                                               "  stop demo-app ok", "  archive 1.0 ok", "  extract 1.1 ok",
                                               "  swap 1.1 ok", "  migrate ok", "  start demo-app ok",
                                               "  healthcheck http://127.0.0.1/health ok",
                                               "install_release demo-app terminou em Succeeded"}));
}

// The backup ZIP of an update is the app folder as it was once the app had
// stopped, even though the folder is packed while the app still runs: files
// the test changes, adds and removes while the release is fetched, and those
// the app itself changes on its way out (one rewritten with as many bytes and
// its times set back), are as they were at the stop, byte for byte. The
// rollback of a release that ends as it starts restores that folder.
TEST_F(InstallRelease, TheBackupOfAnUpdateIsTheFolderTheStoppedAppLeft) {
    // The starting content is chosen for the changes that follow. state.txt has 64 bytes so that
    // it can be rewritten with the same length, dropped-on-stop.txt is deleted by the app as it
    // stops, and the files in notes/ and cache/ are changed by the test while the app still runs.
    const FileMap extra{{"state.txt", std::string(64, 's')},
                        {"dropped-on-stop.txt", "dropped"},
                        {"notes/a.txt", "a"},
                        {"cache/b.txt", "b"}};
    FileMap release_1_0 = test::fake_app_release("1.0", extra);
    // Appended, not assigned, so the fake app keeps its usual settings and also writes to its
    // folder when it receives SIGTERM.
    release_1_0["fake-app.env"] += "FAKE_APP_TERM_WRITES=1\n";
    auto first = install(request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"), release_1_0));
    ASSERT_EQ(first.status, InstallStatus::Succeeded) << first.error.value_or("");
    test::write_file(paths.env_file("demo-app"), "SECRET=operator\n");
    const fs::path dir = paths.app_dir("demo-app");
    const fs::path backups = data.root() / "backups" / "demo-app";

    // What the app writes when it stops.
    std::string state;
    // Gives the alphabet twice and then A to L: 26 + 26 + 12 = 64 bytes, as many as the 's'
    // characters it replaces. The file size therefore cannot reveal the change.
    for (int i = 0; i < 64; ++i) state.push_back(static_cast<char>('A' + i % 26));
    // The rolled-back pass has to come first: it leaves 1.0 running in the folder, which is where
    // the second pass starts. The other way round, the second pass would find 1.1.
    for (const bool healthy : {false, true}) {
        SCOPED_TRACE(healthy ? "the update goes through" : "the update is rolled back");
        ASSERT_TRUE(test::wait_until([&] { return app_listening_port(paths, "demo-app").has_value(); }));
        // Release 1.0 runs from the folder: the rollback started it again there.
        const auto running = app_process_status(paths, "demo-app");
        ASSERT_TRUE(running);
        ASSERT_EQ(test::processes_working_in(dir), std::vector<uint32_t>{running->pid});
        // Puts the folder back to its starting content, since the first pass leaves it as the
        // stopped app had it. In the first pass the two files removed below do not exist yet,
        // which fs::remove reports as false without throwing.
        test::write_file(dir / "state.txt", std::string(64, 's'));
        test::write_file(dir / "dropped-on-stop.txt", "dropped");
        test::write_file(dir / "notes/a.txt", "a");
        test::write_file(dir / "cache/b.txt", "b");
        fs::remove(dir / "notes/added.txt");
        fs::remove(dir / "saved-on-stop.txt");
        // Starts as the folder of the running app and is edited below into the expected folder at
        // the stop: first the test's own changes during the download, then those the app makes on
        // its way out.
        FileMap stopped = test::snapshot_folder(dir);
        // The folder has settled: what the pack reads of it may stand for it later.
        std::this_thread::sleep_for(1200ms);
        // The ZIP of the first pass is still there in the second, so the new one is found by
        // comparing names before and after.
        std::set<std::string> zips_before;
        if (fs::exists(backups))
            for (const auto& z : fs::directory_iterator(backups)) zips_before.insert(z.path().filename().string());

        stopped["notes/a.txt"] = "changed while fetching";
        stopped["notes/added.txt"] = "added while fetching";
        stopped.erase("cache/b.txt");
        stopped["state.txt"] = state;
        stopped["saved-on-stop.txt"] = "saved on the way out\n";
        stopped.erase("dropped-on-stop.txt");
        bool changed = false;
        // Acts on the first progress event only, when the release is being fetched and 1.0 still
        // runs. A pack of the folder that has already read these files is out of date from here
        // on, and the finished ZIP must still have the later content.
        on_event = [&](const std::string& event) {
            if (event != "download-progress" || changed) return;
            changed = true;
            test::write_file(dir / "notes/a.txt", "changed while fetching");
            test::write_file(dir / "notes/added.txt", "added while fetching");
            fs::remove(dir / "cache/b.txt");
        };
        FileMap release_1_1 = test::fake_app_release("1.1");
        // 1.1 ends as it starts: the rollback restores the ZIP and starts 1.0 again.
        if (!healthy) release_1_1["fake-app.env"] = "FAKE_APP_EXIT=1\n";
        auto out = install(request("demo-app", "1.0", "1.1", update_steps("demo-app"), release_1_1));
        // The hook refers to variables of this loop pass, so it must be cleared before they go out
        // of scope.
        on_event = nullptr;
        ASSERT_TRUE(changed);
        EXPECT_EQ(out.status, healthy ? InstallStatus::Succeeded : InstallStatus::RolledBack) << out.error.value_or("");

        std::vector<fs::path> made;
        for (const auto& z : fs::directory_iterator(backups))
            if (!zips_before.contains(z.path().filename().string())) made.push_back(z.path());
        // Counts everything new in the backups folder, so an intermediate file left beside the ZIP
        // would fail here too.
        ASSERT_EQ(made.size(), 1u) << "one backup, and no pack left beside it";
        EXPECT_TRUE(made[0].filename().string().starts_with("demo-app_1.0_")) << made[0];
        EXPECT_EQ(made[0].extension(), ".zip");
        // Unpacked with another reader than the launcher's.
        const test::TempDir unpacked{"vexlo-unzip"};
        ASSERT_EQ(std::system(fmt::format("unzip -q '{}' -d '{}'", made[0].string(), unpacked.path().string()).c_str()),
                  0);
        FileMap held = test::snapshot_folder(unpacked.path(), false);
        // The launcher's record of the running process is not part of the app's own content, and
        // the expected map does not hold it.
        held.erase(".vexlo-process.json");
        EXPECT_EQ(held, stopped);
        if (!healthy) {
            EXPECT_EQ(out.recovery, (std::vector<std::string>{"código restaurado do ZIP", "banco restaurado do dump",
                                                              "serviço demo-app de volta no ar"}));
            EXPECT_EQ(test::snapshot_folder(dir), stopped);
            EXPECT_TRUE(app_process_status(paths, "demo-app"));
        } else {
            // Exact equality means that nothing from 1.0's folder, such as notes/ or state.txt,
            // was carried into the new one. Only the .env and the marker, which release_files()
            // leaves out, may be there besides the release.
            EXPECT_EQ(release_files("demo-app"), release_1_1);
        }
    }
}

// The connector keeps each release in versions/<version> and names the active one and the one
// before in the text files current and previous. After 1.0, 1.1 and 1.2 these read 1.2 and 1.1,
// and versions/1.0 has been removed. The .env sits beside versions/, and the marker is found both
// there and inside the version's folder.
TEST_F(InstallRelease, ConnectorVersionsAcrossThreeReleases) {
    const std::string app = "vexlo-connect";
    const fs::path dir = paths.app_dir(app);
    std::optional<std::string> from;
    for (const std::string v : {"1.0", "1.1", "1.2"}) {
        auto out = install(request(app, from, v, {step::Extract{}, step::Swap{}}, test::fake_connect_release(v)));
        ASSERT_EQ(out.status, InstallStatus::Succeeded) << v << ": " << out.error.value_or("");
        // Written once, after the first release, so the check at the end covers two updates in a
        // row.
        if (v == "1.0") test::write_file(paths.env_file(app), "EDGE_URL=http://127.0.0.1:9/\nSECRET=operator\n");
        from = v;
    }
    EXPECT_EQ(test::read_file(dir / "current"), "1.2");
    EXPECT_EQ(test::read_file(dir / "previous"), "1.1");
    EXPECT_EQ(test::snapshot_folder(dir / "versions" / "1.1")["VERSION"], "1.1\n");
    EXPECT_EQ(test::snapshot_folder(dir / "versions" / "1.2")["VERSION"], "1.2\n");
    EXPECT_FALSE(fs::exists(dir / "versions" / "1.0"));
    EXPECT_EQ(test::read_file(paths.env_file(app)), "EDGE_URL=http://127.0.0.1:9/\nSECRET=operator\n");
    EXPECT_EQ(read_release_marker(dir)->version, "1.2");
    EXPECT_EQ(read_release_marker(dir / "versions" / "1.2")->releaseId, "rel-1.2");
}

// One way for an update to fail. The name is also the key the test's loop compares to decide what
// to break, so renaming a case without its condition would leave the release intact. The error is
// compared by its beginning only, the recovery lines exactly and in order.
struct FailureCase {
    std::string name;
    std::string failed_step;
    std::string error_prefix;
    std::vector<std::string> recovery;
};

// The cases share one installation: each rollback must return the folder to the same snapshot, and
// the next case starts from there. A case that leaves something behind can therefore make later
// ones fail as well.
TEST_F(InstallRelease, FailureAtEachStepPutsTheOldReleaseBack) {
    install_running_1_0();
    const FileMap before = test::snapshot_folder(paths.app_dir("demo-app"));
    const std::string code = "código restaurado do ZIP", base = "banco restaurado do dump",
                      service = "serviço demo-app de volta no ar";
    // How far the plan got decides the recovery. Digest and signature fail at extract, when the
    // app is stopped but its folder is untouched, so only the service has to come back. From
    // migrate on the swap is done, so the code and the database are restored first and the service
    // is started last.
    const FailureCase cases[] = {
        {"digest", "extract", "checksum não confere", {service}},
        {"signature", "extract", "assinatura inválida", {service}},
        {"migrate", "migrate", "passo migrate falhou: código 3: migração quebrada", {code, base, service}},
        // Starting 1.1 fails: its process cannot be recorded.
        {"start", "start", "passo start falhou: ", {code, base, service}},
        // 1.1 starts but dies at once, before any health check.
        {"dies at start",
         "start",
         "passo start falhou: o processo terminou ao iniciar (código 1)",
         {code, base, service}},
        // The new release runs but never answers: the rollback stops it first,
        // then brings 1.0 back.
        {"healthcheck", "healthcheck", "passo healthcheck falhou: ", {code, base, service}},
        // 1.1's main forks a child that serves, then exits: the child goes with it.
        {"forks and exits",
         "start",
         "passo start falhou: o processo terminou ao iniciar (código 0)",
         {code, base, service}},
        {"forks into a session of its own and exits",
         "start",
         "passo start falhou: o processo terminou ao iniciar (código 0)",
         {code, base, service}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rollback of the previous case started 1.0 again; the backup needs it listening.
        ASSERT_TRUE(test::wait_until([&] { return app_listening_port(paths, "demo-app").has_value(); }));
        FileMap files = test::fake_app_release("1.1");
        if (c.name == "start") {
            // A file below this name makes .vexlo-process.json a folder in the unpacked release,
            // so the launcher cannot write its process record there.
            files[".vexlo-process.json/x"] = "";
            files["fake-app.env"] = "FAKE_APP_EXIT=1\n";
        }
        if (c.name == "dies at start") files["fake-app.env"] = "FAKE_APP_EXIT=1\n";
        // Appended so that the app still starts and listens with its usual settings, and fails
        // only by answering 503. The cases that end at once replace the whole file instead.
        if (c.name == "healthcheck") files["fake-app.env"] += "FAKE_APP_HEALTH_STATUS=503\n";
        if (c.name == "forks and exits") files = forking_release("1.1", false);
        if (c.name == "forks into a session of its own and exits") files = forking_release("1.1", true);
        auto r = request("demo-app", "1.0", "1.1", update_steps("demo-app", 200), files);
        // Each of these two breaks one check and leaves the other valid: here the signature still
        // fits the published archive but the digest does not, and below the digest fits while the
        // signature comes from another key.
        if (c.name == "digest") r.sha256 = sha256_hex("other bytes");
        if (c.name == "signature") r.signature = test::MinisignSigner().sign(test::tar_gz_bytes(files));
        // Passed on to the migration script through the environment. It is unset right after the
        // installation, or the following cases would fail at migrate as well.
        if (c.name == "migrate") ::setenv("VEXLO_TEST_MIGRATE_FAIL", "1", 1);
        // Both files are removed so that the checks on their last lines can only be met by this
        // case.
        fs::remove(db);
        fs::remove(data.root() / "logs" / "launcher.log");

        auto out = install(std::move(r));
        ::unsetenv("VEXLO_TEST_MIGRATE_FAIL");

        EXPECT_EQ(out.status, InstallStatus::RolledBack) << out.error.value_or("");
        EXPECT_EQ(out.failedStep, c.failed_step);
        ASSERT_TRUE(out.error);
        EXPECT_TRUE(out.error->starts_with(c.error_prefix)) << *out.error;
        EXPECT_EQ(out.backupId, "backup-1.0");
        EXPECT_EQ(out.recovery, c.recovery);
        EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
        EXPECT_TRUE(app_process_status(paths, "demo-app"));
        EXPECT_TRUE(marked_running("demo-app"));
        // More than one recovery line means that the database was restored. The two cases that
        // fail at extract have only the service line, and no restore has run for them.
        if (c.recovery.size() > 1) {
            EXPECT_TRUE(test::read_file(db).ends_with("restore backup-1.0\n"));
        }
        // One process, of the release put back, and nothing of 1.1.
        expect_only_the_recorded_process("demo-app", true);
        EXPECT_EQ(read_release_marker(paths.app_dir("demo-app"))->version, "1.0");
        auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "install_release demo-app terminou em RolledBack — " + *out.error);
    }
}

// The same failures on a first install: nothing of the release keeps running,
// and the app does not become one the watchdog keeps up.
TEST_F(InstallRelease, AFailedFirstInstallLeavesNothingRunningNorWanted) {
    // These plans have no Backup or Archive step and there is no earlier release to go back to.
    // That is why the test asks only for a status other than Succeeded, and looks mainly at what
    // still runs and what the settings say.
    const struct {
        std::string name;
        std::string failed_step;
        FileMap files;
    } cases[] = {
        {"answers 503", "healthcheck",
         test::fake_app_release("1.9.0", {{"fake-app.env", "FAKE_APP_PORT=any\nFAKE_APP_HEALTH_STATUS=503\n"}})},
        {"forks and exits", "start", forking_release("1.9.0", false)},
        {"forks into a session of its own and exits", "start", forking_release("1.9.0", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stop is the first step although nothing runs yet. It has to pass, because each case
        // expects its failure at a later step.
        const std::vector<InstallStep> steps{step::Stop{"demo-app"}, step::Extract{}, step::Swap{},
                                             step::Start{"demo-app"},
                                             step::Healthcheck{"http://127.0.0.1/health", 200}};
        auto out = install(request("demo-app", std::nullopt, "1.9.0", steps, c.files));
        EXPECT_NE(out.status, InstallStatus::Succeeded);
        EXPECT_EQ(out.failedStep, c.failed_step) << out.error.value_or("");
        expect_only_the_recorded_process("demo-app", false);
        EXPECT_FALSE(marked_running("demo-app"));
        // Makes the next case a first installation again.
        fs::remove_all(paths.app_dir("demo-app"));
    }
}

// A first install through the plan the cloud publishes for updates (stop,
// archive, extract, swap, start, healthcheck). An app whose environment the
// launcher keeps already has a folder holding its .env when the plan starts:
// the archive packs that folder and the release comes up, or a failed health
// check puts the folder back as it was, with nothing left running and no wish
// to run. An app without that upkeep has no folder yet: the archive fails
// before anything is swapped in.
TEST_F(InstallRelease, AFirstInstallThroughTheUpdatePlan) {
    using Release = FileMap (*)(const std::string&, const FileMap&);
    // The release column is a plain function pointer, which does not carry default arguments, so
    // the call below passes both. An empty failed_step stands for an outcome without one.
    const struct {
        std::string app;
        Release release;
        std::string works_in;       // the running release's folder, under the app folder
        std::string health_status;  // empty: healthy
        InstallStatus status;
        std::string failed_step;
        std::vector<std::string> recovery;
    } cases[] = {
        {"vexlo-frontman", test::fake_app_release, "", "", InstallStatus::Succeeded, "", {}},
        {"vexlo-frontman",
         test::fake_app_release,
         "",
         "503",
         InstallStatus::RolledBack,
         "healthcheck",
         {"código restaurado do ZIP"}},
        {"vexlo-connect", test::fake_connect_release, "versions/1.9.0", "", InstallStatus::Succeeded, "", {}},
        {"vexlo-connect",
         test::fake_connect_release,
         "",
         "503",
         InstallStatus::RolledBack,
         "healthcheck",
         {"código restaurado do ZIP"}},
        {"demo-app", test::fake_app_release, "", "", InstallStatus::RolledBack, "archive", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app + " " + c.health_status);
        const fs::path dir = paths.app_dir(c.app);
        const std::vector<InstallStep> steps{
            step::Stop{c.app},  step::Archive{},
            step::Extract{},    step::Swap{},
            step::Start{c.app}, step::Healthcheck{"http://127.0.0.1/health", c.health_status.empty() ? 5000u : 300u}};
        std::string env = "FAKE_APP_PORT=any\n";
        if (!c.health_status.empty()) env += "FAKE_APP_HEALTH_STATUS=" + c.health_status + "\n";
        if (c.app == "vexlo-connect") {
            // The connector says where it listens in its own folder.
            fs::create_directories(paths.connect_dir());
            env += "FAKE_APP_LOCAL_API_FILE=" + (paths.connect_dir() / "local-api.json").string() + "\n";
        }
        auto out = install(request(c.app, std::nullopt, "1.9.0", steps, c.release("1.9.0", {{"fake-app.env", env}})));

        EXPECT_EQ(out.status, c.status) << out.error.value_or("");
        EXPECT_EQ(out.failedStep.value_or(""), c.failed_step);
        EXPECT_EQ(out.recovery, c.recovery);
        const auto zips = test::snapshot_folder(data.root() / "backups" / c.app);
        if (c.failed_step == "archive") {
            // Archive is the step that needs an existing folder. Failing there means that nothing
            // was swapped in, so there is nothing to recover, no ZIP is left and the folder has
            // not been created on the way.
            EXPECT_EQ(out.error, fmt::format("passo archive falhou: {} não existe", dir.string()));
            EXPECT_TRUE(zips.empty());
            EXPECT_FALSE(fs::exists(dir));
        } else {
            // The ZIP holds the folder as the plan found it: the environment file, no release.
            ASSERT_EQ(zips.size(), 1u);
            // The plan names no earlier version and the folder has no release marker, so the ZIP
            // is named with "desconhecida" in place of a version.
            EXPECT_TRUE(zips.begin()->first.starts_with(c.app + "_desconhecida_")) << zips.begin()->first;
            EXPECT_TRUE(fs::exists(paths.env_file(c.app)));
        }
        const bool running = c.status == InstallStatus::Succeeded;
        EXPECT_EQ(marked_running(c.app), running);
        if (running) {
            EXPECT_EQ(read_release_marker(dir)->version, "1.9.0");
            const auto recorded = app_process_status(paths, c.app);
            ASSERT_TRUE(recorded);
            const fs::path works_in = c.works_in.empty() ? dir : dir / c.works_in;
            EXPECT_EQ(test::processes_working_in(works_in), std::vector<uint32_t>{recorded->pid});
        } else {
            expect_only_the_recorded_process(c.app, false);
            // The folder is back to what it was before the plan: marker, VERSION and versions/
            // came with the new release and must be gone again.
            EXPECT_FALSE(read_release_marker(dir));
            EXPECT_FALSE(fs::exists(dir / "VERSION"));
            EXPECT_FALSE(fs::exists(dir / "versions"));
        }
        // The same app appears in consecutive cases, so everything that lasts is cleared: the
        // processes first, while their records can still be read, then the folder, the backups so
        // that one ZIP is again the right count, and the settings, where a success has left the
        // app marked to run.
        test::kill_recorded_apps(data.root());
        fs::remove_all(dir);
        fs::remove_all(data.root() / "backups" / c.app);
        fs::remove(paths.settings_file());
    }
}

// A plan without a stop step would swap the folder of the running release
// away under it: the swap refuses while the old process runs from or in the
// app folder, the plan rolls back, and the old release keeps running, tracked.
// The same update with the stop first goes through with one process.
TEST_F(InstallRelease, AnUpdateThatDoesNotStopTheRunningAppLeavesItRunningAndTracked) {
    // Wrapped in lambdas so that the releases' optional file argument keeps its default. works_in
    // is where 1.0 runs: the app folder itself for demo-app, versions/1.0 for the connector.
    struct Case {
        std::string app;
        std::function<FileMap(const std::string&)> release;
        std::string works_in;  // the running process's folder, under the app folder
    } cases[] = {
        {"demo-app", [](const std::string& v) { return test::fake_app_release(v); }, ""},
        {"vexlo-connect", [](const std::string& v) { return test::fake_connect_release(v); }, "versions/1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        const fs::path dir = paths.app_dir(c.app);
        auto first = install(
            request(c.app, std::nullopt, "1.0", {step::Extract{}, step::Swap{}, step::Start{c.app}}, c.release("1.0")));
        ASSERT_EQ(first.status, InstallStatus::Succeeded) << first.error.value_or("");
        const auto old = app_process_status(paths, c.app);
        ASSERT_TRUE(old);
        const fs::path works_in = c.works_in.empty() ? dir : dir / c.works_in;
        ASSERT_EQ(test::processes_working_in(works_in), std::vector<uint32_t>{old->pid});
        const FileMap before = test::snapshot_folder(dir);

        auto refused = install(
            request(c.app, "1.0", "1.1", {step::Extract{}, step::Swap{}, step::Start{c.app}}, c.release("1.1")));
        EXPECT_EQ(refused.status, InstallStatus::RolledBack);
        EXPECT_EQ(refused.failedStep, "swap");
        // Error 26 is ETXTBSY on Linux. The text names the app folder even for the connector,
        // whose process works two levels further down.
        EXPECT_EQ(refused.error, "erro de arquivo: Text file busy (os error 26): " + dir.string());
        // Nothing was stopped or replaced before the swap refused, so the rollback has no work to
        // do. The equal snapshot and the unchanged pid below show the same from outside.
        EXPECT_TRUE(refused.recovery.empty());
        EXPECT_EQ(test::snapshot_folder(dir), before);
        auto still = app_process_status(paths, c.app);
        ASSERT_TRUE(still);
        EXPECT_EQ(still->pid, old->pid);
        EXPECT_EQ(test::processes_working_in(works_in), std::vector<uint32_t>{old->pid});

        // The same target version is installed again after the refusal, so the refused attempt
        // must not have left anything behind that gets in the way of the next one.
        auto updated =
            install(request(c.app, "1.0", "1.1", {step::Stop{c.app}, step::Extract{}, step::Swap{}, step::Start{c.app}},
                            c.release("1.1")));
        ASSERT_EQ(updated.status, InstallStatus::Succeeded) << updated.error.value_or("");
        EXPECT_EQ(read_release_marker(dir)->version, "1.1");
        auto now = app_process_status(paths, c.app);
        ASSERT_TRUE(now);
        EXPECT_NE(now->pid, old->pid);
        EXPECT_FALSE(pid_alive(old->pid));
        const fs::path new_home = c.works_in.empty() ? dir : dir / "versions/1.1";
        EXPECT_EQ(test::processes_working_in(new_home), std::vector<uint32_t>{now->pid});
    }
}

TEST_F(InstallRelease, CancelDuringTheDownload) {
    install_running_1_0();
    const FileMap before = test::snapshot_folder(paths.app_dir("demo-app"));
    // A fixed seed gives the same bytes on each run, and random bytes hardly compress, so the
    // archive stays close to 1 MiB. In chunks of 64 KiB that is about 16 chunks with 20 ms between
    // them, roughly 320 ms in which the cancel can arrive.
    std::mt19937 rng(7);
    std::string noise(1 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    auto r =
        request("demo-app", "1.0", "1.1", update_steps("demo-app"), test::fake_app_release("1.1", {{"blob", noise}}));
    test::HttpRoute slow;
    slow.body = test::tar_gz_bytes(test::fake_app_release("1.1", {{"blob", noise}}));
    slow.chunk_size = 64 * 1024;
    slow.chunk_delay = 20ms;
    // Replaces the route that request() has just published on this path, so the request's URL now
    // leads to the slow answer.
    server.route("/demo-app-1.1.tar.gz", slow);
    std::atomic<bool> asked{false};
    on_event = [&](const std::string& event) {
        // Progress is reported repeatedly; exchange() lets only the first report cancel. The
        // cancel must find a registered flag, so the installation has to register it before it
        // starts fetching.
        if (event == "download-progress" && !asked.exchange(true)) {
            EXPECT_TRUE(trigger_cancel_flag(handle, "demo-app"));
        }
    };

    const auto pid = app_process_status(paths, "demo-app")->pid;

    auto out = install(std::move(r));
    EXPECT_TRUE(asked);
    // The release is fetched before the plan's first step, while 1.0 runs: the
    // cancel is honoured at the top of that step and the app is never stopped.
    EXPECT_EQ(out.status, InstallStatus::Cancelled);
    EXPECT_EQ(out.failedStep, "backup");
    EXPECT_EQ(out.error, "cancelado pelo usuário");
    EXPECT_TRUE(out.recovery.empty());
    EXPECT_EQ(test::snapshot_folder(paths.app_dir("demo-app")), before);
    ASSERT_TRUE(app_process_status(paths, "demo-app"));
    EXPECT_EQ(app_process_status(paths, "demo-app")->pid, pid);
    EXPECT_EQ(log().back(), "install_release demo-app terminou em Cancelled — cancelado pelo usuário");
}

TEST_F(InstallRelease, ASilentDownloadIsCutAtTheRegisteredStallLimit) {
    // Registered after SetUp and before the installation, since the limits are read from the
    // handle while the download runs.
    handle.manage(std::make_shared<DownloadTimings>(DownloadTimings{20ms, 300ms}));
    auto r = request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"), test::fake_app_release("1.0"));
    // A server of its own, held by pointer, so that the helper below can stop it while the
    // fixture's server is left alone. It sends 100 bytes and then goes silent with the connection
    // still open.
    auto stalling = std::make_unique<test::HttpServer>();
    test::HttpRoute route;
    route.body = test::tar_gz_bytes(test::fake_app_release("1.0"));
    route.stall_after_bytes = 100;
    stalling->route("/demo-app-1.0.tar.gz", route);
    // Only the address changes; digest and signature stay those of the published release.
    r.url = stalling->url("/demo-app-1.0.tar.gz");

    // With the launcher's own limit the download would wait a minute: the
    // server is stopped long before that, which ends the transfer otherwise.
    auto out = test::run_stopping_server_after(stalling, 20s, [&] { return install(std::move(r)); });
    EXPECT_EQ(out.status, InstallStatus::RolledBack);
    // A failed download is reported under extract, the step that needs the archive, even though
    // the transfer itself begins earlier.
    EXPECT_EQ(out.failedStep, "extract");
    EXPECT_EQ(out.error, "passo extract falhou: download parado: a rede não responde");
    EXPECT_FALSE(app_process_status(paths, "demo-app"));
}

TEST_F(InstallRelease, CancelAfterTheSwapIsIgnored) {
    install_running_1_0();
    server.serve_status("/gate", 503);
    std::vector<InstallStep> steps = update_steps("demo-app");
    // Backup, Stop, Archive, Extract and Swap hold the indexes 0 to 4, so position 5 lies between
    // Swap and Migrate. The gate answers 503 at first, which holds the plan there while it keeps
    // checking.
    steps.insert(steps.begin() + 5, step::Healthcheck{server.url("/gate"), 5000});  // right after the swap
    auto r = request("demo-app", "1.0", "1.1", steps, test::fake_app_release("1.1"));
    // The first request to the gate proves that the swap is done. The cancel is given before the
    // gate opens, so it is certain to arrive while the plan waits between swap and migrate.
    // Opening the gate first would let the plan run on and perhaps finish before the cancel.
    std::thread user([&] {
        test::wait_until([&] { return server.request_count("/gate") >= 1; });
        EXPECT_TRUE(trigger_cancel_flag(handle, "demo-app"));
        server.serve_bytes("/gate", "ok");
    });
    auto out = install(std::move(r));
    // Joined before the checks, because the thread uses this function's variables and makes an
    // expectation of its own.
    user.join();
    EXPECT_EQ(out.status, InstallStatus::Succeeded) << out.error.value_or("");
    EXPECT_EQ(test::read_file(paths.app_dir("demo-app") / "VERSION"), "1.1\n");
    EXPECT_EQ(test::read_file(db), "migrate 1.1\n");
    EXPECT_TRUE(app_process_status(paths, "demo-app"));
}

// The app folder exists here but nothing tells its version. The opening line takes "nada" from the
// plan, which names no earlier version, while the archive calls the folder it finds
// "desconhecida".
TEST_F(InstallRelease, OpeningAndClosingLinesOfAFirstInstallOverAnUnknownVersion) {
    test::install_fake_node_app(data.root(), "demo-app");
    auto out = install(request("demo-app", std::nullopt, "1.1", {step::Archive{}, step::Extract{}, step::Swap{}},
                               test::fake_app_release("1.1")));
    EXPECT_EQ(out.status, InstallStatus::Succeeded);
    auto zips = test::snapshot_folder(data.root() / "backups" / "demo-app");
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_TRUE(zips.begin()->first.starts_with("demo-app_desconhecida_")) << zips.begin()->first;
    auto lines = log();
    // The opening line, one line for each of the three steps and the closing line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "install_release demo-app nada -> 1.1 (3 passos)");
    EXPECT_EQ(lines[1], "  archive desconhecida ok");
    EXPECT_EQ(lines.back(), "install_release demo-app terminou em Succeeded");
    // Not running afterwards: the settings are left as they were.
    EXPECT_FALSE(fs::exists(paths.settings_file()));
}

// App and version names become folder names, so they are checked before a folder, a log line or a
// request is made from them. The result is an outcome with status Failed rather than an error, and
// it names no failed step because none has begun.
TEST_F(InstallRelease, NamesAreJudgedBeforeAnything) {
    struct Case {
        std::string app;
        std::optional<std::string> from;
        std::string to;
        std::string error;
    };
    const Case cases[] = {
        {"Demo-app", "1.0", "1.1", "nome de aplicativo inválido: Demo-app"},
        {"../demo", "1.0", "1.1", "nome de aplicativo inválido: ../demo"},
        {"demo-app", "1.0", "../../x", "versão com nome de pasta inválido: ../../x"},
        {"demo-app", "1.0", "", "versão com nome de pasta inválido: "},
        {"demo-app", "1.0 beta/..", "1.1", "versão com nome de pasta inválido: 1.0 beta/.."},
        {"demo-app", "1.0", "1.1", "nome de aplicativo inválido: ../other"},
    };
    for (const auto& c : cases) {
        // In the last case the plan's own names are valid and only its Start step names
        // "../other", which shows that the apps named inside the steps are checked too. That step
        // is chosen by the ending of the expected error.
        auto r = InstallRequest{std::nullopt, server.url("/x.tar.gz"), std::string(64, '0'), "sig",
                                InstallPlan{c.app,
                                            c.from,
                                            c.to,
                                            {step::Backup{}, step::Stop{"demo-app"}, step::Extract{}, step::Swap{},
                                             step::Start{c.error.ends_with("../other") ? "../other" : "demo-app"}}}};
        auto out = install_release(handle, std::move(r));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, InstallStatus::Failed);
        EXPECT_EQ(out->error, c.error);
        EXPECT_FALSE(out->failedStep);
        EXPECT_TRUE(out->recovery.empty());
    }
    // Nothing created, nothing logged (the data root holds only the test's runtime).
    EXPECT_FALSE(fs::exists(data.root() / "apps"));
    EXPECT_FALSE(fs::exists(data.root() / "logs"));
    EXPECT_TRUE(cancel_flags->flags.empty());
    // The address leads to the fixture's server, so a download attempted before the names were
    // checked would be counted here.
    EXPECT_EQ(server.request_count("/x.tar.gz"), 0);
}

TEST_F(InstallRelease, SecondInstallOfTheSameAppIsRefused) {
    // An install of demo-app is running: it holds the app and its cancel flag.
    auto running = maintenance_enter_exclusive(*maintenance, "demo-app");
    ASSERT_TRUE(running);
    CancelFlag first = register_cancel_flag(*cancel_flags, "demo-app");

    auto out = install_release(handle, request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"),
                                               test::fake_app_release("1.0")));
    // A refusal is an error without an outcome, and it comes before the opening line, which is why
    // the log stays empty.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "já existe uma instalação de demo-app em andamento");
    EXPECT_EQ(core::error_kind_name(out.error().kind()), "failed");
    // The refused attempt must neither replace nor remove this flag, or a user could no longer
    // cancel the installation that is really running.
    EXPECT_EQ(cancel_flags->flags.at("demo-app"), first);  // the running install stays cancellable
    EXPECT_TRUE(maintenance_contains(*maintenance, "demo-app"));
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(fs::exists(paths.app_dir("demo-app")));
}

TEST_F(InstallRelease, BaseFoldersThatCannotBeMade) {
    // A plain file with the folder's name makes creating apps/ fail whatever the user's rights
    // are, so the test also works when run as root.
    test::write_file(data.root() / "apps", "a file where the apps folder goes");
    auto out = install_release(handle, request("demo-app", std::nullopt, "1.0", fresh_steps("demo-app"),
                                               test::fake_app_release("1.0")));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().text().starts_with("erro de arquivo")) << out.error().text();
    EXPECT_EQ(core::error_kind_name(out.error().kind()), "failed");
    // Unlike a refused second installation, this one has already written its opening line when it
    // fails. The failure is logged as "suite.ensure", which is not one of the plan's steps, and no
    // closing line follows.
    EXPECT_EQ(log(), (std::vector<std::string>{"install_release demo-app nada -> 1.0 (4 passos)",
                                               "  suite.ensure FALHOU: " + out.error().text()}));
    // Leaving early with an error must still release the flag and the maintenance entry, or the
    // app could not be installed again.
    EXPECT_TRUE(cancel_flags->flags.empty());
    EXPECT_FALSE(maintenance_contains(*maintenance, "demo-app"));
}

TEST_F(InstallRelease, NoDataDirectory) {
    const char* home = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer be valid once the variable has been
    // unset.
    const std::string saved_home = home ? home : "";
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With all three variables gone from_env() has nothing to derive a folder from, and the handle
    // keeps that error. The installation then returns its text, which names LOCALAPPDATA.
    handle.set_paths(Paths::from_env());  // a start-up without a data directory
    auto out = install_release(handle, InstallRequest{std::nullopt, "http://127.0.0.1:1/x", "00", std::nullopt,
                                                      InstallPlan{"demo-app", std::nullopt, "1.0", {}}});
    // Put back before the first assertion, since a failing ASSERT leaves the function at once and
    // later tests in the same process would run without HOME.
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "LOCALAPPDATA não está definida");
    EXPECT_EQ(core::error_kind_name(out.error().kind()), "failed");
    EXPECT_TRUE(cancel_flags->flags.empty());
}

}  // namespace
}  // namespace vexlo
