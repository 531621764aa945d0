// The loopback sockets under the local API: deadlines on every wait, a peer
// that hung up reported as an error rather than a signal that ends the process,
// and a taken or closed port refused.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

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

// The next connection of a non-blocking listener, looked for until the wait is over.
std::expected<Socket, std::error_code> accept_within(const Socket& listener, std::chrono::milliseconds wait) {
    std::expected<Socket, std::error_code> s = std::unexpected(std::make_error_code(std::errc::operation_would_block));
    for (auto deadline = Clock::now() + wait; Clock::now() < deadline;) {
        s = accept_nonblocking(listener);
        if (s || s.error() != std::errc::operation_would_block) break;
        std::this_thread::sleep_for(1ms);
    }
    return s;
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

TEST(Socket, NonBlockingAcceptAndReadSayWhenNothingWaits) {
    auto l = listen_loopback(0);
    ASSERT_TRUE(l);
    ASSERT_FALSE(set_nonblocking(*l));
    auto none = accept_nonblocking(*l);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::errc::operation_would_block);

    auto c = connect_loopback(*local_port(*l));
    ASSERT_TRUE(c);
    auto s = accept_within(*l, 2s);
    ASSERT_TRUE(s) << s.error().message();

    char buf[16];
    struct Case {
        const char* what;
        std::function<void()> client;
        std::expected<size_t, std::error_code> want;
    };
    const Case cases[] = {
        {"nothing sent", [] {}, std::unexpected(std::make_error_code(std::errc::operation_would_block))},
        {"five bytes", [&] { (void)send_all(*c, "hello", Clock::now() + 1s); }, 5u},
        {"peer ended its side", [&] { shutdown_send(*c); }, 0u},
    };
    for (const Case& k : cases) {
        k.client();
        std::expected<size_t, std::error_code> n = std::unexpected(std::error_code{});
        // Bytes sent on loopback arrive at once, but give them a moment.
        for (auto deadline = Clock::now() + 1s; Clock::now() < deadline;) {
            n = recv_now(*s, std::span<char>(buf, sizeof buf));
            if (n || k.want == n) break;
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(n, k.want) << k.what;
    }
}

TEST(Socket, ListenerThatAcceptsOnceSentHandsOverTheConnectionWithItsFirstBytes) {
    auto l = listen_loopback(0);
    ASSERT_TRUE(l);
    ASSERT_FALSE(set_nonblocking(*l));
    ASSERT_FALSE(accept_once_sent(*l, 1s));
    auto c = connect_loopback(*local_port(*l));
    ASSERT_TRUE(c);

    // Connected, nothing sent: nothing to take yet.
    std::this_thread::sleep_for(50ms);
    auto early = accept_nonblocking(*l);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), std::errc::operation_would_block);

    ASSERT_FALSE(send_all(*c, "POST", Clock::now() + 1s));
    auto s = accept_within(*l, 2s);
    ASSERT_TRUE(s) << s.error().message();
    // Taken with its bytes: the first read needs no wait.
    char buf[8];
    auto n = recv_now(*s, std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buf, *n), "POST");

    // One that never sends is handed over all the same once the wait is over.
    auto silent = connect_loopback(*local_port(*l));
    ASSERT_TRUE(silent);
    auto late = accept_within(*l, 10s);
    EXPECT_TRUE(late) << late.error().message();
}

TEST(Socket, WaitSetReportsReadableTagsOnceModeUntilRearmedAndWakeups) {
    auto p = connected_pair();
    SocketWaitSet set;
    Wakeup wake;
    ASSERT_TRUE(set.valid());
    ASSERT_TRUE(wake.valid());
    ASSERT_FALSE(set.add(p.server.native(), 7, SocketWaitSet::Mode::once));
    ASSERT_FALSE(set.add(wake.native(), 9, SocketWaitSet::Mode::each_time));
    uint64_t tags[4];
    auto wait_for = [&](std::chrono::milliseconds d) {
        auto n = set.wait(tags, Clock::now() + d);
        EXPECT_TRUE(n);
        return std::vector<uint64_t>(tags, tags + (n ? *n : 0));
    };

    EXPECT_EQ(wait_for(20ms), std::vector<uint64_t>{});  // nothing yet: back at the deadline
    ASSERT_FALSE(send_all(p.client, "x", Clock::now() + 1s));
    EXPECT_EQ(wait_for(1s), std::vector<uint64_t>{7});
    EXPECT_EQ(wait_for(20ms), std::vector<uint64_t>{});  // once: silent though still readable
    ASSERT_FALSE(set.rearm(p.server.native(), 7));
    EXPECT_EQ(wait_for(1s), std::vector<uint64_t>{7});

    std::thread other([&] { wake.notify(); });
    EXPECT_EQ(wait_for(2s), std::vector<uint64_t>{9});
    other.join();
    wake.drain();
    EXPECT_EQ(wait_for(20ms), std::vector<uint64_t>{});
}

TEST(Socket, RefusalsComeBackAsErrors) {
    auto taken = listen_loopback(0);
    ASSERT_TRUE(taken);
    const uint16_t port = *local_port(*taken);
    // A port another socket listens on is refused, not shared.
    auto second = listen_loopback(port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::errc::address_in_use);
    taken->close();
    EXPECT_FALSE(taken->valid());
    // Nobody listens there any more.
    auto refused = connect_loopback(port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::connection_refused);
    // A socket that was never opened has no port.
    Socket none;
    EXPECT_FALSE(local_port(none));
}

}  // namespace
}  // namespace vexlo::platform
