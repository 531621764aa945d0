// Whole-file reads and the write-then-rename that every record file uses, so a
// reader sees either the old or the new complete content, never a partial one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace vexlo::core {

namespace fs = std::filesystem;

// The most any of the launcher's own small files (settings, .env, markers,
// process records, version pointers, driver.json) may hold. Real ones hold a
// few hundred bytes; reading anything larger whole would let one damaged or
// planted file take the launcher's memory, so it is refused unread.
inline constexpr size_t kMaxSmallFileBytes = size_t{4} << 20;

// The whole file as bytes, or the operating system's error.
[[nodiscard]] std::expected<std::string, std::error_code> read_text_file(const fs::path& path);
// The same for one of the small files: above kMaxSmallFileBytes the error is
// file_too_large (EFBIG), and nothing beyond the bound is read.
[[nodiscard]] std::expected<std::string, std::error_code> read_small_file(const fs::path& path);
// The whole small file when it reads and is valid UTF-8; none on any failure.
// For the launcher's own files, where a file that does not read counts as absent.
std::optional<std::string> read_utf8_file(const fs::path& path);
// The error of reading a file as the user sees it: an oversized file is named
// with the bound it broke; any other failure is the system's text.
Error file_read_error(const fs::path& path, std::error_code ec);

// Writes bytes to a temporary file of its own, then renames it onto target. The
// temporary name is tmp followed by this process's id and a counter, so
// concurrent writers (threads or processes) never write into each other's file;
// it exists only for the rename. A failure leaves target as it was.
[[nodiscard]] Status write_file_atomic(const fs::path& target, std::string_view bytes, const fs::path& tmp,
                                       bool owner_only = false);
// The same with temporary names starting "<target>.tmp".
[[nodiscard]] Status write_file_atomic(const fs::path& target, std::string_view bytes, bool owner_only = false);

// Removes whatever is at path: a file, a folder with everything in it, or a
// symbolic link. A link (at path or anywhere below it) is removed as a link;
// the walk never descends through one, so nothing outside path is touched.
// Nothing at path is success; a failure stops at the first entry that cannot go.
[[nodiscard]] Status remove_tree(const fs::path& path);

}  // namespace vexlo::core
