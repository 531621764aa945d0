// Connects a long download or install, running on a worker thread, with the
// user's cancel button: each operation owns a flag registered under its platform
// id, cancel_install sets it, and the operation polls it at its own safe points.
// One CancelFlags lives for the whole process as shared state of the AppHandle;
// its lock is held for one map operation only, the flags themselves are atomics.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace vexlo::install {

// Starts false and is only ever set; a new operation always gets a new flag.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct CancelFlags {
    std::mutex mu;
    std::unordered_map<std::string, CancelFlag> flags;
};

// A fresh flag stored under platform, replacing any flag stored there before
// (whose operation keeps its own reference).
CancelFlag register_cancel_flag(CancelFlags& flags, std::string_view platform);

// Sets the platform's flag; kind failed "nenhuma instalação de {} em andamento"
// when none is registered.
[[nodiscard]] core::Status trigger_cancel_flag(const core::AppHandle& app, std::string_view platform);

// Removes the platform's entry, whatever flag it holds.
void unregister_cancel_flag(const core::AppHandle& app, std::string_view platform);

// Held by a download or install body from its first step to its end; releasing
// it removes the platform's entry on every path, also when the body unwinds.
class CancelRegistration {
public:
    CancelRegistration(core::AppHandle app, std::string platform)
        : app_(std::move(app)), platform_(std::move(platform)) {}
    ~CancelRegistration();
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;

    const std::string& platform() const { return platform_; }

private:
    core::AppHandle app_;
    std::string platform_;
};

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

}  // namespace vexlo::install
