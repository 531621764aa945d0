#include "supervise/app_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace vexlo::supervise {

namespace {

struct AppLocks {
    std::mutex process;
    std::mutex record;
};

// Keyed by the app's folder, so tests with data folders of their own do not
// share locks. Entries live as long as the process; there are only a few apps.
AppLocks& locks_of(const core::Paths& paths, std::string_view app) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<AppLocks>> table;
    std::string key = paths.app_dir(app).lexically_normal().native();
    std::lock_guard guard(table_lock);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<AppLocks>();
    return *slot;
}

}  // namespace

std::unique_lock<std::mutex> lock_app_process(const core::Paths& paths, std::string_view app) {
    return std::unique_lock<std::mutex>(locks_of(paths, app).process);
}

std::unique_lock<std::mutex> lock_process_record(const core::Paths& paths, std::string_view app) {
    return std::unique_lock<std::mutex>(locks_of(paths, app).record);
}

}  // namespace vexlo::supervise
