// Low-level file writes that the standard library cannot express: permission
// bits for secrets, exclusive creation, and flushing to disk before a rename.
#pragma once

#include <expected>
#include <filesystem>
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

// Creates (or truncates, unless exclusive) the file and writes all of bytes.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts = {});

// Appends bytes to the file (created when missing) in one write, so lines of
// concurrent writers never interleave.
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from onto to, replacing to when it is a file.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexlo::platform
