/*
 * Reads, writes, copies, renames and inspects files and folders through Linux system calls,
 * returning system failures as error codes of the system category. Low-level loops that resume
 * after interruptions and short transfers carry the larger operations. Whole-file replacement
 * fills a new file first and only then renames it over the target, so a reader sees the old
 * content or the new. Moving contents aside builds on that replacement and empties the source
 * last. Private files and folders are opened first and checked through the descriptor, so the
 * check and later use concern the same object. The state shared between calls is the counter
 * behind temporary names.
 */
#include "platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexlo::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Everything the launcher writes is its user's alone: logs, settings, markers
// and downloads tell what a shop runs and holds, and the home folder's own mode
// (0755 on many systems) is not a guard to rely on.
constexpr mode_t kOwnerOnlyFileMode = 0600;

// Writes all of bytes, resuming after interruptions and short writes.
std::error_code write_all(int fd, std::string_view bytes) {
    // off counts the bytes already accepted. A write of 100 bytes that takes 60 leaves off at 60,
    // and the next call offers the remaining 40. Empty input makes no system call and succeeds.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

// The name a temporary file takes: unique within the process by the counter and
// across processes by the pid.
std::filesystem::path unique_temp_name(const std::filesystem::path& base) {
    // The atomic counter gives two threads different numbers even with the same base. In process
    // 4242 the first name for a.tmp is a.tmp.4242.1 and the next is a.tmp.4242.2.
    static std::atomic<uint64_t> counter{0};
    std::filesystem::path name = base;
    name += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1) + 1);
    return name;
}

// Writes bytes and flushes them when asked; the caller closes fd.
std::error_code fill(int fd, std::string_view bytes, const WriteOptions& opts) {
    if (opts.owner_only) ::fchmod(fd, 0600);
    if (auto ec = write_all(fd, bytes)) return ec;
    if (opts.sync && ::fsync(fd) != 0) return errno_code(errno);
    return {};
}

}  // namespace

// Reads from the start to the end of the file and fails with EFBIG as soon as the content exceeds
// max_bytes; a file of exactly max_bytes is accepted. No partial content is returned on failure.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    // The error number arrives as an argument, so it is read before close can change errno.
    auto fail = [fd](int e) {
        ::close(fd);
        return std::unexpected(errno_code(e));
    };
    struct stat st {};
    // A regular file that is already too large is refused before anything is read. Other kinds
    // report no useful size and are left to the bound in the loop.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uintmax_t>(st.st_size) > max_bytes) return fail(EFBIG);
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The size seen before reading does not hold for a file that grows
            // meanwhile or reports none (/proc), so the bound is kept here too.
            if (static_cast<size_t>(n) > max_bytes - out.size()) return fail(EFBIG);
            // out never grows beyond max_bytes, which keeps the unsigned subtraction above from
            // wrapping. With a limit of 100000 and 65536 bytes held, the next chunk may have at
            // most 34464.
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return fail(errno);
    }
    ::close(fd);
    return out;
}

// Collects the end of the file by reading blocks backwards from the size seen at opening. It stops
// at the start of the file, at max_bytes, or once enough, asked after each block with all bytes so
// far, returns true. An empty enough means no early stop.
std::expected<FileTail, std::error_code> read_file_tail(const std::filesystem::path& path, size_t max_bytes,
                                                        const std::function<bool(std::string_view)>& enough) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(errno_code(e));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(errno_code(EISDIR));
    }
    constexpr size_t kBlock = 64 * 1024;
    FileTail tail;
    off_t end = st.st_size;
    std::string block;
    while (end > 0 && tail.bytes.size() < max_bytes) {
        // The smallest of the three limits wins. For 150000 bytes and a maximum of 100000, the
        // first block is 65536 bytes at 84464 and the second 34464 bytes at 50000, which leaves
        // from_start false.
        size_t want = std::min<size_t>({kBlock, static_cast<size_t>(end), max_bytes - tail.bytes.size()});
        off_t at = end - static_cast<off_t>(want);
        block.resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd, block.data() + got, want - got, at + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                return std::unexpected(errno_code(e));
            }
            if (n == 0) break;  // the file shrank meanwhile (a restart emptied it)
            got += static_cast<size_t>(n);
        }
        block.resize(got);
        // Each block lies before those already held, so it goes in front to keep the bytes in file
        // order.
        tail.bytes.insert(0, block);
        end = at;
        if (enough && enough(tail.bytes)) break;
    }
    // end reaches 0 only when the blocks went back to the first byte; an empty file also counts,
    // since the loop never runs for it.
    tail.from_start = end == 0;
    ::close(fd);
    return tail;
}

// Writes straight into the named file. Without exclusive, an existing file is emptied at opening,
// so a later failure leaves it empty or partly written; replace_file keeps the old content until
// the new is complete.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts) {
    // With exclusive an existing name gives EEXIST and its content is untouched. With owner_only a
    // symbolic link as the last part of the path is refused instead of followed.
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (opts.exclusive ? O_EXCL : O_TRUNC) | (opts.owner_only ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags, kOwnerOnlyFileMode);
    if (fd < 0) return {errno, std::system_category()};
    (void)::fchmod(fd, kOwnerOnlyFileMode);  // an existing file keeps its old bits otherwise
    if (auto ec = write_all(fd, bytes)) {
        ::close(fd);
        return ec;
    }
    if (opts.sync && ::fsync(fd) != 0) {
        // errno is saved because the close that follows may overwrite it.
        int e = errno;
        ::close(fd);
        return {e, std::system_category()};
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return {errno, std::system_category()};
    return {};
}

// O_APPEND makes the kernel move to the current end for each write, so content added by another
// process in the meantime is not overwritten. A missing file is created.
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kOwnerOnlyFileMode);
    if (fd < 0) return {errno, std::system_category()};
    (void)::fchmod(fd, kOwnerOnlyFileMode);  // a file an older launcher made keeps its bits otherwise
    if (auto ec = write_all(fd, bytes)) {
        ::close(fd);
        return ec;
    }
    if (::close(fd) != 0) return {errno, std::system_category()};
    return {};
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed before the other one is taken over, and other is left with
// -1, which means it owns nothing. Without the self check, the object would keep the number of a
// descriptor it had just closed.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closes early so that the caller can see the error, which the destructor drops. Calling it on an
// empty handle, or a second time, succeeds without doing anything.
std::error_code FileHandle::close() {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the call, so the destructor cannot close the same number again after
    // another open has reused it. Linux has released the descriptor even when close reports EINTR,
    // so that is neither retried nor reported.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno != EINTR ? errno_code(errno) : std::error_code{};
}

namespace {
// The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
std::int64_t timespec_ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}
}  // namespace

namespace {
// Shared by stat_follow and list_folder. The mask 07777 drops the file type and keeps the set-id
// and sticky bits beside the nine access bits; executable looks at the owner's bit alone, so mode
// 0100755 gives permissions 0755 and executable true.
FileStat file_stat(const struct stat& st) {
    return FileStat{.size = static_cast<std::uint64_t>(st.st_size),
                    .device = static_cast<std::uint64_t>(st.st_dev),
                    .inode = static_cast<std::uint64_t>(st.st_ino),
                    .directory = S_ISDIR(st.st_mode),
                    .regular = S_ISREG(st.st_mode),
                    .executable = (st.st_mode & S_IXUSR) != 0,
                    .permissions = static_cast<std::uint32_t>(st.st_mode & 07777),
                    .modified_ns = timespec_ns(st.st_mtim),
                    .changed_ns = timespec_ns(st.st_ctim)};
}
}  // namespace

// Describes what a symbolic link points to, not the link; a link whose target is gone fails with
// ENOENT.
std::expected<FileStat, std::error_code> stat_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
    return file_stat(st);
}

// Lists the direct entries in the order the system returns them, without sorting. An entry that
// cannot be followed stays in the list with its error in stat.
std::expected<std::vector<FolderItem>, std::error_code> list_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_code(err));
    }
    // After fdopendir succeeds the stream owns fd, so closedir alone closes it. fd stays usable
    // for fstatat as long as closer lives.
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<FolderItem> items;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it first is what tells the two apart.
        errno = 0;
        const struct dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0) return std::unexpected(errno_code(errno));
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        FolderItem item{.name = std::string(name), .link = d->d_type == DT_LNK, .stat = {}};
        struct stat st {};
        // Some file systems do not report entry types, so the entry itself is examined without
        // following it to learn whether it is a link.
        if (d->d_type == DT_UNKNOWN) {
            if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code(errno));
            item.link = S_ISLNK(st.st_mode);
        }
        // This call follows links, so a link to a folder has link true and the folder's status. A
        // dangling link records ENOENT here and the listing goes on.
        if (::fstatat(fd, d->d_name, &st, 0) == 0) item.stat = file_stat(st);
        else item.stat = std::unexpected(errno_code(errno));
        items.push_back(std::move(item));
    }
    return items;
}

std::expected<FileHandle, std::error_code> open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return FileHandle(fd);
}

// Opens path only when it leads to a regular file, following links; other kinds that open give
// EINVAL. The kind is checked on the open descriptor, so a later change of the name does not
// matter.
std::expected<FileHandle, std::error_code> open_read_regular(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would wait for one before the
    // kind could be checked. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno_code(errno));
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));
    const int flags = ::fcntl(fd, F_GETFL);
    // The caller gets an ordinary blocking descriptor; the flag served only the opening.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_code(errno));
    return file;
}

// Creates the file or empties an existing one. The mode given to open is narrowed by the umask and
// ignored for existing files, so it is set once more on the descriptor.
std::expected<FileHandle, std::error_code> open_write(const std::filesystem::path& path,
                                                      std::filesystem::perms permissions) {
    const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_code(errno));
    (void)::fchmod(fd, mode);
    return FileHandle(fd);
}

// Fills buffer from offset without moving the file position. A result shorter than buffer means
// the end was reached, and 0 means that offset lies at or beyond it.
std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::span<char> buffer,
                                                    std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n =
            ::pread(file.fd(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The new file sits in target's folder, and so normally on its file system, which a later rename
// onto target needs. The caller owns both the handle and the name, and has to rename or remove the
// file.
std::expected<std::pair<FileHandle, std::filesystem::path>, std::error_code> create_unique_beside(
    const std::filesystem::path& target) {
    // mkostemp overwrites the six X characters in place, so name holds the real path after the
    // call.
    std::string name = target.native() + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    FileHandle file(fd);
    // mkostemp makes the file 0600, the mode of the launcher's other files.
    return std::pair{std::move(file), std::filesystem::path(std::move(name))};
}

std::error_code write_all(const FileHandle& file, std::string_view bytes) { return write_all(file.fd(), bytes); }

// Writes at a fixed offset without using or moving the file position. Writing beyond the end
// leaves a gap that reads as zeros. On Linux a descriptor opened with O_APPEND would append and
// ignore the offset.
std::error_code write_at(const FileHandle& file, std::string_view bytes, std::uint64_t offset) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::pwrite(file.fd(), bytes.data() + off, bytes.size() - off, static_cast<off_t>(offset + off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

// Copies exactly length bytes from offset in from to the current position of to, which moves
// along. It asks the kernel to copy first and changes to a buffer when that is not supported. A
// source that ends early gives ENODATA, with the bytes before it already written.
std::error_code copy_range(const FileHandle& from, std::uint64_t offset, const FileHandle& to, std::uint64_t length) {
    auto in = static_cast<loff_t>(offset);
    bool in_kernel = true;
    std::string buffer;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1ULL << 30));
        if (in_kernel) {
            // The kernel advances in itself, and the null pointer makes it use and advance the
            // position of to. Both are therefore right if the buffer has to take over halfway.
            const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), nullptr, want, 0);
            if (n > 0) {
                length -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return errno_code(ENODATA);
            if (errno == EINTR) continue;
            // Across file systems or on one that cannot: through a buffer instead.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno_code(errno);
            in_kernel = false;
        }
        // The buffer holds at most 1 MiB, although want may be up to 1 GiB. A remainder of 2.5 MiB
        // takes at least three rounds.
        buffer.resize(std::min<std::size_t>(want, 1 << 20));
        const ssize_t n = ::pread(from.fd(), buffer.data(), buffer.size(), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_code(errno);
        if (n == 0) return errno_code(ENODATA);
        if (auto ec = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ec;
        in += n;
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

// Flushes a file that was written earlier, perhaps through another descriptor; fsync works on the
// file, so opening it for reading is enough. A symbolic link is refused.
std::error_code sync_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno_code(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc != 0 ? errno_code(err) : std::error_code{};
}

// An existing file at to is replaced in one step. Both paths must be on the same file system,
// otherwise the call fails with EXDEV and nothing is moved.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
    return {};
}

// Fails with EEXIST when to already exists, and leaves both entries as they were. The check and
// the rename are one step in the kernel, so no other process can slip in between.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // File systems without the flag: a second name that cannot replace anything, then the first one goes.
    if (errno != EINVAL && errno != ENOSYS) return errno_code(errno);
    // link also fails with EEXIST rather than replace. Until the unlink below, the file has both
    // names.
    if (::link(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    if (::unlink(from.c_str()) != 0) return errno_code(errno);
    return {};
}

// Flushes the folder's own entries. Syncing a file does not ensure that its name survives a crash,
// so this belongs after a create or rename that must last.
std::error_code sync_folder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code(errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc != 0 ? errno_code(err) : std::error_code{};
}

namespace {

// Puts a new file in place of target in one rename; write fills it through the
// descriptor it is given (the caller of write closes nothing). See replace_file.
std::error_code replace_file_with(const std::filesystem::path& target, const std::filesystem::path& temp_base,
                                  const std::function<std::error_code(int)>& write) {
    const mode_t mode = kOwnerOnlyFileMode;
    // A name left by a killed writer whose pid came round again is passed over.
    constexpr int kNameTries = 8;
    // The temporary name must be on the same file system as target, since neither a link nor a
    // rename can cross to another.
    std::filesystem::path unique = unique_temp_name(temp_base);
    std::filesystem::path dir = target.parent_path();
    // A bare name such as settings has an empty parent, which open would reject; the current
    // folder is meant.
    if (dir.empty()) dir = ".";

    // O_TMPFILE makes a file without a name, which the kernel discards when the descriptor closes.
    // A failed or killed write therefore leaves nothing behind.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        if (auto ec = write(fd)) {
            ::close(fd);
            return ec;
        }
        // Only now does the file get a name, for the rename.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        // The entry in /proc is a link to the open file, so AT_SYMLINK_FOLLOW is needed to name
        // the file and not that entry. linkat never replaces, and EEXIST leads to another name, up
        // to eight in all.
        int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, unique.c_str(), AT_SYMLINK_FOLLOW);
        for (int tries = 1; linked != 0 && errno == EEXIST && tries < kNameTries; ++tries) {
            unique = unique_temp_name(temp_base);
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, unique.c_str(), AT_SYMLINK_FOLLOW);
        }
        int link_errno = errno;
        ::close(fd);
        if (linked != 0) return errno_code(link_errno);
    } else {
        // File systems without unnamed files answer one of these; anything else is the real error.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_code(errno);
        fd = ::open(unique.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        for (int tries = 1; fd < 0 && errno == EEXIST && tries < kNameTries; ++tries) {
            unique = unique_temp_name(temp_base);
            fd = ::open(unique.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        }
        if (fd < 0) return errno_code(errno);
        std::error_code ec = write(fd);
        // A close error matters only when the write succeeded; the first error is the one
        // returned.
        if (::close(fd) != 0 && !ec) ec = errno_code(errno);
        if (ec) {
            ::unlink(unique.c_str());
            return ec;
        }
    }
    // The target changes only here, after its content is complete. If the rename fails, the
    // temporary name is removed and the old target stays.
    if (::rename(unique.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(unique.c_str());
        return errno_code(e);
    }
    return {};
}

// Copies from's bytes from offset on to the end it has now, onto to's position;
// offset ends after the last byte copied.
std::error_code copy_to_end(int from, std::uint64_t& offset, int to) {
    // Because offset belongs to the caller, a second call carries on where the first ended. For
    // 300000 bytes, full reads take 262144 and then 37856; a later call starts at 300000 and
    // copies only what was added.
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        if (n == 0) return {};
        if (auto ec = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return ec;
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

// The target ends up as a new file with mode 0600, so other hard links to the old one keep the old
// content. The flush, when asked for, happens in fill before the rename, so the new name never
// refers to unflushed content.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_base, WriteOptions opts) {
    return replace_file_with(target, temp_base, [&](int fd) { return fill(fd, bytes, opts); });
}

// Copies the content of file to dest, replacing an existing dest, then empties file and returns
// the number of bytes copied. file keeps its inode, so a process that has it open for appending
// goes on writing to the same file.
std::expected<std::uint64_t, std::error_code> move_contents_aside(const std::filesystem::path& file,
                                                                  const std::filesystem::path& dest) {
    // Reading and truncating go through this one descriptor, so both concern the same file even if
    // its name changes meanwhile.
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno_code(errno));
    FileHandle source(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));

    std::uint64_t copied = 0;
    std::filesystem::path temp_base = dest;
    temp_base += ".tmp";
    if (auto ec = replace_file_with(dest, temp_base, [&](int out) { return copy_to_end(fd, copied, out); }))
        return std::unexpected(ec);
    // What was written while the copy took its name goes after it, so that
    // only the instant between this last read and the truncation is unguarded.
    const int tail = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (tail < 0) return std::unexpected(errno_code(errno));
    FileHandle dest_handle(tail);
    if (auto ec = copy_to_end(fd, copied, tail)) return std::unexpected(ec);
    // Truncation comes last: an error in any earlier step returns with the source still whole.
    if (::ftruncate(fd, 0) != 0) return std::unexpected(errno_code(errno));
    return copied;
}

}  // namespace vexlo::platform

namespace vexlo::platform {

// Creates path with the given mode, less the umask, and sets its times when they are given. An
// existing file or link of that name is removed first, not written through. After an error in
// writing, setting times or closing, the new file is removed.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode,
                               const std::optional<FileTimes>& times) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Only the nine access bits pass, so 04755 becomes 0755. O_EXCL also applies to the second
    // attempt, which fails if another process has taken the name again.
    int fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode & 0777));
    if (fd < 0 && errno == EEXIST) {
        // An earlier entry of the same name: replaced, as a writer of archives does.
        if (::unlink(path.c_str()) != 0) return errno_code(errno == EISDIR ? EEXIST : errno);
        fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode & 0777));
    }
    if (fd < 0) return errno_code(errno);
    std::error_code ec = write_all(fd, bytes);
    // The times are set after the content because writing would move the modification time again.
    // futimens expects access first, then modification.
    if (!ec && times) {
        const timespec ts[2] = {{static_cast<time_t>(times->access_seconds),
                                 static_cast<long>(times->access_nanoseconds)},
                                {static_cast<time_t>(times->modified_seconds),
                                 static_cast<long>(times->modified_nanoseconds)}};
        if (::futimens(fd, ts) != 0) ec = errno_code(errno);
    }
    // A delayed write error (a full disk on some file systems) shows at close.
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    if (ec) ::unlink(path.c_str());
    return ec;
}

std::uint32_t file_creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is octal text after the six characters of the label, and strtoul skips the
        // blank before it: 0022 gives 18, which is octal 022.
        if (line.starts_with("Umask:")) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    // No such line (an old kernel): the only way left is to set it and put it back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<std::uint32_t>(mask);
}

namespace {

// A FolderError carries either a system error with the reason none, or, from folder_refusal, a
// reason with an empty code.
std::unexpected<FolderError> folder_error(int err) {
    return std::unexpected(FolderError{FolderRefusal::none, errno_code(err)});
}
std::unexpected<FolderError> folder_refusal(FolderRefusal why) { return std::unexpected(FolderError{why, {}}); }

// Every missing folder above path, made 0700 from the top down. Folders that
// exist are left as they are: only those this call makes are its business.
std::error_code make_missing_parents(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    // Walks upwards until a folder exists, collecting missing ones deepest first. For /a/b/c/d
    // with only /a present it collects /a/b/c and /a/b; path itself is left to the caller.
    for (std::filesystem::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return errno_code(errno);
        missing.push_back(p);
    }
    // Reverse order creates each parent before its child. EEXIST is accepted because another
    // process may have made the folder since the check.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno_code(errno);
    return {};
}

// The folder at path opened without following a link, and its status, when it is
// this user's own.
std::expected<std::pair<FileHandle, struct stat>, FolderError> open_owned(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // The error alone does not tell a link from a plain file, so lstat looks at the entry to
        // choose the reason. If that fails too, the first error is returned.
        if (err != ELOOP && err != ENOTDIR) return folder_error(err);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return folder_error(err);
        return folder_refusal(S_ISLNK(st.st_mode) ? FolderRefusal::symbolic_link : FolderRefusal::not_a_folder);
    }
    FileHandle dir(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return folder_error(errno);
    if (!S_ISDIR(st.st_mode)) return folder_refusal(FolderRefusal::not_a_folder);
    // Owner and mode come from the open descriptor, so they describe the folder the caller
    // receives even if path is renamed afterwards.
    if (st.st_uid != ::geteuid()) return folder_refusal(FolderRefusal::other_owner);
    return std::pair{std::move(dir), st};
}

}  // namespace

// Makes the folder and its missing parents if needed, and returns it open with no access for group
// or others. An existing folder must belong to this user and not be a link.
std::expected<FileHandle, FolderError> claim_private_dir(const std::filesystem::path& path) {
    if (auto ec = make_missing_parents(path)) return std::unexpected(FolderError{FolderRefusal::none, ec});
    // An entry that already exists is no error yet; open_owned decides whether it is acceptable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return folder_error(errno);
    auto opened = open_owned(path);
    if (!opened) return std::unexpected(opened.error());
    // For mode 0755 the test below finds 055 set, and the mask 07700 leaves 0700. The owner's bits
    // are never widened.
    auto& [dir, st] = *opened;
    // A folder an older launcher made 0755 is narrowed.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.fd(), st.st_mode & 07700) != 0) return folder_error(errno);
    return std::move(dir);
}

// Applies the same checks as claim_private_dir, but creates nothing and leaves the mode alone.
std::expected<FileHandle, FolderError> open_own_dir(const std::filesystem::path& path) {
    auto opened = open_owned(path);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->first);
}

namespace {

// name under dirfd (AT_FDCWD: as a path) opened for reading when it is a plain
// file of this user, with its status.
std::expected<std::pair<FileHandle, struct stat>, std::error_code> open_own_at(int dirfd, const char* name) {
    // O_NOFOLLOW refuses a link in the last part of the name, and O_NONBLOCK keeps a named pipe
    // from stalling the open; it is cleared once the file has passed the checks. Another kind
    // gives EINVAL, another owner EPERM.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code(errno));
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EINVAL));
    if (st.st_uid != ::geteuid()) return std::unexpected(errno_code(EPERM));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_code(errno));
    return std::pair{std::move(file), st};
}

}  // namespace

std::expected<FileHandle, std::error_code> open_own_file(const std::filesystem::path& path) {
    auto opened = open_own_at(AT_FDCWD, path.c_str());
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->first);
}

// mkdtemp picks the ending and makes the folder with mode 0700 in one step. With /tmp as base, the
// prefix app- yields /tmp/app- and six characters. Removing the folder is up to the caller.
std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    std::string name = (base / prefix).native() + "XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno_code(errno));
    return std::filesystem::path(std::move(name));
}

// Resolves name relative to the open folder, so renaming that folder in the meantime does not
// redirect the read. The size is checked first and the bound again for each chunk, as in
// read_file, because the file may grow.
std::expected<std::string, std::error_code> read_own_file_at(const FileHandle& dir, const std::string& name,
                                                             size_t max_bytes) {
    auto opened = open_own_at(dir.fd(), name.c_str());
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->first.fd();
    if (static_cast<uintmax_t>(opened->second.st_size) > max_bytes) return std::unexpected(errno_code(EFBIG));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (static_cast<size_t>(n) > max_bytes - out.size()) return std::unexpected(errno_code(EFBIG));
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return out;
        if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
}

// Describes the entry itself without following a link, so link and regular are never both true.
std::expected<FileOwnership, std::error_code> ownership_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_code(errno));
    return FileOwnership{.mine = st.st_uid == ::geteuid(),
                         .permissions = static_cast<std::filesystem::perms>(st.st_mode & 07777),
                         .regular = S_ISREG(st.st_mode),
                         .link = S_ISLNK(st.st_mode)};
}

// Fails with EEXIST when anything already has the name, even a dangling link. The handle can also
// read back what was written.
std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFileMode);
    if (fd < 0) return std::unexpected(errno_code(errno));
    return FileHandle(fd);
}

// Gives an open file a further name through its entry in /proc, as replace_file_with does. An
// existing target fails with EEXIST and is not replaced; target must be on the file's own file
// system.
std::error_code link_open_file(const FileHandle& file, const std::filesystem::path& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno_code(errno);
    return {};
}

}  // namespace vexlo::platform
