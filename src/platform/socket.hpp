// TCP sockets on the IPv4 loopback address, for the launcher's local HTTP API.
// Every wait is bounded by a deadline the caller chooses, so a silent or slow
// peer never holds a thread for longer than the server allows, and writing to a
// peer that hung up yields an error (EPIPE), never a signal that ends the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/native_handle.hpp"

namespace vexlo::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// Owns one socket (close-on-exec); closed on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeHandle fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.release();
        }
        return *this;
    }

    bool valid() const { return fd_ != kNoHandle; }
    NativeHandle native() const { return fd_; }
    NativeHandle release() {
        NativeHandle f = fd_;
        fd_ = kNoHandle;
        return f;
    }
    void close();

private:
    NativeHandle fd_ = kNoHandle;
};

// A listening socket bound to 127.0.0.1 on the given port (0: the system picks one).
[[nodiscard]] std::expected<Socket, std::error_code> listen_loopback(uint16_t port = 0);

// The local port a bound socket holds.
[[nodiscard]] std::expected<uint16_t, std::error_code> local_port(const Socket& s);

// Waits for the next connection on a listening socket.
[[nodiscard]] std::expected<Socket, std::error_code> accept_connection(const Socket& listener);

// Connects to 127.0.0.1:port (the client side, used by tests and local probes).
[[nodiscard]] std::expected<Socket, std::error_code> connect_loopback(uint16_t port);

// Reads what is available, waiting no later than the deadline: the count of
// bytes read (0 when the peer closed), or an error (timed_out at the deadline).
[[nodiscard]] std::expected<size_t, std::error_code> recv_some(const Socket& s, std::span<char> buf,
                                                               SteadyTime deadline);

// Writes all of bytes before the deadline; a peer that hung up gives an error.
[[nodiscard]] std::error_code send_all(const Socket& s, std::string_view bytes, SteadyTime deadline);

// Ends the sending direction (the peer reads end of stream); reading stays open.
void shutdown_send(const Socket& s);

// Closes with a reset instead of an orderly end, as a client that crashes does.
void close_with_reset(Socket& s);

// ---- many sockets on one thread ----
// A server that must not give a thread (or any scarce slot) to a connection
// that has not yet sent its request watches all of them at once: the sockets
// never block, and one waiting set tells which can be read.

// Makes every later call on the socket return at once instead of waiting
// (a listener shared by several waiting threads must never block one of them
// in accept after another took the connection).
[[nodiscard]] std::error_code set_nonblocking(const Socket& s);

// Hands a connection to accept only once its client has sent something (or
// after about `wait`, when it is handed over all the same), so a server whose
// clients speak first finds the request there when it takes the connection:
// no empty read and no waiting set for it. Saves a few system calls a
// connection, which at a crowd of short connections is most of the latency
// over a server that reads every connection as it comes.
[[nodiscard]] std::error_code accept_once_sent(const Socket& listener, std::chrono::seconds wait);

// Takes the next waiting connection from a non-blocking listener; it comes
// non-blocking itself. std::errc::operation_would_block when none waits.
[[nodiscard]] std::expected<Socket, std::error_code> accept_nonblocking(const Socket& listener);

// One read without waiting: the count of bytes (0 when the peer closed), or
// std::errc::operation_would_block when nothing has arrived.
[[nodiscard]] std::expected<size_t, std::error_code> recv_now(const Socket& s, std::span<char> buf);

// Wakes a thread waiting in a SocketWaitSet from any other thread.
class Wakeup {
public:
    Wakeup();  // valid() is false when the system refused the descriptor
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return fd_ != kNoHandle; }
    NativeHandle native() const { return fd_; }
    void notify();
    void drain();  // takes back the notifications, before acting on them

private:
    NativeHandle fd_ = kNoHandle;
};

// A set of handles (sockets, Wakeups) waited on together; each carries a
// tag the caller chooses. One thread waits on a set at a time.
class SocketWaitSet {
public:
    SocketWaitSet();  // valid() is false when the system refused the descriptor
    ~SocketWaitSet();
    SocketWaitSet(const SocketWaitSet&) = delete;
    SocketWaitSet& operator=(const SocketWaitSet&) = delete;

    bool valid() const { return fd_ != kNoHandle; }

    enum class Mode {
        each_time,  // reported whenever readable
        once,       // reported once, then silent until rearm()
        shared,     // a listener watched by several sets: one set is woken per connection
    };
    [[nodiscard]] std::error_code add(NativeHandle handle, uint64_t tag, Mode mode);
    [[nodiscard]] std::error_code rearm(NativeHandle handle, uint64_t tag);  // for Mode::once
    void remove(NativeHandle handle);

    // Tags of the handles that are readable (or hung up, or failed), at
    // most out.size(), waiting no later than the deadline (none: for ever).
    // 0 at the deadline.
    [[nodiscard]] std::expected<size_t, std::error_code> wait(std::span<uint64_t> out,
                                                              std::optional<SteadyTime> deadline);

private:
    NativeHandle fd_ = kNoHandle;
};

}  // namespace vexlo::platform
