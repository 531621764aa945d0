// The one value the launcher's local HTTP API leaves behind for the rest of the
// process: its address and token (handed to the connector when it starts), the
// connector's folder where driver packages go, the driver-job table and the
// callback that asks the user interface for a driver. It is published once, by
// the start of the API, and never changed or released afterwards, so readers on
// any thread use it without a lock; only the job table changes, under its own
// mutex. The operations on the table belong to the driver jobs (devices).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace vexlo::supervise {

inline constexpr std::string_view kLocalApiAlreadyStarted = "a API local já foi iniciada";

// A job that failed; the connector's next request for it reads and removes the mark.
struct DriverJobFailed {
    bool operator==(const DriverJobFailed&) const = default;
};
// Running since that monotonic reading, or failed.
using DriverJobState = std::variant<std::chrono::steady_clock::time_point, DriverJobFailed>;
// Key: the package id, "|", the target, exactly as received.
using DriverJobs = std::map<std::string, DriverJobState>;

// The driver-job table behind its mutex, which is held for one look-up or change
// at a time: callers pass the work as a function that runs under the lock (and
// must not call out, e.g. to the ensure callback).
class DriverJobTable {
public:
    DriverJobTable() = default;
    DriverJobTable(const DriverJobTable&) = delete;
    DriverJobTable& operator=(const DriverJobTable&) = delete;

    template <class F>
    decltype(auto) with(F&& work) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(work)(jobs_);
    }

private:
    std::mutex mutex_;
    DriverJobs jobs_;
};

// Raises "driver:ensure" (package, target); callable from any thread at once.
using OnEnsure = std::function<void(const std::string& package, const std::string& target)>;

struct LocalApiState {
    std::string url;                     // "http://127.0.0.1:<port>"
    std::string token;                   // 64 lowercase hex digits
    std::filesystem::path drivers_root;  // the connector's folder
    mutable DriverJobTable jobs;         // the only member that changes
    OnEnsure on_ensure;
};

// The published state, or null while the local API has not started. Once
// non-null it stays the same object for the rest of the process.
const LocalApiState* local_api_state();

// The right to publish the state, taken before anything the API leaves on disk
// (local-api.json) is written, so of two concurrent starts only one writes it.
// Dropping the claim without publishing gives the right back: the state stays
// unset and a later start may try again.
class LocalApiClaim {
public:
    LocalApiClaim(LocalApiClaim&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    LocalApiClaim& operator=(LocalApiClaim&&) = delete;
    LocalApiClaim(const LocalApiClaim&) = delete;
    ~LocalApiClaim();

    // Publishes the state (with an empty job table) and consumes the claim.
    const LocalApiState& publish(std::string url, std::string token, std::filesystem::path drivers_root,
                                 OnEnsure on_ensure) &&;

private:
    friend core::Result<LocalApiClaim> claim_local_api_state();
    LocalApiClaim() : held_(true) {}
    bool held_;
};

// The claim, or kLocalApiAlreadyStarted when the state was claimed or published before.
[[nodiscard]] core::Result<LocalApiClaim> claim_local_api_state();

// Claims and publishes at once; a second attempt in the process fails with
// kLocalApiAlreadyStarted and leaves the first state untouched.
[[nodiscard]] core::Result<const LocalApiState*> set_local_api_state(std::string url, std::string token,
                                                                     std::filesystem::path drivers_root,
                                                                     OnEnsure on_ensure);

}  // namespace vexlo::supervise
