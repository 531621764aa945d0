// What must hold when archives meet links, hostile names, cut streams and a
// full disk: nothing that looks complete and is not, nothing a restore refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <zip.h>
#include <zlib.h>

#include "core/paths.hpp"
#include "install/archive.hpp"
#include "support/archive_maker.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using test::read_file;
using test::TarEntry;
using test::write_file;
using test::ZipEntry;

// Names and contents of a ZIP's entries.
std::map<std::string, std::string> zip_contents(const fs::path& p) {
    std::map<std::string, std::string> out;
    // Keying by name drops the archive order and keeps just the last of two entries with the same
    // name, so tests that care about order or method call test::read_zip directly.
    for (auto& e : test::read_zip(p)) out[e.name] = std::move(e.data);
    return out;
}

// Text that deflates the way bundles do, with enough noise to span many blocks.
std::string text_bytes(std::size_t n, unsigned seed) {
    std::string s;
    s.reserve(n);
    // The unsigned arithmetic wraps modulo 2^32, so the same n and seed give the same bytes on
    // each run and a failing case can be repeated.
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += "const value";
        // The top 12 bits give a number from 0 to 4095, and bit 8 picks the line ending. These are
        // the parts that vary between lines; the rest repeats and is what deflate folds away.
        s += std::to_string(x >> 20);
        s += (x & 0x100) ? " = await load();\n" : " => render(props);\n";
    }
    // The loop stops after the line that reaches n, so the text usually overshoots and is cut
    // mid-line here to exactly n bytes. For n = 0 the loop never runs and the result is empty.
    s.resize(n);
    return s;
}

// Bytes that do not compress.
std::string noise_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // A xorshift state of zero would stay zero and yield nothing but null bytes. The seed is at
    // most 32 bits wide, so adding it to this constant can neither wrap nor reach zero.
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ULL;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

// The stream of one gzip member around bytes, and the bytes of every member of a stream.
std::string gzip(const std::string& bytes) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound has to be asked after deflateInit2, because the bound depends on the settings
    // chosen there. With that much room a single deflate call can finish the stream, which is why
    // the Z_FINISH below must return Z_STREAM_END.
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
// Inflates in one call and stops where the first gzip member ends. The output buffer is a guess at
// the ratio: 20 times the input plus 64 KiB. A stream that expands further does not return
// Z_STREAM_END and fails the expectation, so a more compressible payload may need a larger buffer.
std::string gunzip(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out(bytes.size() * 20 + 65536, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Adds nothing to its base; it gives these tests a suite name of their own. The paths member and
// app_dir() used throughout come from the base fixture.
class ArchiveFaultTest : public test::AppFolderTest {};

// Each case lays out main.js plus some links, archives the folder and compares the full set of
// entry names. A linked folder that is not its own ancestor is stored again with its contents
// under the link's name. A link to an ancestor is stored as a folder entry with nothing below it:
// lib/up points at the app folder itself, so "lib/up/" is kept but "lib/up/main.js" must not
// appear.
TEST_F(ArchiveFaultTest, BackupStoresAFolderReachedUnderTwoNamesUnderBothAndSkipsOnlyTrueLoops) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // link -> target, relative to the app folder
        std::set<std::string> expected;                          // every entry name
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
            // A relative link target is resolved from the folder that holds the link, so the same
            // join is done here: node_modules/pkg with ../packages/pkg gives packages/pkg beside
            // node_modules.
            const fs::path real = (app_dir() / link).parent_path() / target;
            // Only a missing target gets an index.js. In the two loop cases the target is a folder
            // that already exists by now, so no file is added and their expected sets list none.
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
        // Folders appear in this tree with a trailing slash, like the entry names, so the loop
        // below checks folders as well as files. A link restored as a link rather than as a real
        // folder is what the lookup is meant to expose.
        const auto restored = test::folder_tree(app_dir());
        for (const auto& [name, bytes] : stored) {
            ASSERT_TRUE(restored.contains(name)) << name;
            EXPECT_EQ(restored.at(name), bytes) << name;
        }
        // Each case calls archive_app_folder with the same arguments, so the ZIP is removed to
        // keep it from meeting the next one.
        fs::remove(*zip);
    }
}

// The valid .env sits beside the bad name in each case, so there is something that could be
// packed. The archive step still has to look at the names first: on refusal not even the backups
// folder may exist.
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
        {"logs/a\\b.txt", true},           // a backslash is a name the restore refuses
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(app_dir());
        // An accepted case leaves a backup behind, so without this the check that nothing was
        // written could fail because of an earlier case.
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
        // The message quotes the name as the disk holds it, with its backslashes, and not in the
        // slash form used for ZIP entries.
        EXPECT_EQ(zip.error().text(), "passo archive falhou: nome que a restauração recusaria: " + c.file);
        EXPECT_FALSE(fs::exists(paths.root / "backups")) << "something was written";
    }
}

TEST_F(ArchiveFaultTest, BackupZipOfBigFilesAndManyEntriesReadsBackIdentically) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> files;
        // Turned off for the case with many entries, which checks the stored names and contents
        // and the entry count but does not unpack.
        bool restore = true;
    };
    // With chunks of 128 KiB, the kChunk of the next test, bundle.js is 24 full chunks and a last
    // one of 17 bytes, and blob.bin is 8 chunks and 5 bytes. exact.js fills one chunk with nothing
    // left over, one-more.js needs a second chunk for a single byte, and empty.txt has no data at
    // all.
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
        // An empty map marks the case that is built here. It writes 1,000 small files once and
        // reaches them through 65 links, which is far cheaper than creating 65,000 more files.
        if (files.empty()) {
            for (int i = 0; i < 1000; ++i) write_file(app_dir() / fmt::format("pkg/f{:03}", i), std::to_string(i));
            for (int k = 0; k < 65; ++k) {
                fs::create_directories(app_dir() / "links");
                fs::create_directory_symlink("../pkg", app_dir() / fmt::format("links/l{:02}", k));
                // Contents are compared for a sample: i takes 0, 97, up to 970, which is 11 files
                // per link and 715 in total. The exact entry count further down covers the rest.
                for (int i = 0; i < 1000; i += 97) files[fmt::format("links/l{:02}/f{:03}", k, i)] = std::to_string(i);
            }
        }
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        const auto stored = zip_contents(*zip);
        for (const auto& [name, bytes] : files) {
            ASSERT_TRUE(stored.contains(name)) << name;
            // Comparing inside EXPECT_TRUE makes a mismatch print the file's name instead of
            // megabytes of content.
            EXPECT_TRUE(stored.at(name) == bytes) << name;
        }
        if (!c.restore) {
            // The terms are the 1,000 files in pkg, the entry for pkg, the entry for links, and 65
            // linked folders of 1,000 files plus their own entry. That makes 66,067, above the
            // 65,535 a 16-bit count can hold.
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

// The backup deflates on many threads, small files gathered into runs and big
// ones cut into chunks, while one writer puts the results in walk order: every
// mix of the two reads back whole, each file deflated, each folder before
// what it holds.
TEST_F(ArchiveFaultTest, BackupsOfManySmallFilesBesideBigOnesReadBackInWalkOrder) {
    constexpr std::size_t kChunk = 128 * 1024;
    struct Case {
        std::string what;
        std::function<void(std::map<std::string, std::string>&)> make;
    };
    const std::vector<Case> cases = {
        {"thousands of small files in many folders",
         [](auto& files) {
             // Sizes run from 0 to 8,999 bytes and change from file to file, so runs gathered up
             // to a size bound close after differing numbers of files. The 3,000 files are spread
             // over 30 folders.
             for (int i = 0; i < 3000; ++i)
                 files[fmt::format("node_modules/p{:02}/f{:04}.js", i % 30, i)] = text_bytes(i * 37 % 9000, i);
         }},
        {"sizes on both sides of a run's bound",
         [&](auto& files) {
             // Single files one byte under, at and over the bound, plus halves that add up: two of
             // kChunk / 2 fill a run exactly, while kChunk / 2 and kChunk / 2 + 1 exceed it by one
             // byte. Four rounds repeat the mix with other contents and include empty files.
             const std::size_t sizes[] = {kChunk - 1, kChunk, kChunk + 1, 1, kChunk / 2, kChunk / 2 + 1, 0};
             for (int round = 0; round < 4; ++round)
                 for (std::size_t k = 0; k < std::size(sizes); ++k)
                     files[fmt::format("edge/r{}_{}.js", round, k)] = text_bytes(sizes[k], round * 10 + k);
         }},
        {"a file bigger than every buffer between small ones",
         [](auto& files) {
             for (int i = 0; i < 400; ++i) files[fmt::format("a/f{:03}.js", i)] = text_bytes(100 + i * 11, i);
             // The file is 9 MiB and 3 bytes long. Its first 5 MiB compress well and the rest does
             // not, so its chunks take different times and shrink by different amounts while the
             // small files around it are packed.
             files["a/m-huge.bin"] = text_bytes(5 * 1024 * 1024, 1) + noise_bytes(4 * 1024 * 1024 + 3, 2);
             for (int i = 0; i < 400; ++i) files[fmt::format("a/z{:03}.js", i)] = noise_bytes(i * 13, i);
         }},
        {"only empty files and folders",
         [](auto& files) {
             for (int i = 0; i < 1500; ++i) files[fmt::format("e/f{:04}", i)] = "";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        fs::remove_all(paths.root / "backups");
        std::map<std::string, std::string> files;
        c.make(files);
        for (const auto& [name, bytes] : files) write_file(app_dir() / name, bytes);
        // The files map cannot describe a folder without files, so the 300 empty folders are made
        // directly. The condition compares the case's text, so renaming that case must be done
        // here too.
        if (c.what == "only empty files and folders")
            for (int i = 0; i < 300; ++i) fs::create_directories(app_dir() / fmt::format("d/{:03}", i));
        // The tree read from disk is the reference from here on, because it lists the folders too
        // and the map does not.
        const auto original = test::folder_tree(app_dir());

        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        const auto entries = test::read_zip(*zip);
        ASSERT_EQ(entries.size(), original.size());
        std::set<std::string> seen;
        for (const auto& e : entries) {
            ASSERT_TRUE(original.contains(e.name)) << e.name;
            EXPECT_TRUE(e.data == original.at(e.name)) << e.name;
            // The empty files are covered as well: a file with no bytes must still be marked as
            // deflated, and only folder entries are stored.
            EXPECT_EQ(e.method, e.name.ends_with('/') ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
            // Starting at size - 2 skips the slash that ends a folder's own name. For "a/b/" the
            // search finds the slash at index 1 and the parent is "a/"; for "a/f.js" it is "a/"
            // too; for "a/" nothing is found, since a top-level entry has no parent to wait for.
            const auto slash = e.name.rfind('/', e.name.size() - 2);
            if (slash != std::string::npos) {
                EXPECT_TRUE(seen.contains(e.name.substr(0, slash + 1))) << e.name;
            }
            seen.insert(e.name);
        }
        // A file the backup does not know must be gone after the restore. The comparison with the
        // original tree below therefore proves that the restore replaces the folder and does not
        // merge into it.
        write_file(app_dir() / "added.txt", "later");
        ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
        EXPECT_TRUE(test::folder_tree(app_dir()) == original);
    }
}

// A file the walk saw as plain but that cannot be read: a kernel attribute
// that takes writes only, mounted over a file of the app folder. Its open
// fails on a worker while the others compress around it.
class UnreadableFile {
public:
    explicit UnreadableFile(const fs::path& at) : at_(at) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it("/sys/devices", fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            // Entries at depth 4 are still looked at but not entered, which keeps the scan of the
            // large device tree short.
            if (it.depth() > 3) it.disable_recursion_pending();
            std::error_code sec;
            const auto st = it->symlink_status(sec);
            // The mode has to be exactly owner-write; one that also allows reading would open
            // normally. symlink_status does not follow links, so a link to an attribute is passed
            // over.
            if (sec || st.type() != fs::file_type::regular || st.permissions() != fs::perms::owner_write) continue;
            // A bind mount over a file needs an existing file to cover. It is written only once a
            // candidate is found.
            write_file(at_, "placeholder");
            if (::mount(it->path().c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
                mounted_ = true;
                return;
            }
            // A refused mount ends the search. The likely cause is a missing privilege, which
            // would stop the next candidate just the same.
            why_not_ = fmt::format("mount --bind {}: {}", it->path().string(), std::strerror(errno));
            return;
        }
        why_not_ = "no write-only attribute under /sys/devices";
    }
    ~UnreadableFile() {
        // A mount point cannot be removed while it is mounted, so this must run before the app
        // folder is deleted. Declared inside the loop body, the object is destroyed at the end of
        // each case, ahead of the next remove_all. MNT_DETACH lets it succeed even if something
        // still holds the file open.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_not_;
};

// The order one thread walking the folder gives: folders from a stack, each
// listed in listing order.
std::vector<std::string> one_thread_walk(const fs::path& root) {
    std::vector<std::string> names;
    std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
    while (!stack.empty()) {
        auto [folder, rel] = stack.back();
        stack.pop_back();
        for (const auto& item : fs::directory_iterator(folder)) {
            std::string name = rel + item.path().filename().string();
            // is_directory follows links and there is no guard against loops, so this helper is
            // for layouts without folder links, like the one built below.
            if (fs::is_directory(item.path())) {
                stack.emplace_back(item.path(), name + "/");
                name += '/';
            }
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(ArchiveFaultTest, FoldersListedAtOnceGiveEveryEntryInOneThreadsWalkOrder) {
    // Wide and deep, with empty folders at every depth, so the folders are
    // listed on every thread at once.
    auto lay_out = [&] {
        fs::remove_all(app_dir());
        fs::remove_all(paths.root / "backups");
        for (int i = 0; i < 40; ++i) {
            const fs::path top = app_dir() / fmt::format("m{:02}", i);
            // The file's number is i * 10 + j, so m03/d2 holds f32.js. The changes made further
            // down count on that name.
            for (int j = 0; j < 4; ++j)
                write_file(top / fmt::format("d{}/e/f{}.js", j, i * 10 + j), text_bytes(50 + i + j, i));
            fs::create_directories(top / "empty" / "deeper" / "deepest");
            write_file(top / "index.js", text_bytes(300 + i, i));
        }
        fs::create_directories(app_dir() / "shared/empty");
        write_file(app_dir() / "shared/lib.js", "lib");
    };
    struct Case {
        std::string what;
        bool ahead;  // packed while running, then changed in folders apart
    };
    const std::vector<Case> cases = {{"packed once", false}, {"packed ahead, then changed here and there", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lay_out();
        std::shared_ptr<AppFolderPack> pack;
        if (c.ahead) {
            // The pack is made from the untouched layout. The edits after it cover the ways it can
            // go stale: a file with new contents, a new file, a removed folder and a removed file,
            // each in a different top-level folder.
            auto ahead = pack_app_folder_ahead(paths, "vexlo-edge");
            ASSERT_TRUE(ahead) << ahead.error().text();
            pack = *ahead;
            write_file(app_dir() / "m03/d2/e/f32.js", "changed in one folder");
            write_file(app_dir() / "m31/d0/e/new.js", "added in another");
            fs::remove_all(app_dir() / "m17/empty/deeper/deepest");
            fs::remove(app_dir() / "shared/lib.js");
        }
        // Read after the edits, so the ZIP has to match the folder as it is when the backup is
        // taken and not as it was when it was packed ahead.
        const auto original = test::folder_tree(app_dir());
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a", pack.get());
        ASSERT_TRUE(zip) << zip.error().text();
        pack.reset();
        const auto entries = test::read_zip(*zip);
        std::vector<std::string> names;
        for (const auto& e : entries) {
            names.push_back(e.name);
            ASSERT_TRUE(original.contains(e.name)) << e.name;
            EXPECT_TRUE(e.data == original.at(e.name)) << e.name;
        }
        EXPECT_EQ(names.size(), original.size());
        EXPECT_TRUE(std::ranges::find(names, "shared/empty/") != names.end());
        // With its only child removed, this folder is empty in the second case and must still get
        // an entry.
        EXPECT_TRUE(std::ranges::find(names, "m17/empty/deeper/") != names.end());
        // Comparing against c.ahead checks both cases in one line: the removed folder is missing,
        // and the new file present, exactly when the edits were made.
        EXPECT_EQ(std::ranges::find(names, "m17/empty/deeper/deepest/") == names.end(), c.ahead);
        EXPECT_EQ(std::ranges::find(names, "m31/d0/e/new.js") != names.end(), c.ahead);
        // Packed whole, the ZIP holds the folder in the walk's own order.
        if (!c.ahead) {
            // The edited case is left out because its order is not part of what this test
            // promises; there only the set of entries and their contents count.
            EXPECT_EQ(names, one_thread_walk(app_dir()));
        }
    }
}

TEST_F(ArchiveFaultTest, AFileThatCannotBeReadFailsTheBackupWhileOtherThreadsRunAndLeavesNoZip) {
    struct Case {
        std::string what;
        std::string name;  // where the unreadable file sits
    };
    const std::vector<Case> cases = {
        {"among many small files", "a/locked"},
        {"beside two big files", "b/locked"},
        {"in a folder of its own", "z/locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        fs::remove_all(paths.root / "backups");
        // Small files before and after, with two big ones between them, are meant to keep the
        // workers busy with both kinds of job when the open fails.
        for (int i = 0; i < 600; ++i) write_file(app_dir() / fmt::format("a/f{:03}.js", i), text_bytes(2000 + i, i));
        write_file(app_dir() / "b/a-big.js", text_bytes(3 * 1024 * 1024, 1));
        write_file(app_dir() / "b/z-big.bin", noise_bytes(2 * 1024 * 1024, 2));
        for (int i = 0; i < 600; ++i) write_file(app_dir() / fmt::format("c/f{:03}.js", i), text_bytes(3000 + i, i));
        fs::create_directories(app_dir() / "z");
        UnreadableFile locked(app_dir() / c.name);
        // GTEST_SKIP leaves the whole test, not just this case. That fits, because a machine that
        // cannot make the mount once will not make it for the other positions.
        if (!locked.mounted()) GTEST_SKIP() << locked.why_not();

        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_FALSE(zip);
        EXPECT_EQ(zip.error().kind(), Error::Kind::Io);
        EXPECT_EQ(zip.error().text(), "erro de arquivo: Permission denied (os error 13)");
        // is_empty throws when the path does not exist, so this also says that the backup folder
        // was created and only the unfinished ZIP was removed. The test for refused names asks for
        // the opposite, that the folder was never made.
        EXPECT_TRUE(fs::is_empty(paths.root / "backups" / "vexlo-edge")) << "a partial backup was left";
    }
}

// The writer meets a full disk while the threads still compress jobs ahead of it.
TEST_F(ArchiveFaultTest, AFullDiskFailsABackupOfManySmallFilesAndLeavesNoFile) {
    test::SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const Paths small{disk.path() / "Vexlo"};
    // The 700 files hold 2,450,000 bytes, which fit on the disk of 4,194,304. A second copy does
    // not, since noise does not shrink, so the disk fills while the ZIP is being written.
    // Compressible contents would let the backup succeed.
    for (int i = 0; i < 700; ++i)
        write_file(small.app_dir("vexlo-edge") / fmt::format("p{:02}/f{:03}.bin", i % 20, i), noise_bytes(3500, i));
    auto zip = archive_app_folder(small, "vexlo-edge", "1.0.0", "a");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), "erro de arquivo: No space left on device (os error 28)");
    EXPECT_TRUE(fs::is_empty(small.root / "backups" / "vexlo-edge")) << "a partial backup was left";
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
    // The cuts fall in different parts of the stream. At 0.999 most or all of the file data may
    // already be out, and the extraction must still report failure because the stream never
    // reaches its end.
    for (const double at : {0.1, 0.3, 0.5, 0.7, 0.9, 0.999}) {
        SCOPED_TRACE(fmt::format("tar.gz cut at {}", at));
        write_file(work.path() / "cut.tar.gz", tgz.substr(0, static_cast<std::size_t>(tgz.size() * at)));
        const fs::path dest = work.path() / "dest";
        ASSERT_FALSE(extract_tar_gz(work.path() / "cut.tar.gz", dest));
        // A file may be absent but not short. at() throws for a name that was never packed, so a
        // leftover under a temporary name fails the test too.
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
        // Reads an n-byte little-endian number, the byte order ZIP uses: the bytes 06 00 give 6.
        auto le = [&](std::size_t at_byte, int n) {
            std::size_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at_byte + i]);
            return v;
        };
        // Offsets 26 and 28 of the local header hold the lengths of the name and of the extra
        // field; the data starts after both. Offset 18, used next, holds the compressed size, so
        // the position is a fraction of the data and not of the archive.
        const std::size_t start = header + 30 + le(header + 26, 2) + le(header + 28, 2);
        const auto pos = start + static_cast<std::size_t>(le(header + 18, 4) * at);
        // Inverting changes each of these bytes whatever its value, so the 64 bytes are certain to
        // differ. The central directory is left intact, and the archive still opens and lists its
        // entries.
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

// The restore reads each entry's data from its local header and names it from
// the central directory: when the two names differ the archive is damaged or
// made to deceive, and it is refused before anything is written. Every
// single-byte change of a backup ZIP either fails the restore or gives back
// exactly what was packed, under the same names.
TEST_F(ArchiveFaultTest, ARestoreNeverGivesAFileANameTheBackupDidNotHave) {
    write_file(app_dir() / "a.txt", "alpha");
    write_file(app_dir() / "dist/main.js", text_bytes(3000, 3));
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0", "2026-03-01T14-05-09Z");
    ASSERT_TRUE(zip) << zip.error().text();
    const std::string bytes = read_file(*zip);
    test::TempDir work;
    const fs::path whole = work.path() / "whole";
    // The reference is an extraction of the intact ZIP, so the loop over damaged copies compares
    // one extraction with another.
    ASSERT_TRUE(extract_zip(*zip, whole));
    const auto packed = test::folder_tree(whole);

    struct Case {
        std::string what;
        std::size_t at;
        std::string name;  // as the message names it: the central directory's
    };
    // Each name is written twice, first in the entry's local header and later in the central
    // directory. The first match is therefore the former and the last match the latter, and the
    // assertion below makes sure they are two places.
    const std::size_t local = bytes.find("a.txt");
    const std::size_t central = bytes.rfind("a.txt");
    ASSERT_LT(local, central);
    for (const Case& c :
         {Case{"in the local header", local, "a.txt"}, Case{"in the central directory", central, "b.txt"}}) {
        SCOPED_TRACE(c.what);
        std::string damaged = bytes;
        // Replacing one letter keeps the name's length, so the offsets and sizes in the archive
        // stay valid and the disagreement between the two names is what remains to be noticed.
        // Damage to the local name still reports a.txt, while damage to the central one reports
        // b.txt.
        damaged[c.at] = 'b';
        write_file(work.path() / "damaged.zip", damaged);
        const fs::path dest = work.path() / "dest";
        fs::remove_all(dest);
        auto st = extract_zip(work.path() / "damaged.zip", dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(),
                  "passo archive falhou: invalid Zip archive: local header name differs from central directory: " +
                      c.name);
        EXPECT_TRUE(test::folder_tree(dest).empty());
    }

    size_t refused = 0;
    // The whole archive is extracted once for each of its bytes, so the time grows with the square
    // of its size. That is a reason to keep the two packed files small.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(~damaged[at]);
        write_file(work.path() / "flipped.zip", damaged);
        const fs::path dest = work.path() / "flipped";
        // Files left by the previous flip could hide one that this extraction failed to write, so
        // each starts from an empty folder.
        fs::remove_all(dest);
        fs::create_directories(dest);
        if (!extract_zip(work.path() / "flipped.zip", dest)) {
            ++refused;
            continue;
        }
        // Success is allowed when the changed byte has no bearing on names or contents. What is
        // not allowed is success with a different tree.
        EXPECT_EQ(test::folder_tree(dest), packed) << "byte " << at << " of " << bytes.size();
    }
    // Keeps the loop from passing without ever having met a refusal.
    EXPECT_GT(refused, 0u);
}

TEST_F(ArchiveFaultTest, TarPathsTheWriterCannotNameInOneCallAreRefusedWithoutMovingTheProcess) {
    test::TempDir work;
    const fs::path dest = work.path() / "dest";
    fs::create_directories(dest);
    // The length is counted on the real path, so links in the temporary folder's own path must be
    // resolved first.
    const fs::path canon = fs::canonical(dest);
    // A name that makes the full path exactly `length` bytes long.
    auto name_for = [&](std::size_t length) {
        std::string name;
        // The subtracted 1 is the slash between the folder and the name. With a folder path of 20
        // bytes and a length of 4095, 4,074 bytes are wanted: 20 rounds of 200 letters and a slash
        // give 4,020, and 54 letters follow. The loop bound leaves a last part of 1 to 201
        // letters, so each component stays within the usual limit of 255.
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
    // Linux limits a path passed to one call to 4,096 bytes including the terminating null, so
    // 4,095 is the longest that fits and 4,096 is the first that does not.
    for (const Case& c : {Case{4095, false}, Case{4096, true}, Case{6000, true}}) {
        SCOPED_TRACE(c.length);
        const std::string name = name_for(c.length);
        test::make_tar_gz(work.path() / "long.tar.gz", {{.name = "ok.txt", .data = "ok"}, {.name = name, .data = "x"}});
        auto st = extract_tar_gz(work.path() / "long.tar.gz", dest);
        // The working folder belongs to the whole process, so changing it to shorten a path would
        // break relative paths on other threads. It is checked after success and after refusal.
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

// A FIFO would make the backup wait forever for a writer; sockets, devices and
// links that lead nowhere hold nothing a restore could give back. Each is left
// out and named in the launcher log; everything else is stored.
TEST_F(ArchiveFaultTest, BackupLeavesOutWhatHoldsNoFileAndNamesEachInTheLog) {
    struct Case {
        std::string what;
        std::string name;
        std::function<bool(const fs::path&)> make;  // false: this machine cannot make it
        std::string reason;
    };
    const std::string special = "não é arquivo comum nem pasta";
    const std::vector<Case> cases = {
        {"FIFO", "pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, special},
        {"socket", "sock",
         [](const fs::path& p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // Leaves room for the terminating null. memcpy does not copy one, but addr was
             // zeroed, so the byte after the path is already null.
             if (p.native().size() >= sizeof(addr.sun_path)) return false;
             std::memcpy(addr.sun_path, p.c_str(), p.native().size());
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // Binding creates the socket's file, and closing the descriptor does not remove it,
             // so it is still there when the backup walks the folder.
             const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
             if (fd >= 0) ::close(fd);
             return ok;
         },
         special},
        {"character device", "null",
         [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, special},
        {"link to nothing", "broken", [](const fs::path& p) { return ::symlink("missing.txt", p.c_str()) == 0; },
         "link sem destino"},
        {"link through a file", "through", [](const fs::path& p) { return ::symlink("a.txt/x", p.c_str()) == 0; },
         "link sem destino"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        fs::remove_all(paths.root / "backups");
        // The log is started afresh so that the line searched for below must come from this case.
        fs::remove(paths.launcher_log_file());
        write_file(app_dir() / "a.txt", "a");
        write_file(app_dir() / "sub/b.txt", "b");
        const fs::path item = app_dir() / "sub" / c.name;
        // Skips this case alone. Making a device node needs privileges the others do not, and they
        // should run without them.
        if (!c.make(item)) {
            std::cout << "[ SKIPPED ] " << c.what << " cannot be made here\n";
            continue;
        }
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        const auto stored = zip_contents(*zip);
        // Comparing the whole map shows both halves of the rule: the odd item has no entry of any
        // kind, and its neighbours and their folder are still there.
        EXPECT_EQ(stored, (std::map<std::string, std::string>{{"a.txt", "a"}, {"sub/", ""}, {"sub/b.txt", "b"}}));
        const auto log = read_file(paths.launcher_log_file());
        EXPECT_NE(log.find(fmt::format("backup de vexlo-edge: {} ignorado: {}", item.string(), c.reason)),
                  std::string::npos)
            << log;
    }
}

// Names are bytes: a restore gives each one back exactly, so names that differ
// only in Unicode normalisation, or that are not UTF-8 at all, stay apart.
TEST_F(ArchiveFaultTest, BackupKeepsTheBytesOfEveryNameThroughTheRestore) {
    struct Case {
        std::string what;
        std::vector<std::string> files;
    };
    // A hex escape in a C++ string takes in as many hex digits as follow, so the character after
    // each one here is a dot, a slash or another backslash. A name such as "\xFFa" would need its
    // literal split.
    const std::vector<Case> cases = {
        {"decomposed name", {"cafe\xCC\x81.txt"}},
        {"composed and decomposed side by side", {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt"}},
        {"two names that are not UTF-8", {"bad\xFF.txt", "bad\xFE.txt"}},
        {"a folder whose name is not UTF-8", {"dir\xFF/inner.txt", "dir\xC3\xA9/inner.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app_dir());
        int n = 0;
        // Each file holds its own number, so two similar names whose contents were swapped would
        // be noticed, not just a name that went missing.
        for (const std::string& f : c.files) write_file(app_dir() / f, std::to_string(n++));
        const auto original = test::folder_tree(app_dir());
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
        ASSERT_TRUE(zip) << zip.error().text();
        std::set<std::string> raw;
        // raw_name is compared rather than name, because the point is the bytes as the archive
        // holds them.
        for (const auto& e : test::read_zip(*zip)) raw.insert(e.raw_name);
        for (const auto& [name, bytes] : original) EXPECT_TRUE(raw.contains(name)) << name;
        write_file(app_dir() / "added.txt", "later");
        ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
        EXPECT_EQ(test::folder_tree(app_dir()), original);
    }
}

// Backups hold the app's secrets; the restore gives every file and folder the
// mode it had, and the .env stays owner-only even from an older backup.
TEST_F(ArchiveFaultTest, BackupsAreOwnerOnlyAndTheRestoreGivesBackEachMode) {
    struct Item {
        std::string name;  // a folder ends in "/"
        fs::perms mode;
    };
    const std::vector<Item> items = {
        {".env", fs::perms(0600)},     {"run.sh", fs::perms(0750)},
        {"data/", fs::perms(0755)},    {"data/shared.txt", fs::perms(0644)},
        {"private/", fs::perms(0700)}, {"private/key", fs::perms(0400)},
    };
    // Each file's content is its own name, which the read of private/key relies on after the
    // restore.
    for (const Item& i : items)
        if (!i.name.ends_with('/')) write_file(app_dir() / i.name, i.name);
    // Going backwards sets the mode of a folder's contents before that of the folder, so a folder
    // mode that shuts out its owner would not get in the way. Replacing the mode also makes it
    // exact whatever the process's umask is.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        fs::permissions(app_dir() / it->name, it->mode, fs::perm_options::replace);
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
    ASSERT_TRUE(zip) << zip.error().text();
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions(); };
    // None of the packed files decides these modes: the folders and the ZIP must be closed to
    // others even though shared.txt inside is readable by everyone.
    EXPECT_EQ(mode_of(paths.root / "backups"), fs::perms(0700));
    EXPECT_EQ(mode_of(paths.root / "backups/vexlo-edge"), fs::perms(0700));
    EXPECT_EQ(mode_of(*zip), fs::perms(0600));

    fs::permissions(app_dir() / "private", fs::perms(0700));
    fs::remove_all(app_dir());
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    for (const Item& i : items) EXPECT_EQ(mode_of(app_dir() / i.name), i.mode) << i.name;
    EXPECT_EQ(read_file(app_dir() / "private/key"), "private/key");

    // A backup written before modes were kept recorded every file as 0644.
    test::TempDir work;
    test::make_zip(work.path() / "old.zip", {{.name = ".env", .data = "K=1\n"}, {.name = "a.txt", .data = "a"}});
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", work.path() / "old.zip"));
    // The .env rule wins over the mode recorded in the archive.
    EXPECT_EQ(mode_of(app_dir() / ".env"), fs::perms(0600));
}

// The gzip trailer carries the CRC-32 and the length of the whole stream; a
// tar.gz damaged on disk fails instead of unpacking wrong bytes.
TEST_F(ArchiveFaultTest, DamagedGzipStreamsFailTheExtraction) {
    test::TempDir work;
    const std::string payload = "PAYLOAD-" + text_bytes(20000, 7);
    // Stored data is not compressed, so the marker PAYLOAD- can be found in the gzip file as it
    // is, and a flipped byte there leaves the deflate structure valid. Nothing but the checksum
    // can then notice it.
    test::make_tar_gz(work.path() / "stored.tar.gz", {{.name = "p.txt", .data = payload}}, 0);
    test::make_tar_gz(work.path() / "deflated.tar.gz", {{.name = "p.txt", .data = payload}});
    const std::string stored = read_file(work.path() / "stored.tar.gz");
    const std::string deflated = read_file(work.path() / "deflated.tar.gz");
    struct Case {
        std::string what;
        std::string bytes;
        std::size_t at;
        std::string text;  // empty: any file error
    };
    // The trailer is 8 bytes long: the CRC-32 in the first four and the length in the last four,
    // low byte first. size - 8 therefore hits the CRC, and size - 2 the third byte of the length,
    // where flipping bit 0 shifts it by 65,536. Damage in the middle of deflated data may break
    // the decoding or just the checksum, so its text is left open.
    const std::vector<Case> cases = {
        {"a flipped byte in stored data", stored, stored.find("PAYLOAD-") + 3, "erro de arquivo: incorrect data check"},
        {"a flipped byte in deflated data", deflated, deflated.size() / 2, ""},
        {"a damaged CRC in the trailer", stored, stored.size() - 8, "erro de arquivo: incorrect data check"},
        {"a damaged length in the trailer", stored, stored.size() - 2, "erro de arquivo: incorrect length check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = c.bytes;
        damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x01);
        write_file(work.path() / "damaged.tar.gz", damaged);
        auto st = extract_tar_gz(work.path() / "damaged.tar.gz", work.path() / "dest");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), Error::Kind::Io);
        if (!c.text.empty()) {
            EXPECT_EQ(st.error().text(), c.text);
        }
    }
    // Undamaged, both unpack; so does a stream of two gzip members, as gzip writes appended files.
    const std::string tar = gunzip(deflated);
    // Byte 7,000 lies inside the data of p.txt, which is over 20,000 bytes long, so an extraction
    // that stopped after the first member would lack the rest of the file.
    const std::string two_members = gzip(tar.substr(0, 7000)) + gzip(tar.substr(7000));
    for (const std::string& bytes : {stored, deflated, two_members}) {
        write_file(work.path() / "whole.tar.gz", bytes);
        ASSERT_TRUE(extract_tar_gz(work.path() / "whole.tar.gz", work.path() / "dest"));
        EXPECT_TRUE(read_file(work.path() / "dest/p.txt") == payload);
    }
}

// A release of many small files meets a full disk while files are still on
// their way to it: the extraction fails with the system's text, and every file
// left is whole.
TEST_F(ArchiveFaultTest, AFullDiskFailsATarGzOfManySmallFilesAndLeavesOnlyWholeFiles) {
    test::SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    test::TempDir work;
    std::map<std::string, std::string> files;
    std::vector<TarEntry> entries;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = fmt::format("d{:02}/f{:04}.bin", i / 100, i);
        // The files come to 6,000,000 bytes, more than the disk of 4,194,304 holds. Each has its
        // own seed, so contents written under the wrong name would not match.
        files[name] = noise_bytes(3000, 100 + i);
        entries.push_back({.name = name, .data = files[name]});
    }
    test::make_tar_gz(work.path() / "small.tar.gz", entries, 1);
    const fs::path dest = disk.path() / "dest";
    auto st = extract_tar_gz(work.path() / "small.tar.gz", dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "erro de arquivo: No space left on device (os error 28)");
    std::size_t whole = 0;
    for (const auto& [name, bytes] : test::folder_tree(dest)) {
        if (name.ends_with("/")) continue;
        EXPECT_TRUE(bytes == files.at(name)) << name;
        ++whole;
    }
    // Together these two bounds show that the disk filled partway: some files arrived, and not all
    // of them. Without the first, an extraction that wrote nothing would pass.
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, files.size());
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
        // Six files of 1 MiB cannot fit on a 4 MiB disk, and noise keeps their packed size close
        // to that as well. The archives themselves lie in work, away from the small disk.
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
        // Frees the disk for the next case and for the app folder written after the loop, which
        // has to fit before its backup can fail.
        fs::remove_all(dest);
    }

    // The backup of an app that fits, on a disk without room for its copy.
    const Paths small{disk.path() / "Vexlo"};
    // The app takes 3 MiB and leaves less than 1 MiB for a backup of about 3 MiB. The three files
    // are identical, but that saves nothing: each entry is compressed by itself, and deflate looks
    // back no more than 32 KiB.
    for (int i = 0; i < 3; ++i)
        write_file(small.app_dir("vexlo-edge") / fmt::format("part{}.bin", i), files["part0.bin"]);
    auto zip = archive_app_folder(small, "vexlo-edge", "1.0.0", "a");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), enospc);
    EXPECT_TRUE(fs::is_empty(small.root / "backups" / "vexlo-edge")) << "a partial backup was left";
}

}  // namespace
}  // namespace vexlo
