/*
 * Runs the archive code end to end on real folders and files: backing an app folder up to a ZIP,
 * restoring it, pruning old backups, and unpacking ZIP and tar.gz archives. Round trips take a
 * snapshot with test::folder_tree, change the disk, restore or extract, and compare the trees, so
 * a missing, extra or altered file shows up. Archives with odd or hostile entries are built on the
 * spot by make_zip and make_tar_gz, while read_zip lists what a backup holds. Many failures are
 * compared by their full Portuguese text, so rewording a message or renaming a step breaks tests
 * here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include "core/paths.hpp"
#include "install/archive.hpp"
#include "support/archive_maker.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::install;

using namespace vexlo::core;

using test::read_file;
using test::TarEntry;
using test::write_file;
using test::ZipEntry;

using test::read_zip;
using test::ZipInfo;

// Adds nothing to the shared fixture and gives these tests their suite name. The tests rely on its
// `paths`, `data` and `app_dir()`, where `app_dir()` is the folder that the app id "vexlo-edge"
// resolves to; passing another id with files written under `app_dir()` would pack the wrong
// folder.
class ArchiveTest : public test::AppFolderTest {};

TEST_F(ArchiveTest, BackupZipHoldsEveryEntryWithModesMethodsAndOneUtcTimeAndRestoresIt) {
    write_file(app_dir() / "a.txt", "alpha");
    write_file(app_dir() / "versions/1.2.0/dist/main.js", std::string(10000, 'x'));
    write_file(app_dir() / "z.txt", "");
    write_file(app_dir() / ".env", "KEY=1\n");
    // A folder without files can survive a backup only through an entry of its own, here "empty/";
    // the restore at the end deletes it first to prove that the entry is enough.
    fs::create_directories(app_dir() / "empty");

    // A zone seven hours west of UTC: local time must not leak into the entries.
    struct ZoneGuard {
        // The old value and the fact that there was one are kept apart, because an empty TZ and an
        // unset TZ are different states and the destructor has to bring back the right one.
        std::string old;
        bool had;
        // The value is copied into a string before setenv runs, since the pointer from getenv may
        // go stale once the environment changes.
        ZoneGuard() : old(std::getenv("TZ") ? std::getenv("TZ") : ""), had(std::getenv("TZ") != nullptr) {
            ::setenv("TZ", "VXT+07", 1);
            ::tzset();
        }
        // Runs on an early return from a failed ASSERT too, so the changed zone cannot spill into
        // tests that run later in the same process. The final tzset makes the C library take up
        // the restored value.
        ~ZoneGuard() {
            if (had) ::setenv("TZ", old.c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
    } zone;
    // The two clock readings bracket the call, so the time stored in the entries can be checked
    // against a range instead of one exact value.
    const auto before = std::chrono::system_clock::now();
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.4.2", "2026-03-01T14-05-09Z");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(zip) << zip.error().text();
    // The file name joins app id, version and stamp with underscores, inside a folder named after
    // the app.
    EXPECT_EQ(*zip, data.root() / "backups/vexlo-edge/vexlo-edge_1.4.2_2026-03-01T14-05-09Z.zip");

    const auto entries = read_zip(*zip);
    // Holds pointers into `entries`, which therefore has to stay alive and unchanged while the map
    // is in use.
    std::map<std::string, const ZipInfo*> by_name;
    for (const auto& e : entries) by_name[e.name] = &e;
    const std::vector<std::string> expected{".env",
                                            "a.txt",
                                            "empty/",
                                            "versions/",
                                            "versions/1.2.0/",
                                            "versions/1.2.0/dist/",
                                            "versions/1.2.0/dist/main.js",
                                            "z.txt"};
    // Equal sizes here and the presence of each expected name below together prove that the two
    // sets are the same, with no entry for the app folder itself.
    ASSERT_EQ(by_name.size(), expected.size());
    // This must stop the test on a miss: the later by_name[...]-> lookups would insert a null
    // pointer for an absent name and dereference it.
    for (const auto& n : expected) ASSERT_TRUE(by_name.count(n)) << n;

    // The walk lists a folder wholly before anything below it.
    auto pos = [&](const std::string& n) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].name == n) return i;
        // A missing name sorts after everything, though the assertions above have already ruled
        // that out for the names asked for here.
        return entries.size();
    };
    // Only the level is checked: these five direct children may come in whatever order the
    // directory listing gives, as long as they all precede the first entry two levels down.
    for (const auto* top : {"a.txt", "z.txt", ".env", "versions/", "empty/"})
        EXPECT_LT(pos(top), pos("versions/1.2.0/")) << top;
    EXPECT_LT(pos("versions/1.2.0/dist/"), pos("versions/1.2.0/dist/main.js"));

    // The ZIP time fields are local to no zone: read back as UTC, 2 s resolution.
    const auto to_dos = [](std::chrono::system_clock::time_point t) {
        // Rounds down to an even second, as the ZIP field stores seconds halved: 14:05:09 becomes
        // 14:05:08. Working on epoch seconds gives the same result as working within the minute,
        // because a minute has an even number of seconds.
        const auto s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
        return s - s % 2;
    };
    for (const auto& e : entries) {
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
        if (e.name.back() == '/') {
            EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
            // The upper 16 bits of the external attributes carry the Unix st_mode, file type
            // included: 0040000 marks a folder and 0100000 a regular file, with the permission
            // bits below.
            EXPECT_EQ(e.attrs >> 16, 0040755u) << e.name;
        } else {
            // Holds for the empty z.txt as well: a file is deflated whatever its size, and only
            // folders are stored.
            EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
            EXPECT_EQ(e.attrs >> 16, 0100644u) << e.name;
        }
    }
    EXPECT_EQ(by_name["versions/1.2.0/dist/main.js"]->data, std::string(10000, 'x'));
    EXPECT_EQ(by_name["a.txt"]->data, "alpha");

    // The raw DOS fields of the first central entry match the UTC start time.
    {
        const std::string bytes = read_file(*zip);
        // Finds the signature of a central directory header. The file contents are short or
        // repetitive enough that the first match is taken to be a real header.
        const auto cd = bytes.find(std::string("PK\x01\x02", 4));
        ASSERT_NE(cd, std::string::npos);
        // Reads two bytes in little-endian order. The casts to unsigned char keep a byte of 0x80
        // or more from being sign-extended into the upper bits.
        auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
                   (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
        };
        // In a central header the time is at offset 12 and the date at 14. Time packs hour, minute
        // and half-seconds as 5, 6 and 5 bits; date packs year since 1980, month and day as 7, 4
        // and 5. For example 2026-03-01 is 46*512 + 3*32 + 1 = 23649, and 14:05:08 is 14*2048 +
        // 5*32 + 4 = 28836.
        const unsigned t = u16(cd + 12), d = u16(cd + 14);
        std::tm tmv{};
        // The field counts from 1980 and tm_year from 1900, hence the 80: a stored 46 becomes 126,
        // the year 2026. The month below goes from 1-based to 0-based.
        tmv.tm_year = static_cast<int>((d >> 9) + 80);
        tmv.tm_mon = static_cast<int>(((d >> 5) & 15) - 1);
        tmv.tm_mday = static_cast<int>(d & 31);
        tmv.tm_hour = static_cast<int>(t >> 11);
        tmv.tm_min = static_cast<int>((t >> 5) & 63);
        tmv.tm_sec = static_cast<int>((t & 31) * 2);
        // timegm reads the fields as UTC whatever TZ says; mktime would apply the zone set above
        // and hide the very mistake looked for. An entry written in local time would be 25200
        // seconds off and fall outside the range.
        const auto stamp = static_cast<long long>(timegm(&tmv));
        // Both ends are rounded down like the stored time; without that, a backup made within an
        // odd second would seem to predate its own start.
        EXPECT_GE(stamp, to_dos(before));
        EXPECT_LE(stamp, to_dos(after));
    }

    // A restore puts the folder back as it was: later additions go, changes revert.
    const auto original = test::folder_tree(app_dir());
    write_file(app_dir() / "added-later.txt", "new");
    write_file(app_dir() / "a.txt", "changed");
    fs::remove_all(app_dir() / "empty");
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    EXPECT_EQ(test::folder_tree(app_dir()), original);
}

TEST_F(ArchiveTest, EmptyAppFolderGivesAValidZipWithoutEntries) {
    // The folder has to exist: an empty app folder is a valid thing to back up, while a missing
    // one is an error.
    fs::create_directories(app_dir());
    // The version is just a piece of the file name here, so a word in place of a number is
    // accepted.
    auto zip = archive_app_folder(paths, "vexlo-edge", "desconhecida", "2026-03-01T14-05-09Z");
    ASSERT_TRUE(zip) << zip.error().text();
    EXPECT_TRUE(read_zip(*zip).empty());
    // Restoring it leaves an empty app folder.
    write_file(app_dir() / "x", "1");
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    EXPECT_TRUE(fs::is_empty(app_dir()));
}

// A folder of many long names: its central directory outgrows the writer's
// buffer and passes through the temporary file beside the ZIP, which is gone
// afterwards.
TEST_F(ArchiveTest, ACentralDirectoryLargerThanItsBufferComesBackWhole) {
    // Each name is 207 bytes long ("d00/", 200 digits, ".js"), and a central header adds 46 fixed
    // bytes, so the directory comes to at least 5000 * 253 = 1265000 bytes.
    constexpr int kFiles = 5000;
    std::map<std::string, std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = fmt::format("d{:02}/{:0>200}.js", i % 50, i);
        // The content is the file's own number, so an entry that points at another entry's data is
        // noticed and not just one that is missing.
        files[name] = std::to_string(i);
        write_file(app_dir() / name, files[name]);
    }
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "2026-03-01T14-05-09Z");
    ASSERT_TRUE(zip) << zip.error().text();
    std::vector<fs::path> beside;
    for (const auto& item : fs::directory_iterator(zip->parent_path())) beside.push_back(item.path());
    EXPECT_EQ(beside, std::vector<fs::path>{*zip}) << "only the ZIP is left in the backups folder";

    const auto entries = read_zip(*zip);
    // 5000 files plus one entry for each of the 50 folders that i % 50 spreads them over.
    ASSERT_EQ(entries.size(), static_cast<size_t>(kFiles + 50));
    size_t seen = 0;
    for (const auto& e : entries) {
        if (e.name.back() == '/') continue;
        ASSERT_TRUE(files.count(e.name)) << e.name;
        EXPECT_EQ(e.data, files[e.name]) << e.name;
        ++seen;
    }
    // Together with the lookup by name in the loop, this shows that all 5000 files were among the
    // entries and not merely that the total is right.
    EXPECT_EQ(seen, static_cast<size_t>(kFiles));

    const auto original = test::folder_tree(app_dir());
    // Takes away one folder with its 100 files (7, 57, 107 and so on), which the restore has to
    // bring back from the large directory.
    fs::remove_all(app_dir() / "d07");
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    EXPECT_EQ(test::folder_tree(app_dir()), original);
}

// What a backup ZIP holds, as the folder tree of test::folder_tree shows a
// folder, and each entry's mode.
std::map<std::string, std::string> zip_tree(const fs::path& zip,
                                            std::map<std::string, std::uint32_t>* modes = nullptr) {
    // Keys follow the entry names, so a folder ends in '/' and has empty data, which is how
    // folder_tree shows it. Two entries of one name would fold into one key.
    std::map<std::string, std::string> out;
    for (const auto& e : read_zip(zip)) {
        out[e.name] = e.data;
        // Keeps the nine permission bits and drops the file type, so that the result can be
        // compared directly with folder_modes.
        if (modes) (*modes)[e.name] = (e.attrs >> 16) & 0777;
    }
    return out;
}

// The disk side of the mode comparison: relative paths mapped to permission bits, with '/' added
// to folders so that keys match the entry names in a ZIP. The root folder is left out, as it has
// no entry either.
std::map<std::string, std::uint32_t> folder_modes(const fs::path& dir) {
    std::map<std::string, std::uint32_t> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(dir).generic_string();
        if (it->is_directory()) rel += '/';
        // status() follows a symbolic link, so a link would be listed with the mode of its target.
        out[rel] = static_cast<std::uint32_t>(it->status().permissions()) & 0777;
    }
    return out;
}

// Rewrites a file in place with other bytes of the same length and sets its
// times back to what they were, to the nanosecond: a write that a size and a
// modification time cannot tell apart.
void rewrite_keeping_size_and_times(const fs::path& file, std::size_t at) {
    // The ASSERT macros in this helper return from the helper alone; the calling test goes on,
    // though it is marked as failed.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string bytes = read_file(file);
    ASSERT_LT(at, bytes.size());
    // Picks a replacement that differs from the present byte in either case, so the content really
    // changes even if the byte was '#' already.
    bytes[at] = bytes[at] == '#' ? '%' : '#';
    write_file(file, bytes);
    // Access and modification time can be set back, but the change time cannot: utimensat itself
    // moves st_ctime forward. That is the trace such a rewrite leaves in the file's metadata.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The pack's file under its temporary name in the app's backups folder.
std::vector<fs::path> beside_backups(const fs::path& backups) {
    // The order of a directory listing is unspecified, so callers compare the result as a whole
    // only where at most one file is expected. A folder that does not exist makes the iterator
    // throw.
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(backups)) out.push_back(item.path());
    return out;
}

// A folder packed while its app still ran, then changed before the backup is
// made: the backup holds the folder as it is at the backup, entry for entry,
// byte for byte and mode for mode, whatever the change; when nothing changed
// the pack itself becomes the backup. A file written just before the pack may
// change again within the same tick of the clock without its times moving,
// so it is packed again.
TEST_F(ArchiveTest, ABackupAfterAPackMadeAheadHoldsTheFolderAsItIsAtTheBackup) {
    // Text that compresses, and bytes that do not: the big file's deflated
    // bytes span several pieces either way.
    std::string text, noise;
    for (int i = 0; i < 20000; ++i) text += fmt::format("linha {:05} do arquivo grande\n", i);
    // A fixed seed gives the same bytes on each run. The top byte is used because the low bits of
    // such a generator repeat after short periods, which would let the data compress.
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    // One scenario with its own app id and so its own folder and backups. The hooks may be null,
    // which means that nothing happens at that point.
    struct Case {
        std::string app;
        std::function<void(const fs::path&)> before_pack;  // after the folder settled
        std::function<void(const fs::path&)> after_pack;
        // True if the pack's own file is expected to end up as the backup, false if a new file has
        // to be written; checked through the inode number.
        bool pack_is_the_backup;
    };
    const std::vector<Case> cases{
        {"nothing-changes", nullptr, nullptr, true},
        {"changed-added-removed", nullptr,
         [](const fs::path& dir) {
             // Covers the plain kinds of change in one go: a new size, a file added, a file and a
             // whole folder removed, a new folder, and a change of mode with the content left
             // alone.
             write_file(dir / "a.txt", "alpha, now longer");
             write_file(dir / "dir/new.txt", "new");
             fs::remove(dir / "gone.txt");
             fs::remove_all(dir / "old");
             write_file(dir / "fresh/y.txt", "y");
             fs::permissions(dir / "run.sh", fs::perms::owner_all, fs::perm_options::replace);
         },
         false},
        {"same-size-same-times", nullptr,
         [](const fs::path& dir) { rewrite_keeping_size_and_times(dir / "same.txt", 3); }, false},
        {"big-files-same-size-same-times", nullptr,
         [](const fs::path& dir) {
             // Both offsets lie far from the ends of their files (600000 and 300000 bytes), so the
             // changed byte falls within the data and not in its first or last piece.
             rewrite_keeping_size_and_times(dir / "big.txt", 300000);
             rewrite_keeping_size_and_times(dir / "noise.bin", 200000);
         },
         false},
        {"another-inode-same-size-same-times", nullptr,
         [](const fs::path& dir) {
             // Builds a second file with the size and times of the first and renames it over that
             // name. The path, size and times look untouched while the inode and the content
             // differ.
             struct stat before {};
             ASSERT_EQ(::stat((dir / "swap.txt").c_str(), &before), 0);
             write_file(dir / "swap.new", std::string(64, 'z'));
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "swap.new").c_str(), times, 0), 0);
             fs::rename(dir / "swap.new", dir / "swap.txt");
         },
         false},
        {"written-just-before-the-pack", [](const fs::path& dir) { write_file(dir / "a.txt", "alphA"); }, nullptr,
         false},
    };
    // All folders are built before the wait below, so one pause ages the files of every case.
    // Building them inside the second loop would need a pause for each.
    for (const Case& c : cases) {
        const fs::path dir = paths.app_dir(c.app);
        write_file(dir / "a.txt", "alpha");
        write_file(dir / "same.txt", std::string(64, 's'));
        write_file(dir / "swap.txt", std::string(64, 'w'));
        write_file(dir / "gone.txt", "gone");
        write_file(dir / "big.txt", text);
        write_file(dir / "noise.bin", noise);
        write_file(dir / "dir/sub/c.txt", "c");
        write_file(dir / "old/x.txt", "x");
        write_file(dir / "empty.txt", "");
        fs::create_directories(dir / "empty-folder");
        write_file(dir / "run.sh", "#!/bin/sh\n");
        // Gives the owner's execute bit to one file, so that comparing modes later is not a
        // comparison of equal values throughout.
        fs::permissions(dir / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    }
    // Older than the pack by more than its margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        const fs::path dir = paths.app_dir(c.app);
        const fs::path backups = data.root() / "backups" / c.app;
        // Runs after the pause, so what it writes is fresh when the pack starts. Here "alpha"
        // becomes "alphA", the same five bytes in length.
        if (c.before_pack) c.before_pack(dir);
        auto pack = pack_app_folder_ahead(paths, c.app);
        ASSERT_TRUE(pack) << pack.error().text();
        const auto packed = beside_backups(backups);
        // Must stop on failure, as packed[0] is read right below. It also shows that the pack
        // keeps to one file while it waits.
        ASSERT_EQ(packed.size(), 1u);
        EXPECT_TRUE(packed[0].filename().string().starts_with(c.app + ".zip.")) << packed[0];
        struct stat pack_stat {};
        // The inode is taken now because the backup may take over this file under another name,
        // after which the old path leads nowhere.
        ASSERT_EQ(::stat(packed[0].c_str(), &pack_stat), 0);
        if (c.after_pack) c.after_pack(dir);

        // Lends the pack through a plain pointer; the owner stays in this test and is let go
        // further down.
        auto zip = archive_app_folder(paths, c.app, "1.0", "2026-03-01T14-05-09Z", pack->get());
        ASSERT_TRUE(zip) << zip.error().text();
        // Destroys the pack before the folder is listed, as its temporary file may live as long as
        // the object does. If the pack became the backup, this must leave the finished ZIP in
        // place.
        pack->reset();
        // Only the backup is left: the pack became it or is gone.
        EXPECT_EQ(beside_backups(backups), std::vector<fs::path>{*zip});
        struct stat st {};
        ASSERT_EQ(::stat(zip->c_str(), &st), 0);
        // A rename keeps the inode number, so equal numbers mean that the pack's file was moved to
        // the backup's name instead of being written again.
        EXPECT_EQ(st.st_ino == pack_stat.st_ino, c.pack_is_the_backup);

        std::map<std::string, std::uint32_t> modes;
        const auto held = zip_tree(*zip, &modes);
        const auto tree = test::folder_tree(dir);
        // With equal sizes, finding each name of the folder among the entries is enough to prove
        // that the ZIP holds nothing extra, such as a file removed after the pack.
        EXPECT_EQ(held.size(), tree.size());
        for (const auto& [name, bytes] : tree) {
            ASSERT_TRUE(held.contains(name)) << name;
            // Compared inside EXPECT_TRUE so that a failure prints the name and not hundreds of
            // kilobytes of content.
            EXPECT_TRUE(held.at(name) == bytes) << name;
        }
        // Catches a backup that took its modes from the pack: run.sh is 0700 in the case that
        // replaces its permissions after packing.
        EXPECT_EQ(modes, folder_modes(dir));

        // And it restores.
        fs::remove_all(dir / "dir");
        ASSERT_TRUE(restore_app_from_zip(paths, c.app, *zip));
        EXPECT_EQ(test::folder_tree(dir), tree);
    }
}

// A pack that is gone or was never finished leaves nothing behind.
TEST_F(ArchiveTest, APackMadeAheadThatNoBackupTookUpLeavesNothing) {
    write_file(app_dir() / "a.txt", "alpha");
    {
        // The inner scope ends the pack's life without any backup made from it, as when an update
        // is given up between the two steps.
        auto pack = pack_app_folder_ahead(paths, "vexlo-edge");
        ASSERT_TRUE(pack) << pack.error().text();
        EXPECT_EQ(beside_backups(data.root() / "backups/vexlo-edge").size(), 1u);
    }
    // The backups folder it made goes too; one that was there stays.
    EXPECT_FALSE(fs::exists(data.root() / "backups/vexlo-edge"));
    // Now the backups folder exists beforehand and holds an older ZIP, so dropping the pack has to
    // remove its own file and nothing more.
    write_file(data.root() / "backups/vexlo-edge/vexlo-edge_0.9_2026-01-01T00-00-00Z.zip", "older");
    {
        auto pack = pack_app_folder_ahead(paths, "vexlo-edge");
        ASSERT_TRUE(pack) << pack.error().text();
    }
    EXPECT_EQ(beside_backups(data.root() / "backups/vexlo-edge"),
              std::vector<fs::path>{data.root() / "backups/vexlo-edge/vexlo-edge_0.9_2026-01-01T00-00-00Z.zip"});
    // Packing ahead reports a missing app folder with the same step name and wording as a direct
    // backup.
    auto missing = pack_app_folder_ahead(paths, "not-installed");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "passo archive falhou: " + paths.app_dir("not-installed").string() + " não existe");
}

TEST_F(ArchiveTest, ExecutableFilesStayExecutableThroughBackupAndRestore) {
    // A rolled-back app must still be able to start its own program.
    write_file(app_dir() / "Vexlo.Connect", "#!/bin/sh\n");
    // Adds to the existing mode instead of replacing it: 0644 with 0100 gives 0744, the value
    // expected from the ZIP below.
    fs::permissions(app_dir() / "Vexlo.Connect", fs::perms::owner_exec, fs::perm_options::add);
    write_file(app_dir() / "data.txt", "d");
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "2026-03-01T14-05-09Z");
    ASSERT_TRUE(zip) << zip.error().text();
    std::map<std::string, uint32_t> modes;
    // The file type bits are kept here, which is why the expected values start with 0100.
    for (const auto& e : read_zip(*zip)) modes[e.name] = e.attrs >> 16;
    EXPECT_EQ(modes.at("Vexlo.Connect"), 0100744u);  // its own mode: the owner's execute bit added
    EXPECT_EQ(modes.at("data.txt"), 0100644u);

    // Removes the folder completely, so the execute bit found afterwards can have come only from
    // the ZIP and not from a file left in place.
    fs::remove_all(app_dir());
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    const auto exec_bits = [](const fs::path& p) {
        return fs::status(p).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    };
    EXPECT_NE(exec_bits(app_dir() / "Vexlo.Connect"), fs::perms::none);
    EXPECT_EQ(exec_bits(app_dir() / "data.txt"), fs::perms::none);
}

TEST_F(ArchiveTest, MissingAppFolderFailsWithItsPath) {
    // Nothing has created the app folder at this point. The error has to name the full path, not
    // just the app id.
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "s");
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().text(), "passo archive falhou: " + app_dir().string() + " não existe");
}

TEST_F(ArchiveTest, WalkFollowsLinksInsideTheAppFolderWithoutLoopingAndRefusesLinksThatLeaveIt) {
    write_file(app_dir() / "dist/main.js", "main");
    // The target is resolved from dist, so ".." is the app folder itself; a walk that simply
    // followed it would go on through dist/up/dist/up without end.
    fs::create_directory_symlink("..", app_dir() / "dist/up");       // a cycle back to the app folder
    fs::create_symlink("dist/main.js", app_dir() / "main-link.js");  // a file link inside
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
    ASSERT_TRUE(zip) << zip.error().text();
    std::map<std::string, std::string> names;
    for (const auto& e : read_zip(*zip)) names[e.name] = e.data;
    // A link to a file is stored as a regular copy of its target's content under the link's own
    // name.
    EXPECT_EQ(names.at("main-link.js"), "main");
    EXPECT_TRUE(names.count("dist/up/"));
    // The four are dist/, dist/main.js, dist/up/ and main-link.js: the looping link is recorded as
    // a folder, but nothing is listed below it.
    EXPECT_EQ(names.size(), 4u);

    test::TempDir outside;
    write_file(outside.path() / "secret.txt", "s");
    // One link out of the app folder refuses the whole backup; it is neither skipped nor followed,
    // so the content outside does not get into a ZIP.
    fs::create_directory_symlink(outside.path(), app_dir() / "escape");
    auto refused = archive_app_folder(paths, "vexlo-edge", "1.0.0", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "passo archive falhou: caminho fora da pasta do app");
}

TEST_F(ArchiveTest, RestoreRemovesALinkedAppFolderWithoutTouchingWhatItPointsTo) {
    write_file(app_dir() / "keep.txt", "k");
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
    ASSERT_TRUE(zip);
    test::TempDir outside;
    write_file(outside.path() / "precious.txt", "p");
    fs::remove_all(app_dir());
    // Puts a link where the app folder was. A restore that cleared or filled the folder through
    // this path would delete or overwrite files of the folder outside.
    fs::create_directory_symlink(outside.path(), app_dir());
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    // The link itself has to be removed and a real folder put in its place; the last check below
    // then shows that the other side was left alone.
    EXPECT_FALSE(fs::is_symlink(app_dir()));
    EXPECT_EQ(read_file(app_dir() / "keep.txt"), "k");
    EXPECT_EQ(read_file(outside.path() / "precious.txt"), "p");
}

TEST_F(ArchiveTest, PruneKeepsThreeByNameOrderAndNeverTheOneJustWritten) {
    struct Case {
        std::vector<std::string> froms;  // the last one is the backup just written
        std::string removed;
    };
    // In the second case text order puts "1.10.0" before "1.7.0", so the newest backup is the
    // first candidate for removal. It is spared as the one just written, and 1.7.0, next in line,
    // goes instead.
    const std::vector<Case> cases{
        {{"1.2.0", "1.3.0", "1.4.0", "2.0.0"}, "1.2.0"},
        {{"1.7.0", "1.8.0", "1.9.0", "1.10.0"}, "1.7.0"},
    };
    for (const auto& c : cases) {
        // Starts each case without backups; those of the previous case would count towards the
        // three that are kept.
        fs::remove_all(data.root() / "backups");
        write_file(app_dir() / "f.txt", "1");
        fs::path last;
        for (const auto& from : c.froms) {
            auto zip = archive_app_folder(paths, "vexlo-edge", from, "2026-03-01T14-05-09Z");
            ASSERT_TRUE(zip) << zip.error().text();
            last = *zip;
        }
        write_file(data.root() / "backups/vexlo-edge/notes.txt", "not a backup");
        // Neither this file nor notes.txt may count: there are four backups and three are kept, so
        // counting one more would remove two files and fail the size check below.
        write_file(data.root() / "backups/vexlo-edge/old.ZIP", "not counted");
        auto removed = prune_app_backups(paths, "vexlo-edge", last);
        ASSERT_TRUE(removed) << removed.error().text();
        ASSERT_EQ(removed->size(), 1u);
        EXPECT_EQ(removed->front().filename(), "vexlo-edge_" + c.removed + "_2026-03-01T14-05-09Z.zip");
        EXPECT_TRUE(fs::exists(last));
        EXPECT_FALSE(fs::exists(removed->front()));
        EXPECT_TRUE(fs::exists(data.root() / "backups/vexlo-edge/notes.txt"));
        // A second pass has nothing left to remove.
        EXPECT_TRUE(prune_app_backups(paths, "vexlo-edge", last)->empty());
    }
    // An app that has no backups folder yields an empty list and no error, even with an empty path
    // for the backup to spare.
    EXPECT_TRUE(prune_app_backups(paths, "other-app", {})->empty());
}

// Backups made within one second (a quick retry after a failed rollback)
// share a time stamp: each one keeps its own file, the earlier ones whole, and
// the pruning still removes the oldest first and never the one just written.
TEST_F(ArchiveTest, BackupsOfOneSecondNeverReplaceOneAnother) {
    const std::string stamp = "2026-03-01T14-05-09Z";
    std::vector<fs::path> made;
    for (int i = 1; i <= 4; ++i) {
        // Each round writes its own number, so that unpacking the backups later tells them apart.
        write_file(app_dir() / "f.txt", std::to_string(i));
        auto zip = archive_app_folder(paths, "vexlo-edge", "1.0", stamp);
        ASSERT_TRUE(zip) << zip.error().text();
        made.push_back(*zip);
    }
    const fs::path dir = data.root() / "backups/vexlo-edge";
    // The first backup takes the plain name and later ones add a three-digit counter. Since '.'
    // sorts before '_' and the counter is padded, text order is also the order in which they were
    // made, which the pruning depends on.
    EXPECT_EQ(made, (std::vector<fs::path>{dir / "vexlo-edge_1.0_2026-03-01T14-05-09Z.zip",
                                           dir / "vexlo-edge_1.0_2026-03-01T14-05-09Z_002.zip",
                                           dir / "vexlo-edge_1.0_2026-03-01T14-05-09Z_003.zip",
                                           dir / "vexlo-edge_1.0_2026-03-01T14-05-09Z_004.zip"}));
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(made[i - 1].filename().string());
        test::TempDir unpacked;
        // Every backup is unpacked on its own, so one that was overwritten by a later round would
        // show the wrong number.
        ASSERT_TRUE(extract_zip(made[i - 1], unpacked.path()));
        EXPECT_EQ(read_file(unpacked.path() / "f.txt"), std::to_string(i));
    }
    auto removed = prune_app_backups(paths, "vexlo-edge", made.back());
    ASSERT_TRUE(removed) << removed.error().text();
    // With four files of one stamp, the plain name sorts first and is the one removed, so the
    // suffixed ones stay.
    EXPECT_EQ(*removed, std::vector<fs::path>{made.front()});
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(fs::exists(made[i]));
    // Nothing of the writer is left beside them.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    // Four backups less the pruned one; a temporary file left behind would make it more.
    EXPECT_EQ(files, 3u);
}

TEST_F(ArchiveTest, ZipEntriesThatWouldEscapeAreRefusedBeforeAnythingIsWritten) {
    test::TempDir work;
    // Lies three levels below the work folder, so that a name climbing one or two levels would
    // still land inside it, where the tree comparison sees it.
    const fs::path dest = work.path() / "a/b/dest";
    // Steps to the parent, absolute and network paths, drive letters, backslashes, and names that
    // come to nothing once "." is dropped. Backslashes are refused even though they are ordinary
    // characters in a file name on this platform.
    const std::vector<std::string> bad{"../x.txt",      "../../x.txt", "/x.txt",   "//server/share/x.txt",
                                       "C:/x.txt",      "c:x.txt",     "a\\b.txt", "ok/..\\..\\x.txt",
                                       "a/../../x.txt", ".",           "./"};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        fs::remove_all(work.path() / "z.zip");
        test::make_zip(work.path() / "z.zip", {{.name = name, .data = "evil"}});
        // Taken before the destination exists, so equality afterwards also proves that neither it
        // nor its parent folders were created for a refused archive.
        const auto before = test::folder_tree(work.path());
        auto st = extract_zip(work.path() / "z.zip", dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "passo restore falhou: entrada de ZIP recusada: " + name);
        EXPECT_EQ(test::folder_tree(work.path()), before);
    }

    // All names are judged first: a refused entry anywhere means nothing is written.
    test::make_zip(work.path() / "mixed.zip",
                   {{.name = "./a/b.txt", .data = "b"}, {.name = "dir/"}, {.name = "../evil", .data = "e"}});
    // Two good entries come before the bad one; writing as it reads would have left them behind,
    // so the names need a pass of their own before any extraction.
    auto st = extract_zip(work.path() / "mixed.zip", dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "passo restore falhou: entrada de ZIP recusada: ../evil");
    EXPECT_FALSE(fs::exists(dest));

    // "." components are dropped.
    test::make_zip(work.path() / "good.zip", {{.name = "./a/b.txt", .data = "b"}, {.name = "dir/"}});
    st = extract_zip(work.path() / "good.zip", dest);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(test::folder_tree(dest),
              (std::map<std::string, std::string>{{"a/", ""}, {"a/b.txt", "b"}, {"dir/", ""}}));
}

// ZIPs holding one member "m.txt" (5000 times "q") compressed with a method
// libzip cannot write here: LZMA, xz and zstd, as hex.
const std::pair<const char*, const char*> kForeignMethodZips[] = {
    {"lzma", "504b03043f0002000e0040bb905d124803632d00000088130000050000006d2e747874090405005d000080000038effb"
             "bffea3b15ee5f83fb2aa2655f868704170150f8dfd1e35d09080dffffd841000504b01023f033f0002000e0040bb905d"
             "124803632d000000881300000500000000000000000000008001000000006d2e747874504b0506000000000100010033"
             "000000500000000000"},
    {"xz", "504b03043f0000005f0000002100124803636000000088130000050000006d2e747874fd377a585a000004e6d6b44602"
           "00210116000000742fe5a3e01387001e5d0038effbbffea3b15ee5f83fb2aa2655f868704170150f8dfd1e35c9c1d600"
           "000000cd57211bc1966bdd00013a8827000000c29cc7dab1c467fb020000000004595a504b01023f003f0000005f0000"
           "0021001248036360000000881300000500000000000000000000000000000000006d2e747874504b0506000000000100"
           "010033000000830000000000"},
    {"zstd", "504b03043f0000005d0000002100124803631600000088130000050000006d2e74787428b52ffd04584d000010717101"
             "0083d3032cf752c5b1504b01023f003f0000005d00000021001248036316000000881300000500000000000000000000"
             "000000000000006d2e747874504b0506000000000100010033000000390000000000"},
};

// Turns pairs of hex digits into bytes, "7f0a" into 0x7f and 0x0a. A single digit left over at the
// end is ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST_F(ArchiveTest, ZipMembersOfEveryReadableMethodAndALargeFileAreExtracted) {
    test::TempDir work;
    const fs::path dest = work.path() / "dest";
    // 8 MiB of a pattern that shifts by one every 4093 bytes: two places 64 KiB apart differ by 16
    // or 17, so a block written twice or in the wrong place is noticed where a plain repeating
    // pattern would hide it.
    std::string large(8 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    const std::string text(5000, 'q');
    test::make_zip(work.path() / "methods.zip", {{.name = "stored.txt", .data = text, .stored = true},
                                                 {.name = "deflate.txt", .data = text},
                                                 {.name = "bzip2.txt", .data = text, .method = ZIP_CM_BZIP2},
                                                 {.name = "big/large.bin", .data = large}});
    auto st = extract_zip(work.path() / "methods.zip", dest);
    ASSERT_TRUE(st) << st.error().text();
    for (const auto* n : {"stored.txt", "deflate.txt", "bzip2.txt"}) EXPECT_EQ(read_file(dest / n), text) << n;
    EXPECT_TRUE(read_file(dest / "big/large.bin") == large);
    for (const auto& [method, hex] : kForeignMethodZips) {
        SCOPED_TRACE(method);
        write_file(work.path() / "foreign.zip", from_hex(hex));
        // Each method gets a destination of its own, so that m.txt from an earlier archive cannot
        // stand in for one that was not extracted.
        auto foreign = extract_zip(work.path() / "foreign.zip", work.path() / method);
        ASSERT_TRUE(foreign) << foreign.error().text();
        EXPECT_EQ(read_file(work.path() / method / "m.txt"), std::string(5000, 'q'));
    }

    // Sends the same large content through the tar path, which has its own code for reading and
    // writing.
    test::make_tar_gz(work.path() / "large.tar.gz", {{.name = "big/large.bin", .data = large}}, 1);
    auto tar = extract_tar_gz(work.path() / "large.tar.gz", work.path() / "staging");
    ASSERT_TRUE(tar) << tar.error().text();
    EXPECT_TRUE(read_file(work.path() / "staging/big/large.bin") == large);
}

TEST_F(ArchiveTest, ZipReadingErrorsAreArchiveStepErrors) {
    test::TempDir work;
    const fs::path dest = work.path() / "dest";

    auto missing = extract_zip(work.path() / "missing.zip", dest);
    ASSERT_FALSE(missing);
    // A file that cannot be opened is an I/O error, while one that opens but is not a readable ZIP
    // fails the step "archive". Refused entry names are a third case and come under "restore".
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);

    write_file(work.path() / "junk.zip", "this is not a zip archive at all");
    auto junk = extract_zip(work.path() / "junk.zip", dest);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), Error::Kind::StepFailed);
    EXPECT_EQ(junk.error().first(), "archive");

    test::make_zip(work.path() / "full.zip", {{.name = "big.bin", .data = std::string(200000, 'q')}});
    const std::string bytes = read_file(work.path() / "full.zip");
    // A ZIP keeps its central directory at the end, so the first half of the file has lost it.
    write_file(work.path() / "cut.zip", bytes.substr(0, bytes.size() / 2));
    auto cut = extract_zip(work.path() / "cut.zip", dest);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().first(), "archive");

    // Deflate64 (method 9) is not read: the entry fails with the reader's words.
    test::make_zip(work.path() / "d64.zip", {{.name = "f.txt", .data = "plain", .stored = true}});
    std::string d64 = read_file(work.path() / "d64.zip");
    const auto local = d64.find(std::string("PK\x03\x04", 4));
    const auto central = d64.find(std::string("PK\x01\x02", 4));
    // The method number is a two-byte little-endian field at offset 8 of the local header and 10
    // of the central one. The entry was stored, method 0, so the high byte is zero already and
    // setting the low byte is enough. Both headers are changed so that they agree.
    d64[local + 8] = 9;
    d64[central + 10] = 9;
    write_file(work.path() / "d64.zip", d64);
    auto deflate64 = extract_zip(work.path() / "d64.zip", dest);
    ASSERT_FALSE(deflate64);
    EXPECT_EQ(deflate64.error().first(), "archive");
    // Looks for a part of the message, as the rest of its wording is not fixed here.
    EXPECT_NE(deflate64.error().second().find("deflation-64-bit"), std::string::npos) << deflate64.error().text();
}

TEST_F(ArchiveTest, TarGzUnpacksFilesModesTimesAndSafeLinksIntoAnEmptiedDestination) {
    test::TempDir work;
    const fs::path dest = work.path() / "staging";
    // Extraction has to clear what an earlier attempt left, or stale files would mix with the new
    // release.
    write_file(dest / "leftover.txt", "from an earlier attempt");
    test::make_tar_gz(work.path() / "r.tar.gz",
                      {
                          {.name = "./", .type = TarEntry::Type::Dir, .mode = 0755},
                          {.name = "./bin/", .type = TarEntry::Type::Dir, .mode = 0755},
                          {.name = "./bin/tool", .data = "#!/bin/sh\n", .mode = 0755, .mtime = 1600000000},
                          {.name = "lib/deep/x.txt", .data = "x"},  // no folder entries of its own
                          {.name = "bin/npm", .type = TarEntry::Type::Symlink, .target = "../lib/deep/x.txt"},
                          {.name = "same.txt", .type = TarEntry::Type::Hardlink, .target = "lib/deep/x.txt"},
                          {.name = "./" + std::string(150, 'n') + "/long.txt", .data = "long"},
                          // A later file of the same name replaces a link instead of writing through it.
                          {.name = "x", .type = TarEntry::Type::Symlink, .target = "lib/deep/x.txt"},
                          {.name = "x", .data = "replaced"},
                      });
    // The archive starts with "./", the destination itself, which is accepted here although
    // extract_zip refuses an entry of that name. The entry with 150 times 'n' is longer than the
    // 100-byte name field of a tar header.
    auto st = extract_tar_gz(work.path() / "r.tar.gz", dest);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(fs::exists(dest / "leftover.txt"));
    EXPECT_EQ(read_file(dest / "bin/tool"), "#!/bin/sh\n");
    EXPECT_TRUE((fs::status(dest / "bin/tool").permissions() & fs::perms::owner_exec) != fs::perms::none);
    struct stat sb {};
    ASSERT_EQ(::stat((dest / "bin/tool").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1600000000);
    // Reads through the link: its target counts from bin, so "../lib/deep/x.txt" leads to
    // lib/deep/x.txt. The next line checks that the target text was kept as written.
    EXPECT_EQ(read_file(dest / "bin/npm"), "x");
    EXPECT_EQ(fs::read_symlink(dest / "bin/npm"), "../lib/deep/x.txt");
    // Two names for one inode; a copy made in place of a hard link would report 1.
    EXPECT_EQ(fs::hard_link_count(dest / "same.txt"), 2u);
    EXPECT_EQ(read_file(dest / (std::string(150, 'n') + "/long.txt")), "long");
    EXPECT_FALSE(fs::is_symlink(dest / "x"));
    EXPECT_EQ(read_file(dest / "x"), "replaced");
    // Writing "replaced" through the link x would have changed this file, so its old content
    // proves that the link was removed first.
    EXPECT_EQ(read_file(dest / "lib/deep/x.txt"), "x");
}

// A release of thousands of small files, with every way a later entry can meet
// an earlier one while that one may still be on its way to the disk: the same
// name again (at once and much later), a folder where a file was, a hard and
// a symbolic link to a file just written, files in folders that have no entry
// of their own, and files on both sides of the size up to which files are
// read whole. The result is what the entries say, read in stream order.
TEST_F(ArchiveTest, TarGzOfManySmallFilesUnpacksAsItsEntriesSayInStreamOrder) {
    using T = TarEntry::Type;
    // The modes expected below assume a mask of 022, whatever the caller's environment has. The
    // mask belongs to the whole process, so it is put back right after the extraction, ahead of
    // the first ASSERT that could return.
    const mode_t old_mask = ::umask(022);
    std::vector<TarEntry> entries;
    // The expected tree in the form of folder_tree: files map to their bytes, folders end in '/'
    // and map to nothing, links map to "->" and their target.
    std::map<std::string, std::string> want{};
    // Records the entry and the expected result together. A repeated name overwrites the earlier
    // expectation, just as the later entry has to win on disk.
    auto file = [&](const std::string& name, const std::string& data, unsigned mode = 0644,
                    std::int64_t mtime = 1700000000) {
        entries.push_back({.name = name, .data = data, .mode = mode, .mtime = mtime});
        want[name] = data;
    };
    auto folder = [&](const std::string& name) {
        entries.push_back({.name = name + "/", .type = T::Dir, .mode = 0755});
        want[name + "/"] = "";
    };
    file("dup.txt", "first");
    // 40 folders of 60 files each, 2400 in all, with sizes from a few bytes up to about 2200 and a
    // separate time for each file.
    for (int d = 0; d < 40; ++d) {
        const std::string dir = fmt::format("lib/m{:02}", d);
        if (d % 2 == 0) folder(dir);  // the odd ones appear only through their files
        for (int f = 0; f < 60; ++f)
            file(fmt::format("{}/f{:02}.js", dir, f), fmt::format("module {} {} ", d, f) + std::string(f * 37, 'x'),
                 f % 3 == 0 ? 0755 : 0644, 1600000000 + d * 100 + f);
    }
    // The archive has no entry for lib/ itself, so the extraction has to create it, as it must the
    // odd-numbered folders added on the next line.
    want["lib/"] = "";
    for (int d = 1; d < 40; d += 2) want[fmt::format("lib/m{:02}/", d)] = "";
    file("twice.txt", "a");
    file("twice.txt", "b");
    file("was-file", "file");
    // The folder's key has a trailing slash, so it does not replace the file's key by itself and
    // the old expectation has to go by hand.
    want.erase("was-file");
    folder("was-file");
    file("was-file/in.txt", "in");
    file("target.txt", "shared");
    // The link may be reached before target.txt is finished on disk; the expected content is the
    // target's, and the link count is checked further down.
    entries.push_back({.name = "hard.txt", .type = T::Hardlink, .target = "target.txt"});
    want["hard.txt"] = "shared";
    entries.push_back({.name = "soft.txt", .type = T::Symlink, .target = "target.txt"});
    want["soft.txt"] = "->target.txt";
    file("empty.txt", "");
    file("modes/suid", "s", 04755);
    file("modes/open", "o", 0777);
    file("modes/private", "p", 0600);
    want["modes/"] = "";
    // Exactly 1 MiB, and one byte more in the next file, so that both sides of the limit are
    // covered.
    file("sizes/whole", std::string(1024 * 1024, 'w'));
    file("sizes/streamed", std::string(1024 * 1024 + 1, 's'));
    want["sizes/"] = "";
    // Repeats the very first name after some 2400 other entries, so a late write of the first
    // version would show as "first".
    file("dup.txt", "last");

    test::TempDir work;
    test::make_tar_gz(work.path() / "r.tar.gz", entries, 1);
    const fs::path dest = work.path() / "staging";
    auto st = extract_tar_gz(work.path() / "r.tar.gz", dest);
    ::umask(old_mask);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(test::folder_tree(dest) == want);
    EXPECT_EQ(fs::hard_link_count(dest / "hard.txt"), 2u);

    // Permission bits as the writer of archives gives them: no suid, sgid or
    // sticky bit, less the file-creation mask; the archive's modification time.
    struct Stamp {
        std::string name;
        unsigned mode;
        std::int64_t mtime;
    };
    // Traced by hand: m07/f59 has 59 % 3 = 2, so 0644, and 1600000000 + 700 + 59 as its time.
    // 04755 loses the suid bit and becomes 0755, 0777 less 022 is 0755, and 0600 passes unchanged.
    for (const Stamp& s : {Stamp{"lib/m00/f00.js", 0755, 1600000000}, Stamp{"lib/m07/f59.js", 0644, 1600000759},
                           Stamp{"modes/suid", 0755, 1700000000}, Stamp{"modes/open", 0755, 1700000000},
                           Stamp{"modes/private", 0600, 1700000000}, Stamp{"sizes/whole", 0644, 1700000000},
                           Stamp{"sizes/streamed", 0644, 1700000000}, Stamp{"dup.txt", 0644, 1700000000}}) {
        SCOPED_TRACE(s.name);
        struct stat sb {};
        ASSERT_EQ(::stat((dest / s.name).c_str(), &sb), 0);
        // Masks with 07777 and not 0777, so that a suid, sgid or sticky bit that got through would
        // make the comparison fail.
        EXPECT_EQ(sb.st_mode & 07777, s.mode);
        EXPECT_EQ(sb.st_mtime, s.mtime);
    }
}

TEST_F(ArchiveTest, TarEntriesAndLinksThatWouldEscapeAreRefusedWithNothingWrittenOutside) {
    using T = TarEntry::Type;
    // Link targets are judged from the folder of the link: for d/l one ".." is the destination
    // itself and the second leaves it. Hard link targets count from the destination's root
    // instead.
    const std::vector<TarEntry> bad{
        {.name = "../x"},
        {.name = "a/../../x"},
        {.name = "/tmp/vexlo-evil-abs"},
        {.name = "C:/x"},
        {.name = "a\\b"},
        {.name = "l", .type = T::Symlink, .target = "../x"},
        {.name = "l", .type = T::Symlink, .target = "/etc"},
        {.name = "l", .type = T::Symlink, .target = "C:/Windows"},
        {.name = "l", .type = T::Symlink, .target = "a\\..\\..\\x"},
        {.name = "d/l", .type = T::Symlink, .target = "../../x"},
        {.name = "h", .type = T::Hardlink, .target = "../outside.txt"},
        {.name = "h", .type = T::Hardlink, .target = "/etc/passwd"},
    };
    test::TempDir work;
    // A real file for the hard link case to aim at, so that the refusal is not just the result of
    // a missing target.
    write_file(work.path() / "outside.txt", "o");
    const fs::path dest = work.path() / "staging";
    for (const auto& e : bad) {
        SCOPED_TRACE(e.name + " -> " + e.target);
        test::make_tar_gz(work.path() / "bad.tar.gz",
                          {{.name = "./", .type = T::Dir, .mode = 0755}, {.name = "first.txt", .data = "1"}, e});
        auto st = extract_tar_gz(work.path() / "bad.tar.gz", dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "passo extract falhou: entrada de tar recusada: " + e.name);
        // Unlike the ZIP case, a tar is read as a stream, so entries ahead of a bad one are on
        // disk before its name is known.
        EXPECT_EQ(read_file(dest / "first.txt"), "1");  // entries before it stay
        auto listing = test::folder_tree(work.path());
        EXPECT_EQ(listing.size(), 4u);  // bad.tar.gz, outside.txt, staging/, staging/first.txt
        EXPECT_FALSE(fs::exists("/tmp/vexlo-evil-abs"));
    }

    // A link that stays inside, then an entry written through it to climb out:
    // the writer refuses to pass through a link it made.
    test::make_tar_gz(work.path() / "chain.tar.gz", {{.name = "a/", .type = T::Dir, .mode = 0755},
                                                     {.name = "a/l", .type = T::Symlink, .target = ".."},
                                                     {.name = "a/l/m", .type = T::Symlink, .target = "../.."},
                                                     {.name = "a/l/m/escaped.txt", .data = "e"}});
    auto chain = extract_tar_gz(work.path() / "chain.tar.gz", dest);
    ASSERT_FALSE(chain);
    EXPECT_FALSE(fs::exists(work.path() / "escaped.txt"));
    // If followed, a/l is the destination, so m would be made there with "../.." leading to the
    // parent of the work folder, and the file would land in it.
    EXPECT_FALSE(fs::exists(work.path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(work.path() / "m"));

    // Two links that each read as staying inside: "b/.." looks like sub itself,
    // but b is the destination, so a would point at the destination's parent.
    test::make_tar_gz(work.path() / "climb.tar.gz", {{.name = "sub/", .type = T::Dir, .mode = 0755},
                                                     {.name = "sub/b", .type = T::Symlink, .target = ".."},
                                                     {.name = "sub/a", .type = T::Symlink, .target = "b/.."}});
    auto climb = extract_tar_gz(work.path() / "climb.tar.gz", dest);
    ASSERT_FALSE(climb);
    // The first link is accepted and the second refused, so the target has to be judged with the
    // links already made in mind and not by its text alone.
    EXPECT_EQ(climb.error().text(), "passo extract falhou: entrada de tar recusada: sub/a");
    EXPECT_FALSE(fs::is_symlink(dest / "sub/a"));
}

TEST_F(ArchiveTest, TarEntriesReachedThroughALinkOfTheSameArchiveAreRefusedWithNothingWrittenThroughIt) {
    using T = TarEntry::Type;
    // Every archive starts with a folder, a file in it and a link to the folder.
    const std::vector<TarEntry> start{{.name = "sub/", .type = T::Dir, .mode = 0755},
                                      {.name = "sub/f.txt", .data = "f"},
                                      {.name = "l", .type = T::Symlink, .target = "sub"},
                                      {.name = "d/", .type = T::Dir, .mode = 0755},
                                      {.name = "d/up", .type = T::Symlink, .target = ".."}};
    // Names and hard link targets that stay inside the destination on paper and even on disk; what
    // they share is a path that goes through, or ends at, a link made by the same archive.
    const std::vector<TarEntry> bad{
        {.name = "l/x.txt", .data = "through"},
        {.name = "./l//x.txt", .data = "through"},
        {.name = "l/newdir/", .type = T::Dir, .mode = 0755},
        {.name = "l/deep/x.txt", .data = "through"},
        {.name = "l/m", .type = T::Symlink, .target = "."},
        {.name = "l/h", .type = T::Hardlink, .target = "sub/f.txt"},
        {.name = "h", .type = T::Hardlink, .target = "l/f.txt"},  // target passes through the link
        {.name = "h", .type = T::Hardlink, .target = "d/up/sub/f.txt"},
        {.name = "h", .type = T::Hardlink, .target = "d/up"},  // a second copy of a link, read from elsewhere
        {.name = "d/up/sub/f.txt", .data = "overwritten"},
    };
    // Exactly what the opening entries produce, with both links intact. Comparing whole trees also
    // catches a file added to sub through the link l.
    const std::map<std::string, std::string> written{
        {"sub/", ""}, {"sub/f.txt", "f"}, {"l", "->sub"}, {"d/", ""}, {"d/up", "->.."}};
    test::TempDir work;
    const fs::path dest = work.path() / "staging";
    for (const auto& e : bad) {
        SCOPED_TRACE(e.name + " -> " + e.target);
        auto entries = start;
        entries.push_back(e);
        test::make_tar_gz(work.path() / "bad.tar.gz", entries);
        auto st = extract_tar_gz(work.path() / "bad.tar.gz", dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "passo extract falhou: entrada de tar recusada: " + e.name);
        EXPECT_EQ(test::folder_tree(dest), written);  // nothing new in sub, nothing beside the links
        auto listing = test::folder_tree(work.path());
        // The work folder's tree includes everything below staging, so it holds the five entries
        // plus the archive and staging/ itself, 7 in all.
        EXPECT_EQ(listing.size(), written.size() + 2);  // bad.tar.gz, staging/
    }

    // Refused with most of the stream still to come: the rest is never read.
    auto long_tail = start;
    long_tail.push_back(bad.front());
    // 8 MiB that follow the refused entry; the error and the tree have to be the same as without
    // them.
    long_tail.push_back({.name = "big.bin", .data = std::string(8 << 20, 'b')});
    test::make_tar_gz(work.path() / "long.tar.gz", long_tail, 1);
    auto long_st = extract_tar_gz(work.path() / "long.tar.gz", dest);
    ASSERT_FALSE(long_st);
    EXPECT_EQ(long_st.error().text(), "passo extract falhou: entrada de tar recusada: l/x.txt");
    EXPECT_EQ(test::folder_tree(dest), written);

    // An entry of the link's own name replaces the link: a folder is made in its
    // place and what the link pointed at is left as it was.
    auto entries = start;
    // With the link replaced by a real folder, the next entry no longer passes through a link,
    // which makes the same name "l/x.txt" acceptable here.
    entries.push_back({.name = "l/", .type = T::Dir, .mode = 0755});
    entries.push_back({.name = "l/x.txt", .data = "own"});
    // Replaces one link by another: from d, "../sub" is a folder inside the destination.
    entries.push_back({.name = "d/up", .type = T::Symlink, .target = "../sub"});
    test::make_tar_gz(work.path() / "ok.tar.gz", entries);
    auto st = extract_tar_gz(work.path() / "ok.tar.gz", dest);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(test::folder_tree(dest),
              (std::map<std::string, std::string>{
                  {"sub/", ""}, {"sub/f.txt", "f"}, {"l/", ""}, {"l/x.txt", "own"}, {"d/", ""}, {"d/up", "->../sub"}}));
}

TEST_F(ArchiveTest, BrokenTarGzIsAFileError) {
    test::TempDir work;
    std::string big;
    // Varied digits keep the compressed stream large, so that cutting it in half falls within the
    // data of a.bin.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919);
    test::make_tar_gz(work.path() / "full.tar.gz", {{.name = "a.bin", .data = big}, {.name = "b.txt", .data = "b"}});
    const std::string bytes = read_file(work.path() / "full.tar.gz");
    write_file(work.path() / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    auto cut = extract_tar_gz(work.path() / "cut.tar.gz", work.path() / "dest");
    ASSERT_FALSE(cut);
    // Faults in the gzip or tar data are I/O errors here, whereas a damaged ZIP is a failed step;
    // callers that branch on the kind see the two formats differently.
    EXPECT_EQ(cut.error().kind(), Error::Kind::Io);
    // The words after the Portuguese prefix are passed on from the reader and compared exactly, so
    // a reader with other wording fails this check.
    EXPECT_EQ(cut.error().text(), "erro de arquivo: truncated gzip input");

    auto missing = extract_tar_gz(work.path() / "missing.tar.gz", work.path() / "dest");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);

    write_file(work.path() / "junk.tar.gz", "not gzip");
    auto junk = extract_tar_gz(work.path() / "junk.tar.gz", work.path() / "dest");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), Error::Kind::Io);
    EXPECT_EQ(junk.error().text(), "erro de arquivo: Unrecognized archive format");
}

TEST_F(ArchiveTest, NamesOutsideAsciiSurviveBothFormatsInTheDefaultLocale) {
    write_file(app_dir() / "caf\u00e9/na\u00efve.txt", "n");
    write_file(app_dir() / std::string("bad\xff.txt"), "b");  // not UTF-8: stored as its bytes
    auto zip = archive_app_folder(paths, "vexlo-edge", "1.0.0", "a");
    ASSERT_TRUE(zip) << zip.error().text();
    std::map<std::string, std::string> names;
    // Keyed by the raw name, because the byte 0xff is not valid UTF-8 and has to come back
    // unchanged instead of converted.
    for (const auto& e : read_zip(*zip)) names[e.raw_name] = e.data;
    EXPECT_EQ(names.at("caf\u00e9/na\u00efve.txt"), "n");
    EXPECT_EQ(names.at("bad\xFF.txt"), "b");
    // The restore replaces the folder with what the ZIP holds, so reading both files afterwards
    // covers the names in both directions.
    ASSERT_TRUE(restore_app_from_zip(paths, "vexlo-edge", *zip));
    EXPECT_EQ(read_file(app_dir() / "caf\u00e9/na\u00efve.txt"), "n");
    EXPECT_EQ(read_file(app_dir() / "bad\xFF.txt"), "b");

    test::TempDir work;
    test::make_tar_gz(work.path() / "u.tar.gz", {{.name = "a\u00e7\u00e3o/\u00e9.txt", .data = "e"}});
    auto st = extract_tar_gz(work.path() / "u.tar.gz", work.path() / "dest");
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(read_file(work.path() / "dest/a\u00e7\u00e3o/\u00e9.txt"), "e");
}

// Needs no fixture, as names are judged by their text without a look at the disk. The result is an
// optional path, and no value means refused.
TEST(SafeRelativePath, JudgesNamesLexically) {
    EXPECT_EQ(safe_relative_path("./a/./b.txt"), fs::path("a/b.txt"));
    EXPECT_EQ(safe_relative_path("a//b/"), fs::path("a/b"));
    // Only a component that is exactly ".." counts as a step up; dots within a longer name are
    // ordinary characters.
    EXPECT_EQ(safe_relative_path("a..b/c..")->generic_string(), "a..b/c..");
    // An empty name is accepted and gives an empty path, so it is up to the caller to decide what
    // that means: extract_zip refuses "." and "./", while the tar extraction takes "./" as its
    // root.
    EXPECT_EQ(safe_relative_path(""), fs::path());
    // "a/.." is refused although it would end where it began: a step up is rejected wherever it
    // stands, not weighed against the components before it.
    for (const char* bad : {"..", "a/..", "/a", "\\a", "C:", "z:/a", "a\\b"})
        EXPECT_FALSE(safe_relative_path(bad)) << bad;
}

}  // namespace
}  // namespace vexlo
