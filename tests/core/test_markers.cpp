/*
 * Tests the small JSON files that tell what is installed and the code that reads them back:
 * release markers in app folders, runtime markers, the table of runtimes with their programs, and
 * the walk over installed apps. The tests lay out files in a temporary place, call the reader and
 * compare; writers are held to an exact layout, readers to giving nothing for a marker that does
 * not fit. A test that goes through data_paths must create its TempDataDir first and keep it
 * alive, since the paths come from the environment.
 */
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/markers.hpp"
#include "core/runtime_table.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// EXPECT and not ASSERT, as ASSERT returns without a value and cannot stand in a function that has
// to give one back.
Paths data_paths() {
    auto p = Paths::from_env();
    EXPECT_TRUE(p.has_value());
    return *p;
}

// A complete marker apart from the optional releaseId. The name goes in unescaped, so it must hold
// no quote or backslash.
std::string marker_of(const std::string& platform) {
    return "{\"platform\":\"" + platform + "\",\"version\":\"1.0.0\",\"installedAt\":\"2026-01-02T03:04:05+00:00\"}";
}

TEST(ReleaseMarker, RecordReleaseWritesExactBytesInKeyOrder) {
    test::TempDataDir data;
    Paths paths = data_paths();
    ASSERT_TRUE(record_release(paths, "vexlo-edge", "1.5.3", std::nullopt));

    std::string text = read_file(paths.app_dir("vexlo-edge") / ".vexlo-release.json");
    // The stamp is the current time, so a pattern stands in for fixed bytes: everything but the
    // digits of installedAt is spelled out, down to the missing newline at the end.
    std::regex shape(
        "\\{\n  \"platform\": \"vexlo-edge\",\n  \"version\": \"1\\.5\\.3\",\n  \"releaseId\": null,\n"
        "  \"installedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\"\n\\}");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_FALSE(fs::exists(paths.app_dir("vexlo-edge") / ".vexlo-release.json.tmp"));

    auto back = read_release_marker(paths.app_dir("vexlo-edge"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->platform, "vexlo-edge");
    EXPECT_EQ(back->version, "1.5.3");
    EXPECT_FALSE(back->releaseId);
}

TEST(ReleaseMarker, WriteOverwritesWholeFileWithReleaseIdAndCreatesFolders) {
    test::TempDir dir;
    fs::path app = dir.path() / "a" / "b";
    // 500 bytes is more than the new marker holds, so a writer that did not cut off the old
    // content would leave x's behind the closing brace.
    write_file(app / ".vexlo-release.json", std::string(500, 'x'));
    ASSERT_TRUE(write_release_marker(app, {"vexlo-menu", "2.0.0", "rel-9", "2026-01-02T03:04:05.250+00:00"}));
    EXPECT_EQ(read_file(app / ".vexlo-release.json"),
              "{\n  \"platform\": \"vexlo-menu\",\n  \"version\": \"2.0.0\",\n  \"releaseId\": \"rel-9\",\n"
              "  \"installedAt\": \"2026-01-02T03:04:05.250+00:00\"\n}");
}

TEST(ReleaseMarker, RecordReleaseRefusesAnInvalidAppName) {
    test::TempDataDir data;
    Paths paths = data_paths();
    // `../x` under apps would resolve to a folder `x` in the root, which is why that place is
    // checked below.
    auto r = record_release(paths, "../x", "1.0.0", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidAppName);
    EXPECT_FALSE(fs::exists(paths.root / "x"));
}

TEST(ReleaseMarker, ReadingTable) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        bool reads;
        // Empty both for a null and for an absent releaseId, which read the same. A releaseId of
        // the wrong type is different: it voids the whole marker.
        std::optional<std::string> release_id;
    } cases[] = {
        {"missing file", "", false, {}},
        {"complete", "{\"platform\":\"p\",\"version\":\"1\",\"releaseId\":\"r\",\"installedAt\":\"t\"}", true, "r"},
        {"release id null",
         "{\"platform\":\"p\",\"version\":\"1\",\"releaseId\":null,\"installedAt\":\"t\"}",
         true,
         {}},
        {"release id absent, extra key",
         "{\"platform\":\"p\",\"version\":\"1\",\"installedAt\":\"t\",\"x\":[1]}",
         true,
         {}},
        {"keys in another order", "{\"installedAt\":\"t\",\"version\":\"1\",\"platform\":\"p\"}", true, {}},
        {"no installedAt", "{\"platform\":\"p\",\"version\":\"1\",\"releaseId\":null}", false, {}},
        {"version a number", "{\"platform\":\"p\",\"version\":2,\"installedAt\":\"t\"}", false, {}},
        {"release id a number",
         "{\"platform\":\"p\",\"version\":\"1\",\"releaseId\":5,\"installedAt\":\"t\"}",
         false,
         {}},
        {"platform null", "{\"platform\":null,\"version\":\"1\",\"installedAt\":\"t\"}", false, {}},
        {"duplicate key", "{\"platform\":\"p\",\"platform\":\"q\",\"version\":\"1\",\"installedAt\":\"t\"}", false, {}},
        {"half written", "{\"platform\":\"p\",\"vers", false, {}},
        {"not UTF-8", "{\"platform\":\"p\xff\",\"version\":\"1\",\"installedAt\":\"t\"}", false, {}},
        {"an array", "[]", false, {}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (!c.bytes.empty()) write_file(dir.path() / ".vexlo-release.json", c.bytes);
        auto m = read_release_marker(dir.path());
        EXPECT_EQ(m.has_value(), c.reads) << c.name;
        if (m) {
            EXPECT_EQ(m->platform, "p") << c.name;
            EXPECT_EQ(m->releaseId, c.release_id) << c.name;
        }
    }
}

TEST(ReleaseMarker, AFolderInPlaceOfTheFileReadsAsAbsent) {
    test::TempDir dir;
    // Something of the right name exists but cannot be read as a file; the reader answers with
    // nothing instead of throwing.
    fs::create_directories(dir.path() / ".vexlo-release.json");
    EXPECT_FALSE(read_release_marker(dir.path()));
}

TEST(RuntimeMarker, WriteAndReadBack) {
    test::TempDataDir data;
    Paths paths = data_paths();
    fs::path dir = runtime_dir(paths, node_runtime());
    fs::create_directories(dir);
    EXPECT_FALSE(read_runtime_marker(paths, node_runtime()));

    ASSERT_TRUE(write_runtime_marker(dir, {"22.1.0", "linux-x64", std::nullopt, "2026-01-02T03:04:05+00:00"}));
    EXPECT_EQ(read_file(dir / ".vexlo-runtime.json"),
              "{\n  \"version\": \"22.1.0\",\n  \"target\": \"linux-x64\",\n  \"releaseId\": null,\n"
              "  \"installedAt\": \"2026-01-02T03:04:05+00:00\"\n}");
    auto m = read_runtime_marker(paths, node_runtime());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "22.1.0");
    EXPECT_EQ(m->target, "linux-x64");
    // Each runtime is looked up in its own folder, so node's marker must not answer for postgres.
    EXPECT_FALSE(read_runtime_marker(paths, postgres_runtime()));

    write_file(dir / ".vexlo-runtime.json", "{\"version\":\"22.1.0\",\"installedAt\":\"t\"}");
    EXPECT_FALSE(read_runtime_marker(paths, node_runtime())) << "a marker without target is no marker";
}

TEST(RuntimeTable, OrderFoldersProgramsAndHooks) {
    auto table = runtime_table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].platform, "vexlo-postgres");
    EXPECT_EQ(table[0].dir, "postgres");
    // The order matters: check_runtime_binaries names the first missing program, and its test
    // expects pg_ctl before postgres.
    EXPECT_EQ(std::vector<std::string_view>(table[0].binaries.begin(), table[0].binaries.end()),
              (std::vector<std::string_view>{"initdb", "pg_ctl", "psql", "postgres"}));
    EXPECT_EQ(table[0].stop_hook, RuntimeStopHook::StopLocalDatabase);
    EXPECT_EQ(table[1].platform, "vexlo-node");
    EXPECT_EQ(table[1].dir, "node");
    EXPECT_EQ(std::vector<std::string_view>(table[1].binaries.begin(), table[1].binaries.end()),
              (std::vector<std::string_view>{"node"}));
    EXPECT_EQ(table[1].stop_hook, RuntimeStopHook::None);

    EXPECT_TRUE(is_runtime("vexlo-node"));
    EXPECT_FALSE(is_runtime("Vexlo-node"));
    EXPECT_FALSE(is_runtime("vexlo-edge"));
    // Compares addresses: find_runtime must hand out the table's own entry, not a copy.
    EXPECT_EQ(find_runtime("vexlo-postgres"), &table[0]);
}

TEST(RuntimeTable, StopHookRunsOnlyForPostgres) {
    test::TempDataDir data;
    Paths paths = data_paths();
    int calls = 0;
    // This stop fails whenever it is called, so the success for node shows that it was left alone,
    // and the failure for postgres shows that its error is passed on.
    StopLocalDatabase stop = [&](const Paths& p) -> Status {
        ++calls;
        EXPECT_EQ(p.root, paths.root);
        return fail(Error::io_message("parado não"));
    };
    EXPECT_TRUE(run_stop_hook(node_runtime(), paths, stop));
    EXPECT_EQ(calls, 0);
    auto r = run_stop_hook(postgres_runtime(), paths, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "erro de arquivo: parado não");
    EXPECT_EQ(calls, 1);
}

TEST(RuntimeBinaries, CheckNamesTheFirstMissingProgram) {
    test::TempDir dir;
    // Of initdb, pg_ctl, psql and postgres, the first and third are there. pg_ctl is therefore
    // named first, and once it is added the search goes on past psql to postgres.
    write_file(dir.path() / "bin" / program_file_name("initdb"), "x");
    write_file(dir.path() / "bin" / program_file_name("psql"), "x");
    auto r = check_runtime_binaries(dir.path(), postgres_runtime().binaries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::StepFailed);
    EXPECT_EQ(r.error().first(), "install_runtime");
    EXPECT_EQ(r.error().second(), "o pacote não traz bin/pg_ctl");
    EXPECT_EQ(r.error().text(), "passo install_runtime falhou: o pacote não traz bin/pg_ctl");

    write_file(dir.path() / "bin" / "pg_ctl", "x");
    r = check_runtime_binaries(dir.path(), postgres_runtime().binaries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().second(), "o pacote não traz bin/postgres");

    write_file(dir.path() / "bin" / "postgres", "x");
    EXPECT_TRUE(check_runtime_binaries(dir.path(), postgres_runtime().binaries));
}

TEST(RuntimeBinaries, AFolderIsNoProgramAndLinksAreFollowed) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "bin" / "node");
    auto r = check_runtime_binaries(dir.path(), node_runtime().binaries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().second(), "o pacote não traz bin/node");

    // The name has to be freed before each create_symlink, which fails when something is already
    // there. Removing a link leaves its target alone.
    fs::remove(dir.path() / "bin" / "node");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "bin" / "node");
    EXPECT_FALSE(check_runtime_binaries(dir.path(), node_runtime().binaries)) << "a dangling link is no program";

    write_file(dir.path() / "real-node", "x");
    fs::remove(dir.path() / "bin" / "node");
    fs::create_symlink(dir.path() / "real-node", dir.path() / "bin" / "node");
    EXPECT_TRUE(check_runtime_binaries(dir.path(), node_runtime().binaries));
}

TEST(RuntimeBinaries, InstalledMeansProgramsPresentWhateverTheMarker) {
    test::TempDataDir data;
    Paths paths = data_paths();
    EXPECT_FALSE(runtime_installed(paths, node_runtime()));

    fs::path dir = runtime_dir(paths, node_runtime());
    fs::create_directories(dir);
    // First a marker without the program, then the program without a marker: the second counts as
    // installed and the first does not, so a marker must not be taken as proof.
    ASSERT_TRUE(write_runtime_marker(dir, {"22.1.0", "linux-x64", std::nullopt, "t"}));
    EXPECT_FALSE(runtime_installed(paths, node_runtime())) << "a marker without the programs";

    fs::remove(dir / ".vexlo-runtime.json");
    write_file(paths.runtime_bin("node") / "node", "x");
    EXPECT_TRUE(runtime_installed(paths, node_runtime()));
    EXPECT_FALSE(runtime_installed(paths, postgres_runtime()));
}

std::vector<std::string> walk_platforms(const Paths& paths) {
    std::vector<std::string> out;
    for (auto& m : installed_app_markers(paths)) out.push_back(m.platform);
    // Directory order is unspecified, so the names are sorted for comparing. Duplicates stay in
    // and would show.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InstalledAppWalk, SkipsWhatIsNoInstalledApp) {
    test::TempDataDir data;
    Paths paths = data_paths();
    EXPECT_TRUE(walk_platforms(paths).empty()) << "no apps folder";

    fs::path apps = paths.root / "apps";
    // The folder name must be a valid app name, which rules out the dot in vexlo-edge.previous,
    // the capital in Tmp, the leading dash and the non-ASCII bytes; their markers are complete, so
    // the name alone turns them away. Of the others, vexlo-menu has no marker, vexlo-plain is a
    // file, vexlo-broken lacks fields and vexlo-evil names an invalid platform.
    write_file(apps / "vexlo-edge" / ".vexlo-release.json", marker_of("vexlo-edge"));
    write_file(apps / "vexlo-edge.previous" / ".vexlo-release.json", marker_of("vexlo-edge"));
    write_file(apps / "Tmp" / ".vexlo-release.json", marker_of("tmp"));
    fs::create_directories(apps / "vexlo-menu");
    write_file(apps / "vexlo-plain", "a file with a valid name");
    write_file(apps / "vexlo-broken" / ".vexlo-release.json", "{\"platform\":\"vexlo-broken\"}");
    // The walk goes by the platform in the marker and does not ask that it match the folder: this
    // one is expected as vexlo-y.
    write_file(apps / "vexlo-x" / ".vexlo-release.json", marker_of("vexlo-y"));
    write_file(apps / "vexlo-evil" / ".vexlo-release.json", marker_of("../../etc"));
    write_file(apps / "-dash" / ".vexlo-release.json", marker_of("dash"));
    write_file(apps / "caf\xc3\xa9" / ".vexlo-release.json", marker_of("cafe"));
    write_file(apps / "bad\xff" / ".vexlo-release.json", marker_of("bad"));

    EXPECT_EQ(walk_platforms(paths), (std::vector<std::string>{"vexlo-edge", "vexlo-y"}));

    // The same folders through the walk object itself, one marker per call; entries that do not
    // fit are passed over without ending it.
    InstalledAppWalk walk(paths);
    int n = 0;
    while (auto m = walk.next_installed_app()) {
        ++n;
        EXPECT_EQ(m->version, "1.0.0");
        EXPECT_EQ(m->installedAt, "2026-01-02T03:04:05+00:00");
    }
    EXPECT_EQ(n, 2);
    EXPECT_FALSE(walk.next_installed_app()) << "an ended walk stays ended";
}

TEST(InstalledAppWalk, AnAppsFileInsteadOfAFolderGivesNothing) {
    test::TempDataDir data;
    Paths paths = data_paths();
    // With a file where the apps folder belongs, the walk has to come out empty rather than throw.
    write_file(paths.root / "apps", "not a folder");
    EXPECT_TRUE(installed_app_markers(paths).empty());
}

}  // namespace
}  // namespace vexlo
