// The threads behind the local HTTP API. Any process on the machine can
// connect, with or without the token, so a connection that has not yet sent
// its request must cost no thread and no slot that the connector needs: a few
// event loops read the requests of every connection at once, within short
// time limits, and a full table drops the connection that has been reading
// longest. A complete request is answered by the loop that read it; since the
// driver-job callback may take a while, another loop starts whenever all are
// inside that callback. The server owns its loops and the connections they hold.
#pragma once

#include <expected>
#include <memory>
#include <system_error>

#include "devices/local_api.hpp"

namespace vexlo::devices {

class LocalApiServer {
public:
    // Starts the event loops on the listener; they take no connection before serve().
    [[nodiscard]] static std::expected<std::unique_ptr<LocalApiServer>, std::error_code> start(
        platform::Socket listener, const LocalApiLimits& limits);

    // Begins taking connections, answering them from state (which must outlive the server).
    void serve(const supervise::LocalApiState& state);

    // Marks, for its lifetime, an answer that runs the driver-job callback,
    // which may block: when every loop is in one, another loop starts, so new
    // connections are still taken. Answers that cannot block start no loop:
    // under a crowd of quick requests the loops stay as few as the cores.
    class BlockingCall {
    public:
        explicit BlockingCall(LocalApiServer& server);
        ~BlockingCall();
        BlockingCall(const BlockingCall&) = delete;
        BlockingCall& operator=(const BlockingCall&) = delete;

    private:
        LocalApiServer& server_;
    };

    // Stops the loops, closes the connections being read and waits for the
    // requests being answered.
    ~LocalApiServer();
    LocalApiServer(const LocalApiServer&) = delete;
    LocalApiServer& operator=(const LocalApiServer&) = delete;

    struct Impl;

private:
    explicit LocalApiServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexlo::devices
