// The address toward which a probe would go out: only an IPv4 address with a
// port is a probe, and the answer is the local IPv4 address the route picks.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/net.hpp"

namespace vexlo::platform {
namespace {

TEST(Net, OnlyAnIpv4AddressAndPortIsAProbe) {
    struct Case {
        const char* probe;
        std::optional<std::string> want;
    } cases[] = {
        {"127.0.0.1:80", "127.0.0.1"},  // the loopback route always exists
        {"127.0.0.1", std::nullopt},       {"127.0.0.1:", std::nullopt},    {"127.0.0.1:http", std::nullopt},
        {"127.0.0.1:65536", std::nullopt}, {"127.0.0.1:80x", std::nullopt}, {"localhost:80", std::nullopt},
        {"[::1]:80", std::nullopt},        {"::1:80", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(local_ipv4_toward(c.probe), c.want) << c.probe;
}

TEST(Net, AnOutsideProbeGivesAnIpv4AddressOrNone) {
    // Without a network there is no route, and no answer.
    auto got = local_ipv4_toward("8.8.8.8:80");
    if (!got) GTEST_SKIP() << "no route to a public address here";
    int dots = 0;
    for (char ch : *got) dots += ch == '.';
    EXPECT_EQ(dots, 3) << *got;
    EXPECT_NE(*got, "0.0.0.0");
}

}  // namespace
}  // namespace vexlo::platform
