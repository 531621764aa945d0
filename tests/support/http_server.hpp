// A loopback HTTP server for tests that need a real peer: it serves bytes at
// paths and can misbehave on purpose (error statuses, stalls, slow or chunked
// bodies, redirects). It listens on 127.0.0.1 (or the address given, for a peer
// that is not this machine by name) at a free port from construction
// until destruction; stalled answers are released when it stops, so a test
// never waits for a hung handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vexlo::test {

// How one path answers. The defaults give "200 OK" with the body and its
// Content-Length in one piece.
struct HttpRoute {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    // Send the body without Content-Length (chunked transfer encoding).
    bool chunked = false;
    // Split the body into pieces of this size, waiting chunk_delay before each
    // piece after the first (0: one piece).
    size_t chunk_size = 0;
    std::chrono::milliseconds chunk_delay{0};
    // Hang before sending anything (no status line, no header) until the server stops.
    bool stall_before_head = false;
    // Send the head and this many body bytes, then hang until the server stops.
    std::optional<size_t> stall_after_bytes;
    // Send the head and this many body bytes, then close the connection.
    std::optional<size_t> close_after_bytes;
    // Answer with a 302 redirect to this location (absolute URL or path).
    std::string redirect_to;
};

// One request as it arrived: what tests inspect of the bytes a client sent.
struct RecordedRequest {
    std::string target;  // path and query
    std::string content_type;
    std::string body;
};

class HttpServer {
public:
    explicit HttpServer(std::string host = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://<host>:<port>" followed by path (which should start with "/").
    std::string url(std::string_view path) const;

    // Routes may be added or replaced while the server runs. A GET route is
    // named by its path; a POST route by "POST <path>" (likewise its count).
    void route(const std::string& path, HttpRoute r);
    void serve_bytes(const std::string& path, std::string bytes);
    void serve_file(const std::string& path, const std::filesystem::path& file);
    // Answers with a bare status and a short text body (404, 500, ...).
    void serve_status(const std::string& path, int status);
    void redirect(const std::string& path, const std::string& location);

    // How many requests reached path (whatever they were answered).
    int request_count(const std::string& path) const;
    // The requests that reached path, in arrival order (keyed like request_count).
    std::vector<RecordedRequest> requests(const std::string& path) const;

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stopping = false;
        std::map<std::string, HttpRoute> routes;
        std::map<std::string, int> counts;
        std::map<std::string, std::vector<RecordedRequest>> recorded;
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string host_;
    int port_ = 0;
};

// Runs work while server may stall it, and stops the server if work has not
// ended within limit: a transfer the launcher would wait a minute for ends
// then, so a test of a shorter limit does not hang when that limit is ignored.
template <class Work>
auto run_stopping_server_after(std::unique_ptr<HttpServer>& server, std::chrono::milliseconds limit, Work&& work) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    std::thread releaser([&] {
        std::unique_lock lk(done_mu);
        if (done_cv.wait_for(lk, limit, [&] { return done; })) return;
        lk.unlock();
        server.reset();
    });
    auto result = work();
    {
        std::lock_guard lk(done_mu);
        done = true;
    }
    done_cv.notify_one();
    releaser.join();
    return result;
}

}  // namespace vexlo::test
