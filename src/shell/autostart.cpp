/*
 * Keeps the desktop entry that starts the launcher with the session, and judges from the entry's
 * text whether it is still in force. The start-up check picks out the deciding keys and compares
 * Exec with the value that would be written now; when that does not confirm the entry, the whole
 * file is written anew. Checking and writing share desktop_exec_value, so an entry written for a
 * program matches that same program later.
 */
#include "shell/autostart.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/app_identity.hpp"
#include "core/fs_util.hpp"
#include "platform/env.hpp"

namespace vexlo::shell {

namespace fs = std::filesystem;

namespace {

// The result is a view into s, so the text behind it must outlive it. A carriage return is cut
// only at the end, for lines that end in CRLF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct EntryKeys {
    std::string exec;
    bool hidden = false;
    bool gnome_disabled = false;
};

// Reads the keys of the [Desktop Entry] group that decide whether the entry runs.
EntryKeys read_entry_keys(std::string_view text) {
    EntryKeys keys;
    bool in_main_group = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // Without a further newline nl is npos: the line above took all the rest, and the empty
        // text ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another group's header switches matching off, so an Exec further down in that group
            // cannot replace the main one.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // A repeated key overwrites the earlier value, so the last one counts. The flags need the
        // exact words: Hidden=1 does not count as hidden.
        if (key == "Exec") keys.exec = std::string(value);
        else if (key == "Hidden") keys.hidden = value == "true";
        else if (key == "X-GNOME-Autostart-enabled") keys.gnome_disabled = value == "false";
    }
    return keys;
}

}  // namespace

core::Result<fs::path> autostart_entry_path() {
    fs::path base;
    if (auto xdg = platform::get_env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = platform::get_env("HOME"); home && fs::path(*home).is_absolute()) {
        base = fs::path(*home) / ".config";
    } else {
        return core::fail_with("nem XDG_CONFIG_HOME nem HOME estão definidas");
    }
    return base / "autostart" / fmt::format("{}.desktop", core::kAppIdentifier);
}

core::Result<std::string> desktop_exec_value(const fs::path& program) {
    const std::string& path = program.native();
    std::string quoted = "\"";
    for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return core::fail_with(fmt::format("caminho do executável inválido para autostart: {}", path));
        // Inside a quoted argument these four are escaped with a backslash; then
        // the value as a whole doubles every backslash (string escaping), and
        // a literal percent sign is written as "%%" (field codes).
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        // Three here and the character itself below make four: quoting turns one backslash into
        // two, string escaping doubles both. So a\b becomes a\\\\b, while a$b becomes a\\$b.
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

core::Result<std::string> autostart_entry_text(const fs::path& program) {
    auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name={}\n"
                       "Comment={}\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       core::kProductName, core::kAppDescription, *exec);
}

core::Result<bool> autostart_is_enabled(const fs::path& entry, const fs::path& program) {
    auto text = core::read_text_file(entry);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return false;
        return core::fail(core::Error::io(text.error()));
    }
    auto exec = desktop_exec_value(program);
    if (!exec) return std::unexpected(exec.error());
    EntryKeys keys = read_entry_keys(*text);
    // Exec is compared as text, not by meaning: a hand-edited line that names the same program
    // without quotes counts as not enabled.
    return keys.exec == *exec && !keys.hidden && !keys.gnome_disabled;
}

core::Status autostart_enable(const fs::path& entry, const fs::path& program) {
    auto text = autostart_entry_text(program);
    if (!text) return std::unexpected(text.error());
    std::error_code ec;
    // A folder that already exists is no error here, so enabling again works.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return core::fail(core::Error::io(ec));
    return core::write_file_atomic(entry, *text);
}

AutostartResult ensure_autostart_entry(const fs::path& entry, const fs::path& program) {
    // The error of a failed check is dropped at this point; only an error of the write below
    // reaches the caller.
    if (auto enabled = autostart_is_enabled(entry, program); enabled && *enabled)
        return {AutostartOutcome::AlreadyEnabled, {}};
    if (auto done = autostart_enable(entry, program); !done) return {AutostartOutcome::Failed, done.error()};
    return {AutostartOutcome::Enabled, {}};
}

}  // namespace vexlo::shell
