// Where the launcher's own program file lives: tools shipped beside it (adb)
// are preferred over copies found elsewhere on the machine.
#pragma once

#include <filesystem>
#include <optional>

namespace vexlo::platform {

// The full path of the running executable, or nothing when the system does not tell.
std::optional<std::filesystem::path> current_exe_path();

}  // namespace vexlo::platform
