/*
 * Accepts loopback connections on one thread and runs the test's handler for each on another. The
 * server and its connections share one Stop record, whose flag is read and written under its
 * mutex. Shutdown has a fixed order: set the flag, wake the waiting handlers, wake the acceptor,
 * join it, then join the handlers.
 */
#include "support/raw_tcp_server.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vexlo::test {

namespace {
constexpr auto kIoWait = std::chrono::seconds(5);
}

std::string RawConnection::read_head() {
    std::string head;
    char buf[4096];
    // One deadline bounds the whole head, so a peer that trickles bytes cannot stretch it read by
    // read.
    const auto deadline = std::chrono::steady_clock::now() + kIoWait;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = platform::recv_some(socket_, buf, deadline);
        if (!n || *n == 0) return {};
        head.append(buf, *n);
    }
    // Bytes that arrived after the blank line are dropped, so a later read does not see them.
    return head.substr(0, head.find("\r\n\r\n") + 4);
}

std::string RawConnection::request_path(std::string_view head) {
    const size_t start = head.find(' ');
    if (start == std::string_view::npos) return {};
    const size_t end = head.find(' ', start + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives 2 characters from 4: "/a".
    return std::string(head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
}

bool RawConnection::send(std::string_view bytes) {
    return !platform::send_all(socket_, bytes, std::chrono::steady_clock::now() + kIoWait);
}

void RawConnection::hang() {
    std::unique_lock lk(stop_->mu);
    stop_->cv.wait(lk, [&] { return stop_->stopping; });
}

bool RawConnection::pause(std::chrono::milliseconds delay) {
    std::unique_lock lk(stop_->mu);
    return stop_->cv.wait_for(lk, delay, [&] { return stop_->stopping; });
}

RawTcpServer::RawTcpServer(std::function<void(RawConnection&)> handler) : handler_(std::move(handler)) {
    auto listener = platform::listen_loopback();
    if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1: " + listener.error().message());
    listener_ = std::move(*listener);
    auto port = platform::local_port(listener_);
    if (!port) throw std::runtime_error("no local port: " + port.error().message());
    port_ = *port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawTcpServer::~RawTcpServer() {
    {
        std::lock_guard lk(stop_->mu);
        stop_->stopping = true;
    }
    stop_->cv.notify_all();
    // A connection of our own wakes the acceptor from its wait.
    (void)platform::connect_loopback(port_);
    acceptor_.join();
    // With the acceptor joined nothing adds to handlers_ any more, so this loop meets every
    // thread.
    std::lock_guard lk(threads_mu_);
    for (auto& t : handlers_) t.join();
}

std::string RawTcpServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void RawTcpServer::accept_loop() {
    for (;;) {
        auto conn = platform::accept_connection(listener_);
        {
            std::lock_guard lk(stop_->mu);
            // Checked after the accept, so the destructor's own wake-up connection ends the loop
            // without reaching the handler.
            if (stop_->stopping) return;
        }
        if (!conn) continue;
        std::lock_guard lk(threads_mu_);
        handlers_.emplace_back([this, s = std::make_shared<platform::Socket>(std::move(*conn))]() mutable {
            RawConnection c(std::move(*s), stop_);
            handler_(c);
        });
    }
}

}  // namespace vexlo::test
