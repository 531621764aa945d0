// The workers of the async commands: a call never waits behind another call's
// body, a worker that finished takes the next call, and idle workers end.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/blocking_pool.hpp"
#include "support/fake_app.hpp"

namespace vexlo::commands {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ABlockedCallDoesNotHoldBackTheNext) {
    BlockingPool pool(2s);
    // The first call can only end once the second one has run.
    std::promise<void> second_ran;
    std::promise<void> first_done;
    ASSERT_TRUE(pool.run([&] {
        second_ran.get_future().wait();
        first_done.set_value();
    }));
    ASSERT_TRUE(pool.run([&] { second_ran.set_value(); }));
    EXPECT_EQ(first_done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.workers(), 2u);
    EXPECT_TRUE(test::wait_until([&] { return pool.workers() == 0; }));
}

TEST(BlockingPool, AnIdleWorkerTakesTheNextCallAndEndsAfterTheIdleTime) {
    BlockingPool pool(2s);
    std::promise<std::thread::id> first;
    ASSERT_TRUE(pool.run([&] { first.set_value(std::this_thread::get_id()); }));
    const auto first_thread = first.get_future().get();
    ASSERT_TRUE(test::wait_until([&] { return pool.idle_workers() == 1; }));

    std::promise<std::thread::id> second;
    ASSERT_TRUE(pool.run([&] { second.set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(second.get_future().get(), first_thread);
    EXPECT_EQ(pool.workers(), 1u);
    EXPECT_TRUE(test::wait_until([&] { return pool.workers() == 0; }));
}

// Calls that come while every worker is busy each get a new worker, however many.
TEST(BlockingPool, ManyBlockedCallsAllRun) {
    BlockingPool pool(2s);
    constexpr int kCalls = 40;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(pool.run([&, released] {
            ++started;
            released.wait();
        }));
    }
    EXPECT_TRUE(test::wait_until([&] { return started.load() == kCalls; }));
    EXPECT_EQ(pool.workers(), static_cast<size_t>(kCalls));
    release.set_value();
    EXPECT_TRUE(test::wait_until([&] { return pool.workers() == 0; }));
}

}  // namespace
}  // namespace vexlo::commands
