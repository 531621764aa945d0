/*
 * Checks where the launcher keeps its files and which names may become part of a path. Paths is a
 * root folder plus builders that append to it; from_env finds the root without touching the disk,
 * claim_from_env and ensure_root make it or refuse it, and ensure_base_dirs adds the folders
 * below. The version pointer is a small text file in an app folder: write_version_pointer fills
 * it, read_version_pointer trims and checks it, and current_release_dir follows it to a folder
 * under versions. Tests that change the environment do so for the whole process and must put it
 * back.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

TEST(AppName, Rule) {
    struct Case {
        // A std::string with a given length keeps the NUL inside `vex\0lo`, which a plain literal
        // would cut short. 60 and 61 letters sit on either side of the length limit.
        std::string name;
        bool valid;
    } cases[] = {
        {"vexlo-edge", true},
        {"a", true},
        {"0-9", true},
        {"vexlo-", true},
        {std::string(60, 'a'), true},
        {std::string(61, 'a'), false},
        {"", false},
        {"-x", false},
        {"Vexlo-edge", false},
        {"vexlo_edge", false},
        {"vexlo.edge", false},
        {"vexlo edge", false},
        {"vexlo/edge", false},
        {"..", false},
        {"vexlo-ação", false},
        {std::string("vex\0lo", 6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_app_name(c.name), c.valid) << c.name;
        auto st = check_app_name(c.name);
        EXPECT_EQ(st.has_value(), c.valid) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().text(), "nome de aplicativo inválido: " + c.name);
        }
    }
}

TEST(PathsFromEnv, RootIsLocalAppDataWithVexlo) {
    test::TempDataDir data;
    auto p = Paths::from_env();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->root, data.local_app_data() / "Vexlo");
    EXPECT_FALSE(fs::exists(p->root)) << "building Paths creates nothing";
    EXPECT_EQ(p->connect_dir(), data.local_app_data() / "vexlo-connect") << "the connector's folder beside it";
}

TEST(PathsFromEnv, NoUsableBaseFolderGivesTheFixedText) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"LOCALAPPDATA", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {}}};
    for (auto& s : saved) {
        // Copied into a string at once, because the pointer from getenv may not outlive the setenv
        // and unsetenv calls below.
        if (const char* v = std::getenv(s.name)) s.value = v;
    }
    ::setenv("LOCALAPPDATA", "relative/path", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // A relative LOCALAPPDATA counts as unusable, so with the two others unset no base folder is
    // left.
    auto p = Paths::from_env();
    // Put back before the first ASSERT, which would return from the test and leave later ones with
    // a changed environment. A variable that was unset is unset again, not set to empty.
    for (auto& s : saved) {
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(p.error().text(), "LOCALAPPDATA não está definida");
}

TEST(PathsBuilders, EveryFolderAndFileUnderTheRoot) {
    // Pure path building: the root need not exist. The previous release lies beside the app's
    // folder under a name with a dot, which the app-name rule refuses, so it cannot collide with
    // an app.
    Paths p{"/data/ana/Vexlo"};
    struct Case {
        fs::path got;
        const char* want;
    } cases[] = {
        {p.app_dir("vexlo-edge"), "/data/ana/Vexlo/apps/vexlo-edge"},
        {p.env_file("vexlo-edge"), "/data/ana/Vexlo/apps/vexlo-edge/.env"},
        {p.versions_dir("vexlo-connect"), "/data/ana/Vexlo/apps/vexlo-connect/versions"},
        {p.previous_dir("vexlo-edge"), "/data/ana/Vexlo/apps/vexlo-edge.previous"},
        {p.app_log("vexlo-edge"), "/data/ana/Vexlo/logs/vexlo-edge.log"},
        {p.runtime_bin("node"), "/data/ana/Vexlo/runtime/node/bin"},
        {p.download_dir("vexlo-node", "22.11.0"), "/data/ana/Vexlo/downloads/vexlo-node_22.11.0"},
        {p.settings_file(), "/data/ana/Vexlo/settings.json"},
        {p.launcher_log_file(), "/data/ana/Vexlo/logs/launcher.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.string(), c.want);
}

TEST(PathsBaseDirs, CreatesTheFourFoldersAndReportsTheFirstFailure) {
    test::TempDataDir data;
    Paths p{data.root()};
    ASSERT_TRUE(p.ensure_base_dirs());
    for (const char* d : {"apps", "backups", "downloads", "logs"}) EXPECT_TRUE(fs::is_directory(data.root() / d)) << d;
    for (const char* d : {"runtime", "secrets", "postgres"}) EXPECT_FALSE(fs::exists(data.root() / d)) << d;
    EXPECT_TRUE(p.ensure_base_dirs()) << "existing folders are no error";

    test::TempDataDir other;
    Paths q{other.root()};
    // The folders are made in the order apps, backups, downloads, logs. A file named backups stops
    // the work at the second, so apps is there and downloads is not.
    test::write_file(other.root() / "backups", "a file in the way");
    auto st = q.ensure_base_dirs();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_TRUE(fs::is_directory(other.root() / "apps")) << "folders made before the failure stay";
    EXPECT_FALSE(fs::exists(other.root() / "downloads"));
}

// Another account may make (or link) the data folder first where the base
// folder is shared: a sticky one every user writes to, or a group-writable
// home data folder. The launcher must never take such a root, or that account
// would choose the programs it runs.
TEST(PathsRoot, ARootThatIsNotThisUsersOwnFolderIsRefused) {
    struct Case {
        const char* name;
        // Sets up the root before the launcher sees it; elsewhere is an open folder that a link
        // may point to.
        std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
        std::string want;  // the refusal, after "erro de arquivo: "
    };
    const std::vector<Case> cases{
        {"a link to a folder of this user's",
         [](const fs::path& root, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, root); },
         "a pasta {} é um link simbólico"},
        {"a link to nowhere",
         [](const fs::path& root, const fs::path& elsewhere) {
             // The target does not exist, so a check that follows links would see nothing there;
             // the root itself has to be examined.
             fs::create_directory_symlink(elsewhere / "gone", root);
         },
         "a pasta {} é um link simbólico"},
        {"a file", [](const fs::path& root, const fs::path&) { test::write_file(root, "x"); }, "{} não é uma pasta"},
        {"a folder another user made open to all",
         [](const fs::path& root, const fs::path&) {
             fs::create_directory(root);
             // Set after creation, since the umask narrows the mode a new folder gets.
             fs::permissions(root, fs::perms::all);
             ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
         },
         "a pasta {} pertence a outro usuário"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would leave the test and mark all of it as skipped, so the one case that
        // needs root is passed over with a printed line instead.
        if (c.want.find("outro usuário") != std::string::npos && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            continue;
        }
        test::TempDataDir data;
        fs::create_directory(data.local_app_data() / "elsewhere");
        fs::permissions(data.local_app_data() / "elsewhere", fs::perms::all);
        c.plant(data.root(), data.local_app_data() / "elsewhere");
        const std::string want = "erro de arquivo: " + fmt::format(fmt::runtime(c.want), data.root().string());

        Paths p{data.root()};
        // All three ways in must refuse with the same text. claim_from_env differs in the kind,
        // Failed where ensure_root gives Io, though its text keeps the file-error prefix.
        auto st = p.ensure_root();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), Error::Kind::Io);
        EXPECT_EQ(st.error().text(), want);
        auto base = p.ensure_base_dirs();
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error().text(), want);
        auto claimed = Paths::claim_from_env();
        ASSERT_FALSE(claimed);
        // The start-up's reason, answered by every body that needs the folder.
        EXPECT_EQ(claimed.error().kind(), Error::Kind::Failed);
        EXPECT_EQ(claimed.error().text(), want);
        EXPECT_FALSE(fs::exists(data.local_app_data() / "elsewhere" / "apps")) << "nothing made through the link";
        // Still open to all: a chmod on the root would follow the link and narrow this folder to
        // 0700.
        EXPECT_EQ(fs::status(data.local_app_data() / "elsewhere").permissions() & fs::perms::mask, fs::perms::all);
    }
}

TEST(PathsRoot, ClaimedAtStartAndNarrowedWhenThisUsersOwn) {
    test::TempDataDir data;
    auto claimed = Paths::claim_from_env();
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_EQ(claimed->root, data.root());
    EXPECT_EQ(fs::status(data.root()).permissions() & fs::perms::mask, fs::perms::owner_all);
    // Opened to 0777 again, a root that belongs to this user is not refused but narrowed back to
    // 0700.
    fs::permissions(data.root(), fs::perms::all);
    ASSERT_TRUE(Paths{data.root()}.ensure_root());
    EXPECT_EQ(fs::status(data.root()).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// Without LOCALAPPDATA and XDG_DATA_HOME the root lies in ~/.local/share, which
// may not exist yet: every folder made on the way is the user's alone, as the
// XDG base-directory rules ask.
TEST(PathsRoot, FoldersMadeOnTheWayAreTheOwnersAlone) {
    test::TempDir home;
    // 0755, unlike the 0700 expected of new folders, so the last check can tell whether an
    // existing folder was touched.
    const fs::perms home_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(home.path(), home_mode);
    // The guards need names: an unnamed one would be destroyed at the end of its line, before
    // from_env runs.
    test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home_env("HOME", home.path().string());
    auto p = Paths::from_env();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->root, home.path() / ".local" / "share" / "Vexlo");
    ASSERT_TRUE(p->ensure_base_dirs());
    for (const fs::path& made : {home.path() / ".local", home.path() / ".local" / "share", p->root})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::mask, fs::perms::owner_all) << made;
    EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::mask, home_mode)
        << "a folder that was there is left as it was";
}

TEST(UnicodeTrim, CutsWhiteSpaceOnlyAndNeverInsideBrokenBytes) {
    struct Case {
        // In the broken cases `E3 00 80` and `E3 40 80`, masking the later bytes with 0x3F gives
        // the same bits as `E3 80 80`, so a decoder that does not check for continuation bytes
        // would trim them. The explicit length keeps the NUL in.
        std::string in;
        std::string out;
    } cases[] = {
        {" \t\r\n x y \x0B\x0C", "x y"},
        {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80x\xE2\x80\xAF\xC2\x85", "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
        // Bytes that only look like an ideographic space once their high bits are ignored.
        {std::string("\xE3\x00\x80x", 4), std::string("\xE3\x00\x80x", 4)},
        {std::string("x\xE3\x40\x80", 4), std::string("x\xE3\x40\x80", 4)},
        {"", ""},
        {" \xC2\xA0 ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(VersionPointer, ReadsOnlyValidVersionFolderNames) {
    test::TempDir dir;
    struct Case {
        // Blanks are cut from the ends first and the rest is then checked as one folder name: `1.5
        // 3` keeps its inner blank and is refused, 64 characters pass and 65 do not, and a
        // separator or a leading dot is refused.
        std::string bytes;
        std::optional<std::string> want;
    } cases[] = {
        {"1.5.3\r\n", "1.5.3"},
        {"1.5.3+build.7", "1.5.3+build.7"},
        {" \t1.5.3\n\n", "1.5.3"},
        {"\xC2\xA0"
         "1.5.3\xE2\x80\x83",
         "1.5.3"},  // no-break and em spaces are white space too
        {"v1_RC-2", "v1_RC-2"},
        {std::string(64, '7'), std::string(64, '7')},
        {std::string(65, '7'), std::nullopt},
        {".hidden", std::nullopt},
        {"1.5/3", std::nullopt},
        {"1.5\\3", std::nullopt},
        {"1.5.3-ação", std::nullopt},
        {"", std::nullopt},
        {"\r\n", std::nullopt},
        {"1.5 3", std::nullopt},
        {"1.5.3\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        test::write_file(dir.path() / "current", c.bytes);
        EXPECT_EQ(read_version_pointer(dir.path(), "current"), c.want) << c.bytes;
    }
    EXPECT_EQ(read_version_pointer(dir.path(), "previous"), std::nullopt) << "missing file";
    fs::create_directory(dir.path() / "folder");
    EXPECT_EQ(read_version_pointer(dir.path(), "folder"), std::nullopt) << "a folder";
}

TEST(VersionPointer, WriteLeavesExactlyTheVersionAndNoTemporaryFile) {
    test::TempDir dir;
    ASSERT_TRUE(write_version_pointer(dir.path(), "current", "1.5.3"));
    // Five bytes for `1.5.3`: no newline is added, though the reader would trim one.
    EXPECT_EQ(fs::file_size(dir.path() / "current"), 5u);
    EXPECT_EQ(test::read_file(dir.path() / "current"), "1.5.3");
    EXPECT_FALSE(fs::exists(dir.path() / "current.tmp"));

    ASSERT_TRUE(write_version_pointer(dir.path(), "current", "1.6.0"));
    EXPECT_EQ(test::read_file(dir.path() / "current"), "1.6.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto st = write_version_pointer(dir.path() / "missing", "current", "1.5.3");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
}

TEST(VersionPointer, ARenameOntoAFolderFailsAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    // A file cannot be renamed onto a folder, so the write fails at that step. The single entry
    // counted below is `current` itself, and `inner` shows that the folder was not cleared away.
    fs::create_directories(dir.path() / "current" / "inner");
    auto st = write_version_pointer(dir.path(), "current", "1.5.3");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("erro de arquivo: ")) << st.error().text();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(dir.path() / "current" / "inner"));
}

TEST(CurrentReleaseDir, FollowsThePointerOnlyToAnExistingFolder) {
    test::TempDataDir data;
    Paths p{data.root()};
    const std::string app = "vexlo-connect";
    fs::create_directories(p.app_dir(app));
    // The app folder itself is the fallback. The steps go from no pointer, to a pointer without
    // its folder, to a file in the folder's place, and get the same answer until versions/1.5.3 is
    // a real folder.
    EXPECT_EQ(p.current_release_dir(app), p.app_dir(app)) << "no pointer";

    ASSERT_TRUE(write_version_pointer(p.app_dir(app), "current", "1.5.3"));
    EXPECT_EQ(p.current_release_dir(app), p.app_dir(app)) << "versions/1.5.3 missing";

    test::write_file(p.versions_dir(app) / "1.5.3", "a file");
    EXPECT_EQ(p.current_release_dir(app), p.app_dir(app)) << "versions/1.5.3 is a file";

    // The file must go first; create_directories fails while one holds the name.
    fs::remove(p.versions_dir(app) / "1.5.3");
    fs::create_directories(p.versions_dir(app) / "1.5.3");
    EXPECT_EQ(p.current_release_dir(app), p.versions_dir(app) / "1.5.3");

    fs::create_directories(data.local_app_data() / "elsewhere");
    fs::create_directory_symlink(data.local_app_data() / "elsewhere", p.versions_dir(app) / "2.0.0");
    ASSERT_TRUE(write_version_pointer(p.app_dir(app), "current", "2.0.0"));
    EXPECT_EQ(p.current_release_dir(app), p.versions_dir(app) / "2.0.0") << "links are followed";

    // Joined to the versions folder unchecked, this text would lead to `etc` directly under apps;
    // the reader refuses it for its slashes.
    test::write_file(p.app_dir(app) / "current", "../../etc");
    EXPECT_EQ(p.current_release_dir(app), p.app_dir(app)) << "an invalid pointer counts as absent";
}

}  // namespace
}  // namespace vexlo
