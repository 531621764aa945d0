// Process environment and the few facts of the platform that the rest of the
// launcher must not hard-code (executable suffix, runtime target, base folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::platform {

// Suffix of executable file names: ".exe" on Windows, empty here.
inline constexpr std::string_view exe_suffix;
// The runtime target this build installs and reports.
inline constexpr std::string_view runtime_target = "linux-x64";

std::optional<std::string> get_env(const char* name);

// The per-user local application data folder: LOCALAPPDATA when set and
// absolute, else XDG_DATA_HOME when absolute, else $HOME/.local/share.
// Absent when none of these gives an absolute path in valid UTF-8.
std::optional<std::filesystem::path> local_app_data();

bool is_valid_utf8(std::string_view s);

// Whether a child process can be given this variable: here a name that is not
// empty and holds neither "=" nor NUL, and a value without NUL.
bool environment_entry_acceptable(std::string_view name, std::string_view value);

}  // namespace vexlo::platform
