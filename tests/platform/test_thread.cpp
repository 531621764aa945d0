// A function run on a thread with a stack of a chosen size: it runs there and
// the caller waits for it; a thread the system cannot make runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/thread.hpp"

namespace vexlo::platform {
namespace {

// Uses about depth KiB of stack; the result keeps the frames from being folded.
[[gnu::noinline]] std::uint64_t deep(int depth) {
    volatile char frame[1024];
    frame[0] = 1;
    if (depth == 0) return 1;
    return deep(depth - 1) + static_cast<std::uint64_t>(frame[0]);
}

TEST(Thread, RunsOnAnotherThreadWithTheStackAskedForAndWaits) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::uint64_t result = 0;
    // 32 MiB of frames: more than a default thread stack (8 MiB) holds.
    auto ec = run_on_thread_with_stack(std::size_t{64} << 20, [&] {
        ran_on = std::this_thread::get_id();
        result = deep(32 * 1024);
    });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(result, 32u * 1024u + 1u);
}

TEST(Thread, AThreadThatCannotBeMadeRunsNothing) {
    for (std::size_t stack : {std::size_t{1}, std::size_t{1} << 62}) {
        std::atomic<bool> ran{false};
        auto ec = run_on_thread_with_stack(stack, [&] { ran = true; });
        EXPECT_TRUE(ec) << stack;
        EXPECT_FALSE(ran) << stack;
    }
}

}  // namespace
}  // namespace vexlo::platform
