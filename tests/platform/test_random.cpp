// The system's random source: every byte asked for is filled, and two draws
// never repeat (a repeated 32-byte token would mean a broken source).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "platform/random.hpp"

namespace vexlo::platform {
namespace {

TEST(Random, FillsExactlyTheBytesAskedFor) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{32}, size_t{4096}, size_t{1} << 20}) {
        // Guard bytes on both sides must stay as they were.
        std::vector<unsigned char> buf(size + 64, 0xA5);
        random_bytes(buf.data() + 32, size);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 32, [](unsigned char c) { return c == 0xA5; })) << size;
        EXPECT_TRUE(std::all_of(buf.end() - 32, buf.end(), [](unsigned char c) { return c == 0xA5; })) << size;
        if (size >= 32) {
            std::set<unsigned char> distinct(buf.begin() + 32, buf.end() - 32);
            EXPECT_GT(distinct.size(), 8u) << size;
        }
    }
}

TEST(Random, DrawsDoNotRepeat) {
    std::set<std::array<unsigned char, 32>> seen;
    for (int i = 0; i < 1000; ++i) {
        std::array<unsigned char, 32> token{};
        random_bytes(token.data(), token.size());
        EXPECT_TRUE(seen.insert(token).second) << i;
    }
}

}  // namespace
}  // namespace vexlo::platform
