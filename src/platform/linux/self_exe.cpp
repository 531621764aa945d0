#include "platform/self_exe.hpp"

#include <system_error>

namespace vexlo::platform {

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace vexlo::platform
