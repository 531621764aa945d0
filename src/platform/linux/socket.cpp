/*
 * Runs loopback TCP in two styles. In the first, recv_some and send_all try without blocking and
 * poll against a deadline when they have to wait. In the second, SocketWaitSet reports the tags of
 * descriptors that became ready, and accept_nonblocking and recv_now then take what is there,
 * answering operation_would_block when there is nothing. A Wakeup turns a notification from
 * another thread into a readable descriptor. Failures travel as error codes read from errno, so
 * nothing may run between a failed call and last_error that could overwrite it.
 */
#include "platform/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// Milliseconds left until the deadline for poll/epoll_wait: 0 once it passed,
// else rounded up so a deadline a fraction of a millisecond away is still waited for.
int ms_until(SteadyTime deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // With 250.4 ms left the cast gives 250 and the caller waits 251, so it does not wake just
    // short of the deadline. The cap keeps a deadline more than about 24 days away within int;
    // wait_ready then polls another round.
    return static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// Waits until the socket is ready for events or the deadline passes.
std::error_code wait_ready(int fd, short events, SteadyTime deadline) {
    for (;;) {
        // Computed anew each round, so interrupted polls do not stretch the total wait. A deadline
        // already past gives timed_out without a poll, even when the socket is ready.
        int ms = ms_until(deadline);
        if (ms == 0) return std::make_error_code(std::errc::timed_out);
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

// Port 0 lets the kernel pick a free port, which local_port reads back from the bound socket.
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

// A result of 0 for a non-empty buffer means the peer has finished sending, not that time ran out.
// MSG_DONTWAIT matters because poll can report a socket that has nothing to read after all: the
// loop then waits again under the same deadline instead of blocking in recv.
std::expected<size_t, std::error_code> recv_some(const Socket& s, std::span<char> buf, SteadyTime deadline) {
    for (;;) {
        if (auto ec = wait_ready(s.native(), POLLIN, deadline)) return std::unexpected(ec);
        ssize_t n = ::recv(s.native(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(last_error());
    }
}

// One send may take only part of the bytes: of 1000, a first send of 600 moves off to 600 and the
// next round offers the last 400. The deadline is consulted only when the socket's buffer is full.
// After an error some bytes may already be on their way, so repeating the whole text could
// duplicate them.
std::error_code send_all(const Socket& s, std::string_view bytes, SteadyTime deadline) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL: a peer that hung up gives EPIPE instead of SIGPIPE. The
        // send is tried first: a short answer nearly always fits the socket's buffer.
        ssize_t n = ::send(s.native(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
        if (auto ec = wait_ready(s.native(), POLLOUT, deadline)) return ec;
    }
    return {};
}

// Closes only the sending direction: the peer reads end of stream, while this side can still
// receive.
void shutdown_send(const Socket& s) { ::shutdown(s.native(), SHUT_WR); }

void close_with_reset(Socket& s) {
    if (!s.valid()) return;
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of the ordinary goodbye, so it has to be set before the close.
    linger l{1, 0};
    ::setsockopt(s.native(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s.close();
}

std::error_code set_nonblocking(const Socket& s) {
    int flags = ::fcntl(s.native(), F_GETFL);
    if (flags < 0 || ::fcntl(s.native(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

// The wait is clamped before the cast to int: 0 becomes 1 second and 7200 becomes 3600.
std::error_code accept_once_sent(const Socket& listener, std::chrono::seconds wait) {
    // The kernel answers the handshake itself and queues the connection for
    // accept only when its first bytes arrive (or the wait is over).
    const int seconds = static_cast<int>(std::clamp<std::chrono::seconds::rep>(wait.count(), 1, 3600));
    if (::setsockopt(listener.native(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
        return last_error();
    return {};
}

// The listener itself must be non-blocking (set_nonblocking), or accept4 sleeps when the queue is
// empty. SOCK_NONBLOCK covers the accepted socket, since Linux does not pass the listener's flag
// on to it.
std::expected<Socket, std::error_code> accept_nonblocking(const Socket& listener) {
    for (;;) {
        int fd = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        return std::unexpected(last_error());
    }
}

// Keeps two cases apart: 0 for a non-empty buffer is the end of the stream, operation_would_block
// means the peer may still send.
std::expected<size_t, std::error_code> recv_now(const Socket& s, std::span<char> buf) {
    for (;;) {
        ssize_t n = ::recv(s.native(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        return std::unexpected(last_error());
    }
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::notify() {
    uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the descriptor readable.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read sets the counter back to zero, so three notifications before a drain cost one wake-up.
// Drain before looking at the shared work: the other way round, a notification arriving in between
// would be swallowed. With the counter at zero the non-blocking read returns at once.
void Wakeup::drain() {
    uint64_t count;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

SocketWaitSet::SocketWaitSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

SocketWaitSet::~SocketWaitSet() {
    if (fd_ >= 0) ::close(fd_);
}

// Unless the mode is once, a descriptor is reported by each wait for as long as it stays ready.
// With once it falls silent after one report until rearm. Shared replaces the mask instead of
// adding to it, because the kernel refuses EPOLLEXCLUSIVE together with EPOLLRDHUP or
// EPOLLONESHOT.
std::error_code SocketWaitSet::add(NativeHandle handle, uint64_t tag, Mode mode) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    if (mode == Mode::once) ev.events |= EPOLLONESHOT;
    // Without EPOLLEXCLUSIVE every set watching a shared listener wakes for each connection.
    if (mode == Mode::shared) ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = tag;
    if (::epoll_ctl(fd_, EPOLL_CTL_ADD, handle, &ev) != 0) return last_error();
    return {};
}

// Meant for descriptors added with Mode::once. EPOLL_CTL_MOD overwrites the whole registration, so
// mask and tag must both be given again. Data that arrived while the descriptor was silent is
// reported by the next wait.
std::error_code SocketWaitSet::rearm(NativeHandle handle, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag;
    if (::epoll_ctl(fd_, EPOLL_CTL_MOD, handle, &ev) != 0) return last_error();
    return {};
}

void SocketWaitSet::remove(NativeHandle handle) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, handle, nullptr); }

// Fills the front of out with tags and returns how many; 0 means the deadline passed. At most 256
// come back per call, however large out is, and the rest stay ready for the next call. An empty
// out is an error, since epoll_wait requires room for at least one event.
std::expected<size_t, std::error_code> SocketWaitSet::wait(std::span<uint64_t> out,
                                                           std::optional<SteadyTime> deadline) {
    constexpr size_t kBatch = 256;
    epoll_event events[kBatch];
    const int max = static_cast<int>(std::min(out.size(), kBatch));
    for (;;) {
        // Without a deadline, -1 waits indefinitely. A deadline already past gives 0, which still
        // collects what is ready without sleeping.
        int ms = deadline ? ms_until(*deadline) : -1;
        int n = ::epoll_wait(fd_, events, max, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = events[i].data.u64;
        return static_cast<size_t>(n);
    }
}

}  // namespace vexlo::platform
