// Judging the addresses the launcher talks to.
#include <gtest/gtest.h>

#include <string>

#include "core/url.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

// An address and the verdict is_loopback_http_url must give on it.
struct LoopbackCase {
    std::string url;
    bool accepted;
};

TEST(LoopbackUrl, OnlyPlainHttpToTheLocalMachine) {
    const LoopbackCase cases[] = {
        {"http://127.0.0.1:3000/health", true},
        {"http://127.0.0.1/health", true},
        {"http://localhost:8080/", true},
        {"http://localhost", true},
        {"http://[::1]:3000/health", true},
        {"http://[::1]/health", true},
        {"http://[::1]", true},
        {"http://127.0.0.1?ready=1", true},
        {"http://localhost#frag", true},
        {"https://127.0.0.1:3000/health", false},
        {"HTTP://127.0.0.1/health", false},
        {"ftp://127.0.0.1/", false},
        {"http://", false},
        {"127.0.0.1:3000/health", false},
        {"http://user@127.0.0.1/health", false},
        {"http://127.0.0.1@evil.example/health", false},
        {"http://evil.example/health?h=127.0.0.1", false},
        {"http://LOCALHOST/health", false},
        {"http://127.0.0.2/", false},
        {"http://[::2]:80/", false},
        {"http://[::1/", false},
        {"http://localhost.evil.example/", false},
        {"http://0.0.0.0:3000/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_http_url(c.url), c.accepted) << c.url;
}

}  // namespace
}  // namespace vexlo
