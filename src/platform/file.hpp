// Low-level file writes that the standard library cannot express: permission
// bits, exclusive creation, and flushing to disk before a rename. Every file
// written here is readable and writable by its owner alone (0600): the
// launcher's files tell what a shop runs and holds, and the home folder's mode
// is not a guard to rely on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/native_handle.hpp"

namespace vexlo::platform {

struct WriteOptions {
    // The file holds a secret: a symbolic link at its name is refused (ELOOP)
    // rather than written through.
    bool owner_only = false;
    bool exclusive = false;  // fail with EEXIST when the file exists
    bool sync = false;       // flush the contents to disk before closing
};

// The whole file as bytes, or the errno of opening or reading it (a folder
// gives EISDIR). The descriptor is close-on-exec, so a child started meanwhile
// by another thread does not inherit it. A file of more than max_bytes gives
// EFBIG without being read further, so an oversized file costs no memory.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, size_t max_bytes = std::numeric_limits<size_t>::max());

// The end of a file, read backwards in blocks until enough(tail) holds, the
// start of the file is reached, or max_bytes are read. from_start tells whether
// bytes holds the whole file.
struct FileTail {
    std::string bytes;
    bool from_start = false;
};
[[nodiscard]] std::expected<FileTail, std::error_code> read_file_tail(
    const std::filesystem::path& path, size_t max_bytes, const std::function<bool(std::string_view)>& enough);

// Creates (or truncates, unless exclusive) the file and writes all of bytes.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts = {});

// Appends bytes to the file (created when missing) in one write, so lines of
// concurrent writers never interleave.
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from onto to, replacing to when it is a file.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames the file from to to only when nothing is at to (EEXIST otherwise), in
// one step: two writers that pick the same name never replace each other's file.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// An open descriptor (close-on-exec), closed when the handle goes.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(NativeHandle fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    NativeHandle fd() const { return fd_; }
    // Closes now, reporting what close(2) says (a delayed write error shows here).
    std::error_code close();

private:
    NativeHandle fd_ = kNoHandle;
};

// What a walk needs to know of one path, from a single stat that follows links.
struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool directory = false;
    bool regular = false;           // a plain file (not a FIFO, socket or device)
    bool executable = false;        // the owner's execute bit
    std::uint32_t permissions = 0;  // the mode's permission bits (07777)
    // Nanoseconds since the epoch. The change time cannot be set back by a
    // program, so with the inode it tells whether a file was written since.
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};
[[nodiscard]] std::expected<FileStat, std::error_code> stat_follow(const std::filesystem::path& path);

// One name in a folder and what it leads to (a link is followed).
struct FolderItem {
    std::string name;
    bool link = false;  // the name itself is a symbolic link
    std::expected<FileStat, std::error_code> stat;
};
// Lists a folder's names (without "." and "..") in the order the file system
// gives them, each looked at relative to the open folder rather than by its
// whole path.
[[nodiscard]] std::expected<std::vector<FolderItem>, std::error_code> list_folder(const std::filesystem::path& folder);

[[nodiscard]] std::expected<FileHandle, std::error_code> open_read(const std::filesystem::path& path);

// Opens a path for reading only when it is a plain file. Opening a FIFO waits
// for a writer and a device may do anything, so the open itself never blocks
// and anything else is refused (EINVAL).
[[nodiscard]] std::expected<FileHandle, std::error_code> open_read_regular(const std::filesystem::path& path);

// Creates or truncates a file for writing; the file is given permissions (owner-only
// unless asked otherwise), also when it existed with wider ones.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_write(
    const std::filesystem::path& path,
    std::filesystem::perms permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Reads into buffer from offset, resuming short reads: fewer bytes only at the end of the file.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::span<char> buffer,
                                                                  std::uint64_t offset);

// Creates "<target>.XXXXXX" exclusively beside target (mode 0600), for a file
// that is renamed onto target only once it is complete.
[[nodiscard]] std::expected<std::pair<FileHandle, std::filesystem::path>, std::error_code> create_unique_beside(
    const std::filesystem::path& target);

// Writes all of bytes at the file's position, or at offset.
std::error_code write_all(const FileHandle& file, std::string_view bytes);
std::error_code write_at(const FileHandle& file, std::string_view bytes, std::uint64_t offset);
// Copies length bytes of from, starting at offset, to the position of to (which
// moves past them), inside the kernel where it can; ENODATA when from ends first.
std::error_code copy_range(const FileHandle& from, std::uint64_t offset, const FileHandle& to, std::uint64_t length);
// Flushes a written file's contents to disk, so a rename that puts it in place
// of another never leaves an empty file after a power cut.
std::error_code sync_file(const std::filesystem::path& path);
// Flushes a folder's entries to disk, so a file created, renamed or removed in
// it stays so after a power cut.
std::error_code sync_folder(const std::filesystem::path& path);

// Puts a new file holding bytes in place of target in one rename, so readers see
// the old or the new whole content. The bytes are written to an unnamed file in
// target's folder (a named one where the file system has none), which takes a
// name of its own (temp_base, this process's id and a counter) only just before
// the rename: writers in several threads or processes never share a temporary
// file, and a writer killed while writing leaves nothing behind. opts.exclusive
// is ignored. A failure leaves target as it was.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_base, WriteOptions opts = {});

// The times a file is given, in seconds and nanoseconds since the epoch.
struct FileTimes {
    std::int64_t access_seconds = 0;
    std::int64_t access_nanoseconds = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// One file of an unpacked archive, whole, in as few calls as the system allows
// (create, one write for most files, the times, close): a release holds tens
// of thousands of them, and on a virtual machine each call costs more than the
// bytes. Unlike the launcher's own files it takes the archive's permission
// bits, which the caller has already masked as the process's file-creation
// mask would (the mask still applies). Anything but a folder already at path
// (a file, a link: never written through) is replaced; a folder fails. On a
// failure nothing is left at path.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode,
                               const std::optional<FileTimes>& times);

// The process's file-creation mask (umask), read without changing it where the
// system allows: setting it, even back, would race with threads creating files.
std::uint32_t file_creation_mask();

// Why a folder that must be this user's own was not taken.
enum class FolderRefusal {
    none,           // a system call failed: FolderError::error tells which way
    symbolic_link,  // a link stands there, wherever it points
    not_a_folder,   // a file (or anything else) stands there
    other_owner,    // a folder of another user
};
struct FolderError {
    FolderRefusal refusal = FolderRefusal::none;
    std::error_code error;  // the system's error when refusal is none
};

// Makes path a folder its owner alone may enter (0700), every missing folder on
// the way to it made 0700 as well, and opens it. What already stands at path is
// judged by the descriptor opened on it, never through a link: only a folder of
// this user is taken, and it loses its group and other bits through that
// descriptor. A folder another account made (or linked) first would let it
// swap whatever the launcher later reads or runs from there.
[[nodiscard]] std::expected<FileHandle, FolderError> claim_private_dir(const std::filesystem::path& path);

// Opens an existing folder only when it is this user's own and no link; it
// changes nothing there.
[[nodiscard]] std::expected<FileHandle, FolderError> open_own_dir(const std::filesystem::path& path);

// Opens a plain file of this user for reading, never through a link (ELOOP)
// and without waiting on a FIFO: a file of another user gives EPERM, anything
// but a plain file EINVAL. What is read through it is that file, whatever
// happens to its name meanwhile.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_own_file(const std::filesystem::path& path);

// A new folder only its owner may enter (0700), with a name of its own under
// the system's temporary folder ("<prefix>XXXXXX"): a private place for a copy
// that a program of the user's is handed.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(std::string_view prefix);

// The whole of the file name inside the open folder dir, only when it is a
// plain file of this user, opened without following a link (ELOOP) and without
// waiting on a FIFO; a file of another user gives EPERM, anything but a plain
// file EINVAL, and more than max_bytes EFBIG, unread.
[[nodiscard]] std::expected<std::string, std::error_code> read_own_file_at(const FileHandle& dir,
                                                                           const std::string& name, size_t max_bytes);

// Moves what file holds into dest and empties file in place. The copy takes the
// name dest (replacing what was there) as replace_file puts a file in place;
// file stays the same file, so a process that writes to it through a
// descriptor opened with O_APPEND goes on at its new start. Bytes written while
// the copy is made follow it into dest; only those written in the instant
// between the last read and the emptying are lost. Answers the bytes moved.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> move_contents_aside(const std::filesystem::path& file,
                                                                                const std::filesystem::path& dest);

// Whether what is at path belongs to the user this process acts as, and its
// permissions; of the link itself when a symbolic link is there.
struct FileOwnership {
    bool mine = false;
    std::filesystem::perms permissions = std::filesystem::perms::none;
    bool regular = false;
    bool link = false;
};
[[nodiscard]] std::expected<FileOwnership, std::error_code> ownership_of(const std::filesystem::path& path);

// Creates a new file for reading and writing (0600) in a folder others may write to: EEXIST
// when anything, a symbolic link included, is at path already, so the
// descriptor is always of a file this call made.
[[nodiscard]] std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path);

// Gives the open file the name target as well, never replacing anything there
// (EEXIST): the file named is the one written through file, whatever has
// happened to the name it was created under since.
std::error_code link_open_file(const FileHandle& file, const std::filesystem::path& target);

}  // namespace vexlo::platform
