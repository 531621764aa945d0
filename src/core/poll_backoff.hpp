// The waits between two looks at something that usually changes soon after it
// was asked to (an app ending after its stop signal, a started release answering
// its health check). A fixed period made every update wait a whole period for
// a change that took a few milliseconds; here the first wait is short and each
// next one is half as long again, up to the period, so a quick change is seen at
// once and a slow one costs a few more looks than the fixed period did. (Doubling
// could see a change that came just after a look nearly as late again as it
// took: a release answering after 640 ms was seen after 1.13 s.)
#pragma once

#include <algorithm>
#include <chrono>

namespace vexlo::core {

class PollBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstWait{10};

    // period: the longest wait, as configured; a period shorter than the first
    // wait is used from the start.
    explicit PollBackoff(std::chrono::milliseconds period, std::chrono::milliseconds first = kFirstWait)
        : period_(std::max(period, std::chrono::milliseconds{1})),
          next_(std::clamp(first, std::chrono::milliseconds{1}, period_)) {}

    // The wait before the next look; each call makes the one after half as long
    // again (at least a millisecond longer), up to the period.
    [[nodiscard]] std::chrono::milliseconds next() {
        const auto wait = next_;
        next_ = std::min(next_ + std::max(next_ / 2, std::chrono::milliseconds{1}), period_);
        return wait;
    }

private:
    std::chrono::milliseconds period_;
    std::chrono::milliseconds next_;
};

}  // namespace vexlo::core
