// Low-level file writes that the standard library cannot express: permission
// bits for secrets, exclusive creation, and flushing to disk before a rename.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace vexlo::platform {

struct WriteOptions {
    // Readable and writable by the owner alone. Such a file holds a secret, so a
    // symbolic link at its name is refused (ELOOP) rather than written through.
    bool owner_only = false;
    bool exclusive = false;   // fail with EEXIST when the file exists
    bool sync = false;        // flush the contents to disk before closing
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
[[nodiscard]] std::expected<FileTail, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                                      size_t max_bytes,
                                                                      const std::function<bool(std::string_view)>& enough);

// Creates (or truncates, unless exclusive) the file and writes all of bytes.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts = {});

// Appends bytes to the file (created when missing) in one write, so lines of
// concurrent writers never interleave.
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from onto to, replacing to when it is a file.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts a new file holding bytes in place of target in one rename, so readers see
// the old or the new whole content. The bytes are written to an unnamed file in
// target's folder (a named one where the file system has none), which takes a
// name of its own (temp_base, this process's id and a counter) only just before
// the rename: writers in several threads or processes never share a temporary
// file, and a writer killed while writing leaves nothing behind. opts.exclusive
// is ignored. A failure leaves target as it was.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_base, WriteOptions opts = {});

}  // namespace vexlo::platform
