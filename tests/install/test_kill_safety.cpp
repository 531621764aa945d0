// An install killed at any point (power loss, a crash, the user ending the
// process) must leave the app folder holding either the old release or the new
// one, complete, once the recovery that the next start runs has finished; never
// a mix of both and never nothing. The new one only where its outcome was
// recorded: killed after the swap, during the start or the health check, the
// install is undone and nothing runs from a release that never passed its
// check. Nothing is left in downloads/, and no journal survives to undo a later
// update. The install runs in a child process (this test program again, in its
// child mode) that is killed with SIGKILL at fixed points and at spread-out
// moments of the fetching, the unpacking, the swap, the start and the check.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/markers.hpp"
#include "install/cancel_flags.hpp"
#include "install/deferred_removal.hpp"
#include "install/install_journal.hpp"
#include "install/install_lock.hpp"
#include "install/install_release.hpp"
#include "install/launcher_settings.hpp"
#include "install/rollback.hpp"
#include "install/service_steps.hpp"
#include "install/startup_recovery.hpp"
#include "install/swap.hpp"
#include "install/verify.hpp"
#include "platform/child_process.hpp"
#include "platform/self_exe.hpp"
#include "supervise/app_status.hpp"
#include "supervise/maintenance.hpp"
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

constexpr const char* kChildRequestVar = "VEXLO_KILL_SAFETY_REQUEST";
// Holds EDGE_URL already, so the connector's environment upkeep leaves it as it is.
const std::string kEnv = "SECRET=operator\nEDGE_URL=http://127.0.0.1:9\n";

// The child mode: runs one install_release from the request in the environment,
// as the launcher's worker would, then ends. Skipped in a normal test run.
TEST(KillSafetyChild, RunInstall) {
    const char* text = std::getenv(kChildRequestVar);
    if (!text) GTEST_SKIP() << "only run as the child of the kill-safety tests";
    auto request = install_request_from_json(Json::parse(text));
    ASSERT_TRUE(request) << request.error().text();
    AppHandle handle;
    register_settings(handle);
    handle.manage(std::make_shared<CancelFlags>());
    handle.manage(std::make_shared<Maintenance>());
    handle.set_paths(Paths::from_env());
    auto out = install_release(handle, std::move(*request));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->status, InstallStatus::Succeeded) << out->error.value_or("");
}

// Many files, so that packing, unpacking and removing take a while and a
// kill can land in the middle; shared paths differ in content between releases.
FileMap release_files(const std::string& app, const std::string& version, int count) {
    FileMap files = app == "vexlo-connect" ? test::fake_connect_release(version) : test::fake_app_release(version);
    for (int i = 0; i < count; ++i) {
        files["shared/" + std::to_string(i) + ".txt"] = version + " shared " + std::to_string(i) + "\n";
        files["only-" + version + "/" + std::to_string(i) + ".txt"] = version + " only " + std::to_string(i) + "\n";
    }
    return files;
}

class KillSafety : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        kApp = GetParam();
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        ASSERT_TRUE(paths.ensure_base_dirs());
        // The start step runs the fake app (through this node for demo-app).
        test::install_script_node_runtime(data.root());
        old_files = release_files(kApp, "1.0", 150);
        new_files = release_files(kApp, "1.1", 150);
        new_bytes = test::tar_gz_bytes(new_files);
        source = test::publish_release(server, signer, "/r.tar.gz", new_bytes);
        // The gate after the swap never answers: the child waits there until it is killed.
        test::HttpRoute hang;
        hang.stall_before_head = true;
        server.route("/gate", hang);
        // The connector's health check asks its own /health (where local-api.json says) instead.
        server.route("/health", hang);
        test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(server.port()));
    }

    // Release 1.0 of the app in the flat layout (for the connector: as it was
    // before the versions layout, so the swap makes the one-time move), with an
    // operator's .env.
    void install_old() {
        fs::remove_all(paths.previous_dir(kApp));
        fs::remove_all(paths.app_dir(kApp));
        for (const auto& [rel, bytes] : old_files) test::write_file(paths.app_dir(kApp) / rel, bytes);
        test::write_file(paths.env_file(kApp), kEnv);
        ASSERT_TRUE(write_release_marker(paths.app_dir(kApp),
                                         ReleaseMarker{kApp, "1.0", "rel-1.0", "2026-01-01T00:00:00+00:00"}));
    }

    void TearDown() override { test::kill_recorded_apps(data.root()); }

    // After the swap: nothing, a health check that waits until the kill, the
    // same after a start of the new release, or a check that fails at once so
    // the rollback restores the backup ZIP.
    enum class AfterSwap { Nothing, Gate, StartThenGate, FailingCheck };

    // stop_first: the plan stops the app before its archive, so the release is
    // fetched, proved and unpacked ahead, before the plan's first step.
    std::string request_json(AfterSwap after, bool stop_first = false) const {
        Json steps = Json::array({Json{{"kind", "archive"}}, Json{{"kind", "extract"}}, Json{{"kind", "swap"}}});
        if (stop_first) steps.insert(steps.begin(), Json{{"kind", "stop"}, {"service", kApp}});
        if (after == AfterSwap::StartThenGate) steps.push_back(Json{{"kind", "start"}, {"service", kApp}});
        if (after == AfterSwap::Gate || after == AfterSwap::StartThenGate)
            steps.push_back(Json{{"kind", "healthcheck"}, {"url", server.url("/gate")}, {"timeout_ms", 600000}});
        if (after == AfterSwap::FailingCheck)
            steps.push_back(Json{{"kind", "healthcheck"}, {"url", server.url("/fail")}, {"timeout_ms", 0}});
        Json r{{"releaseId", "rel-1.1"},
               {"url", source.url},
               {"sha256", source.sha256},
               {"signature", *source.signature},
               {"app", kApp},
               {"fromVersion", "1.0"},
               {"toVersion", "1.1"},
               {"steps", steps}};
        return to_compact(r);
    }

    platform::SpawnedChild spawn_install(bool with_gate) {
        return spawn_install(with_gate ? AfterSwap::Gate : AfterSwap::Nothing);
    }
    platform::SpawnedChild spawn_install(AfterSwap after, bool stop_first = false) {
        auto self = platform::current_exe_path();
        EXPECT_TRUE(self);
        platform::SpawnRequest req;
        req.program = self->string();
        req.args = {"--gtest_filter=KillSafetyChild.RunInstall"};
        req.env = {{kChildRequestVar, request_json(after, stop_first)},
                   {"VEXLO_RELEASE_PUBLIC_KEY", signer.public_key()}};
        req.stdout_to = platform::ChildStdio::append_to(work.path() / "child.log");
        req.stderr_to = platform::ChildStdio::same_as_stdout();
        auto child = platform::spawn_child(req);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        return child ? std::move(*child) : platform::SpawnedChild{};
    }

    // The child got to the health check after the swap (where it then hangs).
    bool gate_reached() const { return server.request_count(kApp == "vexlo-connect" ? "/health" : "/gate") >= 1; }

    bool logged(const std::string& line) const {
        const auto log = test::launcher_log_messages(data.root());
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    static void kill_and_reap(int pid) {
        (void)platform::kill_child(pid);
        (void)platform::wait_child(pid);
    }

    // Polls (tightly, so a kill can follow the moment closely) until pred holds
    // or the child has ended; false when the child ended first.
    static bool wait_for(int pid, const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            auto done = platform::try_wait_child(pid);
            if (done && *done) return false;
            std::this_thread::sleep_for(100us);
        }
        return false;
    }

    // What the next start does, then the check: old or new, whole, with the .env.
    // Returns the version found.
    std::string recover_and_check(const std::string& where) {
        SCOPED_TRACE(where);
        // An install run in this process may still be deleting what it replaced.
        wait_for_deferred_removals();
        // The next start comes once the killed install is gone whole: a child it
        // was spawning at the kill holds its descriptors (the install lock among
        // them) until that child's exec closes them.
        EXPECT_TRUE(test::wait_until([&] { return claim_install(paths, kApp).has_value(); }, 10s));
        EXPECT_TRUE(recover_at_start(paths)) << test::read_file(paths.launcher_log_file());
        // Finishing a rollback replaces the folder too, and deletes the old one in the background.
        wait_for_deferred_removals();
        EXPECT_FALSE(fs::exists(install_journal_path(paths, kApp))) << test::read_file(paths.launcher_log_file());
        // Nothing runs from the app's folders: the unchecked release was stopped before it was undone.
        EXPECT_TRUE(check_app_folders_free(paths, kApp));
        // Nothing fetched or unpacked is left (the install locks stay: they are the installs' own).
        for (const auto& entry : fs::directory_iterator(data.root() / "downloads"))
            EXPECT_TRUE(entry.path().filename().string().ends_with(".lock")) << entry.path();
        EXPECT_EQ(test::read_file(paths.env_file(kApp)), kEnv);
        // The release in use: the app folder, or for the connector's versions
        // layout the folder that "current" names.
        const fs::path release = paths.current_release_dir(kApp);
        FileMap found = test::snapshot_folder(release, false);
        auto marker = read_release_marker(release);
        found.erase(".env");
        found.erase(".vexlo-release.json");
        found.erase(".vexlo-interrupted-install.json");
        if (release != paths.app_dir(kApp)) {
            auto app_marker = read_release_marker(paths.app_dir(kApp));
            EXPECT_TRUE(app_marker && marker && app_marker->version == marker->version);
        }
        if (!marker) {
            ADD_FAILURE() << "no release marker; " << found.size() << " files in the app folder";
            return "";
        }
        const FileMap& expected = marker->version == "1.1" ? new_files : old_files;
        EXPECT_TRUE(found == expected) << "the app folder is not release " << marker->version
                                       << " complete: " << found.size() << " files, expected " << expected.size();
        // Nothing of a swap is left beside the app.
        EXPECT_FALSE(fs::exists(swap_aside_dir(paths, kApp)));
        EXPECT_FALSE(fs::exists(swap_fresh_dir(paths, kApp)));
        EXPECT_FALSE(fs::exists(preserved_env_file(paths, kApp)));
        EXPECT_FALSE(fs::exists(restore_fresh_dir(paths, kApp)));
        EXPECT_FALSE(fs::exists(restore_aside_dir(paths, kApp)));
        EXPECT_FALSE(fs::exists(replaced_dir(paths, kApp)));
        EXPECT_FALSE(fs::exists(replaced_version_dir(paths, kApp, "1.1")));
        // Nor a replaced folder waiting to be deleted, a partial backup ZIP or a temporary file.
        EXPECT_TRUE(test::snapshot_folder(discard_dir(paths)).empty());
        for (const auto& [rel, bytes] : test::snapshot_folder(data.root() / "backups" / kApp))
            EXPECT_TRUE(rel.ends_with(".zip")) << rel;
        for (const auto& [rel, bytes] : test::snapshot_folder(paths.app_dir(kApp)))
            EXPECT_EQ(rel.find(".tmp"), std::string::npos) << rel;
        return marker->version;
    }

    // The next install of the same release, uninterrupted, goes through.
    void install_again_succeeds() {
        AppHandle handle;
        register_settings(handle);
        handle.manage(std::make_shared<CancelFlags>());
        handle.manage(std::make_shared<Maintenance>());
        handle.set_paths(paths);
        handle.manage(std::make_shared<ReleaseKey>(ReleaseKey{signer.public_key()}));
        handle.manage(
            std::make_shared<ServiceStepTimings>(ServiceStepTimings{.health_poll = 10ms, .backup_timeout = 5s}));
        auto r = install_request_from_json(Json::parse(request_json(AfterSwap::Nothing)));
        ASSERT_TRUE(r);
        auto out = install_release(handle, std::move(*r));
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->status, InstallStatus::Succeeded) << out->error.value_or("");
        EXPECT_FALSE(read_interrupted_install(paths, kApp));
        // Recovered at the next start, the update stays.
        EXPECT_EQ(recover_and_check("after a new install"), "1.1");
    }

    // What the next start told the page about the install it undid.
    void expect_told_undone(const std::string& where) const {
        SCOPED_TRACE(where);
        const auto record = read_interrupted_install(paths, kApp);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, "rolled_back");
        EXPECT_EQ(record->toVersion, "1.1");
    }

    std::string kApp;
    test::TempDataDir data;
    test::TempDir work{"vexlo-kill"};
    Paths paths;
    test::HttpServer server;
    test::MinisignSigner signer;
    FileMap old_files, new_files;
    std::string new_bytes;
    ArtifactSource source;
};

TEST_P(KillSafety, ChildModeInstallsWhenLeftAlone) {
    install_old();
    auto child = spawn_install(false);
    auto exit = platform::wait_child(child.pid);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << test::read_file(work.path() / "child.log");
    EXPECT_EQ(recover_and_check("uninterrupted"), "1.1");
}

TEST_P(KillSafety, KilledAfterTheArchiveWhileDownloading) {
    install_old();
    test::HttpRoute stalled;
    stalled.body = new_bytes;
    stalled.stall_after_bytes = 1000;
    server.route("/r.tar.gz", stalled);
    auto child = spawn_install(false);
    ASSERT_TRUE(wait_for(child.pid, [&] { return server.request_count("/r.tar.gz") >= 1; }))
        << test::read_file(work.path() / "child.log");
    kill_and_reap(child.pid);
    EXPECT_EQ(recover_and_check("after archive"), "1.0");
    EXPECT_FALSE(test::snapshot_folder(data.root() / "backups" / kApp).empty());

    server.serve_bytes("/r.tar.gz", new_bytes);
    install_again_succeeds();
}

// A plan that stops the app before its archive packs the folder while the
// release is still being fetched; killed the moment that pack is seen (the
// download is held, so the plan never gets to its stop), the next start leaves
// the old release and no partial ZIP, and the update then goes through.
TEST_P(KillSafety, KilledWhilePackingTheFolderAhead) {
    install_old();
    test::HttpRoute stalled;
    stalled.body = new_bytes;
    stalled.stall_after_bytes = 1000;
    server.route("/r.tar.gz", stalled);
    const fs::path backups = data.root() / "backups" / kApp;
    const auto packing = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->path().filename().string().starts_with(kApp + ".zip.")) return true;
        return false;
    };
    auto child = spawn_install(AfterSwap::Nothing, true);
    ASSERT_TRUE(wait_for(child.pid, packing)) << test::read_file(work.path() / "child.log");
    kill_and_reap(child.pid);
    EXPECT_EQ(recover_and_check("packing ahead"), "1.0");
    EXPECT_TRUE(test::snapshot_folder(backups).empty());

    server.serve_bytes("/r.tar.gz", new_bytes);
    install_again_succeeds();
}

// Killed in the health check after the swap: the release that never passed it
// is undone at the next start, which says so in one line.
TEST_P(KillSafety, KilledAfterTheSwapBeforeTheOutcome) {
    install_old();
    auto child = spawn_install(true);
    ASSERT_TRUE(wait_for(child.pid, [&] { return gate_reached(); })) << test::read_file(work.path() / "child.log");
    kill_and_reap(child.pid);
    EXPECT_EQ(recover_and_check("after swap"), "1.0");
    EXPECT_TRUE(logged(fmt::format("instalação interrompida de {}: 1.1 -> 1.0: código restaurado do ZIP", kApp)));
    expect_told_undone("after swap");
    install_again_succeeds();
}

TEST_P(KillSafety, KilledWhileUnpackingOrSwapping) {
    const fs::path staging = paths.download_dir(kApp, "1.1");
    std::set<std::string> seen;
    // Moments after the unpacking began, spread over the unpacking and the swap.
    for (std::chrono::microseconds delay : {0us, 1000us, 5000us, 15000us, 40000us, 80000us}) {
        install_old();
        fs::remove_all(staging);
        auto child = spawn_install(true);
        ASSERT_TRUE(wait_for(child.pid, [&] { return fs::exists(staging); }))
            << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(delay);
        kill_and_reap(child.pid);
        seen.insert(recover_and_check("killed " + std::to_string(delay.count()) + " µs into the unpacking"));
    }
    // The health check never passes: whether the kill came before or after the swap, 1.0 is what stays.
    EXPECT_EQ(seen, std::set<std::string>{"1.0"});
    install_again_succeeds();
}

TEST_P(KillSafety, KilledTheMomentTheSwapBegins) {
    // The old folder is put aside first; killing as soon as it is seen lands in
    // the middle of the swap (new folder moving in, .env going back, old one removed).
    for (int round = 0; round < 3; ++round) {
        install_old();
        auto child = spawn_install(true);
        // (Or, should the swap slip between two looks, once it has finished.)
        ASSERT_TRUE(wait_for(child.pid, [&] {
            return fs::exists(swap_aside_dir(paths, kApp)) || fs::exists(preserved_env_file(paths, kApp)) ||
                   fs::exists(swap_fresh_dir(paths, kApp)) || gate_reached();
        })) << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
        kill_and_reap(child.pid);
        EXPECT_EQ(recover_and_check("killed " + std::to_string(round * 300) + " µs after the swap began"), "1.0");
    }
}

// The rollback's restore of the backup ZIP, killed at moments timed from the
// failed health check's log line (the rollback starts right after it) and the
// moment the replaced folder goes aside: the app holds the failed release or
// the restored one, whole, with its .env.
TEST_P(KillSafety, KilledDuringTheRollbacksRestore) {
    server.serve_status("/fail", 500);
    // The connector's health check asks its own /health instead.
    if (kApp == "vexlo-connect") server.serve_status("/health", 500);
    auto check_failed = [&] {
        for (const std::string& line : test::launcher_log_messages(data.root()))
            if (line.starts_with("  healthcheck ") && line.find(" FALHOU: ") != std::string::npos) return true;
        return false;
    };
    std::set<std::string> seen;
    for (std::chrono::microseconds delay : {0us, 300us, 1000us, 3000us, 8000us, 20000us, 60000us, 2000000us}) {
        install_old();
        fs::remove(paths.launcher_log_file());
        auto child = spawn_install(AfterSwap::FailingCheck);
        ASSERT_TRUE(wait_for(child.pid, check_failed)) << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(delay);
        kill_and_reap(child.pid);
        seen.insert(recover_and_check("killed " + std::to_string(delay.count()) + " µs into the rollback"));
    }
    // The outcome is never a success: whatever the moment, the restored release.
    EXPECT_EQ(seen, std::set<std::string>{"1.0"});
    for (int round = 0; round < 3; ++round) {
        install_old();
        auto child = spawn_install(AfterSwap::FailingCheck);
        ASSERT_TRUE(wait_for(child.pid, [&] {
            return fs::exists(restore_aside_dir(paths, kApp)) ||
                   test::read_file(paths.launcher_log_file()).find("  restore_app ") != std::string::npos;
        })) << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
        kill_and_reap(child.pid);
        // The rollback had begun: its journal brings the old release back.
        EXPECT_EQ(recover_and_check("killed " + std::to_string(round * 200) + " µs after the restore's swap began"),
                  "1.0");
    }
    install_again_succeeds();
}

// Once the rollback's restore has begun (its copy of the backup is being
// unpacked), a kill at any moment of it ends, after the next start's recovery,
// with the old release whole and its .env: never with the release that failed
// its check.
TEST_P(KillSafety, KilledAnywhereInTheRollbackEndsWithTheOldRelease) {
    server.serve_status("/fail", 500);
    if (kApp == "vexlo-connect") server.serve_status("/health", 500);
    for (std::chrono::microseconds delay : {0us, 100us, 500us, 1500us, 4000us, 10000us, 30000us}) {
        install_old();
        fs::remove(paths.launcher_log_file());
        auto child = spawn_install(AfterSwap::FailingCheck);
        // (Or, should the restore slip between two looks, once it has finished.)
        ASSERT_TRUE(wait_for(child.pid, [&] {
            return fs::exists(restore_fresh_dir(paths, kApp)) || fs::exists(restore_aside_dir(paths, kApp)) ||
                   test::read_file(paths.launcher_log_file()).find("  restore_app ") != std::string::npos;
        })) << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(delay);
        kill_and_reap(child.pid);
        EXPECT_EQ(recover_and_check("killed " + std::to_string(delay.count()) + " µs into the restore"), "1.0");
    }
    install_again_succeeds();
}

// Killed while the plan starts the new release or checks it: the next start
// stops what runs the unchecked release, puts 1.0 back whole and says so; the
// next update goes through and its result stays.
TEST_P(KillSafety, KilledInTheStartOrTheHealthCheck) {
    struct Moment {
        std::string after;  // the step line the kill is timed from
        std::chrono::microseconds delay;
    };
    const std::string swapped = "  swap 1.1 ok";
    const std::string started = fmt::format("  start {} ok", kApp);
    for (const Moment& m : {Moment{swapped, 0us}, Moment{swapped, 2000us}, Moment{swapped, 10000us},
                            Moment{swapped, 40000us}, Moment{started, 0us}, Moment{started, 100000us}}) {
        const std::string where = fmt::format("killed {} µs after \"{}\"", m.delay.count(), m.after);
        install_old();
        fs::remove(paths.launcher_log_file());
        auto child = spawn_install(AfterSwap::StartThenGate);
        ASSERT_TRUE(wait_for(child.pid, [&] { return logged(m.after); })) << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(m.delay);
        kill_and_reap(child.pid);
        EXPECT_EQ(recover_and_check(where), "1.0");
        EXPECT_FALSE(app_process_status(paths, kApp)) << where;
        expect_told_undone(where);
    }
    install_again_succeeds();
}

// Killed while the release is fetched, proved or unpacked ahead of the plan:
// the next start removes the half-fetched archive and the half-filled staging
// folder (no install owns them any more) and 1.0 stays whole.
TEST_P(KillSafety, KilledWhileTheReleaseIsFetchedAhead) {
    install_old();
    test::HttpRoute stalled;
    stalled.body = new_bytes;
    stalled.stall_after_bytes = 1000;
    server.route("/r.tar.gz", stalled);
    auto child = spawn_install(AfterSwap::Gate, /*stop_first=*/true);
    ASSERT_TRUE(wait_for(child.pid, [&] { return server.request_count("/r.tar.gz") >= 1; }))
        << test::read_file(work.path() / "child.log");
    kill_and_reap(child.pid);
    EXPECT_EQ(recover_and_check("killed while downloading"), "1.0");

    server.serve_bytes("/r.tar.gz", new_bytes);
    const fs::path staging = paths.download_dir(kApp, "1.1");
    for (std::chrono::microseconds delay : {0us, 1000us, 5000us, 20000us}) {
        install_old();
        auto unpacking = spawn_install(AfterSwap::Gate, /*stop_first=*/true);
        ASSERT_TRUE(wait_for(unpacking.pid, [&] { return fs::exists(staging); }))
            << test::read_file(work.path() / "child.log");
        std::this_thread::sleep_for(delay);
        kill_and_reap(unpacking.pid);
        EXPECT_EQ(recover_and_check("killed " + std::to_string(delay.count()) + " µs into the unpacking ahead"), "1.0");
    }
    install_again_succeeds();
}

INSTANTIATE_TEST_SUITE_P(Layouts, KillSafety, ::testing::Values("demo-app", "vexlo-connect"),
                         [](const auto& info) { return info.param == "demo-app" ? "Flat" : "Versions"; });

}  // namespace
}  // namespace vexlo
