// What must hold when archives meet links, hostile names, cut streams and a
// full disk: nothing that looks complete and is not, nothing a restore refuses.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <zip.h>

#include "core/paths.hpp"
#include "install/archive.hpp"
#include "support/archive_maker.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using test::read_file;
using test::TarEntry;
using test::write_file;
using test::ZipEntry;

// Names and contents of a ZIP's entries.
std::map<std::string, std::string> zip_contents(const fs::path& p) {
    std::map<std::string, std::string> out;
    for (auto& e : test::read_zip(p)) out[e.name] = std::move(e.data);
    return out;
}

// Text that deflates the way bundles do, with enough noise to span many blocks.
std::string text_bytes(std::size_t n, unsigned seed) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += "const value";
        s += std::to_string(x >> 20);
        s += (x & 0x100) ? " = await load();\n" : " => render(props);\n";
    }
    s.resize(n);
    return s;
}

// Bytes that do not compress.
std::string noise_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ULL;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

class ArchiveFaultTest : public test::AppFolderTest {};

TEST_F(ArchiveFaultTest, BackupStoresAFolderReachedUnderTwoNamesUnderBothAndSkipsOnlyTrueLoops) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // link -> target, relative to the app folder
        std::set<std::string> expected;                           // every entry name
    };
    const std::vector<Case> cases = {
        {"a package linked into node_modules",
         {{"node_modules/pkg", "../packages/pkg"}},
         {"packages/", "packages/pkg/", "packages/pkg/index.js", "node_modules/", "node_modules/pkg/",
          "node_modules/pkg/index.js", "main.js"}},
        {"a pnpm store link",
         {{"node_modules/foo", ".pnpm/foo@1/node_modules/foo"}},
         {"node_modules/", "node_modules/.pnpm/", "node_modules/.pnpm/foo@1/", "node_modules/.pnpm/foo@1/node_modules/",
          "node_modules/.pnpm/foo@1/node_modules/foo/", "node_modules/.pnpm/foo@1/node_modules/foo/index.js",
          "node_modules/foo/", "node_modules/foo/index.js", "main.js"}},
        {"a link back to its own ancestor", {{"lib/up", ".."}}, {"lib/", "lib/up/", "main.js"}},
        {"a link back to the folder above two levels",
         {{"a/b/loop", "../../a"}},
         {"a/", "a/b/", "a/b/loop/", "main.js"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        write_file(app_dir() / "main.js", "main");
        for (const auto& [link, target] : c.links) {
            fs::create_directories((app_dir() / link).parent_path());
            const fs::path real = (app_dir() / link).parent_path() / target;
            if (!fs::exists(real)) write_file(real / "index.js", "index of " + target);
            fs::create_directory_symlink(target, app_dir() / link);
        }
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        const auto stored = zip_contents(*zip);
        std::set<std::string> names;
        for (const auto& [name, _] : stored) names.insert(name);
        EXPECT_EQ(names, c.expected);

        // The restore gives real folders under every name, each with its files.
        ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
        const auto restored = test::folder_tree(app_dir());
        for (const auto& [name, bytes] : stored) {
            ASSERT_TRUE(restored.contains(name)) << name;
            EXPECT_EQ(restored.at(name), bytes) << name;
        }
        fs::remove(*zip);
    }
}

TEST_F(ArchiveFaultTest, ArchiveStepRefusesNamesTheRestoreWouldRefuseBeforeWritingAnything) {
    struct Case {
        std::string file;  // relative to the app folder, as the disk holds it
        bool refused;
    };
    const std::vector<Case> cases = {
        {"C:\\ProgramData\\x.log", true},  // stored as C:/ProgramData/x.log: a drive
        {"x:foo", true},                   // a drive prefix at the top
        {"\\\\server\\share.txt", true},   // stored as //server/share.txt: a UNC root
        {"a\\..\\..\\b.txt", true},        // stored with ".." components
        {"dist/x:foo", false},             // only the first component can name a drive
        {"logs/a\\b.txt", false},          // stored as logs/a/b.txt, which unpacks inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(app_dir());
        fs::remove_all(paths.root / "backups");
        write_file(app_dir() / ".env", "SECRET=1\n");
        write_file(app_dir() / c.file, "x");
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        if (!c.refused) {
            ASSERT_TRUE(zip) << zip.error().text();
            ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
            EXPECT_EQ(read_file(app_dir() / ".env"), "SECRET=1\n");
            continue;
        }
        ASSERT_FALSE(zip);
        EXPECT_EQ(zip.error().text(), "passo archive falhou: nome que a restauração recusaria: " + c.file);
        EXPECT_FALSE(fs::exists(paths.root / "backups")) << "something was written";
    }
}

TEST_F(ArchiveFaultTest, BackupZipOfBigFilesAndManyEntriesReadsBackIdentically) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> files;
        bool restore = true;
    };
    const std::vector<Case> cases = {
        {"files spanning many chunks",
         {{"big/bundle.js", text_bytes(3 * 1024 * 1024 + 17, 1)},
          {"big/blob.bin", noise_bytes(1024 * 1024 + 5, 2)},
          {"edge/exact.js", text_bytes(128 * 1024, 3)},
          {"edge/one-more.js", text_bytes(128 * 1024 + 1, 4)},
          {"empty.txt", ""}}},
        // One package linked under many names: 66,000 entries from 1,000 files.
        {"more entries than the 16-bit count holds", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        auto files = c.files;
        for (const auto& [name, bytes] : files) write_file(app_dir() / name, bytes);
        if (files.empty()) {
            for (int i = 0; i < 1000; ++i) write_file(app_dir() / fmt::format("pkg/f{:03}", i), std::to_string(i));
            for (int k = 0; k < 65; ++k) {
                fs::create_directories(app_dir() / "links");
                fs::create_directory_symlink("../pkg", app_dir() / fmt::format("links/l{:02}", k));
                for (int i = 0; i < 1000; i += 97) files[fmt::format("links/l{:02}/f{:03}", k, i)] = std::to_string(i);
            }
        }
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        const auto stored = zip_contents(*zip);
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(stored.contains(name)) << name;
            EXPECT_TRUE(stored.at(name) == bytes) << name;
        }
        if (!c.restore) {
            EXPECT_EQ(stored.size(), 1000u + 1 + 1 + 65 * 1001);
            continue;
        }
        ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
        const auto restored = test::folder_tree(app_dir());
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(restored.contains(name)) << name;
            EXPECT_TRUE(restored.at(name) == bytes) << name;
        }
        fs::remove(*zip);
    }
}

TEST_F(ArchiveFaultTest, CutOrDamagedArchivesNeverLeaveAFileThatLooksComplete) {
    test::TempDir work;
    const std::string big = text_bytes(600 * 1024, 5);
    const std::string noise = noise_bytes(300 * 1024, 6);
    const std::map<std::string, std::string> originals = {{"a.js", "first"}, {"big.js", big}, {"noise.bin", noise}};
    test::make_tar_gz(work.path() / "full.tar.gz", {{.name = "a.js", .data = "first"},
                                                    {.name = "big.js", .data = big},
                                                    {.name = "noise.bin", .data = noise}});
    const std::string tgz = read_file(work.path() / "full.tar.gz");
    for (const double at : {0.1, 0.3, 0.5, 0.7, 0.9, 0.999}) {
        SCOPED_TRACE(fmt::format("tar.gz cut at {}", at));
        write_file(work.path() / "cut.tar.gz", tgz.substr(0, static_cast<std::size_t>(tgz.size() * at)));
        const fs::path dest = work.path() / "dest";
        ASSERT_FALSE(extract_tar_gz(work.path() / "cut.tar.gz", dest));
        for (const auto& [name, bytes] : test::folder_tree(dest)) EXPECT_TRUE(bytes == originals.at(name)) << name;
    }

    // A ZIP keeps its directory at the end, so the damage that reaches entry
    // data is a corruption inside it.
    test::make_zip(work.path() / "full.zip",
                   {{.name = "a.js", .data = "first"}, {.name = "big.js", .data = big}, {.name = "z.js", .data = "z"}});
    const std::string zip = read_file(work.path() / "full.zip");
    for (const double at : {0.2, 0.5, 0.8}) {
        SCOPED_TRACE(fmt::format("ZIP damaged at {}", at));
        std::string damaged = zip;
        // Inside big.js's data, as its local header places it.
        const std::size_t header = zip.find("big.js") - 30;
        auto le = [&](std::size_t at_byte, int n) {
            std::size_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at_byte + i]);
            return v;
        };
        const std::size_t start = header + 30 + le(header + 26, 2) + le(header + 28, 2);
        const auto pos = start + static_cast<std::size_t>(le(header + 18, 4) * at);
        for (std::size_t i = pos; i < pos + 64 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(~damaged[i]);
        write_file(work.path() / "damaged.zip", damaged);
        const fs::path dest = work.path() / "zdest";
        fs::remove_all(dest);
        fs::create_directories(dest);
        ASSERT_FALSE(extract_zip(work.path() / "damaged.zip", dest));
        const std::map<std::string, std::string> whole = {{"a.js", "first"}, {"big.js", big}, {"z.js", "z"}};
        for (const auto& [name, bytes] : test::folder_tree(dest)) EXPECT_TRUE(bytes == whole.at(name)) << name;
    }
}

TEST_F(ArchiveFaultTest, TarPathsTheWriterCannotNameInOneCallAreRefusedWithoutMovingTheProcess) {
    test::TempDir work;
    const fs::path dest = work.path() / "dest";
    fs::create_directories(dest);
    const fs::path canon = fs::canonical(dest);
    // A name that makes the full path exactly `length` bytes long.
    auto name_for = [&](std::size_t length) {
        std::string name;
        const std::size_t want = length - canon.native().size() - 1;
        while (name.size() + 201 < want) {
            name.append(200, 'd');
            name.push_back('/');
        }
        name.append(want - name.size(), 'f');
        return name;
    };
    struct Case {
        std::size_t length;
        bool refused;
    };
    const fs::path cwd = fs::current_path();
    for (const Case& c : {Case{4095, false}, Case{4096, true}, Case{6000, true}}) {
        SCOPED_TRACE(c.length);
        const std::string name = name_for(c.length);
        test::make_tar_gz(work.path() / "long.tar.gz", {{.name = "ok.txt", .data = "ok"}, {.name = name, .data = "x"}});
        auto st = extract_tar_gz(work.path() / "long.tar.gz", dest);
        EXPECT_EQ(fs::current_path(), cwd);
        if (!c.refused) {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(read_file(canon / name), "x");
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "passo extract falhou: entrada de tar recusada: " + name);
    }
}

TEST_F(ArchiveFaultTest, AFullDiskFailsEveryArchiveOperationWithTheSystemTextAndLeavesNoFakeFile) {
    test::SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    test::TempDir work;
    const std::string enospc = "erro de arquivo: No space left on device (os error 28)";
    std::map<std::string, std::string> files;
    std::vector<TarEntry> tar_entries;
    std::vector<ZipEntry> zip_entries;
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("part{}.bin", i);
        files[name] = noise_bytes(1024 * 1024, 10 + i);
        tar_entries.push_back({.name = name, .data = files[name]});
        zip_entries.push_back({.name = name, .data = files[name]});
    }
    test::make_tar_gz(work.path() / "big.tar.gz", tar_entries);
    test::make_zip(work.path() / "big.zip", zip_entries);

    struct Case {
        std::string what;
        std::function<Status(const fs::path& dest)> run;
    };
    const std::vector<Case> cases = {
        {"tar.gz", [&](const fs::path& dest) { return extract_tar_gz(work.path() / "big.tar.gz", dest); }},
        {"ZIP",
         [&](const fs::path& dest) {
             fs::create_directories(dest);
             return extract_zip(work.path() / "big.zip", dest);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = disk.path() / "dest";
        auto st = c.run(dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), enospc);
        for (const auto& [name, bytes] : test::folder_tree(dest)) EXPECT_TRUE(bytes == files.at(name)) << name;
        fs::remove_all(dest);
    }

    // The backup of an app that fits, on a disk without room for its copy.
    const Paths small{disk.path() / "Vexlo"};
    for (int i = 0; i < 3; ++i) write_file(small.app_dir("vexlo-edge") / fmt::format("part{}.bin", i), files["part0.bin"]);
    auto zip = archive_app_folder(small, "vexlo-edge", "1.0.0", "a");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), enospc);
    EXPECT_TRUE(fs::is_empty(small.root / "backups" / "vexlo-edge")) << "a partial backup was left";
}

}  // namespace
}  // namespace vexlo
