#include "platform/self_exe.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vexlo::platform {

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::error_code restart_self() {
    auto exe = current_exe_path();
    if (!exe) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::string program = exe->string();
    char* argv[] = {program.data(), nullptr};
    execv(program.c_str(), argv);
    return {errno, std::generic_category()};
}

}  // namespace vexlo::platform
