/*
 * Runs release swaps in a temporary data folder and compares the resulting tree byte for byte with
 * the expected one. The SwapTest fixture stages an unpacked release in a shared install context,
 * calls effect_swap, then checks folders, markers, version pointers and .env. It covers flat apps,
 * replaced whole, and the connector, which keeps version folders behind pointers. Interrupted
 * swaps are tested both by planting half-finished states before a recovery and by killing a child
 * run of this same binary. Replaced releases are deleted in the background, so a test that wipes
 * the apps folder between swaps waits for those deletions first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "core/markers.hpp"
#include "install/deferred_removal.hpp"
#include "install/swap.hpp"
#include "platform/child_process.hpp"
#include "platform/env.hpp"
#include "platform/self_exe.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using test::read_file;
using test::write_file;

using Files = std::map<std::string, std::string>;  // relative path -> bytes ("<dir>" for folders)

// Every file below dir, links as "-> target" and empty folders as "<dir>", so a
// comparison is byte for byte.
Files snapshot(const fs::path& dir) {
    Files out;
    // A missing folder gives an empty map instead of an exception from the iterator. An expected
    // value of Files{} therefore matches both an absent folder and an empty one.
    if (!fs::exists(fs::symlink_status(dir))) return out;
    // The iterator does not descend into linked folders by default, so a link yields one entry and
    // nothing from behind it.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        // The link test has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be recorded as a folder.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) {
            // A folder with content gets no entry of its own, because the paths below it already
            // imply it: dist holding main.js yields just "dist/main.js".
            if (fs::is_empty(it->path())) out[rel] = "<dir>";
        } else out[rel] = read_file(it->path());
    }
    return out;
}

// Reverses snapshot() for files and empty folders, but a "-> target" value would be written as
// plain file text, not as a link. Files already in dir stay unless the map names them, so a caller
// that needs an exact tree must start from an empty or absent folder. Parent folders of nested
// paths are left to write_file.
void plant(const fs::path& dir, const Files& files) {
    fs::create_directories(dir);
    for (const auto& [rel, bytes] : files) {
        if (bytes == "<dir>") fs::create_directories(dir / rel);
        else write_file(dir / rel, bytes);
    }
}

// Takes a copy, so the caller's map keeps its marker. Just the marker at the top of the snapshot
// goes; one inside versions/1.0 would stay. Erasing a marker that is not there does nothing.
Files without_marker(Files f) {
    f.erase(std::string(kReleaseMarkerFile));
    return f;
}

// Fixture with a fresh data folder per test. The context lives across all swaps of one test, and a
// successful swap empties its extracted_dir and archive_file, so each further swap needs a new
// stage() first.
class SwapTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    // Initialised from data, so it must stay declared after it; members are built in declaration
    // order.
    Paths paths{data.root()};
    InstallContext ctx;

    void SetUp() override {
        ctx.paths = paths;
        ctx.cancel = std::make_shared<std::atomic<bool>>(false);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // base folders.
        ASSERT_TRUE(paths.ensure_base_dirs());
    }

    fs::path apps() const { return paths.root / "apps"; }
    fs::path app_dir(const std::string& app) const { return paths.app_dir(app); }

    // What the extract step leaves: the unpacked release and its archive file.
    void stage(const std::string& app, const std::string& version, const Files& files) {
        // The counter gives every staging its own folder, vexlo-edge_x1 and then vexlo-edge_x2, so
        // files left by a refused swap never mix with the next release, even for the same version.
        const fs::path staging = paths.root / "downloads" / (app + "_x" + std::to_string(++staged_count_));
        plant(staging, files);
        fs::path archive = staging;
        // The += operator appends text without a separator, giving vexlo-edge_x1.tar.gz beside the
        // folder; the / operator would put the archive inside the release.
        archive += ".tar.gz";
        write_file(archive, "archive bytes");
        ctx.extracted_dir = staging;
        ctx.archive_file = archive;
        // The version text reaches only the release id here, never a path, so a test can stage
        // under any text and pass a different version to effect_swap.
        ctx.release_id = "rel-" + version;
    }

    // Stages and swaps in one call. The clean-up checks apply only to success; on failure the
    // status goes back to the caller with the context as effect_swap left it.
    Status swap(const std::string& app, const std::string& version, const Files& files) {
        stage(app, version, files);
        // Copied before the call, because a successful swap clears the optional and the path would
        // be lost for the check below.
        const fs::path archive = *ctx.archive_file;
        auto st = effect_swap(ctx, app, version);
        if (st) {
            EXPECT_FALSE(fs::exists(archive));
            EXPECT_FALSE(ctx.extracted_dir);
            EXPECT_FALSE(ctx.archive_file);
        }
        return st;
    }

    // Reads the connector's pointers only. Tests treat an empty optional as "this pointer is not
    // set".
    std::optional<std::string> pointer(const std::string& name) const {
        return read_version_pointer(app_dir("vexlo-connect"), name);
    }

    // Nothing a swap puts aside is left under apps/.
    void expect_no_leftovers(const std::string& app) const {
        EXPECT_FALSE(fs::exists(swap_aside_dir(paths, app)));
        EXPECT_FALSE(fs::exists(swap_fresh_dir(paths, app)));
        EXPECT_FALSE(fs::exists(preserved_env_file(paths, app)));
    }

    std::string log() const { return read_file(paths.launcher_log_file()); }

private:
    int staged_count_ = 0;
};

// No stage() call, so extracted_dir is unset. The swap has to fail before it creates anything,
// which is why the app folder must still be absent.
TEST_F(SwapTest, SwapWithoutExtractIsRefused) {
    auto st = effect_swap(ctx, "vexlo-edge", "1.0.0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "passo swap falhou: nada extraído: o passo extract não rodou");
    EXPECT_FALSE(fs::exists(app_dir("vexlo-edge")));
}

TEST_F(SwapTest, FlatLayoutReplacesTheFolderAndKeepsTheEnv) {
    // Each case combines three inputs: whether the app is installed, whether it has a .env and
    // whether the release ships one. An empty expected_env means no .env may exist after the swap.
    struct Case {
        const char* name;
        bool installed;
        std::optional<std::string> old_env;
        std::optional<std::string> release_env;
        std::optional<std::string> expected_env;
    };
    const Case cases[] = {
        {"first install", false, std::nullopt, std::nullopt, std::nullopt},
        {"first install, release brings .env", false, std::nullopt, "FROM_RELEASE=1\n", "FROM_RELEASE=1\n"},
        {"update keeps the app's .env", true, "SECRET=abc\n", std::nullopt, "SECRET=abc\n"},
        {"the app's .env wins over the release's", true, "SECRET=abc\n", "FROM_RELEASE=1\n", "SECRET=abc\n"},
        {"no .env before: the release's stays", true, std::nullopt, "FROM_RELEASE=1\n", "FROM_RELEASE=1\n"},
        {"no .env anywhere", true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wait_for_deferred_removals();  // the last round's replaced release may still be going
        fs::remove_all(apps());
        fs::create_directories(apps());
        if (c.installed) {
            // old-only.txt is not in the new release, so it would survive if the swap merged files
            // into the old folder instead of replacing it.
            plant(app_dir("vexlo-edge"), {{"dist/main.js", "old"}, {"old-only.txt", "gone after the swap"}});
            if (c.old_env) write_file(paths.env_file("vexlo-edge"), *c.old_env);
        }
        Files release{{"dist/main.js", "new"}, {"dist/lib/a.js", "a"}};
        if (c.release_env) release[".env"] = *c.release_env;

        // The flat layout puts no rule on the version text.
        ASSERT_TRUE(swap("vexlo-edge", "1.5.3 beta", release));

        // The expectation starts from the release without its .env and adds the one that should
        // win. In the fourth case the release ships FROM_RELEASE=1, yet SECRET=abc is expected.
        Files expected = release;
        expected.erase(".env");
        if (c.expected_env) expected[".env"] = *c.expected_env;
        // The maps must be equal, so a surviving old file fails the test just as a missing new one
        // does. The marker is taken out because it is not among the staged files; its fields are
        // checked separately below.
        EXPECT_EQ(without_marker(snapshot(app_dir("vexlo-edge"))), expected);
        const auto marker = read_release_marker(app_dir("vexlo-edge"));
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->platform, "vexlo-edge");
        EXPECT_EQ(marker->version, "1.5.3 beta");
        EXPECT_EQ(marker->releaseId, "rel-1.5.3 beta");
        expect_no_leftovers("vexlo-edge");
        // The staging folder went into place.
        EXPECT_TRUE(fs::is_empty(paths.root / "downloads"));
    }
}

TEST_F(SwapTest, ConnectorVersionFolderRule) {
    // One character over the limit: 65 are refused here, while the swap at the end of this test
    // accepts 64.
    const std::string long_version(65, '1');
    // The connector's version becomes a folder name under versions/, so texts with a leading dot,
    // a slash or a space are refused, as are ".." and the empty string. The flat layout has no
    // such rule.
    for (const std::string bad : {".1.0", long_version.c_str(), "1/0", "1 0", "..", ""}) {
        SCOPED_TRACE(bad);
        stage("vexlo-connect", "x", {{"a.txt", "a"}});
        // The bad text goes in as an argument only; the staged files are valid, so the refusal can
        // come from nothing but the version.
        auto st = effect_swap(ctx, "vexlo-connect", bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "passo swap falhou: versão com nome de pasta inválido: " + bad);
        EXPECT_FALSE(fs::exists(app_dir("vexlo-connect")));
    }
    ASSERT_TRUE(swap("vexlo-connect", "1.2.3+build_7", {{"a.txt", "a"}}));
    EXPECT_EQ(pointer("current"), "1.2.3+build_7");
    ASSERT_TRUE(swap("vexlo-connect", std::string(64, '9'), {{"a.txt", "b"}}));
    EXPECT_EQ(pointer("current"), std::string(64, '9'));
}

// Follows the pointers over three installs: 0.9 leaves no previous, 1.0 makes 0.9 the previous
// one, and 1.1 moves previous to 1.0 and drops the 0.9 folder. The .env is written after the first
// install and has to outlive both updates.
TEST_F(SwapTest, ConnectorFirstInstallThenUpdatesKeepCurrentAndPrevious) {
    const fs::path dir = app_dir("vexlo-connect");
    ASSERT_TRUE(swap("vexlo-connect", "0.9", {{"Vexlo.Connect", "v0.9"}}));
    EXPECT_EQ(pointer("current"), "0.9");
    EXPECT_FALSE(fs::exists(dir / "previous"));
    EXPECT_FALSE(fs::exists(dir / ".env"));
    EXPECT_EQ(read_file(dir / "versions/0.9/Vexlo.Connect"), "v0.9");
    EXPECT_EQ(paths.current_release_dir("vexlo-connect"), dir / "versions/0.9");
    expect_no_leftovers("vexlo-connect");

    write_file(dir / ".env", "TOKEN=t\n");
    ASSERT_TRUE(swap("vexlo-connect", "1.0", {{"Vexlo.Connect", "v1.0"}}));
    EXPECT_EQ(pointer("current"), "1.0");
    EXPECT_EQ(pointer("previous"), "0.9");

    ASSERT_TRUE(swap("vexlo-connect", "1.1", {{"Vexlo.Connect", "v1.1"}}));
    EXPECT_EQ(pointer("current"), "1.1");
    EXPECT_EQ(pointer("previous"), "1.0");
    // The names go into a sorted map, so the order in which the file system lists them does not
    // matter. The parentheses around the braced map keep the preprocessor from splitting the macro
    // arguments at its commas.
    EXPECT_EQ((Files{{"1.0", "<dir>"}, {"1.1", "<dir>"}}), [&] {
        Files top;
        for (auto& e : fs::directory_iterator(dir / "versions")) top[e.path().filename()] = "<dir>";
        return top;
    }());
    EXPECT_EQ(read_file(dir / "versions/1.0/Vexlo.Connect"), "v1.0");
    EXPECT_EQ(read_file(dir / ".env"), "TOKEN=t\n");

    // The app's marker and the version folder's marker agree.
    const auto marker = read_release_marker(dir);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "1.1");
    EXPECT_EQ(marker->releaseId, "rel-1.1");
    EXPECT_EQ(read_file(dir / kReleaseMarkerFile), read_file(dir / "versions/1.1" / kReleaseMarkerFile));
    // Both version folders lie inside the app folder and version 1.1 carries a marker of its own,
    // yet the connector must count as one installed app.
    EXPECT_EQ(installed_app_markers(paths).size(), 1u);
    expect_no_leftovers("vexlo-connect");
}

TEST_F(SwapTest, ReinstallingTheCurrentConnectorVersionKeepsPrevious) {
    ASSERT_TRUE(swap("vexlo-connect", "1.0", {{"bin", "v1.0"}}));
    ASSERT_TRUE(swap("vexlo-connect", "1.1", {{"bin", "v1.1"}, {"stale.txt", "x"}}));
    ASSERT_TRUE(swap("vexlo-connect", "1.1", {{"bin", "v1.1 again"}}));
    const fs::path dir = app_dir("vexlo-connect");
    EXPECT_EQ(pointer("current"), "1.1");
    EXPECT_EQ(pointer("previous"), "1.0");
    EXPECT_EQ(without_marker(snapshot(dir / "versions/1.1")), (Files{{"bin", "v1.1 again"}}));
    EXPECT_EQ(read_file(dir / "versions/1.0/bin"), "v1.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "versions"), fs::directory_iterator()), 2);
}

TEST_F(SwapTest, ConnectorMovesFromTheFlatLayoutOnce) {
    const fs::path dir = app_dir("vexlo-connect");
    // No current file, so this tree is in the flat layout. It also holds a data file that no
    // release ships, which must reach the previous folder with the rest.
    const Files old{{"Vexlo.Connect", "flat"}, {".env", "TOKEN=old\n"}, {"data/x.db", "db"}};
    plant(dir, old);

    ASSERT_TRUE(swap("vexlo-connect", "2.0.0", {{"Vexlo.Connect", "v2"}}));
    // The old tree is compared with its .env included, and the next check finds the same .env in
    // the new folder, so the swap has to leave it in both places.
    EXPECT_EQ(snapshot(paths.previous_dir("vexlo-connect")), old);
    EXPECT_EQ(read_file(dir / ".env"), "TOKEN=old\n");
    EXPECT_EQ(pointer("current"), "2.0.0");
    // The flat release had no version folder, so there is no name a previous pointer could hold;
    // the old files are found through previous_dir instead.
    EXPECT_FALSE(pointer("previous"));
    EXPECT_EQ(without_marker(snapshot(dir / "versions/2.0.0")), (Files{{"Vexlo.Connect", "v2"}}));
    EXPECT_FALSE(fs::exists(dir / "Vexlo.Connect"));
    expect_no_leftovers("vexlo-connect");

    // The next swap removes the old flat folder and stays in the versions layout.
    ASSERT_TRUE(swap("vexlo-connect", "2.1.0", {{"Vexlo.Connect", "v2.1"}}));
    EXPECT_FALSE(fs::exists(paths.previous_dir("vexlo-connect")));
    EXPECT_EQ(pointer("previous"), "2.0.0");
    EXPECT_EQ(read_file(dir / ".env"), "TOKEN=old\n");
}

TEST_F(SwapTest, ConnectorWithoutAUsableCurrentPointerStartsAFreshLayout) {
    // Three unusable states: no current file, a path that leads out of the versions folder, and an
    // empty file. The cast is needed because all elements of the braced list must deduce to one
    // type, and a bare nullptr has its own.
    for (const char* content : {static_cast<const char*>(nullptr), "../escape", ""}) {
        SCOPED_TRACE(content ? content : "(missing)");
        wait_for_deferred_removals();  // the last round's replaced release may still be going
        fs::remove_all(apps());
        fs::create_directories(apps());
        const fs::path dir = app_dir("vexlo-connect");
        Files old{{"versions/1.0/bin", "v1.0"}, {"previous", "0.9"}, {".env", "K=v\n"}};
        if (content) old["current"] = content;
        plant(dir, old);

        ASSERT_TRUE(swap("vexlo-connect", "1.1", {{"bin", "v1.1"}}));
        // The whole old tree moves aside, its versions folder and stale pointers included. Nothing
        // of it but the .env enters the new layout, so versions/ ends up with one folder and
        // previous is unset.
        EXPECT_EQ(snapshot(paths.previous_dir("vexlo-connect")), old);
        EXPECT_EQ(pointer("current"), "1.1");
        EXPECT_FALSE(pointer("previous"));
        EXPECT_EQ(read_file(dir / ".env"), "K=v\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "versions"), fs::directory_iterator()), 1);
    }
}

// Linux renames and removes a folder a program runs from, so the swap looks
// for live processes first: one running a program from inside the folder it
// would replace, or working in it, refuses the swap before anything moves.
TEST_F(SwapTest, AFolderALiveProcessUsesRefusesTheSwap) {
    // A working folder outside apps/, so that in the first case only the program's location can
    // make the app folder busy.
    test::TempDir outside("vexlo-swap-busy");
    const fs::path edge = app_dir("vexlo-edge");
    const fs::path connect = app_dir("vexlo-connect");
    const fs::path connect_previous = paths.previous_dir("vexlo-connect");
    // The refusal names the app folder even if the process sits deeper, such as in versions/1.0.
    // The .previous case counts because a connector swap also removes that folder. An empty busy
    // means the swap must succeed while the process runs: vexlo-edge-2 begins with the text
    // vexlo-edge, so comparing paths as plain text would refuse it wrongly.
    struct Case {
        std::string name;
        std::string app;
        fs::path program;  // where the running copy of the fake app lies (empty: the built one)
        fs::path cwd;
        std::optional<fs::path> busy;  // the folder the refusal names
    } cases[] = {
        {"flat: a program inside the folder", "vexlo-edge", edge / "bin/tool", outside.path(), edge},
        {"flat: working in the folder", "vexlo-edge", {}, edge, edge},
        {"flat: working deeper in it", "vexlo-edge", {}, edge / "dist", edge},
        {"flat: a sibling whose name starts alike", "vexlo-edge", apps() / "vexlo-edge-2/tool", apps() / "vexlo-edge-2",
         std::nullopt},
        {"flat: working in apps/", "vexlo-edge", {}, apps(), std::nullopt},
        {"connector: its current version runs", "vexlo-connect", connect / "versions/1.0/Vexlo.Connect",
         connect / "versions/1.0", connect},
        {"connector: working in its folder", "vexlo-connect", {}, connect, connect},
        {"connector: an old flat copy runs from .previous", "vexlo-connect", connect_previous / "Vexlo.Connect",
         connect_previous, connect_previous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's replaced release may still be being deleted in the background.
        wait_for_deferred_removals();
        fs::remove_all(apps());
        fs::create_directories(apps());
        ASSERT_TRUE(swap(c.app, "1.0", {{"dist/main.js", "v1.0"}, {"Vexlo.Connect", "v1.0"}}));
        write_file(paths.env_file(c.app), "SECRET=abc\n");
        // The working folder must exist before the process starts, and the swap above does not
        // create the sibling folder.
        fs::create_directories(c.cwd);
        test::RunningFakeApp running(c.cwd, {{"FAKE_APP_PORT", "0"}}, c.program);
        // Taken after the start, so that a program copy placed inside the app folder counts as
        // part of the state the refusal must preserve.
        const Files before = snapshot(app_dir(c.app));

        stage(c.app, "1.1", {{"dist/main.js", "v1.1"}, {"Vexlo.Connect", "v1.1"}});
        const fs::path staged = *ctx.extracted_dir;
        auto st = effect_swap(ctx, c.app, "1.1");
        if (c.busy) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind(), Error::Kind::Io);
            EXPECT_EQ(st.error().text(), "erro de arquivo: Text file busy (os error 26): " + c.busy->string());
            EXPECT_EQ(snapshot(app_dir(c.app)), before);
            // A refusal keeps the staged release and the context's path to it, which lets the
            // retry below run without staging again.
            EXPECT_EQ(ctx.extracted_dir, staged);
            EXPECT_TRUE(fs::is_directory(staged));
            expect_no_leftovers(c.app);

            // Once the process has ended the same swap goes through.
            running.stop();
            st = effect_swap(ctx, c.app, "1.1");
        }
        // Covers both branches: the retry after a refusal, and the first attempt in the cases
        // where the process was no obstacle.
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(read_release_marker(app_dir(c.app))->version, "1.1");
        EXPECT_EQ(read_file(paths.env_file(c.app)), "SECRET=abc\n");
    }
}

// The old app folder is deleted only once the new one is in place: a rename-in
// that fails puts the old folder back, byte for byte, with its .env.
TEST_F(SwapTest, FailedRenameInPutsTheOldFolderBack) {
    const Files old{{"dist/main.js", "old"}, {".env", "SECRET=abc\n"}, {".vexlo-release.json", "{}"}};
    plant(app_dir("vexlo-edge"), old);

    // A staging folder on another file system cannot be renamed in (EXDEV); where
    // /dev/shm is the same file system, the apps folder itself (which cannot be
    // moved into its own child) stands in for it.
    test::TempDir other("vexlo-swap-shm");
    // Borrows the unique name of the temporary folder. The path itself lies outside that folder,
    // so this test has to remove it on its own.
    fs::path staging = fs::path("/dev/shm") / other.path().filename();
    bool cross_device = false;
    {
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (!ec) {
            write_file(staging / "probe", "x");
            // Moving a small file shows whether the two places share a file system. The error_code
            // overloads keep a missing or read-only /dev/shm from throwing; cross_device then
            // stays false and the other way of failing is used.
            fs::rename(staging / "probe", other.path() / "probe", ec);
            cross_device = ec == std::errc::cross_device_link;
            if (!cross_device) fs::remove_all(staging);
        }
    }
    if (cross_device) {
        plant(staging, {{"dist/main.js", "new"}});
        // The context is filled by hand, since stage() puts its folder below the data root, where
        // the rename would succeed.
        ctx.extracted_dir = staging;
    } else {
        ctx.extracted_dir = apps();
    }
    ctx.archive_file = paths.root / "downloads/vexlo-edge_2.0.tar.gz";
    write_file(*ctx.archive_file, "archive");

    auto st = effect_swap(ctx, "vexlo-edge", "2.0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    // rfind with position 0 tests for a prefix. Only the prefix is compared because the system's
    // reason differs between the two ways of failing.
    EXPECT_EQ(st.error().text().rfind("erro de arquivo: ", 0), 0u) << st.error().text();
    EXPECT_EQ(snapshot(app_dir("vexlo-edge")), old);
    expect_no_leftovers("vexlo-edge");
    // Nothing after the failed step ran.
    EXPECT_TRUE(fs::exists(*ctx.archive_file));
    if (cross_device) fs::remove_all(staging);
}

// The .env cannot go back (the release ships a folder named .env): the new
// release returns to staging and the old folder comes back whole.
TEST_F(SwapTest, FailedEnvRestorePutsTheOldFolderBack) {
    const Files old{{"dist/main.js", "old"}, {".env", "SECRET=abc\n"}};
    plant(app_dir("vexlo-edge"), old);
    stage("vexlo-edge", "2.0", {{"dist/main.js", "new"}, {".env/inside", "x"}});
    const fs::path staging = *ctx.extracted_dir;

    auto st = effect_swap(ctx, "vexlo-edge", "2.0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_EQ(snapshot(app_dir("vexlo-edge")), old);
    expect_no_leftovers("vexlo-edge");
    // The context must point at staging again, with the release back inside it, so the failed swap
    // has lost neither the old nor the new files.
    ASSERT_TRUE(ctx.extracted_dir);
    EXPECT_EQ(*ctx.extracted_dir, staging);
    EXPECT_EQ(read_file(staging / "dist/main.js"), "new");
}

// Removing the old release never follows a link out of it.
TEST_F(SwapTest, RemovalNeverFollowsLinks) {
    test::TempDir outside("vexlo-outside");
    write_file(outside.path() / "keep.txt", "precious");
    plant(app_dir("vexlo-edge"), {{"dist/main.js", "old"}});
    // One link to a folder and one to a file, because a recursive delete could leave the release
    // through either kind.
    fs::create_directory_symlink(outside.path(), app_dir("vexlo-edge") / "linked");
    fs::create_symlink(outside.path() / "keep.txt", app_dir("vexlo-edge") / "file-link");

    ASSERT_TRUE(swap("vexlo-edge", "2.0", {{"dist/main.js", "new"}}));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir("vexlo-edge") / "linked")));

    // The helper itself, on a link given directly and on a missing path.
    const fs::path link = paths.root / "link-to-outside";
    fs::create_directory_symlink(outside.path(), link);
    EXPECT_TRUE(remove_tree(link));
    // symlink_status looks at the link itself; a plain exists() follows it and would report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "precious");
    EXPECT_TRUE(remove_tree(paths.root / "never-there"));
}

// The states a kill can leave between the renames of a swap, planted on disk;
// after the recovery the app holds the old or the new release complete.
TEST_F(SwapTest, RecoveryOfAnInterruptedFlatSwap) {
    const Files old_release{{"dist/main.js", "old"}, {".vexlo-release.json", "old marker"}};
    const Files new_release{{"dist/main.js", "new"}, {".vexlo-release.json", "new marker"}};
    struct Case {
        const char* name;
        // An empty optional means the folder does not exist at all, which is the state that tells
        // the recovery a rename was still to come.
        std::optional<Files> app;    // apps/vexlo-edge
        std::optional<Files> aside;  // apps/vexlo-edge.swap-old
        bool env_parked;             // apps/vexlo-edge.env-preservado
        Files expected;              // apps/vexlo-edge afterwards
        // A null text means the recovery had nothing to repair and must not create a log file.
        const char* log;
    };
    Files old_with_env = old_release;
    old_with_env[".env"] = "SECRET=abc\n";
    Files new_with_env = new_release;
    new_with_env[".env"] = "SECRET=abc\n";
    Files new_with_own_env = new_release;
    new_with_own_env[".env"] = "FROM_RELEASE=1\n";
    // The app folder decides the outcome. If it is missing and an aside folder exists, the old
    // release comes back; if both exist, the new one stays and the aside folder goes. A parked
    // .env is then put in place over the release's own: in the third case FROM_RELEASE=1 becomes
    // SECRET=abc. In the fifth the aside folder is already half deleted, so it could not serve as
    // a release any more.
    const Case cases[] = {
        {"killed after parking the .env", old_release, std::nullopt, true, old_with_env, ".env posto de volta"},
        {"killed after putting the old folder aside", std::nullopt, old_release, true, old_with_env,
         "versão anterior posta de volta"},
        {"killed after the rename-in", new_with_own_env, old_release, true, new_with_env, "versão nova mantida"},
        {"killed after the .env went back", new_with_env, old_release, false, new_with_env, "versão nova mantida"},
        {"killed while deleting the aside folder", new_with_env, Files{{"dist", "<dir>"}}, false, new_with_env,
         "versão nova mantida"},
        {"first install, killed before the rename-in", std::nullopt, std::nullopt, false, Files{}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wait_for_deferred_removals();  // the last round's replaced release may still be going
        fs::remove_all(apps());
        // The log is removed in each round; otherwise a line from an earlier case could satisfy
        // the search below.
        fs::remove(paths.launcher_log_file());
        fs::create_directories(apps());
        if (c.app) plant(app_dir("vexlo-edge"), *c.app);
        if (c.aside) plant(swap_aside_dir(paths, "vexlo-edge"), *c.aside);
        if (c.env_parked) write_file(preserved_env_file(paths, "vexlo-edge"), "SECRET=abc\n");

        ASSERT_TRUE(recover_interrupted_swaps(paths));
        EXPECT_EQ(snapshot(app_dir("vexlo-edge")), c.expected);
        expect_no_leftovers("vexlo-edge");
        if (c.log) EXPECT_NE(log().find("swap interrompido de vexlo-edge: " + std::string(c.log)), std::string::npos);
        else EXPECT_FALSE(fs::exists(paths.launcher_log_file()));

        // A second pass finds nothing to do.
        fs::remove(paths.launcher_log_file());
        // With the log deleted just before, its absence shows that the second pass made no logged
        // repair, so running the recovery repeatedly is harmless here.
        ASSERT_TRUE(recover_interrupted_swap(paths, "vexlo-edge"));
        EXPECT_FALSE(fs::exists(paths.launcher_log_file()));
    }
}

// The steps build on each other: each starts from the tree the previous one left on disk, so they
// cannot be reordered or run alone. The traces share one scope and add up, so a late failure
// prints the earlier step names too.
TEST_F(SwapTest, RecoveryOfAnInterruptedConnectorSwap) {
    const fs::path dir = app_dir("vexlo-connect");
    const Files flat{{"Vexlo.Connect", "flat"}, {".env", "TOKEN=old\n"}};

    SCOPED_TRACE("first move: old folder aside, new layout half built");
    plant(swap_aside_dir(paths, "vexlo-connect"), flat);
    // The half-built layout has a version folder but no current file and was never renamed in, so
    // the recovery drops it and returns the flat folder.
    plant(swap_fresh_dir(paths, "vexlo-connect"), {{".env", "TOKEN=old\n"}, {"versions/2.0", "<dir>"}});
    ASSERT_TRUE(recover_interrupted_swap(paths, "vexlo-connect"));
    EXPECT_EQ(snapshot(dir), flat);
    expect_no_leftovers("vexlo-connect");

    SCOPED_TRACE("first move: new layout in, old folder still aside");
    fs::rename(dir, swap_aside_dir(paths, "vexlo-connect"));
    const Files layout{{".env", "TOKEN=old\n"}, {"current", "2.0"}, {"versions/2.0/Vexlo.Connect", "v2"}};
    plant(dir, layout);
    ASSERT_TRUE(recover_interrupted_swap(paths, "vexlo-connect"));
    EXPECT_EQ(snapshot(dir), layout);
    // Unlike a flat app's aside folder, which is deleted, the connector's old flat folder is kept
    // as its previous release.
    EXPECT_EQ(snapshot(paths.previous_dir("vexlo-connect")), flat);
    expect_no_leftovers("vexlo-connect");

    SCOPED_TRACE("reinstall of the current version: old version folder aside, new one not in yet");
    // The leading dot keeps the aside name from clashing with a real version, because version
    // names that begin with a dot are refused.
    fs::rename(dir / "versions/2.0", dir / "versions/.2.0.swap-old");
    ASSERT_TRUE(recover_interrupted_swaps(paths));
    EXPECT_EQ(snapshot(dir), layout);

    SCOPED_TRACE("reinstall: new version folder in, old one still aside");
    // Both copies exist now, so the one in place wins and the aside copy is dropped; "old copy"
    // must not replace "v2".
    plant(dir / "versions/.2.0.swap-old", {{"Vexlo.Connect", "old copy"}});
    ASSERT_TRUE(recover_interrupted_swaps(paths));
    EXPECT_EQ(snapshot(dir), layout);

    SCOPED_TRACE("current moved to a new version before the app's marker was written");
    // The pointer is the authority: current says 2.1 while the app's marker still says 2.0, so the
    // recovery must bring the marker up to 2.1, release id included.
    ReleaseMarker m21{"vexlo-connect", "2.1", "rel-2.1", "2026-12-16T00:00:00+00:00"};
    ReleaseMarker m20{"vexlo-connect", "2.0", "rel-2.0", "2026-12-15T00:00:00+00:00"};
    ASSERT_TRUE(write_release_marker(dir / "versions/2.1", m21));
    ASSERT_TRUE(write_release_marker(dir, m20));
    ASSERT_TRUE(write_version_pointer(dir, "current", "2.1"));
    ASSERT_TRUE(recover_interrupted_swaps(paths));
    const auto marker = read_release_marker(dir);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "2.1");
    EXPECT_EQ(marker->releaseId, "rel-2.1");
    EXPECT_NE(log().find("swap interrompido de vexlo-connect: marcador alinhado com a versão 2.1"), std::string::npos);
}

// The swap itself first finishes what an interrupted one left.
TEST_F(SwapTest, SwapAfterAnInterruptedOneKeepsTheEnv) {
    // The state after a kill between putting the old folder aside and renaming the new one in. If
    // the swap started without recovering first, it would see no installed app and the parked
    // SECRET=abc would not reach the new folder.
    plant(swap_aside_dir(paths, "vexlo-edge"), {{"dist/main.js", "old"}});
    write_file(preserved_env_file(paths, "vexlo-edge"), "SECRET=abc\n");
    ASSERT_TRUE(swap("vexlo-edge", "3.0", {{"dist/main.js", "new"}}));
    EXPECT_EQ(without_marker(snapshot(app_dir("vexlo-edge"))),
              (Files{{"dist/main.js", "new"}, {".env", "SECRET=abc\n"}}));
    expect_no_leftovers("vexlo-edge");
}

// What else a kill leaves, planted under the data folder: a restore from a
// backup ZIP cut short, temporary files of markers and pointers, partial
// backup ZIPs, replaced folders not yet deleted. After the recovery the app
// holds one folder whole and nothing else of the kill is left.
TEST_F(SwapTest, RecoveryOfAnInterruptedRestoreAndOtherLeftovers) {
    // Paths in this test start at the data root, not at the app folder, because the leftovers also
    // lie beside the app and under backups/.
    const Files failed{{"apps/vexlo-edge/dist/main.js", "failed release"}, {"apps/vexlo-edge/.env", "K=v\n"}};
    const Files restored{{"apps/vexlo-edge/dist/main.js", "from the zip"}, {"apps/vexlo-edge/.env", "K=v\n"}};
    // Moves a tree to another folder under apps/ by cutting the 15 characters of "apps/vexlo-edge"
    // from each key: "apps/vexlo-edge/.env" with target "vexlo-edge.restore-old" becomes
    // "apps/vexlo-edge.restore-old/.env". Every key must begin with that prefix.
    auto moved = [](const Files& f, const std::string& to) {
        Files out;
        for (const auto& [rel, bytes] : f)
            out["apps/" + to + rel.substr(std::string("apps/vexlo-edge").size())] = bytes;
        return out;
    };
    // Joins two trees; where both name the same path, insert keeps the entry of the first.
    auto with = [](Files f, const Files& more) {
        f.insert(more.begin(), more.end());
        return f;
    };
    const Files zips{{"backups/vexlo-edge/vexlo-edge_1.0_2026-01-01T00-00-00Z.zip", "whole"}};
    struct Case {
        const char* name;
        Files before;
        Files after;
        const char* log;  // the repair line written, if any
    };
    // The restore cases follow the swap's rule: a copy not yet renamed in is discarded or the old
    // folder returns, and a copy already in place stays. Temporary files go by their known names,
    // so the user's notes.tmp and the finished ZIP survive. A folder emptied by the clean-up
    // remains and shows up as "<dir>".
    const Case cases[] = {
        {"killed while unpacking the ZIP", with(failed, {{"apps/vexlo-edge.restore-new/dist/main.js", "from th"}}),
         failed, "restauração incompleta descartada"},
        {"killed after the folder went aside",
         with(moved(failed, "vexlo-edge.restore-old"), moved(restored, "vexlo-edge.restore-new")), failed,
         "pasta de antes da restauração posta de volta"},
        {"killed after the restored copy came in", with(restored, moved(failed, "vexlo-edge.restore-old")), restored,
         "restauração do ZIP mantida"},
        {"killed while writing the backup ZIP",
         with(with(failed, zips), {{"backups/vexlo-edge/vexlo-edge_1.1_2026-01-02T00-00-00Z.zip.Xa9bQ2", "part"}}),
         with(failed, zips), "sobra removida: backups/vexlo-edge/vexlo-edge_1.1_2026-01-02T00-00-00Z.zip.Xa9bQ2"},
        {"killed while writing the marker",
         with(failed, {{"apps/vexlo-edge/.vexlo-release.json.tmp", "{"}, {"apps/vexlo-edge/notes.tmp", "mine"}}),
         with(failed, {{"apps/vexlo-edge/notes.tmp", "mine"}}),
         "sobra removida: apps/vexlo-edge/.vexlo-release.json.tmp"},
        {"killed while writing a pointer",
         with(failed, {{"apps/vexlo-edge/current.tmp.4242.7", "2."},
                       {"apps/vexlo-edge/versions/2.0/.vexlo-release.json.tmp", "{"}}),
         with(failed, {{"apps/vexlo-edge/versions/2.0", "<dir>"}}),
         "sobra removida: apps/vexlo-edge/current.tmp.4242.7"},
        {"killed before a replaced folder was deleted",
         with(failed, {{"apps/.descarte/vexlo-edge.0f3a/dist/main.js", "old"}}),
         with(failed, {{"apps/.descarte", "<dir>"}}), "1 pasta(s) substituída(s) removida(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* top : {"apps", "backups", "logs"}) fs::remove_all(paths.root / top);
        plant(paths.root, c.before);
        ASSERT_TRUE(recover_interrupted_swaps(paths));
        Files after = snapshot(paths.root);
        // The recovery writes the log itself, and the empty downloads folder comes from SetUp, so
        // neither belongs to the comparison.
        std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("logs/") || kv.first == "downloads"; });
        EXPECT_EQ(after, c.after);
        EXPECT_NE(log().find("swap interrompido de vexlo-edge: " + std::string(c.log)), std::string::npos) << log();
        // The installed-apps walk never takes a leftover for an app.
        for (const ReleaseMarker& m : installed_app_markers(paths)) EXPECT_EQ(m.platform, "vexlo-edge");
    }
}

// The replaced release leaves the app's place with one rename; it is deleted
// in the background, where nothing takes it for an app or a version.
TEST_F(SwapTest, ReplacedReleaseIsDeletedAfterTheSwap) {
    // With 500 files to delete, the checks after the second swap can run while the background
    // deletion is still going. They have to hold at any point of it.
    Files many;
    for (int i = 0; i < 500; ++i) many[fmt::format("dist/{}.js", i)] = "old";
    ASSERT_TRUE(swap("vexlo-edge", "1.0", many));
    ASSERT_TRUE(swap("vexlo-edge", "2.0", {{"dist/main.js", "new"}}));
    EXPECT_EQ(without_marker(snapshot(app_dir("vexlo-edge"))), (Files{{"dist/main.js", "new"}}));
    expect_no_leftovers("vexlo-edge");
    for (const auto& entry : fs::directory_iterator(apps())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "vexlo-edge" || name == ".descarte") << name;
    }
    const auto installed = installed_app_markers(paths);
    // Version 1.0 may still lie in the discard folder together with its marker, but it must not be
    // listed as a second app.
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].version, "2.0");
    wait_for_deferred_removals();
    // The discard folder itself stays. is_empty() throws on a missing path, so its existence is
    // required here as well.
    EXPECT_TRUE(fs::is_empty(discard_dir(paths)));

    // The connector: the version folders it prunes go the same way.
    ASSERT_TRUE(swap("vexlo-connect", "1.0", {{"Vexlo.Connect", "v1"}}));
    ASSERT_TRUE(swap("vexlo-connect", "2.0", {{"Vexlo.Connect", "v2"}}));
    // The third swap leaves 3.0 as current and 2.0 as previous, so 1.0 is the version pruned
    // through the discard folder.
    ASSERT_TRUE(swap("vexlo-connect", "3.0", {{"Vexlo.Connect", "v3"}}));
    wait_for_deferred_removals();
    Files versions;
    for (const auto& entry : fs::directory_iterator(paths.versions_dir("vexlo-connect")))
        versions[entry.path().filename().string()] = "";
    EXPECT_EQ(versions, (Files{{"2.0", ""}, {"3.0", ""}}));
    EXPECT_TRUE(fs::is_empty(discard_dir(paths)));
}

// A parked .env without an app folder (the app was removed since) is not
// turned into an app folder of its own.
TEST_F(SwapTest, RecoveryDoesNotResurrectARemovedApp) {
    // There is no aside folder here, in contrast to the interrupted swap above, so no release
    // exists that this .env could return to.
    write_file(preserved_env_file(paths, "vexlo-menu"), "K=v\n");
    ASSERT_TRUE(recover_interrupted_swaps(paths));
    EXPECT_FALSE(fs::exists(app_dir("vexlo-menu")));
    EXPECT_TRUE(installed_app_markers(paths).empty());
}

// Real kills: a child process swaps releases in a loop and is killed with
// SIGKILL at a random moment; after the recovery the app holds one release
// complete, matching its marker, with its .env.
namespace kill_test {

// Set only by the parent test. Without it the child test skips itself, so an ordinary run of all
// tests does not enter the loop.
constexpr const char* kChildVar = "VEXLO_SWAP_KILL_CHILD";
const char* const kVersions[] = {"1.0", "2.0", "3.0"};

// Each file's bytes include the version, so a folder mixed from two releases cannot match:
// part07.js of 2.0 holds "2.0-7". With main.js a release has 61 files.
Files release_files(const std::string& version) {
    Files f;
    for (int i = 0; i < 60; ++i) f[fmt::format("dist/part{:02}.js", i)] = version + "-" + std::to_string(i);
    f["dist/main.js"] = "main " + version;
    return f;
}

// The body of the child: swaps one version after the other until it is killed.
TEST(SwapKillChild, SwapsUntilKilled) {
    const auto app = platform::get_env("VEXLO_SWAP_KILL_APP");
    if (!platform::get_env(kChildVar) || !app) GTEST_SKIP() << "runs only as the child of SwapKillTest";
    // Finds the parent's data folder through the LOCALAPPDATA value set when the child is spawned.
    auto paths = Paths::from_env();
    ASSERT_TRUE(paths);
    for (int i = 0; i < 100000; ++i) {
        // Rotates through the versions, 1.0 for i = 0, 2.0 for 1, 3.0 for 2 and 1.0 again for 3,
        // so two swaps in a row within one child never install the same version.
        const std::string version = kVersions[i % 3];
        InstallContext ctx;
        ctx.paths = *paths;
        const fs::path staging = paths->download_dir(*app, version);
        // The staging path repeats for each version, and an earlier child may have been killed
        // while filling it. Without this removal, its remains would become part of the release.
        ASSERT_TRUE(remove_tree(staging));
        plant(staging, release_files(version));
        ctx.extracted_dir = staging;
        ctx.release_id = "rel-" + version;
        // A failure ends the child by itself, which the parent notices because the child then did
        // not die from the signal.
        ASSERT_TRUE(effect_swap(ctx, *app, version));
    }
}

class SwapKillTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    Paths paths{data.root()};

    // Starts the child, lets it run for a random moment and kills it.
    void run_and_kill(const std::string& app, std::chrono::microseconds delay) {
        const auto self = platform::current_exe_path();
        ASSERT_TRUE(self);
        platform::SpawnRequest req;
        req.program = self->string();
        // Starts this same test binary, limited to the one looping test.
        req.args = {"--gtest_filter=SwapKillChild.SwapsUntilKilled"};
        req.env = {{kChildVar, "1"}, {"VEXLO_SWAP_KILL_APP", app}, {"LOCALAPPDATA", data.local_app_data().string()}};
        auto child = platform::spawn_child(req);
        ASSERT_TRUE(child) << child.error().message();
        std::this_thread::sleep_for(delay);
        EXPECT_FALSE(platform::kill_child(child->pid));
        // The child must be gone before the recovery runs; otherwise both would rename the same
        // folders at once.
        auto end = platform::wait_child(child->pid);
        ASSERT_TRUE(end);
        // The child must not have ended on its own (a failed assertion in it).
        EXPECT_EQ(end->signal, 9) << "child exited with " << end->code;
    }

    // The release in dir is one of the versions, complete, and its marker says which.
    void expect_complete_release(const fs::path& dir, const std::string& app) {
        const auto marker = read_release_marker(dir);
        ASSERT_TRUE(marker) << dir;
        EXPECT_EQ(marker->platform, app);
        EXPECT_EQ(without_marker(snapshot(dir)), release_files(marker->version)) << marker->version;
    }
};

TEST_F(SwapKillTest, FlatAppSurvivesAKillAtAnyPoint) {
    // A fixed seed repeats the same delays in each run, though the step a kill lands on still
    // depends on how fast the child gets there.
    std::mt19937 rng(20261216);
    plant(paths.app_dir("vexlo-edge"), release_files("1.0"));
    // The starting release needs a marker too, because the first kill may come before the child
    // has finished a swap, and the check below reads the version from it.
    ASSERT_TRUE(write_release_marker(paths.app_dir("vexlo-edge"), {"vexlo-edge", "1.0", std::nullopt, "x"}));
    write_file(paths.env_file("vexlo-edge"), "SECRET=abc\n");
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        // Waits between 5000 and 44999 microseconds; a remainder of 12345 gives 17345. The tree is
        // not reset between rounds, so each child starts from what the last recovery left.
        run_and_kill("vexlo-edge", std::chrono::microseconds(5000 + rng() % 40000));
        ASSERT_TRUE(recover_interrupted_swaps(paths));
        Files found = snapshot(paths.app_dir("vexlo-edge"));
        // operator[] inserts an empty string if the .env is missing, so the loss shows up as a
        // failed comparison and not as an exception.
        EXPECT_EQ(found[".env"], "SECRET=abc\n");
        found.erase(".env");
        const auto marker = read_release_marker(paths.app_dir("vexlo-edge"));
        ASSERT_TRUE(marker);
        EXPECT_EQ(without_marker(found), release_files(marker->version)) << marker->version;
        EXPECT_FALSE(fs::exists(swap_aside_dir(paths, "vexlo-edge")));
        EXPECT_FALSE(fs::exists(preserved_env_file(paths, "vexlo-edge")));
    }
}

TEST_F(SwapKillTest, ConnectorSurvivesAKillAtAnyPoint) {
    std::mt19937 rng(1216);
    const fs::path dir = paths.app_dir("vexlo-connect");
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        // Every fifth round starts again from the flat layout, so kills land in the first move too.
        if (round % 5 == 0) {
            wait_for_deferred_removals();  // the last round's replaced release may still be going
            fs::remove_all(paths.root / "apps");
            plant(dir, {{"Vexlo.Connect", "flat"}, {".env", "TOKEN=t\n"}});
        }
        run_and_kill("vexlo-connect", std::chrono::microseconds(3000 + rng() % 40000));
        ASSERT_TRUE(recover_interrupted_swaps(paths));
        EXPECT_EQ(read_file(dir / ".env"), "TOKEN=t\n");
        EXPECT_FALSE(fs::exists(swap_aside_dir(paths, "vexlo-connect")));
        EXPECT_FALSE(fs::exists(swap_fresh_dir(paths, "vexlo-connect")));
        const auto current = read_version_pointer(dir, "current");
        // No current pointer means that the first move did not complete or was rolled back. The
        // flat folder must then be exactly the planted one, and there is no version folder to
        // check.
        if (!current) {
            // Still the flat layout, untouched.
            EXPECT_EQ(snapshot(dir), (Files{{"Vexlo.Connect", "flat"}, {".env", "TOKEN=t\n"}}));
            continue;
        }
        expect_complete_release(dir / "versions" / *current, "vexlo-connect");
        const auto marker = read_release_marker(dir);
        ASSERT_TRUE(marker);
        // A kill can fall between moving the pointer and writing the app's marker, so this holds
        // only if the recovery has aligned the two.
        EXPECT_EQ(marker->version, *current);
        EXPECT_EQ(paths.current_release_dir("vexlo-connect"), dir / "versions" / *current);
    }
}

}  // namespace kill_test

}  // namespace
}  // namespace vexlo
