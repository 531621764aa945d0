// The small HTTP/1.1 API on the IPv4 loopback address through which the
// connector asks the launcher for device drivers. One start per process: the
// listening socket, the accept thread and the once-set LocalApiState live until
// the process ends. Requests are parsed by hand in the exact wire form the
// connector expects; nothing of a request is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/socket.hpp"
#include "supervise/local_api_state.hpp"

namespace vexlo {

namespace fs = std::filesystem;

// The bounds of the server. Production uses the defaults; tests shorten the
// durations so a silent client is cut in milliseconds.
struct LocalApiLimits {
    // Each read of a request waits at most this long; so does writing the answer.
    std::chrono::milliseconds read_timeout{5000};
    // Reading one whole request may take at most this long, so a
    // client that trickles bytes cannot hold a connection slot for ever.
    std::chrono::milliseconds request_time_limit{15000};
    // Connections served at once; further ones wait in the accept backlog.
    size_t max_connections = 32;
    // Pause after a failed accept, so a persistent error (no descriptors left)
    // does not spin a core.
    std::chrono::milliseconds accept_backoff{50};
};

inline constexpr size_t kLocalApiMaxHeaderBytes = 65536;
inline constexpr uint64_t kLocalApiMaxContentLength = 16384;

// Opens the listener on 127.0.0.1 with a system-chosen port, makes a fresh
// token, claims the process's LocalApiState, writes local-api.json (owner-only)
// in data_dir and starts the accept thread. Fails with the system error's text,
// or "a API local já foi iniciada" on a second start.
[[nodiscard]] std::expected<void, std::string> start_local_api(const fs::path& data_dir, fs::path drivers_root,
                                                               OnEnsure on_ensure, const LocalApiLimits& limits = {});

// Serves one request on an accepted connection and closes it.
[[nodiscard]] std::error_code handle_local_api_request(const LocalApiState& state, platform::Socket connection,
                                                       const LocalApiLimits& limits = {});

// Connections being served right now and the most ever served at once (for
// tests and diagnostics).
struct LocalApiConnectionCounts {
    size_t active = 0;
    size_t peak = 0;
    uint64_t accepted = 0;
};
LocalApiConnectionCounts local_api_connection_counts();

// Content-length as the API reads it: decimal with an optional "+"; anything
// else (empty, a sign alone, "-", other characters, beyond 64 bits) is 0, and
// values above 16384 are 16384.
uint64_t parse_content_length(std::string_view value);

}  // namespace vexlo
