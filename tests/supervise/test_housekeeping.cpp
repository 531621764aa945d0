// Desired state in settings.json, the installed-apps list, removing an app's
// files (links inside left pointing at untouched targets), the folder opener and
// the console's view of an app log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/fs_util.hpp"
#include "core/launcher_log.hpp"
#include "core/markers.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "platform/proc.hpp"
#include "supervise/app_status.hpp"
#include "supervise/housekeeping.hpp"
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

// Fixture behind the housekeeping tests: gtest builds a new one for each test, so no settings,
// logs or app folders carry over from one to the next. Tests place files through data.root() or
// paths.root, which name the same folder, and call the housekeeping functions on paths.
class HousekeepingTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, so the environment is read with the temporary data
    // folder already in place. Resolving the paths earlier than that could point the tests at
    // another folder.
    void SetUp() override { paths = *Paths::from_env(); }
    // gtest calls this before the members are destroyed, so the process records under the data
    // folder can still be read. It also runs when a test stopped early at a failed ASSERT, which
    // keeps a started fake app from outliving the test.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    // Loads the list from disk on each call, so an expectation on it checks what was saved, not a
    // value held in memory.
    std::vector<std::string> wanted() { return settings_load(paths).shouldBeRunning; }
    std::string launcher_log_text() { return test::read_file(paths.launcher_log_file()); }
    // Folder and platform are separate so that a test can write a marker whose platform differs
    // from the folder holding it. A failed ASSERT in here returns from this helper alone; the
    // calling test goes on.
    void install(const std::string& folder, const std::string& platform) {
        ASSERT_TRUE(write_release_marker(paths.root / "apps" / folder,
                                         ReleaseMarker{platform, "1.0.0", std::nullopt, "2026-01-01T00:00:00+00:00"}));
    }

    test::TempDataDir data;
    test::TempDir scratch{"vexlo-housekeeping"};
    Paths paths;
};

using Ids = std::vector<std::string>;

TEST_F(HousekeepingTest, MarkingAddsOnceAndUnmarkingRemovesEveryEntry) {
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-edge", true));
    // Marking an app that is already listed is a success, not an error, and adds no second entry.
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-edge", true));
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-connect", true));
    EXPECT_EQ(wanted(), (Ids{"vexlo-edge", "vexlo-connect"}));

    Settings s = settings_load(paths);
    // Saved directly, because marking through set_should_be_running would not produce the double
    // entry. Both copies of vexlo-edge, at positions 1 and 3, must go, while vexlo-menu and
    // vexlo-connect keep their order.
    s.shouldBeRunning = {"vexlo-menu", "vexlo-edge", "vexlo-connect", "vexlo-edge"};
    ASSERT_TRUE(settings_save(s, paths));
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-edge", false));
    EXPECT_EQ(wanted(), (Ids{"vexlo-menu", "vexlo-connect"}));
    // Unmarking an app that is not in the list still saves and succeeds.
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-frontman", false));
    EXPECT_EQ(wanted(), (Ids{"vexlo-menu", "vexlo-connect"}));
}

TEST_F(HousekeepingTest, EntriesThatAreNoAppNameAreDroppedWhenTheListIsLoadedForAChange) {
    test::write_file(paths.settings_file(),
                     R"({"shouldBeRunning": ["vexlo-edge", "../../etc", "Vexlo-Edge", "", "vexlo-connect"]})");
    // Of the five entries in the file, the path, the name with capitals and the empty one are
    // dropped. The two left keep their order and the new id goes to the end.
    ASSERT_TRUE(set_should_be_running(paths, "vexlo-menu", true));
    EXPECT_EQ(wanted(), (Ids{"vexlo-edge", "vexlo-connect", "vexlo-menu"}));

    Settings s;
    // A single letter is a valid name and so is a digit after a hyphen; a leading hyphen or a
    // slash is not.
    s.shouldBeRunning = {"a", "-a", "a/b", "ok-1"};
    drop_invalid_should_be_running(s);
    EXPECT_EQ(s.shouldBeRunning, (Ids{"a", "ok-1"}));
}

TEST_F(HousekeepingTest, AChangeIsRefusedWhenTheSettingsFileCannotBeRead) {
    // Larger than any real settings file: not read, so its machine id and list
    // are unknown, and saving the defaults with the change would lose them.
    const std::string big =
        R"({"machineId": "m", "shouldBeRunning": ["vexlo-edge"]})" + std::string(kMaxSmallFileBytes, ' ');
    // The content is valid JSON followed by as many spaces as the limit has bytes, so it exceeds
    // the limit by exactly the length of the JSON. Its size is therefore the one reason to refuse
    // it.
    test::write_file(paths.settings_file(), big);
    auto r = set_should_be_running(paths, "vexlo-menu", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("estado desejado de vexlo-menu NÃO foi gravado: erro de arquivo: {} tem mais de 4 MB "
                          "e não foi lido",
                          paths.settings_file().string()));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of more than 4 MB on a
    // failure.
    EXPECT_TRUE(test::read_file(paths.settings_file()) == big);
    // The oversized file stays under its own name; it is not set aside as a bad one.
    EXPECT_FALSE(fs::exists(paths.root / "settings.json.bad"));
}

TEST_F(HousekeepingTest, AnInvalidIdIsRefusedAndNothingIsSaved) {
    auto r = set_should_be_running(paths, "../x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "estado desejado de ../x NÃO foi gravado: nome de aplicativo inválido: ../x");
    // The file did not exist before the call, so its absence shows that the id was refused before
    // a save took place.
    EXPECT_FALSE(fs::exists(paths.settings_file()));
    // The log carries the very text that the caller gets back, so what a user sees can be searched
    // for there.
    EXPECT_NE(launcher_log_text().find(r.error().text()), std::string::npos);
}

TEST_F(HousekeepingTest, AChangeThatCannotBeSavedIsAnErrorAndIsLogged) {
    fs::create_directories(paths.settings_file());  // the rename onto it fails
    auto r = set_should_be_running(paths, "vexlo-edge", true);
    ASSERT_FALSE(r);
    // Just the prefix is compared, because what follows it comes from the failing file operation.
    EXPECT_TRUE(r.error().text().starts_with("estado desejado de vexlo-edge NÃO foi gravado: erro de arquivo: "))
        << r.error().text();
    std::string log = launcher_log_text();
    // The space before and the newline after show that the message follows other text on its log
    // line and ends that line.
    EXPECT_NE(log.find(" " + r.error().text() + "\n"), std::string::npos) << log;
}

TEST_F(HousekeepingTest, InstalledAppsAreTheFoldersWithAReadableMarker) {
    EXPECT_TRUE(installed_app_ids(paths).empty()) << "no apps folder at all";
    install("vexlo-edge", "vexlo-edge");
    // Its marker names the same platform as the folder above, yet vexlo-edge must come back once,
    // not twice.
    install("vexlo-edge.previous", "vexlo-edge");
    // The marker here can be read, but the folder name has a capital letter and its app is not
    // listed.
    install("Tmp", "tmp");
    // The id comes from the marker, not from the folder: the result holds vexlo-y and no vexlo-x.
    install("vexlo-x", "vexlo-y");
    // Two folders that must not count: this one has no marker, and the next has one that is valid
    // JSON but lacks the fields.
    fs::create_directories(paths.root / "apps" / "vexlo-menu");
    test::write_file(paths.root / "apps" / "vexlo-bad" / ".vexlo-release.json", "{}");
    auto ids = installed_app_ids(paths);
    // Directory iteration has no defined order, so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Ids{"vexlo-edge", "vexlo-y"}));
}

TEST_F(HousekeepingTest, RemovingAnAppDeletesItsFoldersButNotWhatLinksPointAt) {
    // Lies in a temporary folder of its own, apart from the data folder, so the removal can reach
    // it through the links alone.
    fs::path outside = scratch.path() / "keep";
    test::write_file(outside / "precious.txt", "do not delete");
    test::write_file(scratch.path() / "keep-file.txt", "nor this");
    install("vexlo-edge", "vexlo-edge");
    fs::path app = paths.app_dir("vexlo-edge");
    test::write_file(app / "dist" / "main.js", "x");
    // One link sits at the top of the app folder and the next one level down, so the removal has
    // to treat links as links while it recurses too. A deletion that followed this one would take
    // precious.txt with it.
    fs::create_directory_symlink(outside, app / "linked-folder");
    fs::create_symlink(scratch.path() / "keep-file.txt", app / "dist" / "linked-file");
    fs::path backups = paths.root / "backups" / "vexlo-edge";
    test::write_file(backups / "vexlo-edge_1.0.0_x.zip", "zip");
    fs::create_directory_symlink(outside, backups / "link");
    // A file beside the app's own backup folder, to show that the removal does not clear the
    // shared parent.
    test::write_file(paths.root / "backups" / "other.zip", "stays");
    test::write_file(paths.app_log("vexlo-edge"), "log stays\n");

    auto r = remove_app_files(paths, "vexlo-edge");
    ASSERT_TRUE(r) << r.error().text();
    // symlink_status looks at the path itself and does not follow a link, so a dangling link left
    // behind would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(backups)));
    EXPECT_EQ(test::read_file(outside / "precious.txt"), "do not delete");
    EXPECT_EQ(test::read_file(scratch.path() / "keep-file.txt"), "nor this");
    EXPECT_TRUE(fs::exists(paths.root / "backups" / "other.zip"));
    EXPECT_TRUE(fs::exists(paths.app_log("vexlo-edge")));
}

TEST_F(HousekeepingTest, AnAppFolderThatIsALinkIsRemovedAsALink) {
    fs::path outside = scratch.path() / "real-app";
    test::write_file(outside / "file", "stays");
    // Creating a symlink does not create its parent folders, so apps has to exist first.
    fs::create_directories(paths.root / "apps");
    fs::create_directory_symlink(outside, paths.app_dir("vexlo-edge"));
    ASSERT_TRUE(remove_app_files(paths, "vexlo-edge"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.app_dir("vexlo-edge"))));
    EXPECT_EQ(test::read_file(outside / "file"), "stays");
}

TEST_F(HousekeepingTest, RemovingAnAppWithoutItsFoldersSucceeds) {
    // First neither folder exists, then the app folder alone does. Both succeed, so a removal can
    // be repeated.
    EXPECT_TRUE(remove_app_files(paths, "vexlo-edge"));
    install("vexlo-edge", "vexlo-edge");
    EXPECT_TRUE(remove_app_files(paths, "vexlo-edge")) << "no backups folder";
    EXPECT_FALSE(fs::exists(paths.app_dir("vexlo-edge")));
}

TEST_F(HousekeepingTest, RemovingAnAppWithAnInvalidIdTouchesNothing) {
    test::write_file(paths.root / "apps" / "keep.txt", "x");
    // Joined to the apps folder, this id would name the data folder itself, so accepting it would
    // delete far more than one app. The id has to be checked before a path is built from it.
    auto r = remove_app_files(paths, "..");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "nome de aplicativo inválido: ..");
    EXPECT_TRUE(fs::exists(paths.root / "apps" / "keep.txt"));
}

TEST_F(HousekeepingTest, RemovingARunningAppStopsItFirst) {
    test::install_fake_node_runtime(data.root());
    test::install_fake_node_app(data.root(), "vexlo-edge");
    auto started = start_app_process(paths, "vexlo-edge");
    ASSERT_TRUE(started) << started.error().text();
    auto r = remove_app_files(paths, "vexlo-edge", StopTimings{.grace = 2000ms, .poll = 20ms});
    ASSERT_TRUE(r) << r.error().text();
    // Checked at once, without waiting: when the removal returns, the process must already be
    // gone.
    EXPECT_FALSE(pid_alive(started->pid));
    EXPECT_FALSE(fs::exists(paths.app_dir("vexlo-edge")));
}

TEST_F(HousekeepingTest, RemovingAnAppThatRefusesToStopStillDeletesItsFiles) {
    // The record names this test program, which the stop refuses to signal.
    install("vexlo-edge", "vexlo-edge");
    // The record holds this process's id together with its real start time, so the two agree and
    // the record describes a process that is running.
    uint32_t self = platform::current_process_id();
    auto started = platform::process_start_time(self);
    ASSERT_TRUE(started);
    test::write_file(process_record_path(paths, "vexlo-edge"),
                     stored_marker_to_json(StoredMarker{self, rfc3339_utc(*started)}));
    // Shows first that the stop does fail in this setup; otherwise the removal below would not be
    // exercising that path.
    ASSERT_FALSE(stop_app_and_wait(paths, "vexlo-edge"));

    auto r = remove_app_files(paths, "vexlo-edge");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(fs::exists(paths.app_dir("vexlo-edge")));
}

TEST_F(HousekeepingTest, FoldersAndAddressesGoToTheDesktopOpenerAsTheyAre) {
    fs::path seen = scratch.path() / "opened";
    fs::path opener = scratch.path() / "opener";
    // printf repeats its format for each argument, so a folder split at its spaces would show as
    // "pasta|com|espaço|" at the end. Writing to a .tmp name and renaming makes the file appear
    // complete, so the wait below cannot read it half written.
    test::write_script(opener, "printf '%s|' \"$@\" > '" + seen.string() + ".tmp'; mv '" + seen.string() + ".tmp' '" +
                                   seen.string() + "'\n");
    const DesktopOpener desktop{opener.string()};
    const fs::path folder = paths.root / "apps" / "pasta com espaço";
    // Has a query and a fragment, characters that would show if the address were re-encoded or
    // passed through a shell.
    const std::string address = "https://docs.vexlo.com.br/solucao?x=1#falha";
    const struct {
        const char* label;
        std::function<core::Status()> open;
        std::string argument;
    } cases[] = {
        {"folder", [&] { return open_folder(folder, desktop); }, folder.string()},
        {"address", [&] { return open_address(address, desktop); }, address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, the file from the previous case would end the wait at once and be read in
        // place of the new one.
        fs::remove(seen);
        ASSERT_TRUE(c.open());
        // The open call may return before the opener has finished, so its result is waited for.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(seen); }));
        EXPECT_EQ(test::read_file(seen), c.argument + "|");
    }
}

TEST_F(HousekeepingTest, OpenFolderWithoutTheOpenerFails) {
    auto r = open_folder(scratch.path(), DesktopOpener{(scratch.path() / "no-such-program").string()});
    ASSERT_FALSE(r);
    // Error 2 is "no such file or directory": a program that cannot be started is reported to the
    // caller with the system's reason.
    EXPECT_TRUE(r.error().text().ends_with("(os error 2)")) << r.error().text();
}

TEST_F(HousekeepingTest, ReadAppLogGivesTheLastLines) {
    // An app that has not logged yet is no error; the console gets an empty text.
    EXPECT_EQ(read_app_log_file(paths, "vexlo-edge", 500), "") << "missing log";

    std::string six_hundred;
    for (int i = 1; i <= 600; ++i) six_hundred += fmt::format("line {}\n", i);
    std::string last_500;
    for (int i = 101; i <= 600; ++i) last_500 += fmt::format("{}line {}", i > 101 ? "\n" : "", i);

    struct Case {
        std::string content;
        size_t max;
        std::string expected;
    };
    // The final newline ends a line and does not start another. "a\n\nb\n" is thus three lines,
    // "a", "" and "b", and its last two join to "\nb". A carriage return is removed before a
    // newline but kept in the middle of a line.
    for (const auto& c :
         {Case{"", 500, ""}, Case{"\n", 500, ""}, Case{"a\nb\n", 500, "a\nb"}, Case{"a\nb", 500, "a\nb"},
          Case{"a\r\nb\r\n", 500, "a\nb"}, Case{"a\rb\n", 500, "a\rb"}, Case{"a\n\nb\n", 2, "\nb"},
          Case{"a\nb\nc\n", 0, ""}, Case{"ção\n", 1, "ção"}, Case{six_hundred, 500, last_500}}) {
        SCOPED_TRACE(c.content.substr(0, 20));
        test::write_file(paths.app_log("vexlo-edge"), c.content);
        auto text = read_app_log_file(paths, "vexlo-edge", c.max);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.expected);
    }
}

// The console polls while it is open and a log grows until the next start:
// only the end of the file is read, never more than the bound.
TEST_F(HousekeepingTest, ReadAppLogReadsOnlyTheEndOfTheFile) {
    std::string six_hundred;
    for (int i = 1; i <= 600; ++i) six_hundred += fmt::format("line {}\n", i);
    std::string last_500;
    for (int i = 101; i <= 600; ++i) last_500 += fmt::format("{}line {}", i > 101 ? "\n" : "", i);
    const std::string long_line(3 * kLogTailMaxBytes, 'x');
    // A multi-byte character cut by the bound is dropped whole.
    std::string accents;
    while (accents.size() < kLogTailMaxBytes + 10) accents += "ção";
    // 600 lines of 4 KB: the 500 asked for fit the bound whole.
    std::string wide_lines;
    std::string last_500_wide;
    // Each line takes 5 + 4000 + 1 = 4006 bytes, so the last 500 need about 2,003,000. Lowering
    // kLogTailMaxBytes below that makes this case fail.
    for (int i = 1; i <= 600; ++i) {
        std::string line = fmt::format("{:04} ", i) + std::string(4000, 'w');
        wide_lines += line + "\n";
        if (i > 100) last_500_wide += (i > 101 ? "\n" : "") + line;
    }

    struct Case {
        const char* name;
        std::string content;
        size_t max;
        // A function instead of an expected string, because the case with the cut character can
        // state just what the text may begin and end with.
        std::function<void(const std::string&)> check;
    };
    // With long_line before "end", the part read starts among the x's, and that partial line is
    // dropped: one line comes back although two were asked for. With long_line alone there is no
    // other line to show, so its end is kept: of the kLogTailMaxBytes bytes read, one is the
    // newline and the rest are x's.
    for (const Case& c : {
             // The invalid bytes stand on the line before the 600, outside the last 500, so no
             // replacement character may show up in the result.
             Case{"bytes that are not UTF-8 before the last lines", "\xff\xfe old garbage\n" + six_hundred, 500,
                  [&](const std::string& t) { EXPECT_EQ(t, last_500); }},
             Case{"500 lines of 4 KB come back whole", wide_lines, 500,
                  [&](const std::string& t) { EXPECT_EQ(t, last_500_wide); }},
             Case{"a line cut by the bound is left out", long_line + "\nend\n", 2,
                  [&](const std::string& t) { EXPECT_EQ(t, "end"); }},
             Case{"one line alone longer than the bound", long_line + "\n", 2,
                  [&](const std::string& t) { EXPECT_EQ(t, std::string(kLogTailMaxBytes - 1, 'x')); }},
             Case{"a character cut by the bound", accents, 2,
                  [&](const std::string& t) {
                      EXPECT_TRUE(t.ends_with("ção"));
                      EXPECT_LE(t.size(), kLogTailMaxBytes);
                      // "ção" takes 2 + 2 + 1 bytes, so where the cut falls depends on the bound.
                      // Whichever it is, the text must start with a whole letter, not with the
                      // second byte of one or a replacement character.
                      EXPECT_TRUE(t.starts_with("ç") || t.starts_with("ã") || t.starts_with("o")) << t.substr(0, 4);
                  }},
             Case{"big log, few lines asked", long_line + "\n" + six_hundred, 3,
                  [&](const std::string& t) { EXPECT_EQ(t, "line 598\nline 599\nline 600"); }},
         }) {
        SCOPED_TRACE(c.name);
        test::write_file(paths.app_log("vexlo-edge"), c.content);
        auto text = read_app_log_file(paths, "vexlo-edge", c.max);
        ASSERT_TRUE(text) << text.error().text();
        c.check(*text);
    }
}

TEST_F(HousekeepingTest, ReadAppLogRefusesIdsThatAreNoAppNames) {
    // A missing log would give an empty text and no error, so the failure below comes from the id
    // itself.
    test::write_file(paths.root / "secret.log", "not for the console\n");
    auto text = read_app_log_file(paths, "../secret", 500);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), "nome de aplicativo inválido: ../secret");
}

// One byte an app wrote in an older code page must not blank the console:
// every invalid sequence shows as one U+FFFD and the rest as it is.
TEST_F(HousekeepingTest, ReadAppLogShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    const std::string u_fffd = "\xEF\xBF\xBD";
    // The number of replacements follows the sequences, not the bytes: 0xFF and 0xFE can never
    // start a character and give one each, while 0xE2 0x82 is the start of one three-byte
    // character and gives a single one. When adding cases, note that a hex escape takes in all hex
    // digits after it; the space before "broken" ends the escape.
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"Latin-1 e acute", "Caf\xe9\n", "Caf" + u_fffd},
        {"two stray bytes among good lines", "ok\n\xff\xfe broken\nção\n", "ok\n" + u_fffd + u_fffd + " broken\nção"},
        {"a sequence cut short", "a\xe2\x82 b\n", "a" + u_fffd + " b"},
        {"a sequence cut by the end", "end \xc3", "end " + u_fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(paths.app_log("vexlo-edge"), c.content);
        auto text = read_app_log_file(paths, "vexlo-edge", 500);
        ASSERT_TRUE(text) << text.error().text();
        EXPECT_EQ(*text, c.expected);
    }
}

// Works on a Settings value in memory, so it needs neither the fixture nor a data folder.
TEST(ShouldBeRunningRemove, KeepsTheOrderOfTheOthers) {
    Settings s;
    s.shouldBeRunning = {"a", "b", "a", "c"};
    should_be_running_remove(s, "a");
    EXPECT_EQ(s.shouldBeRunning, (Ids{"b", "c"}));
    // Removing an id that is not listed leaves the list as it was.
    should_be_running_remove(s, "x");
    EXPECT_EQ(s.shouldBeRunning, (Ids{"b", "c"}));
}

}  // namespace
}  // namespace vexlo
