// The user's own folders that the launcher proposes for saving files: the
// Downloads folder and the home (profile) folder, as the desktop names them.
#pragma once

#include <filesystem>
#include <optional>

namespace vexlo::platform {

// XDG_DOWNLOAD_DIR of the user's user-dirs.dirs; none when it is not set to an absolute path.
std::optional<std::filesystem::path> downloads_dir();
// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

}  // namespace vexlo::platform
