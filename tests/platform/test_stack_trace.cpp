// The frames a crash report carries: the calling thread's, innermost first,
// with `skip` dropping the innermost ones, and names decoded where they can be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/stack_trace.hpp"

namespace vexlo::platform {
namespace {

[[gnu::noinline]] std::vector<StackFrame> trace_from_here(size_t skip) {
    auto frames = capture_stack_trace(skip);
    asm volatile("");  // keeps the call from becoming a jump, so this frame exists
    return frames;
}

TEST(StackTrace, SkipDropsTheInnermostFramesOnly) {
    std::vector<StackFrame> traces[3];
    for (size_t skip = 0; skip < 3; ++skip) traces[skip] = trace_from_here(skip);  // one call site for all
    ASSERT_GT(traces[0].size(), 3u);
    for (size_t skip = 1; skip < 3; ++skip) {
        ASSERT_EQ(traces[skip].size(), traces[0].size() - skip) << skip;
        for (size_t i = 0; i < traces[skip].size(); ++i)
            EXPECT_EQ(traces[skip][i].address, traces[0][i + skip].address) << skip << " " << i;
    }
    bool any_module = false;
    for (const auto& f : traces[0]) {
        EXPECT_NE(f.address, 0u);
        any_module = any_module || !f.module.empty();
    }
    EXPECT_TRUE(any_module);
}

TEST(StackTrace, DemangleDecodesOrGivesTheNameBack) {
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"_ZN5vexlo8platform8demangleEPKc", "vexlo::platform::demangle(char const*)"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
        {"main", "main"},
        {"_Z", "_Z"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(demangle(c.name), c.want) << (c.name ? c.name : "(null)");
}

}  // namespace
}  // namespace vexlo::platform
