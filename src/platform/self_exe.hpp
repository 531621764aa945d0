// Where the launcher's own program file lives: tools shipped beside it (adb)
// are preferred over copies found elsewhere on the machine, and the launcher's
// own update replaces that file and starts it again.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace vexlo::platform {

// The full path of the running executable, or nothing when the system does not
// tell. Once the file was replaced under the running program (the launcher's
// own update does that), this is still the path where the new file lives.
std::optional<std::filesystem::path> current_exe_path();

// Whether restart_self can start the program: its file is there and this user
// may run it. The system's error when not.
[[nodiscard]] std::error_code check_restart_self();

// Replaces the running program with a fresh start of the file at its
// executable's path (the new one after an update), with the arguments it was
// started with. Returns only on failure, with the system's error; descriptors
// are close-on-exec, so the new start inherits none of the old one's.
[[nodiscard]] std::error_code restart_self();

}  // namespace vexlo::platform
