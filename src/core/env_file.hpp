// The one editor of the apps' .env files: a line-oriented reader and writer that
// changes only the lines of the keys it is asked to change and keeps every other
// line (comments, blank lines, lines it cannot parse) where it was. Nothing is
// ever quoted, unquoted or escaped.
//
// Edits of one file come from several threads (the watchdog's starts, the start
// command, a release installation, the settings dialog) and from other programs
// on the same data folder, so every read-modify-write of a path runs under the
// file's edit lock (a process-wide mutex and flock on "<file>.lock"), and the new
// text replaces the file through a temporary file of its own and a rename. The file
// holds secrets: it is written readable by its owner only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vexlo::core {

// Keys compare as byte strings; std::string orders them by unsigned byte value.
using EnvMap = std::map<std::string, std::string>;

// The key of an entry line (KEY=VALUE, Unicode white space trimmed), or none for
// a blank line, a comment or a line without "=".
std::optional<std::string> parse_env_key(std::string_view line);
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

// Every entry of the file, the last line of a key winning; empty when the file
// is missing or does not read as UTF-8 text.
EnvMap env_file_read(const std::filesystem::path& path);
// True when some entry line holds the key, whatever its value.
bool env_file_has_key(const std::filesystem::path& path, std::string_view key);

// Replaces the first line of each given key with KEY=VALUE, drops its later
// lines, and appends the keys the file lacked in ascending key order. A missing
// file (and its folder) is created. A file that exists but does not read fails
// the edit with nothing written; so does a key or value holding CR, LF or NUL.
[[nodiscard]] Status env_file_upsert(const std::filesystem::path& path, const EnvMap& values);
// Succeeds when the file is missing or reads as UTF-8 text; a file that exists
// but does not read is the read's error. For callers that must not act on an
// empty reading of a file that holds values (say, a database password).
[[nodiscard]] Status env_file_check_readable(const std::filesystem::path& path);

// Drops every line of the given keys. A missing file is left missing.
[[nodiscard]] Status env_file_remove_keys(const std::filesystem::path& path, const std::vector<std::string>& keys);

}  // namespace vexlo::core
