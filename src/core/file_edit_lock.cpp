#include "core/file_edit_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace vexlo::core {

namespace fs = std::filesystem;

std::mutex& file_edit_mutex(const fs::path& file) {
    // One mutex per file for the life of the process; there are only a few such files.
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::error_code ec;
    fs::path abs = fs::absolute(file, ec);
    std::string key = (ec ? file : abs).lexically_normal().native();
    std::lock_guard guard(table_lock);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

FileEditLock lock_file_for_edit(const fs::path& file) {
    FileEditLock lock{std::unique_lock<std::mutex>(file_edit_mutex(file)), {}};
    fs::path lock_file = file;
    lock_file += ".lock";
    if (auto held = platform::FileLock::acquire(lock_file)) lock.across_processes = std::move(*held);
    return lock;
}

}  // namespace vexlo::core
