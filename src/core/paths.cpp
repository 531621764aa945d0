/*
 * Builds the launcher's paths from one root, claims that root for the current user and checks the
 * names that become path components. claim_from_env chains from_env and ensure_root, while most
 * path builders only join components without touching the disk. current_release_dir is the
 * exception: it reads a version pointer, whose text is trimmed and must pass
 * is_valid_version_folder before it is joined to a path.
 */
#include "core/paths.hpp"

#include <fmt/format.h>

#include "core/fs_util.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"

namespace vexlo::core {

Result<Paths> Paths::from_env() {
    auto base = platform::local_app_data();
    if (!base) return fail_with(std::string(kLocalAppDataMissing));
    return Paths{*base / "Vexlo"};
}

fs::path Paths::app_dir(std::string_view app) const { return root / "apps" / app; }
fs::path Paths::env_file(std::string_view app) const { return app_dir(app) / ".env"; }
fs::path Paths::versions_dir(std::string_view app) const { return app_dir(app) / "versions"; }
// A valid app name holds no dot, so this sibling of the app folder cannot be the folder of another
// app.
fs::path Paths::previous_dir(std::string_view app) const { return root / "apps" / fmt::format("{}.previous", app); }
fs::path Paths::app_log(std::string_view app) const { return root / "logs" / fmt::format("{}.log", app); }
fs::path Paths::runtime_bin(std::string_view dir) const { return root / "runtime" / dir / "bin"; }
fs::path Paths::download_dir(std::string_view platform, std::string_view version) const {
    // A valid platform id has no underscore, so the first one ends it and two different pairs
    // cannot share a folder: "loja" with "1.2_3" gives "loja_1.2_3".
    return root / "downloads" / fmt::format("{}_{}", platform, version);
}
fs::path Paths::settings_file() const { return root / "settings.json"; }
fs::path Paths::launcher_log_file() const { return root / "logs" / "launcher.log"; }
fs::path Paths::connect_dir() const { return root.parent_path() / "vexlo-connect"; }

fs::path Paths::current_release_dir(std::string_view app) const {
    if (auto v = read_version_pointer(app_dir(app), "current")) {
        fs::path dir = versions_dir(app) / *v;
        std::error_code ec;
        // A missing folder and a failed check both give false, so a pointer to a removed version
        // falls back to the app folder.
        if (fs::is_directory(dir, ec)) return dir;
    }
    return app_dir(app);
}

Status claim_private_folder(const fs::path& folder) {
    auto claimed = platform::claim_private_dir(folder);
    if (claimed) return {};
    switch (claimed.error().refusal) {
        case platform::FolderRefusal::symbolic_link:
            return fail(Error::io_message(fmt::format("a pasta {} é um link simbólico", folder.string())));
        case platform::FolderRefusal::not_a_folder:
            return fail(Error::io_message(fmt::format("{} não é uma pasta", folder.string())));
        case platform::FolderRefusal::other_owner:
            return fail(Error::io_message(fmt::format("a pasta {} pertence a outro usuário", folder.string())));
        case platform::FolderRefusal::none: break;
    }
    return fail(Error::io(claimed.error().error));
}

Status Paths::ensure_root() const { return claim_private_folder(root); }

Result<Paths> Paths::claim_from_env() {
    auto paths = from_env();
    if (!paths) return paths;
    if (auto st = paths->ensure_root(); !st) return fail_with(st.error().text());
    return paths;
}

Status Paths::ensure_base_dirs() const {
    // Root comes first: create_directories below would otherwise make it as a missing parent,
    // without narrowing it to its owner.
    if (auto st = ensure_root(); !st) return st;
    for (const char* name : {"apps", "backups", "downloads", "logs"}) {
        std::error_code ec;
        fs::create_directories(root / name, ec);
        if (ec) return fail(Error::io(ec));
    }
    return {};
}

bool is_valid_app_name(std::string_view name) {
    if (name.empty() || name.size() > 60 || name.front() == '-') return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_version_folder(std::string_view name) {
    // The loop allows no separator, and refusing a leading dot rules out "." and "..", so the name
    // stays a single component below versions/.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Status check_app_name(std::string_view name) {
    if (!is_valid_app_name(name)) return fail(Error::invalid_app_name(std::string(name)));
    return {};
}

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length or 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; the assignment to cp keeps its payload bits. NBSP
    // is C2 A0: n is 2, cp starts as 0x02, and (0x02 << 6) | 0x20 makes 0xA0. A stray continuation
    // byte gives 0, as does a sequence cut off by the end of the text.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;  // not a continuation byte: no code point here
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        size_t n = decode_utf8(s, begin, cp);
        // Bytes that do not decode end the trimming and stay in the text.
        if (n == 0 || !is_unicode_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // Walk back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        size_t n = decode_utf8(s, start, cp);
        // The code point must finish exactly at end; a blank followed by a stray continuation byte
        // does not, so both stay. For "1.2" followed by C2 A0 and LF, end goes 6, 5, 3 and leaves
        // "1.2".
        if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::optional<std::string> read_version_pointer(const fs::path& dir, std::string_view name) {
    auto text = read_utf8_file(dir / name);
    if (!text) return std::nullopt;
    std::string v = trim_unicode_whitespace(*text);
    // Checked after trimming, so a final line end is accepted, while an empty pointer or one with
    // a slash counts as none.
    if (!is_valid_version_folder(v)) return std::nullopt;
    return v;
}

// The value is written as given, and one that is_valid_version_folder refuses reads back as none.
// For "current" the temporary file is "current.tmp" in the same folder.
Status write_version_pointer(const fs::path& dir, std::string_view name, std::string_view value) {
    return write_file_atomic(dir / name, value, dir / fmt::format("{}.tmp", name));
}

}  // namespace vexlo::core
