// The one rule of the machine-state commands worth naming on its own: how much
// room an install needs on the data disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vexlo::commands {

// Three times the artifact (archive, unpacked copy, backup) plus 500 MB, in whole megabytes.
uint64_t required_install_mb(uint64_t needed_bytes);
// The refusal text when free_mb is short of what the artifact needs, else none.
std::optional<std::string> disk_space_shortfall(uint64_t needed_bytes, uint64_t free_mb,
                                                const std::filesystem::path& data_root);

}  // namespace vexlo::commands
