// Starting the launcher with the user's desktop session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.qarnelix.launcher.desktop) that runs the
// launcher's own executable without arguments. The user turns it off in the
// desktop's startup settings, which write Hidden=true or
// X-GNOME-Autostart-enabled=false into the entry; the launcher turns such an
// entry on again at its next start. Nothing here keeps state: the file is the state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vexlo::shell {

namespace fs = std::filesystem;

// The entry's file: $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then
// "autostart/com.qarnelix.launcher.desktop". Fails when neither is known.
[[nodiscard]] core::Result<fs::path> autostart_entry_path();

// The Exec value that runs the program without arguments, quoted and escaped
// as desktop entries require. Fails for a path no entry can hold (control characters).
[[nodiscard]] core::Result<std::string> desktop_exec_value(const fs::path& program);

// The whole entry the launcher writes for the program.
[[nodiscard]] core::Result<std::string> autostart_entry_text(const fs::path& program);

// True when the entry exists, runs exactly this program and the user has not
// turned it off. A missing entry is false; a folder or unreadable file an error.
[[nodiscard]] core::Result<bool> autostart_is_enabled(const fs::path& entry, const fs::path& program);

// Writes the entry (through a temporary file and a rename), creating its folder.
[[nodiscard]] core::Status autostart_enable(const fs::path& entry, const fs::path& program);

// What happened to the entry at start-up.
enum class AutostartOutcome { AlreadyEnabled, Enabled, Failed };
struct AutostartResult {
    AutostartOutcome outcome = AutostartOutcome::Failed;
    std::optional<core::Error> error;  // set when Failed
};

// Leaves an enabled entry alone; otherwise (also when the question itself
// failed) writes it enabled.
[[nodiscard]] AutostartResult ensure_autostart_entry(const fs::path& entry, const fs::path& program);

}  // namespace vexlo::shell
