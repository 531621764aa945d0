// The small HTTP/1.1 API on the IPv4 loopback address through which the
// connector asks the launcher for device drivers. One start per process: the
// listening socket, the server's threads and the once-set LocalApiState live
// until the process ends. Requests are parsed by hand in the exact wire form the
// connector expects; nothing of a request is logged.
//
// Any local process can connect, token or not, so reading a request costs no
// scarce resource: a few event-loop threads read the requests of all
// connections at once, a request must arrive within a short time, and a full
// table of connections drops the one that has been reading longest, never the
// newcomer. Only a complete request is answered, by the loop that read it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/socket.hpp"
#include "supervise/local_api_state.hpp"

namespace vexlo::devices {

namespace fs = std::filesystem;

// The bounds of the server. Production uses the defaults; tests shorten the
// durations so a silent client is cut in milliseconds.
struct LocalApiLimits {
    // Each read of a request waits at most this long; so does writing the answer.
    std::chrono::milliseconds read_timeout{5000};
    // The header block must be complete this long after the connection was
    // taken: the connector sends its whole request in one write.
    std::chrono::milliseconds head_time_limit{2000};
    // Reading one whole request (body included) may take at most this long.
    std::chrono::milliseconds request_time_limit{15000};
    // Requests answered at once. Each event loop answers the requests it read
    // itself; an answer may wait for the driver-job callback, so when every
    // loop is answering another one starts, up to this many.
    size_t max_connections = 32;
    // Connections whose request is still being read, all loops together; a new
    // connection beyond it drops the one that has been reading longest in the
    // loop that took it.
    size_t max_reading = 512;
    // Loops that always run; 0: one per core, at most 4.
    size_t event_loops = 0;
    // A loop beyond those with nothing to do for this long ends.
    std::chrono::milliseconds idle_thread_end{2000};
    // Pause after a failed accept, so a persistent error (no descriptors left)
    // does not spin a core.
    std::chrono::milliseconds accept_backoff{50};
};

inline constexpr size_t kLocalApiMaxHeaderBytes = 65536;
inline constexpr uint64_t kLocalApiMaxContentLength = 16384;

// Opens the listener on 127.0.0.1 with a system-chosen port, makes a fresh
// token, claims the process's LocalApiState, writes local-api.json (owner-only)
// in data_dir and starts the event loops that accept and answer. Fails, kind
// failed, with the system error's text, or "a API local já foi iniciada" on a
// second start.
[[nodiscard]] core::Status start_local_api(const fs::path& data_dir, fs::path drivers_root,
                                           supervise::OnEnsure on_ensure, const LocalApiLimits& limits = {});

// One request as the API reads it: the header block, then the body.
struct LocalApiRequest {
    std::string method;
    std::string path;
    std::string authorization;
    uint64_t content_length = 0;
    std::string body;  // everything after the header block, not cut to content_length
};

// Reads one request from the bytes as they arrive, whatever their pieces.
class LocalApiRequestReader {
public:
    enum class Step { more, complete, refused };
    // At most 4096 bytes at a time: the header bound is tested after each read.
    [[nodiscard]] Step feed(std::string_view bytes);
    // The peer ended its side: complete once the header block is in, else refused.
    [[nodiscard]] Step end_of_stream();
    bool head_complete() const { return head_end_ != std::string::npos; }
    LocalApiRequest take() { return std::move(request_); }

private:
    std::string buf_;
    size_t head_end_ = std::string::npos;
    LocalApiRequest request_;
};

// The whole response (status line, headers, JSON body) to a complete request:
// token, route, body, then the driver job.
[[nodiscard]] std::string answer_local_api_request(const supervise::LocalApiState& state,
                                                   const LocalApiRequest& request);

// Requests being answered right now, the most ever answered at once, and the
// connections taken (for tests and diagnostics).
struct LocalApiConnectionCounts {
    size_t active = 0;
    size_t peak = 0;
    uint64_t accepted = 0;
    uint64_t dropped_for_room = 0;  // dropped by a newcomer while still being read
    uint64_t timed_out = 0;         // cut by a time limit while being read
};
LocalApiConnectionCounts local_api_connection_counts();

// Content-length as the API reads it: decimal with an optional "+"; anything
// else (empty, a sign alone, "-", other characters, beyond 64 bits) is 0, and
// values above 16384 are 16384.
uint64_t parse_content_length(std::string_view value);

}  // namespace vexlo::devices
