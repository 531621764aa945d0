#include "platform/self_exe.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace vexlo::platform {

std::optional<std::filesystem::path> current_exe_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    // After the file was renamed over, the kernel names the old inode
    // "<path> (deleted)"; the program now at <path> is the one to use.
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = p.string();
    if (text.ends_with(kDeleted) && !std::filesystem::exists(p, ec)) {
        std::filesystem::path original(text.substr(0, text.size() - kDeleted.size()));
        if (std::filesystem::exists(original, ec)) return original;
    }
    return p;
}

namespace {

// The arguments the process was started with, argv[0] first; empty when the
// kernel does not tell.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    auto raw = read_file("/proc/self/cmdline", size_t{1} << 20);
    if (!raw) return args;
    std::string_view rest(*raw);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

}  // namespace

std::error_code check_restart_self() {
    auto exe = current_exe_path();
    if (!exe) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (::access(exe->c_str(), X_OK) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code restart_self() {
    auto exe = current_exe_path();
    if (!exe) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::string program = exe->string();
    std::vector<std::string> args = own_arguments();
    if (args.empty()) args.push_back(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    return {errno, std::generic_category()};
}

}  // namespace vexlo::platform
