#include "platform/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Waits until the socket is ready for events or the deadline passes.
std::error_code wait_ready(int fd, short events, SteadyTime deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::make_error_code(std::errc::timed_out);
        // Round up so a deadline a fraction of a millisecond away is still waited for.
        int ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (r > 0) return {};  // readiness, hang-up or error: the next call reports which
    }
}

}  // namespace

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::expected<Socket, std::error_code> listen_loopback(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return std::unexpected(last_error());
    sockaddr_in addr = loopback_address(port);
    if (::bind(s.native(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(last_error());
    if (::listen(s.native(), SOMAXCONN) != 0) return std::unexpected(last_error());
    return s;
}

std::expected<uint16_t, std::error_code> local_port(const Socket& s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
    return ntohs(addr.sin_port);
}

std::expected<Socket, std::error_code> accept_connection(const Socket& listener) {
    for (;;) {
        int fd = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::expected<Socket, std::error_code> connect_loopback(uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return std::unexpected(last_error());
    sockaddr_in addr = loopback_address(port);
    for (;;) {
        if (::connect(s.native(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
    }
}

std::expected<size_t, std::error_code> recv_some(const Socket& s, std::span<char> buf, SteadyTime deadline) {
    for (;;) {
        if (auto ec = wait_ready(s.native(), POLLIN, deadline)) return std::unexpected(ec);
        ssize_t n = ::recv(s.native(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(last_error());
    }
}

std::error_code send_all(const Socket& s, std::string_view bytes, SteadyTime deadline) {
    size_t off = 0;
    while (off < bytes.size()) {
        if (auto ec = wait_ready(s.native(), POLLOUT, deadline)) return ec;
        // MSG_NOSIGNAL: a peer that hung up gives EPIPE instead of SIGPIPE.
        ssize_t n = ::send(s.native(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return last_error();
    }
    return {};
}

void shutdown_send(const Socket& s) { ::shutdown(s.native(), SHUT_WR); }

void close_with_reset(Socket& s) {
    if (!s.valid()) return;
    linger l{1, 0};
    ::setsockopt(s.native(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s.close();
}

}  // namespace vexlo::platform
