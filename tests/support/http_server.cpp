/*
 * One catch-all handler answers GET and POST requests from a table of routes that tests can change
 * while the server runs. Handler threads and the test's thread meet in the Shared state, guarded
 * by its mutex: routes, counts, recorded requests and the stopping flag. Each request is recorded
 * first, then answered from a private copy of its route, either in one piece or through a provider
 * that can delay, stall or cut the body. The constructor returns once the accept loop runs; the
 * destructor wakes stalled handlers before it joins the server's thread.
 */
#include "support/http_server.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <httplib.h>

namespace vexlo::test {

namespace {

// Waits until the server stops or the delay passes; true when it is stopping.
template <class Shared>
bool wait_or_stop(Shared& s, std::chrono::milliseconds delay) {
    // The lock is released while waiting, so other requests and the test's own calls go on. The
    // result is the flag itself, so a spurious wake-up is not taken for a stop.
    std::unique_lock lk(s.mu);
    return s.cv.wait_for(lk, delay, [&] { return s.stopping; });
}

template <class Shared>
void wait_for_stop(Shared& s) {
    // There is no time limit, but a handler that arrives after stopping was set returns at once.
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.stopping; });
}

}  // namespace

HttpServer::HttpServer(std::string host)
    : shared_(std::make_shared<Shared>()), server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
    // An idle kept-alive connection occupies a worker until this many seconds pass, and shutdown
    // waits for workers.
    server_->set_keep_alive_timeout(1);
    // The accept loop waits in short polls instead of a bare accept: stop()
    // closes the listening socket, and a loop caught between reading that
    // socket and blocking on it would otherwise wait on a closed (or by then
    // reused) descriptor for ever.
    server_->set_idle_interval(0, 50000);
    // The handler holds its own reference to the state and does not touch the HttpServer object.
    auto shared = shared_;
    auto handle = [shared](const httplib::Request& req, httplib::Response& res) {
        // The route is copied out so the lock can be dropped before answering. The stall helpers
        // take the same mutex, so calling them inside the locked block would deadlock, and a slow
        // body would block every other request.
        HttpRoute r;
        {
            // GET routes are keyed by the path alone, other methods by "<METHOD> <path>".
            const std::string key = req.method == "GET" ? req.path : req.method + " " + req.path;
            std::lock_guard lk(shared->mu);
            // Counted before the lookup, so requests that end in 404 show up too. The key leaves
            // out the query: "/a?x=1" counts under "/a", while its recorded target keeps "?x=1".
            shared->counts[key]++;
            std::string target = req.target.empty() ? req.path : req.target;
            shared->recorded[key].push_back(RecordedRequest{target, req.get_header_value("Content-Type"), req.body});
            auto it = shared->routes.find(key);
            if (it == shared->routes.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            r = it->second;
        }
        // The order sets precedence: a stall wins over a redirect, and a redirect ignores the
        // route's status and body. The 503 is set only once the server is stopping.
        if (r.stall_before_head) {
            wait_for_stop(*shared);
            res.status = 503;
            return;
        }
        if (!r.redirect_to.empty()) {
            res.set_redirect(r.redirect_to, 302);
            return;
        }
        res.status = r.status;
        // chunk_delay alone does not leave the plain path, since a body sent in one piece has
        // nothing to wait between.
        const bool plain = !r.chunked && r.chunk_size == 0 && !r.stall_after_bytes && !r.close_after_bytes;
        if (plain) {
            res.set_content(r.body, r.content_type.c_str());
            return;
        }
        // The provider is called after this handler has returned, so the body has to be owned by
        // the callbacks rather than by r.
        auto body = std::make_shared<std::string>(std::move(r.body));
        // The piece size is never 0, even for an empty body.
        const size_t piece = r.chunk_size ? r.chunk_size : (body->empty() ? 1 : body->size());
        const auto delay = r.chunk_delay;
        const auto stall_after = r.stall_after_bytes;
        const auto close_after = r.close_after_bytes;
        // Writes the next piece starting at offset; false ends the connection.
        auto write_piece = [shared, body, piece, delay, stall_after, close_after](size_t offset,
                                                                                  httplib::DataSink& sink) {
            if (stall_after && offset >= *stall_after) {
                wait_for_stop(*shared);
                return false;
            }
            if (close_after && offset >= *close_after) return false;
            if (offset > 0 && delay.count() > 0 && wait_or_stop(*shared, delay)) return false;
            // The cuts land exactly on the limit even inside a piece. For a 10-byte body with
            // pieces of 4 and a stall after 6, offset 0 sends 4 bytes, offset 4 sends min(4, 6)
            // and then min(4, 2) = 2, and offset 6 stalls.
            size_t n = std::min(piece, body->size() - offset);
            if (stall_after) n = std::min(n, *stall_after - offset);
            if (close_after) n = std::min(n, *close_after - offset);
            if (n > 0 && !sink.write(body->data() + offset, n)) return false;
            return true;
        };
        if (r.chunked) {
            res.set_chunked_content_provider(r.content_type,
                                             [body, write_piece, stall_after](size_t offset, httplib::DataSink& sink) {
                                                 // This must come before the end-of-body test: with a
                                                 // 10-byte body and a stall after 10, the other order
                                                 // would finish the answer properly instead of
                                                 // hanging.
                                                 if (stall_after && offset >= *stall_after)
                                                     return write_piece(offset, sink);
                                                 if (offset >= body->size()) {
                                                     // Sends the closing chunk; a chunked body has no
                                                     // length that could tell the client it is complete.
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return write_piece(offset, sink);
                                             });
        } else {
            // The declared length is that of the full body even when it will be cut: 10 bytes
            // closed after 6 announce 10, so the client can tell that 4 are missing.
            res.set_content_provider(body->size(), r.content_type,
                                     [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
                                         return write_piece(offset, sink);
                                     });
        }
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    // Binding happens on the caller's thread, so port() and url() are valid as soon as the
    // constructor returns, and a failure throws before any thread exists.
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("HttpServer: no free port on " + host_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a server destroyed at
    // once would otherwise never stop.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: the listening thread ends only after its handlers do, so stalled ones must be
// released before the join. The flag is set under the lock so that a handler between testing it
// and going to sleep cannot miss the notification.
HttpServer::~HttpServer() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->stopping = true;
    }
    shared_->cv.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

// Replacing a route affects later requests only, as one being answered works on its copy. Counts
// and recorded requests are kept.
void HttpServer::route(const std::string& path, HttpRoute r) {
    std::lock_guard lk(shared_->mu);
    shared_->routes[path] = std::move(r);
}

void HttpServer::serve_bytes(const std::string& path, std::string bytes) {
    HttpRoute r;
    r.body = std::move(bytes);
    route(path, std::move(r));
}

void HttpServer::serve_file(const std::string& path, const std::filesystem::path& file) {
    // The file is read whole now, so later changes to it are not served.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("HttpServer: cannot read " + file.string());
    serve_bytes(path, std::string(std::istreambuf_iterator<char>(in), {}));
}

void HttpServer::serve_status(const std::string& path, int status) {
    HttpRoute r;
    r.status = status;
    r.body = "status " + std::to_string(status);
    r.content_type = "text/plain";
    route(path, std::move(r));
}

void HttpServer::redirect(const std::string& path, const std::string& location) {
    HttpRoute r;
    r.redirect_to = location;
    route(path, std::move(r));
}

// A path nobody asked for gives 0, not an error.
int HttpServer::request_count(const std::string& path) const {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->counts.find(path);
    return it == shared_->counts.end() ? 0 : it->second;
}

// Returns a copy, so the test can inspect it while new requests are still being recorded.
std::vector<RecordedRequest> HttpServer::requests(const std::string& path) const {
    std::lock_guard lk(shared_->mu);
    auto it = shared_->recorded.find(path);
    return it == shared_->recorded.end() ? std::vector<RecordedRequest>{} : it->second;
}

}  // namespace vexlo::test
