#include "supervise/local_api_state.hpp"

#include <atomic>

namespace vexlo::supervise {

namespace {

// Claimed before published; the published value is never freed, since readers
// keep plain pointers to it for the rest of the process.
std::atomic<bool> g_claimed{false};
std::atomic<const LocalApiState*> g_state{nullptr};

}  // namespace

const LocalApiState* local_api_state() { return g_state.load(std::memory_order_acquire); }

LocalApiClaim::~LocalApiClaim() {
    if (held_) g_claimed.store(false, std::memory_order_release);
}

const LocalApiState& LocalApiClaim::publish(std::string url, std::string token, std::filesystem::path drivers_root,
                                            OnEnsure on_ensure) && {
    auto* state =
        new LocalApiState{std::move(url), std::move(token), std::move(drivers_root), {}, std::move(on_ensure)};
    held_ = false;  // published: the claim is never given back
    g_state.store(state, std::memory_order_release);
    return *state;
}

core::Result<LocalApiClaim> claim_local_api_state() {
    bool expected = false;
    if (!g_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return core::fail_with(std::string(kLocalApiAlreadyStarted));
    return LocalApiClaim();
}

core::Result<const LocalApiState*> set_local_api_state(std::string url, std::string token,
                                                       std::filesystem::path drivers_root, OnEnsure on_ensure) {
    auto claim = claim_local_api_state();
    if (!claim) return std::unexpected(claim.error());
    return &std::move(*claim).publish(std::move(url), std::move(token), std::move(drivers_root), std::move(on_ensure));
}

}  // namespace vexlo::supervise
