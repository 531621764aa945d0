// A function run on a thread with a stack of a chosen size: it runs there and
// the caller waits for it; a thread the system cannot make runs nothing. Work
// shared by a few threads: every item is taken once, and what a helper throws
// reaches the caller instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

TEST(Thread, SharedWorkTakesEveryItemOnceAndAHelpersFailureReachesTheCaller) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> taken(10000);
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    run_on_threads(4, [&] {
        {
            const std::scoped_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        for (size_t i = next++; i < taken.size(); i = next++) ++taken[i];
    });
    for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i].load(), 1) << i;
    EXPECT_TRUE(threads.contains(caller));
    EXPECT_LE(threads.size(), 4u);

    // Only a helper throws; the caller's own share ends normally.
    std::atomic<int> ended{0};
    EXPECT_THROW(run_on_threads(4,
                                [&] {
                                    if (std::this_thread::get_id() != caller) throw std::runtime_error("helper");
                                    ++ended;
                                }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace vexlo::platform
