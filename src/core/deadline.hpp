// Deadlines built from durations that come from outside (a plan's timeout_ms
// may be anything up to UINT64_MAX). Adding such a duration to now() overflows
// the clock and lands in the past, which would turn a patient wait into an
// immediate give-up; a deadline past the clock's range is "never" instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexlo::core {

[[nodiscard]] inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point start,
                                                                          uint64_t timeout_ms) {
    using std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - start);
    if (room.count() <= 0 || timeout_ms >= static_cast<uint64_t>(room.count())) return steady_clock::time_point::max();
    return start + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
}

}  // namespace vexlo::core
