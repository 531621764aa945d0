// The platform's file calls, on real files: the bound on what a read takes in,
// secrets never written through a symbolic link, the modes every written file
// gets, the refusals (a folder, a FIFO, a name already taken) and the
// replacement that readers see whole or not at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

namespace fs = std::filesystem;

// The bound is inclusive: ten bytes pass with a maximum of 10 and are refused with 9. Refusal is
// an error and not a shortened result, so a caller cannot take part of a file for the whole.
TEST(ReadFile, AFileBeyondTheBoundIsRefusedUnread) {
    test::TempDir t;
    test::write_file(t.path() / "ten", "0123456789");
    struct Case {
        fs::path path;
        size_t max;
        int error;  // 0: read whole
    } cases[] = {
        {t.path() / "ten", 10, 0},
        {t.path() / "ten", 9, EFBIG},
        {t.path() / "ten", 0, EFBIG},
        // A /proc file reports no size: the bound holds while reading.
        {"/proc/self/mountinfo", 8, EFBIG},
        {t.path() / "missing", 10, ENOENT},
    };
    for (const auto& c : cases) {
        auto got = platform::read_file(c.path, c.max);
        if (c.error == 0) {
            ASSERT_TRUE(got) << c.path << " " << c.max;
            // The success case is compared with the size on disk, which would show a short read.
            EXPECT_EQ(got->size(), fs::file_size(c.path));
        } else {
            ASSERT_FALSE(got) << c.path << " " << c.max;
            EXPECT_EQ(got.error().value(), c.error) << c.path << " " << c.max;
        }
    }
}

// A secret is refused with ELOOP when the name is a link. With exclusive set the answer is EEXIST
// instead, because exclusive creation fails on any name already present, a link included.
TEST(WriteFile, ASecretIsNeverWrittenThroughASymbolicLink) {
    struct Case {
        const char* name;
        platform::WriteOptions opts;
        int error;  // 0: written through the link
    } cases[] = {
        {"owner only", {.owner_only = true}, ELOOP},
        {"owner only, exclusive", {.owner_only = true, .exclusive = true}, EEXIST},
        {"owner only, synced", {.owner_only = true, .sync = true}, ELOOP},
        // Files that hold no secret keep the ordinary meaning of a link.
        {"plain", {}, 0},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder because the plain write changes the target and the second
        // half removes it.
        test::TempDir t;
        const fs::path target = t.path() / "elsewhere";
        const fs::path name = t.path() / "local-api.json";
        test::write_file(target, "theirs");
        fs::create_symlink(target, name);
        std::error_code ec = platform::write_file(name, "token", c.opts);
        EXPECT_EQ(ec.value(), c.error) << c.name;
        EXPECT_EQ(test::read_file(target), c.error ? "theirs" : "token") << c.name;
        // The link itself must survive in all cases: a plain write goes through it and does not
        // put a regular file in its place.
        EXPECT_TRUE(fs::is_symlink(name)) << c.name;

        // A dangling link would otherwise create the file wherever it points.
        fs::remove(target);
        // With its target gone the link points at nothing. The owner-only writes must fail with
        // the same codes as before and create nothing there, while the plain write makes the
        // target anew.
        ec = platform::write_file(name, "token", c.opts);
        EXPECT_EQ(ec.value(), c.error) << c.name << " (dangling)";
        EXPECT_EQ(fs::exists(target), c.error == 0) << c.name << " (dangling)";
    }
}

// symlink_status looks at the name itself, so a link put in a file's place would not pass on its
// target's mode.
fs::perms perms_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }
// Mode 0600.
constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

// A folder can be opened for reading on Linux and only the read fails, so the error has to reach
// the caller instead of turning into empty content.
TEST(ReadFile, AFolderIsRefused) {
    test::TempDir t;
    auto got = platform::read_file(t.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().value(), EISDIR);
}

// The tail is read in blocks from the end until the predicate is content, the bound is reached or
// the file begins. from_start tells the caller whether the first byte returned is the file's
// first, and so whether the first line may be cut. The log is 228890 bytes, more than three blocks
// of 64 KiB, so stopping after one is visible.
TEST(ReadFileTail, ReadsBackwardsUntilEnoughOrTheBoundOrTheStart) {
    test::TempDir t;
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += "linha " + std::to_string(i) + "\n";  // about 200 KB
    test::write_file(t.path() / "log", lines);
    test::write_file(t.path() / "empty", "");
    // Satisfied from the fourth newline on. Lines here are at most 12 bytes, so one block holds
    // thousands of them.
    auto three_lines = [](std::string_view s) { return std::count(s.begin(), s.end(), '\n') > 3; };
    struct Case {
        const char* what;
        fs::path path;
        size_t max;
        std::function<bool(std::string_view)> enough;
        size_t want_size;
        bool from_start;
    } cases[] = {
        {"whole file", t.path() / "log", lines.size() + 1, nullptr, lines.size(), true},
        {"bound", t.path() / "log", 1000, nullptr, 1000, false},
        // One block of 64 KiB already holds more than three lines.
        {"enough", t.path() / "log", lines.size(), three_lines, 64 * 1024, false},
        {"empty file", t.path() / "empty", 10, nullptr, 0, true},
    };
    for (const auto& c : cases) {
        auto tail = platform::read_file_tail(c.path, c.max, c.enough);
        ASSERT_TRUE(tail) << c.what;
        EXPECT_EQ(tail->bytes.size(), c.want_size) << c.what;
        // The bytes must be an exact end of the file, which also shows that blocks read backwards
        // are joined in file order.
        EXPECT_TRUE(std::string_view(lines).ends_with(tail->bytes) || c.want_size == 0) << c.what;
        EXPECT_EQ(tail->from_start, c.from_start) << c.what;
    }
    // A null predicate leaves only the bound and the file's start as limits; neither hides an
    // error from opening or reading.
    for (auto [path, error] : {std::pair{t.path(), EISDIR}, std::pair{t.path() / "missing", ENOENT}}) {
        auto tail = platform::read_file_tail(path, 10, nullptr);
        ASSERT_FALSE(tail) << path;
        EXPECT_EQ(tail.error().value(), error) << path;
    }
}

// The mode passed to open counts only when the file is created, so narrowing an existing file
// takes a separate step. That is why each way of writing is tried on an existing file and on a new
// name.
TEST(WriteFile, EveryWrittenFileIsTheOwnersAlone) {
    test::TempDir t;
    struct Case {
        const char* what;
        // The common signature lets one loop drive all four ways; an error code that tests false
        // means success.
        std::function<std::error_code(const fs::path&)> write;
        std::string want;
    } cases[] = {
        {"write_file", [](const fs::path& p) { return platform::write_file(p, "novo"); }, "novo"},
        {"append_file", [](const fs::path& p) { return platform::append_file(p, "+"); }, "antigo+"},
        {"replace_file", [&](const fs::path& p) { return platform::replace_file(p, "novo", t.path() / "tmp-base"); },
         "novo"},
        {"open_write",
         [](const fs::path& p) {
             // Opening and writing can fail separately, so the lambda folds both into one error
             // code.
             auto f = platform::open_write(p);
             return f ? platform::write_all(*f, "novo") : f.error();
         },
         "novo"},
    };
    for (const auto& c : cases) {
        // A file an older launcher made readable by all is narrowed when written again.
        const fs::path existing = t.path() / (std::string(c.what) + "-existing");
        // The old text is longer than "novo", so a missing truncation would show: "antigo"
        // overwritten from its start would read "novogo".
        test::write_file(existing, "antigo");
        fs::permissions(existing, fs::perms::all);
        ASSERT_FALSE(c.write(existing)) << c.what;
        EXPECT_EQ(test::read_file(existing), c.want) << c.what;
        EXPECT_EQ(perms_of(existing), kOwnerRw) << c.what;

        const fs::path fresh = t.path() / (std::string(c.what) + "-fresh");
        ASSERT_FALSE(c.write(fresh)) << c.what;
        EXPECT_EQ(perms_of(fresh), kOwnerRw) << c.what;
    }
    // Only what was asked for is left in the folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 8);

    // A wider mode is given only when asked for.
    const auto wider = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                       fs::perms::others_exec;
    // The mode asked for is 0755, and the check is exact.
    auto wide = platform::open_write(t.path() / "script", wider);
    ASSERT_TRUE(wide);
    EXPECT_EQ(perms_of(t.path() / "script"), wider);
}

// The calls run while the array is being filled, in the order written and all on the same folder.
// The checks come afterwards, so "taken" and "folder" are examined once all the refusals have
// happened.
TEST(WriteFile, RefusalsLeaveWhatWasThere) {
    test::TempDir t;
    test::write_file(t.path() / "taken", "antigo");
    fs::create_directory(t.path() / "folder");
    struct Case {
        const char* what;
        std::error_code ec;
        int error;
    } cases[] = {
        {"exclusive onto a file", platform::write_file(t.path() / "taken", "x", {.exclusive = true}), EEXIST},
        {"write_file into a missing folder", platform::write_file(t.path() / "gone" / "x", "x"), ENOENT},
        {"append_file onto a folder", platform::append_file(t.path() / "folder", "x"), EISDIR},
        {"rename_replace from a missing file", platform::rename_replace(t.path() / "absent", t.path() / "taken"),
         ENOENT},
        {"rename_replace onto a folder", platform::rename_replace(t.path() / "taken", t.path() / "folder"), EISDIR},
        {"replace_file into a missing folder",
         platform::replace_file(t.path() / "gone" / "x", "x", t.path() / "gone" / "x.tmp"), ENOENT},
        {"replace_file onto a folder", platform::replace_file(t.path() / "folder", "x", t.path() / "folder-tmp"),
         EISDIR},
        {"sync_file of a missing file", platform::sync_file(t.path() / "absent"), ENOENT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ec.value(), c.error) << c.what;
    // The file was the target of two refused calls and the source of a third, and must have come
    // through them with its name and content.
    EXPECT_EQ(test::read_file(t.path() / "taken"), "antigo");
    EXPECT_TRUE(fs::is_empty(t.path() / "folder"));
    // The two entries are "taken" and "folder". A third would be a temporary file that a failed
    // replacement had not removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 2) << "no temporary file left";
}

// A rename only points the name at another file. The old one lives on while a handle holds it, so
// a reader sees either the old content whole or the new, not a mixture.
TEST(RenameReplace, AReaderOfTheReplacedFileKeepsItsContent) {
    test::TempDir t;
    test::write_file(t.path() / "settings.json", "velho");
    test::write_file(t.path() / "settings.json.new", "novo");
    // Opened before the replacement on purpose: opened afterwards, it would simply find the new
    // file.
    auto reader = platform::open_read(t.path() / "settings.json");
    ASSERT_TRUE(reader);
    ASSERT_FALSE(platform::rename_replace(t.path() / "settings.json.new", t.path() / "settings.json"));
    EXPECT_EQ(test::read_file(t.path() / "settings.json"), "novo");
    EXPECT_FALSE(fs::exists(t.path() / "settings.json.new"));
    char buf[16];
    auto n = platform::read_at(*reader, buf, 0);
    ASSERT_TRUE(n);
    // The buffer is not ended by a NUL, so the string is built from the count read.
    EXPECT_EQ(std::string(buf, *n), "velho");
}

// A log the launcher bounds: its content moves to the previous file, and the
// writer that holds it open for appending goes on at its new start.
TEST(MoveContentsAside, TheCopyTakesTheNameAndTheFileIsEmptiedInPlace) {
    test::TempDir t;
    const fs::path log = t.path() / "app.log";
    const fs::path previous = t.path() / "app.log.1";
    // Content from an earlier run, which must be replaced and not added to.
    test::write_file(previous, "older run\n");
    // O_APPEND is what lets the writer go on: each write goes to the file's current end. Without
    // it the next write would land at offset 11, the length of "first part\n", and leave a hole of
    // 11 zero bytes.
    const int writer = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    const std::string first = "first part\n";
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);

    auto moved = platform::move_contents_aside(log, previous);
    ASSERT_TRUE(moved) << moved.error().message();
    // The result is the number of bytes moved, here 11.
    EXPECT_EQ(*moved, first.size());
    EXPECT_EQ(test::read_file(previous), first);
    EXPECT_EQ(fs::file_size(log), 0u);
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    // Renaming the log would have kept its inode under the previous name, with the writer still
    // adding to it there. The log must keep its own inode so that the open descriptor and the name
    // stay on one file.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, emptied";
    EXPECT_EQ(fs::status(previous).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    const std::string second = "second part\n";
    ASSERT_EQ(::write(writer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    EXPECT_EQ(test::read_file(log), second) << "written at the new start, no hole before it";
    ::close(writer);
    // Also catches a temporary copy left behind.
    for (const auto& entry : fs::directory_iterator(t.path()))
        EXPECT_TRUE(entry.path() == log || entry.path() == previous) << entry.path();

    // Runs last, when the previous file holds known content, to show that the source is checked
    // before that file is touched.
    auto missing = platform::move_contents_aside(t.path() / "gone.log", previous);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(test::read_file(previous), first) << "a failure leaves the previous file as it was";
}

// Links are followed, so "link" must report what "file" does. A FIFO is neither directory nor
// regular, which is why those are two flags and not one.
TEST(StatFollow, TellsWhatIsAtThePathThroughLinks) {
    test::TempDir t;
    test::write_file(t.path() / "file", "12345");
    fs::permissions(t.path() / "file", fs::perms::owner_all);
    fs::create_directory(t.path() / "dir");
    fs::create_symlink(t.path() / "file", t.path() / "link");
    fs::create_symlink(t.path() / "absent", t.path() / "dangling");
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        // For a directory the execute bits mean permission to enter, so "dir" counts as executable
        // too; callers looking for a program must also check regular.
        bool directory, regular, executable;
        std::uint64_t size;
    } cases[] = {
        {"file", false, true, true, 5},
        {"link", false, true, true, 5},
        {"dir", true, false, true, 0},
        {"fifo", false, false, false, 0},
    };
    for (const auto& c : cases) {
        auto st = platform::stat_follow(t.path() / c.name);
        ASSERT_TRUE(st) << c.name;
        EXPECT_EQ(st->directory, c.directory) << c.name;
        EXPECT_EQ(st->regular, c.regular) << c.name;
        EXPECT_EQ(st->executable, c.executable) << c.name;
        // A directory's size depends on the file system, so only regular files have theirs
        // compared.
        if (c.regular) {
            EXPECT_EQ(st->size, c.size) << c.name;
        }
    }
    auto file = platform::stat_follow(t.path() / "file");
    auto link = platform::stat_follow(t.path() / "link");
    // Only the permission bits are given, without the bits for the file type.
    EXPECT_EQ(file->permissions, 0700u);
    // Device and inode together identify a file, so equal pairs show that two paths lead to the
    // same one.
    EXPECT_EQ(file->inode, link->inode);
    EXPECT_EQ(file->device, link->device);
    EXPECT_NE(file->inode, platform::stat_follow(t.path() / "dir")->inode);
    // A link to nothing gives the same error as a missing name; this call cannot tell them apart.
    for (const char* name : {"dangling", "absent"}) {
        auto st = platform::stat_follow(t.path() / name);
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().value(), ENOENT) << name;
    }
}

// A link to a plain file is accepted, since the type is judged on what it leads to. If opening the
// FIFO waited, this test would hang and not fail.
TEST(OpenReadRegular, AnythingButAPlainFileIsRefusedWithoutWaiting) {
    test::TempDir t;
    test::write_file(t.path() / "file", "dados");
    fs::create_symlink(t.path() / "file", t.path() / "link");
    fs::create_directory(t.path() / "dir");
    // Opening a FIFO for reading would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((t.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int error;  // 0: opened
    } cases[] = {
        {t.path() / "file", 0},     {t.path() / "link", 0}, {t.path() / "fifo", EINVAL},
        {t.path() / "dir", EINVAL}, {"/dev/null", EINVAL},  {t.path() / "absent", ENOENT},
    };
    for (const auto& c : cases) {
        auto f = platform::open_read_regular(c.path);
        EXPECT_EQ(f ? 0 : f.error().value(), c.error) << c.path;
        if (!f) continue;
        // The handle reads as usual once opened (the open itself did not block).
        char buf[8];
        // Reading at offset 1 of "dados" gives 4 bytes into a buffer of 8; a short count is the
        // normal end of a file.
        auto n = platform::read_at(*f, buf, 1);
        ASSERT_TRUE(n) << c.path;
        EXPECT_EQ(std::string(buf, *n), "ados") << c.path;
    }
}

// write_at must leave the handle's position alone. Ten bytes put it at 10, "ab" replaces offsets 2
// and 3, and "X" still lands at 10, which gives "01ab456789X".
TEST(FileHandle, PositionedReadsAndWritesAndACloseThatReports) {
    test::TempDir t;
    auto f = platform::open_write(t.path() / "data");
    ASSERT_TRUE(f);
    ASSERT_FALSE(platform::write_all(*f, "0123456789"));
    ASSERT_FALSE(platform::write_at(*f, "ab", 2));
    ASSERT_FALSE(platform::write_all(*f, "X"));  // at the position, after the ten bytes
    // Closing returns an error code because some write errors appear only then.
    EXPECT_FALSE(f->close());
    EXPECT_FALSE(f->close()) << "a second close is nothing";
    EXPECT_EQ(test::read_file(t.path() / "data"), "01ab456789X");

    auto r = platform::open_read(t.path() / "data");
    ASSERT_TRUE(r);
    struct Case {
        std::uint64_t offset;
        size_t size;
        std::string want;
    } cases[] = {{0, 4, "01ab"}, {8, 10, "89X"}, {11, 4, ""}, {100, 4, ""}};
    for (const auto& c : cases) {
        std::string buf(c.size, '?');
        auto n = platform::read_at(*r, buf, c.offset);
        ASSERT_TRUE(n) << c.offset;
        EXPECT_EQ(buf.substr(0, *n), c.want) << c.offset;
    }
    auto missing = platform::open_read(t.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
}

// Being in the target's own folder keeps the new file on the same file system, which a later
// rename onto the target needs.
TEST(CreateUniqueBeside, EachCallMakesANewOwnerOnlyFileBesideTheTarget) {
    test::TempDir t;
    const fs::path target = t.path() / "launcher";
    std::set<fs::path> names;
    for (int i = 0; i < 5; ++i) {
        auto made = platform::create_unique_beside(target);
        ASSERT_TRUE(made) << made.error().message();
        const auto& [file, name] = *made;
        EXPECT_EQ(name.parent_path(), t.path());
        EXPECT_TRUE(name.filename().string().starts_with("launcher.")) << name;
        // The name is the target's, a dot and six more characters; the X's only stand for the
        // length.
        EXPECT_EQ(name.filename().string().size(), std::string("launcher.XXXXXX").size()) << name;
        EXPECT_EQ(perms_of(name), kOwnerRw);
        // The files are not removed between calls, so a repeated name would make insert report
        // false.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // Only the neighbouring files are made; the target's own name stays free.
    EXPECT_FALSE(fs::exists(target));
    auto in_missing = platform::create_unique_beside(t.path() / "gone" / "launcher");
    ASSERT_FALSE(in_missing);
    EXPECT_EQ(in_missing.error().value(), ENOENT);
}

// Only root can give a folder or file to another user (nobody) here.
bool give_to_nobody(const fs::path& p) { return ::geteuid() == 0 && ::lchown(p.c_str(), 65534, 65534) == 0; }

TEST(ClaimPrivateDir, MakesOrNarrowsAFolderOnlyItsOwnerMayEnter) {
    test::TempDir t;
    fs::create_directory(t.path() / "wide");
    fs::permissions(t.path() / "wide", fs::perms::all);
    test::write_file(t.path() / "file", "x");
    fs::create_directory(t.path() / "mine");
    fs::permissions(t.path() / "mine", fs::perms::all);
    fs::create_directory_symlink(t.path() / "mine", t.path() / "link");
    fs::create_directory_symlink(t.path() / "nowhere", t.path() / "dangling");
    fs::create_directory(t.path() / "theirs");
    fs::permissions(t.path() / "theirs", fs::perms::all);
    // False unless the test runs as root, and then the cases that need another owner are left out.
    const bool other_user = give_to_nobody(t.path() / "theirs");
    // Three outcomes are told apart. An empty refusal expects success; FolderRefusal::none expects
    // a failure from the system, with its code in error; any other refusal is a decision about the
    // folder and carries code 0.
    struct Case {
        fs::path path;
        std::optional<platform::FolderRefusal> refusal;  // none: taken
        int error = 0;
    } cases[] = {
        {t.path() / "a" / "b" / "new", std::nullopt},
        {t.path() / "wide", std::nullopt},
        {t.path() / "file", platform::FolderRefusal::not_a_folder},
        // A link is refused wherever it points, this user's own folder included.
        {t.path() / "link", platform::FolderRefusal::symbolic_link},
        {t.path() / "dangling", platform::FolderRefusal::symbolic_link},
        {t.path() / "file" / "below", platform::FolderRefusal::none, ENOTDIR},
        {t.path() / "theirs", platform::FolderRefusal::other_owner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only this case is passed over. GTEST_SKIP would leave the test and drop the checks after
        // the loop as well.
        if (c.path == t.path() / "theirs" && !other_user) {
            std::cout << "[ SKIPPED  ] a folder of another user: only root can make one here\n";
            continue;
        }
        auto claimed = platform::claim_private_dir(c.path);
        if (!c.refusal) {
            ASSERT_TRUE(claimed) << claimed.error().error.message();
            // Success hands back an open descriptor, so the caller can go on with the very folder
            // that was checked, even if its name changes.
            EXPECT_TRUE(claimed->fd() >= 0);
            EXPECT_EQ(perms_of(c.path), fs::perms::owner_all);
            continue;
        }
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().refusal, *c.refusal);
        EXPECT_EQ(claimed.error().error.value(), c.error);
    }
    // The folder began as 0777 and "link" points to it, so a claim that followed the link would
    // have narrowed it to 0700.
    EXPECT_EQ(perms_of(t.path() / "mine"), fs::perms::all) << "nothing is done through a link";
    if (other_user) {
        EXPECT_EQ(perms_of(t.path() / "theirs"), fs::perms::all) << "another user's folder is left alone";
    }
    // Every folder made on the way is its owner's alone too.
    EXPECT_EQ(perms_of(t.path() / "a"), fs::perms::owner_all);
    EXPECT_EQ(perms_of(t.path() / "a" / "b"), fs::perms::owner_all);
}

// Files are looked up by name inside a folder already open and checked. What the folder holds is
// judged file by file: a link, a FIFO, a folder, another user's file and one past the bound each
// have their own error.
TEST(OpenOwnDir, ReadsOwnFilesOfAnOwnFolderOnly) {
    test::TempDir t;
    const fs::path dir = t.path() / "connector";
    fs::create_directory(dir);
    test::write_file(dir / "plain", "porta");
    test::write_file(t.path() / "outside", "segredo");
    fs::create_symlink(t.path() / "outside", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // 100 bytes against the bound of 64 used below.
    test::write_file(dir / "big", std::string(100, 'x'));
    test::write_file(dir / "theirs", "deles");
    const bool other_user = give_to_nobody(dir / "theirs");
    // Leads to the very folder that opens without trouble by its real name, so only the link can
    // be the reason for refusal.
    fs::create_directory_symlink(dir, t.path() / "linked");

    auto opened = platform::open_own_dir(dir);
    ASSERT_TRUE(opened);
    struct Case {
        const char* name;
        std::string bytes;  // read when error is 0
        int error;
    } cases[] = {
        {"plain", "porta", 0}, {"link", "", ELOOP},    {"folder", "", EINVAL}, {"fifo", "", EINVAL},
        {"big", "", EFBIG},    {"absent", "", ENOENT}, {"theirs", "", EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "theirs" && !other_user) continue;  // only root can make one here
        // The name is resolved from the open folder, not from a path. "link" must give ELOOP, and
        // the content of "outside" must not come back.
        auto read = platform::read_own_file_at(*opened, c.name, 64);
        if (c.error == 0) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, c.bytes);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().value(), c.error);
        }
    }
    auto through_link = platform::open_own_dir(t.path() / "linked");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().refusal, platform::FolderRefusal::symbolic_link);
    auto missing = platform::open_own_dir(t.path() / "absent");
    ASSERT_FALSE(missing);
    // A missing folder is not a refusal by rule, so the reason is none and the system's code tells
    // what happened.
    EXPECT_EQ(missing.error().refusal, platform::FolderRefusal::none);
    EXPECT_EQ(missing.error().error.value(), ENOENT);
    EXPECT_FALSE(fs::exists(t.path() / "absent")) << "opening creates nothing";
    // Giving the folder away comes last, because the checks above need it to be this user's own.
    if (other_user && give_to_nobody(dir)) {
        auto theirs = platform::open_own_dir(dir);
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error().refusal, platform::FolderRefusal::other_owner);
    }
}

// Unlike stat_follow, this looks at the link itself: "link" is reported as a link and not as
// regular, although it points to a regular file.
TEST(OwnershipOf, TellsWhetherItIsMineAndItsPermissionsOfTheLinkItself) {
    test::TempDir t;
    test::write_file(t.path() / "file", "x");
    fs::permissions(t.path() / "file", fs::perms::owner_read | fs::perms::group_read);
    fs::create_symlink(t.path() / "file", t.path() / "link");
    fs::create_directory(t.path() / "dir");
    struct Case {
        const char* name;
        bool regular, link;
    } cases[] = {{"file", true, false}, {"link", false, true}, {"dir", false, false}};
    for (const auto& c : cases) {
        auto o = platform::ownership_of(t.path() / c.name);
        ASSERT_TRUE(o) << c.name;
        EXPECT_TRUE(o->mine) << c.name;
        EXPECT_EQ(o->regular, c.regular) << c.name;
        EXPECT_EQ(o->link, c.link) << c.name;
    }
    // Mode 0440, not one a new file would normally get, so the value must have been read from the
    // file.
    EXPECT_EQ(platform::ownership_of(t.path() / "file")->permissions, fs::perms::owner_read | fs::perms::group_read);
    // Another user's file: only root can make one here.
    if (::chown((t.path() / "file").c_str(), 65534, 65534) == 0) {
        // Follows the loop, which needs the file to be this user's own.
        EXPECT_FALSE(platform::ownership_of(t.path() / "file")->mine);
    }
    auto missing = platform::ownership_of(t.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
}

// Exclusive creation counts a dangling link as a name in use. An ordinary creating open would
// follow it and make "elsewhere", which the last check rules out.
TEST(CreateNewFile, OnlyANameNothingHoldsIsTaken) {
    test::TempDir t;
    test::write_file(t.path() / "taken", "x");
    fs::create_symlink(t.path() / "elsewhere", t.path() / "dangling");
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"new", 0}, {"taken", EEXIST}, {"dangling", EEXIST}};
    for (const auto& c : cases) {
        auto f = platform::create_new_file(t.path() / c.name);
        EXPECT_EQ(f ? 0 : f.error().value(), c.error) << c.name;
    }
    EXPECT_EQ(perms_of(t.path() / "new"), kOwnerRw);
    EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
}

// The new name is given to the open file and not to whatever its first name now leads to. Linking
// by path would have published "outro", the other file's text.
TEST(LinkOpenFile, NamesTheFileWrittenWhateverHappenedToItsFirstName) {
    test::TempDir t;
    auto f = platform::create_new_file(t.path() / ".partial");
    ASSERT_TRUE(f);
    ASSERT_FALSE(platform::write_all(*f, "conteúdo"));
    // The first name is moved away and another file put there meanwhile.
    fs::rename(t.path() / ".partial", t.path() / "moved");
    test::write_file(t.path() / ".partial", "outro");
    ASSERT_FALSE(platform::link_open_file(*f, t.path() / "final"));
    EXPECT_EQ(test::read_file(t.path() / "final"), "conteúdo");
    test::write_file(t.path() / "taken", "antigo");
    // A name in use is refused and its file kept, where rename_replace would have replaced it.
    EXPECT_EQ(platform::link_open_file(*f, t.path() / "taken").value(), EEXIST);
    EXPECT_EQ(test::read_file(t.path() / "taken"), "antigo");
}

}  // namespace
}  // namespace vexlo
