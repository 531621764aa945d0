// Low-level file writes that the standard library cannot express: permission
// bits for secrets, exclusive creation, and flushing to disk before a rename.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vexlo::platform {

struct WriteOptions {
    bool owner_only = false;  // readable and writable by the owner alone
    bool exclusive = false;   // fail with EEXIST when the file exists
    bool sync = false;        // flush the contents to disk before closing
};

// The whole file as bytes, or the errno of opening or reading it (a folder
// gives EISDIR). The descriptor is close-on-exec, so a child started meanwhile
// by another thread does not inherit it.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates (or truncates, unless exclusive) the file and writes all of bytes.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions opts = {});

// Appends bytes to the file (created when missing) in one write, so lines of
// concurrent writers never interleave.
std::error_code append_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from onto to, replacing to when it is a file.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexlo::platform
