/*
 * Reads and edits KEY=VALUE files line by line. split_lines cuts the text into views, the parse
 * functions find each line's key, the editors build a new list of lines, and join_lines and
 * write_env put it back. Each public function that takes a path holds a lock on it before reading,
 * and the two editors keep theirs until the write is done, so an edit starts from the text it
 * replaces. The plain readers treat an unreadable file as an empty one; the editors and the
 * readability check use read_for_edit, which keeps a missing file apart from a failed read.
 */
#include "core/env_file.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/file_edit_lock.hpp"
#include "core/fs_util.hpp"
#include "core/paths.hpp"
#include "platform/env.hpp"

namespace vexlo::core {

namespace fs = std::filesystem;

namespace {

// Lines without their ends; a CR directly before an LF belongs to the line end.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "A=1\r\nB=2\n" gives "A=1" and "B=2",
    // with no empty line after the last LF.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = lf;
        // The end > start test keeps an empty line from looking at the character before it, which
        // belongs to the previous line or lies before the text.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

// Every line gets a plain LF, so an edit turns CRLF ends into LF and closes a last line that had
// no end.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// The file's text; a missing file is none, any other failure an error.
Result<std::optional<std::string>> read_for_edit(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text) {
        // Only this error may count as an empty start. Were others let through, an upsert would
        // replace a file whose lines it never saw.
        if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(file_read_error(path, text.error()));
    }
    if (!platform::is_valid_utf8(*text))
        return std::unexpected(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    return std::optional<std::string>(std::move(*text));
}

// A CR, LF or NUL would cut the line in two or end it early.
bool breaks_line(std::string_view s) {
    // The length 3 is spelled out because a view built from the bare literal would stop at the NUL
    // and not search for it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The message names the key but not the value, which may be a secret.
Status refuse_broken(std::string_view key) {
    return fail(Error::io_message(fmt::format("valor inválido para {}: quebra de linha ou caractere nulo", key)));
}

Status write_env(const fs::path& path, const std::string& text) {
    return write_file_atomic(path, text, /*owner_only=*/true);
}

}  // namespace

// Splits at the first "=", so " A = b=c " gives "A" and "b=c". "A=" gives an empty value, and a
// "#" after the "=" stays part of the value.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
    std::string rest = trim_unicode_whitespace(line);
    if (rest.empty() || rest.front() == '#') return std::nullopt;
    size_t eq = rest.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return std::pair{trim_unicode_whitespace(std::string_view(rest).substr(0, eq)),
                     trim_unicode_whitespace(std::string_view(rest).substr(eq + 1))};
}

std::optional<std::string> parse_env_key(std::string_view line) {
    auto kv = parse_env_line(line);
    if (!kv) return std::nullopt;
    return std::move(kv->first);
}

EnvMap env_file_read(const fs::path& path) {
    EnvMap out;
    std::lock_guard guard(file_edit_mutex(path));
    auto text = read_utf8_file(path);
    if (!text) return out;
    for (auto line : split_lines(*text))
        if (auto kv = parse_env_line(line)) out[std::move(kv->first)] = std::move(kv->second);
    return out;
}

bool env_file_has_key(const fs::path& path, std::string_view key) {
    std::lock_guard guard(file_edit_mutex(path));
    auto text = read_utf8_file(path);
    if (!text) return false;
    for (auto line : split_lines(*text))
        if (auto k = parse_env_key(line); k && *k == key) return true;
    return false;
}

Status env_file_upsert(const fs::path& path, const EnvMap& values) {
    // Every pair is checked before the folder or the file is touched, so a refusal leaves the disk
    // as it was.
    for (const auto& [k, v] : values)
        if (breaks_line(k) || breaks_line(v)) return refuse_broken(k);

    // The folder first: the lock file lives in it.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(Error::io(ec));
    }
    auto guard = lock_file_for_edit(path);
    auto text = read_for_edit(path);
    if (!text) return fail(text.error());

    // Keys whose new line is already in out. With A=9 to set, the lines "A=1", "#x", "A=2" become
    // "A=9", "#x".
    std::set<std::string, std::less<>> done;
    std::vector<std::string> out;
    if (*text) {
        for (auto line : split_lines(**text)) {
            auto key = parse_env_key(line);
            if (key) {
                // Only keys from values enter done, so repeated lines of other keys are kept.
                if (done.contains(*key)) continue;  // a later line of a key already replaced
                if (auto it = values.find(*key); it != values.end()) {
                    out.push_back(fmt::format("{}={}", it->first, it->second));
                    done.insert(*key);
                    continue;
                }
            }
            out.emplace_back(line);
        }
    }
    for (const auto& [k, v] : values)
        if (!done.contains(k)) out.push_back(fmt::format("{}={}", k, v));

    return write_env(path, join_lines(out));
}

Status env_file_check_readable(const fs::path& path) {
    std::lock_guard guard(file_edit_mutex(path));
    // A missing file comes back as a success holding no text, so it passes here.
    if (auto text = read_for_edit(path); !text) return fail(text.error());
    return {};
}

Status env_file_remove_keys(const fs::path& path, const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (breaks_line(k)) return refuse_broken(k);

    auto guard = lock_file_for_edit(path);
    auto text = read_for_edit(path);
    if (!text) return fail(text.error());
    // Returning before the write keeps a removal from creating an empty file.
    if (!*text) return {};

    std::vector<std::string> out;
    for (auto line : split_lines(**text)) {
        auto key = parse_env_key(line);
        if (key && std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
        out.emplace_back(line);
    }
    // Runs even when no key matched, so the file is still rewritten with LF line ends.
    return write_env(path, join_lines(out));
}

}  // namespace vexlo::core
