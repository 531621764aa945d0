// The loopback sockets under the local API: deadlines on every wait, and a
// peer that hung up reported as an error rather than a signal that ends the process.
#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.hpp"

namespace vexlo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
    Socket listener, client, server;
};

Pair connected_pair() {
    Pair p;
    auto l = listen_loopback(0);
    EXPECT_TRUE(l);
    p.listener = std::move(*l);
    auto port = local_port(p.listener);
    EXPECT_TRUE(port);
    EXPECT_NE(*port, 0);
    auto c = connect_loopback(*port);
    EXPECT_TRUE(c);
    p.client = std::move(*c);
    auto s = accept_connection(p.listener);
    EXPECT_TRUE(s);
    p.server = std::move(*s);
    return p;
}

TEST(Socket, ReadsWhatArrivesAndTimesOutAtTheDeadline) {
    auto p = connected_pair();
    ASSERT_FALSE(send_all(p.client, "hello", Clock::now() + 1s));
    char buf[16];
    auto n = recv_some(p.server, std::span<char>(buf, sizeof buf), Clock::now() + 1s);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello");

    auto start = Clock::now();
    n = recv_some(p.server, std::span<char>(buf, sizeof buf), Clock::now() + 50ms);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), std::errc::timed_out);
    EXPECT_GE(Clock::now() - start, 50ms);

    shutdown_send(p.client);
    n = recv_some(p.server, std::span<char>(buf, sizeof buf), Clock::now() + 1s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(Socket, WritingToAPeerThatHungUpIsAnErrorNotASignal) {
    auto p = connected_pair();
    close_with_reset(p.client);
    std::this_thread::sleep_for(20ms);
    // The first write may still be accepted; later ones meet EPIPE, which without
    // MSG_NOSIGNAL would raise SIGPIPE and end this test program.
    std::error_code ec;
    for (int i = 0; i < 5 && !ec; ++i) {
        ec = send_all(p.server, std::string(1000, 'x'), Clock::now() + 1s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ec == std::errc::broken_pipe || ec == std::errc::connection_reset) << ec.message();
}

TEST(Socket, SendingStopsAtTheDeadlineWhenThePeerDoesNotRead) {
    auto p = connected_pair();
    std::string big(1 << 20, 'x');
    std::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) ec = send_all(p.server, big, Clock::now() + 50ms);
    EXPECT_EQ(ec, std::errc::timed_out);
}

}  // namespace
}  // namespace vexlo::platform
