// The local HTTP API under a crowd of local clients that connect without ever
// finishing their request: the connector must still be answered at once. Its
// own program, because the API starts once per process and these tests need a
// small table of connections (4) on one event loop, so the order in which
// connections are dropped is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "devices/local_api.hpp"
#include "platform/socket.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::devices;

using namespace vexlo::supervise;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

LocalApiLimits crowd_limits() {
    LocalApiLimits l;
    l.read_timeout = 1000ms;
    l.head_time_limit = 2000ms;
    l.request_time_limit = 4000ms;
    l.max_reading = 4;
    l.max_connections = 1;  // no second loop, so the table is one list in one order
    l.event_loops = 1;
    return l;
}

struct Server {
    test::TempDataDir data;
    uint16_t port = 0;
    std::string token;
};

Server& server() {
    static Server* s = [] {
        auto* srv = new Server;
        auto st =
            start_local_api(srv->data.root(), srv->data.local_app_data() / "vexlo-connect", nullptr, crowd_limits());
        if (!st) throw std::runtime_error(st.error().text());
        srv->token = local_api_state()->token;
        const std::string& url = local_api_state()->url;
        srv->port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        return srv;
    }();
    return *s;
}

std::string ensure_request() {
    std::string body = R"({"package":"crowd@1.0","target":"win-x64"})";
    return fmt::format("POST /drivers/ensure HTTP/1.1\r\nauthorization: Bearer {}\r\ncontent-length: {}\r\n\r\n{}",
                       server().token, body.size(), body);
}

const std::string kDownloading =
    "HTTP/1.1 200 X\r\ncontent-type: application/json\r\ncontent-length: 24\r\nconnection: close\r\n\r\n"
    "{\"status\":\"downloading\"}";

// Reads until the server closes or the deadline passes; the text read.
std::string read_until_closed(platform::Socket& s, Clock::time_point deadline) {
    std::string out;
    char buf[1024];
    for (;;) {
        auto n = platform::recv_some(s, std::span<char>(buf, sizeof buf), deadline);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Whether the server has closed the connection: end of stream or reset
// within the wait, as opposed to silence.
bool closed_by_server(platform::Socket& s, std::chrono::milliseconds wait) {
    char b;
    auto n = platform::recv_some(s, std::span<char>(&b, 1), Clock::now() + wait);
    if (!n) return n.error() != std::errc::timed_out;
    return *n == 0;
}

// A connection the server has taken (counted as accepted) that sent the first
// byte of its request and nothing more. (The server takes a connection only
// once something arrived: one that sent nothing waits in the system for a
// second first.)
platform::Socket taken_connection() {
    const uint64_t before = local_api_connection_counts().accepted;
    auto c = platform::connect_loopback(server().port);
    if (!c) throw std::runtime_error(c.error().message());
    if (auto ec = platform::send_all(*c, ensure_request().substr(0, 1), Clock::now() + 1s))
        throw std::runtime_error(ec.message());
    const auto deadline = Clock::now() + 5s;
    while (local_api_connection_counts().accepted == before && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return std::move(*c);
}

TEST(LocalApiCrowd, FullTableDropsTheLongestReaderNeverTheNewcomer) {
    // In the order they were taken; four that stopped after one byte fill the table.
    std::vector<platform::Socket> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(taken_connection());

    // Each newcomer pushes out the oldest of those still being read, and only it.
    for (size_t dropped : {0u, 1u, 2u}) {
        conns.push_back(taken_connection());
        EXPECT_TRUE(closed_by_server(conns[dropped], 2s)) << "connection " << dropped;
        for (size_t i = dropped + 1; i < conns.size(); ++i)
            EXPECT_FALSE(closed_by_server(conns[i], 20ms)) << "connection " << i << " after dropping " << dropped;
    }
    // The newest is served.
    ASSERT_FALSE(platform::send_all(conns.back(), ensure_request().substr(1), Clock::now() + 1s));
    EXPECT_EQ(read_until_closed(conns.back(), Clock::now() + 3s), kDownloading);
}

TEST(LocalApiCrowd, ConnectorIsAnsweredWhileFortySocketsTrickle) {
    (void)server();
    // Forty clients that send one byte of a header block that never ends, and
    // connect again as soon as they are cut.
    std::atomic<bool> stop{false};
    std::atomic<int> cuts{0};
    std::thread crowd([&] {
        std::vector<platform::Socket> socks(40);
        while (!stop) {
            for (auto& s : socks) {
                if (!s.valid()) {
                    auto c = platform::connect_loopback(server().port);
                    if (c) s = std::move(*c);
                    continue;
                }
                if (platform::send_all(s, "a", Clock::now() + 10ms) || closed_by_server(s, 1ms)) {
                    ++cuts;
                    s.close();
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto crowd_deadline = Clock::now() + 10s;
    while (cuts < 40 && Clock::now() < crowd_deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(cuts.load(), 40) << "the crowd never filled the table";

    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        auto c = platform::connect_loopback(server().port);
        ASSERT_TRUE(c);
        ASSERT_FALSE(platform::send_all(*c, ensure_request(), Clock::now() + 1s));
        EXPECT_EQ(read_until_closed(*c, Clock::now() + 10s), kDownloading) << "request " << i;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
    stop = true;
    crowd.join();
    // About a millisecond here; the bound only catches waiting behind the crowd.
    EXPECT_LT(slowest, 5s);
    RecordProperty("slowest_ms", static_cast<int>(slowest.count()));
}

TEST(LocalApiCrowd, HeadHasAShortLimitTheBodyTheWholeRequestLimit) {
    const std::string req = ensure_request();
    const size_t head_size = req.find("\r\n\r\n") + 4;
    struct Case {
        const char* what;
        size_t sent_at_once;  // bytes sent with the connection; the rest trickles
        bool answered;
    };
    // One byte every 80 ms: a head of about 100 bytes, or the body of 44
    // bytes, takes longer than the head limit (2 s) and less than the whole
    // request's (4 s) in the second case.
    const Case cases[] = {
        {"head trickled past its limit", 0, false},
        {"head at once, body trickled past the head limit", head_size, true},
    };
    for (const Case& c : cases) {
        auto s = platform::connect_loopback(server().port);
        ASSERT_TRUE(s);
        const auto start = Clock::now();
        ASSERT_FALSE(platform::send_all(*s, req.substr(0, c.sent_at_once), Clock::now() + 1s));
        bool cut = false;
        for (size_t at = c.sent_at_once; at < req.size() && !cut; ++at) {
            std::this_thread::sleep_for(80ms);
            cut = closed_by_server(*s, 1ms) || platform::send_all(*s, req.substr(at, 1), Clock::now() + 1s);
        }
        if (c.answered) {
            EXPECT_FALSE(cut) << c.what;
            EXPECT_GT(Clock::now() - start, 2000ms) << c.what << ": the body did not outlast the head limit";
            EXPECT_EQ(read_until_closed(*s, Clock::now() + 3s), kDownloading) << c.what;
        } else {
            EXPECT_TRUE(cut) << c.what;
            auto took = Clock::now() - start;
            EXPECT_GE(took, 1900ms) << c.what;
            EXPECT_LT(took, 3900ms) << c.what << ": cut by the whole-request limit, not the head limit";
        }
    }
}

}  // namespace
}  // namespace vexlo
