// A loopback TCP server whose answers are written byte by byte by the test, for
// the responses an HTTP library will not produce on purpose: a head whose body
// never comes, a connection dropped right after the head, interim 1xx blocks,
// pauses between the head and the body. Each connection runs the test's
// handler on a thread of its own; stopping the server releases every handler
// waiting in hang(), so a test never waits for a hung answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.hpp"

namespace vexlo::test {

class RawConnection {
public:
    // The request's head up to and including its blank line ("" when the peer
    // closed first or sent nothing within a few seconds).
    std::string read_head();
    // The path of the request line of a head read by read_head.
    static std::string request_path(std::string_view head);
    // Writes bytes; false when the peer has gone.
    bool send(std::string_view bytes);
    // Waits until the server stops, keeping the connection open and silent.
    void hang();
    // Waits for the delay, or less when the server stops; true when it stops.
    bool pause(std::chrono::milliseconds delay);

private:
    friend class RawTcpServer;
    struct Stop {
        std::mutex mu;
        std::condition_variable cv;
        bool stopping = false;
    };
    RawConnection(platform::Socket s, std::shared_ptr<Stop> stop) : socket_(std::move(s)), stop_(std::move(stop)) {}
    platform::Socket socket_;
    std::shared_ptr<Stop> stop_;
};

class RawTcpServer {
public:
    // handler runs once per connection; the connection closes when it returns.
    explicit RawTcpServer(std::function<void(RawConnection&)> handler);
    ~RawTcpServer();
    RawTcpServer(const RawTcpServer&) = delete;
    RawTcpServer& operator=(const RawTcpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path) const;

private:
    void accept_loop();

    std::function<void(RawConnection&)> handler_;
    std::shared_ptr<RawConnection::Stop> stop_ = std::make_shared<RawConnection::Stop>();
    platform::Socket listener_;
    uint16_t port_ = 0;
    std::mutex threads_mu_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

}  // namespace vexlo::test
