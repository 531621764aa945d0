// What a kill leaves besides half-done swaps and rollbacks, cleared at the
// next start: the connector's version folders that no pointer names, and the
// temporary files of write-then-rename writes whose writer is gone. What a
// live writer may still rename, what the pointers name and the apps' own
// files stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "core/markers.hpp"
#include "core/paths.hpp"
#include "install/install_lock.hpp"
#include "install/startup_recovery.hpp"
#include "install/swap.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

namespace fs = std::filesystem;

// A pid no process can have (above the largest pid_max Linux allows).
constexpr const char* kGonePid = "4194305";

class StartupRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = Paths::from_env();
        ASSERT_TRUE(p);
        paths = *p;
        ASSERT_TRUE(paths.ensure_base_dirs());
    }
    bool logged(const std::string& line) const {
        const auto log = test::launcher_log_messages(data.root());
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    bool log_names(const std::string& file) const {
        const auto log = test::launcher_log_messages(data.root());
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.ends_with(": " + file); });
    }
    std::string log_text() const {
        return fmt::format("{}", fmt::join(test::launcher_log_messages(data.root()), "\n"));
    }

    test::TempDataDir data;
    Paths paths;
};

TEST_F(StartupRecovery, TemporaryFilesOfGoneWritersAreRemovedAndOthersStay) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string file;  // relative to the data root
        bool removed;
    };
    const std::vector<Case> cases = {
        {fmt::format("settings.json.tmp.{}.1", kGonePid), true},
        {fmt::format("settings.json.bad.tmp.{}.2", kGonePid), true},
        {fmt::format("apps/demo-app/.env.tmp.{}.3", kGonePid), true},
        {fmt::format("apps/demo-app/.vexlo-release.json.tmp.{}.4", kGonePid), true},
        {fmt::format("apps/demo-app/.vexlo-process.json.tmp.{}.5", kGonePid), true},
        {fmt::format("apps/vexlo-connect/current.tmp.{}.6", kGonePid), true},
        {fmt::format("apps/vexlo-connect/previous.tmp.{}.7", kGonePid), true},
        {fmt::format("apps/vexlo-connect/versions/1.0/.vexlo-release.json.tmp.{}.8", kGonePid), true},
        {fmt::format("runtime/node/.vexlo-runtime.json.tmp.{}.9", kGonePid), true},
        {fmt::format("data/postgres/vexlo.conf.tmp.{}.10", kGonePid), true},
        {fmt::format("backups/demo-app/.vexlo-rollback.json.tmp.{}.16", kGonePid), true},
        // A writer that still runs may be about to rename its file.
        {fmt::format("apps/demo-app/.env.tmp.{}.11", self), false},
        // The app's own files, and names that only look alike.
        {fmt::format("apps/demo-app/notes.txt.tmp.{}.12", kGonePid), false},
        {fmt::format("apps/demo-app/dist/.env.tmp.{}.13", kGonePid), false},
        {"apps/demo-app/.env.tmp.x.14", false},
        {fmt::format("apps/demo-app/.env.tmp.{}", kGonePid), false},
        {fmt::format("settings.json.tmp.{}.15.old", kGonePid), false},
    };
    for (const Case& c : cases) test::write_file(data.root() / c.file, "partial");
    test::write_file(paths.env_file("demo-app"), "K=1\n");

    ASSERT_TRUE(recover_at_start(paths));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(fs::exists(data.root() / c.file), !c.removed);
        // Markers' and pointers' leftovers were already the swap recovery's, which logs them its own way.
        EXPECT_EQ(log_names(c.file), c.removed) << log_text();
    }
    EXPECT_EQ(test::read_file(paths.env_file("demo-app")), "K=1\n");
}

TEST_F(StartupRecovery, ConnectorVersionFoldersNoPointerNamesArePruned) {
    const std::string app = "vexlo-connect";
    struct Case {
        std::string what;
        std::vector<std::string> folders;
        std::optional<std::string> current, previous;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"killed between the folder's rename and the pointers", {"1.0", "1.1", "1.2"}, "1.1", "1.0", {"1.0", "1.1"}},
        {"killed before the pruning", {"0.9", "1.0", "1.1"}, "1.1", "1.0", {"1.0", "1.1"}},
        {"no previous", {"1.0", "1.1"}, "1.1", std::nullopt, {"1.1"}},
        {"no current pointer: nothing is judged", {"1.0", "1.1"}, std::nullopt, std::nullopt, {"1.0", "1.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(paths.app_dir(app));
        fs::remove(paths.launcher_log_file());
        for (const std::string& v : c.folders) test::write_file(paths.versions_dir(app) / v / "Vexlo.Connect", v);
        if (c.current) {
            ASSERT_TRUE(write_version_pointer(paths.app_dir(app), "current", *c.current));
        }
        if (c.previous) {
            ASSERT_TRUE(write_version_pointer(paths.app_dir(app), "previous", *c.previous));
        }

        ASSERT_TRUE(recover_at_start(paths));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(paths.versions_dir(app))) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.kept);
        for (const std::string& v : c.folders) {
            const bool pruned = std::find(c.kept.begin(), c.kept.end(), v) == c.kept.end();
            EXPECT_EQ(logged(fmt::format("vexlo-connect: versão {} sem ponteiro removida", v)), pruned) << log_text();
        }
    }
}

// A kill while a release or a runtime was fetched, proved or unpacked leaves
// its archive and a half-filled staging folder; the next start removes them
// (nothing else in downloads/) unless a live install of that name holds them.
TEST_F(StartupRecovery, StagingFoldersAndArchivesOfInstallsThatAreGoneAreRemoved) {
    const fs::path downloads = data.root() / "downloads";
    const std::vector<std::string> abandoned = {"demo-app_1.1", "demo-app_1.1.tar.gz", "vexlo-node_22.1.0",
                                                "vexlo-node_22.1.0.tar.gz", "vexlo-edge_2.0.0+b_1"};
    const std::vector<std::string> kept = {"driver_usb_x64.zip", "notes.txt", "Demo_1.0", "demo-app_.hidden",
                                           "vexlo-kds_3.0.tar.gz"};
    for (const std::string& name : abandoned) {
        if (name.ends_with(".tar.gz")) test::write_file(downloads / name, "partial");
        else test::write_file(downloads / name / "dist/main.js", "half");
    }
    for (const std::string& name : kept) test::write_file(downloads / name, "other");
    // An install of vexlo-kds runs (in this process or another one on the same data folder).
    auto live = claim_install(paths, "vexlo-kds");
    ASSERT_TRUE(live) << live.error().text();

    ASSERT_TRUE(recover_at_start(paths));
    for (const std::string& name : abandoned) {
        EXPECT_FALSE(fs::exists(downloads / name)) << name;
        EXPECT_TRUE(logged("download abandonado removido: downloads/" + name)) << log_text();
    }
    for (const std::string& name : kept) EXPECT_EQ(test::read_file(downloads / name), "other") << name;
}

}  // namespace
}  // namespace vexlo
