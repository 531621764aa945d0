/*
 * Keeps one cancel flag per platform id in a map under one mutex: registering stores a shared
 * flag, triggering sets it, and the registration's destructor erases the entry, while the
 * operation goes on polling its own reference.
 */
#include "install/cancel_flags.hpp"

#include <fmt/format.h>

namespace vexlo::install {

CancelFlag register_cancel_flag(CancelFlags& flags, std::string_view platform) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(flags.mu);
    flags.flags.insert_or_assign(std::string(platform), flag);
    return flag;
}

core::Status trigger_cancel_flag(const core::AppHandle& app, std::string_view platform) {
    auto flags = app.state<CancelFlags>();
    std::lock_guard lk(flags->mu);
    auto it = flags->flags.find(std::string(platform));
    if (it == flags->flags.end())
        return core::fail_with(fmt::format("nenhuma instalação de {} em andamento", platform));
    // Relaxed is enough: the flag publishes no other data, so the polling thread only has to see
    // the value eventually.
    it->second->store(true, std::memory_order_relaxed);
    return {};
}

void unregister_cancel_flag(const core::AppHandle& app, std::string_view platform) {
    auto flags = app.state<CancelFlags>();
    std::lock_guard lk(flags->mu);
    flags->flags.erase(std::string(platform));
}

CancelRegistration::~CancelRegistration() {
    try {
        unregister_cancel_flag(app_, platform_);
    } catch (...) {
        // No registered CancelFlags means nothing was ever stored under this id.
    }
}

}  // namespace vexlo::install
