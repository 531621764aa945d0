// Where the launcher's own program file lives: tools shipped beside it (adb)
// are preferred over copies found elsewhere on the machine.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace vexlo::platform {

// The full path of the running executable, or nothing when the system does not tell.
std::optional<std::filesystem::path> current_exe_path();

// Replaces the running program with a fresh start of its own executable, without
// arguments. Returns only on failure, with the system's error; descriptors are
// close-on-exec, so the new start inherits none of the old one's.
[[nodiscard]] std::error_code restart_self();

}  // namespace vexlo::platform
