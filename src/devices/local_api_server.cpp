#include "devices/local_api_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vexlo::devices {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_active{0};
std::atomic<size_t> g_peak{0};
std::atomic<uint64_t> g_accepted{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_timed_out{0};

// Counts one request being answered for the life of the object.
class ActiveRequest {
public:
    ActiveRequest() {
        size_t now = g_active.fetch_add(1) + 1;
        size_t peak = g_peak.load();
        while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
        }
    }
    ~ActiveRequest() { g_active.fetch_sub(1); }
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;
};

// Tags in the wait sets; a connection's tag is its address, never 1 or 2.
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWakeTag = 2;

// One connection whose request is being read.
struct Reading {
    platform::Socket socket;
    LocalApiRequestReader reader;
    Clock::time_point taken;
    Clock::time_point last_read;
    std::list<Reading>::iterator self;
    bool watched = false;  // in the loop's wait set
    bool gone = false;     // closed or answered: an event of the same batch may still name it
};

}  // namespace

struct Loop;

// The loops share the listener; each reads its own connections and answers the
// complete requests itself, so a request never waits for another thread. The
// answer may block in the driver-job callback, so when every loop is in it, one
// more loop starts, up to max_connections; loops beyond the first few end after
// a short idle time. (Starting one whenever every loop was answering at all
// made a crowd of quick requests start loops beyond the cores, whose threads
// then took turns with the clients' and lengthened the slowest answers.)
struct LocalApiServer::Impl {
    LocalApiLimits limits;
    size_t base_loops = 1;
    platform::Socket listener;
    std::atomic<const supervise::LocalApiState*> state{nullptr};
    std::atomic<bool> stopping{false};

    std::mutex mu;
    std::condition_variable ended_cv;
    std::vector<Loop*> loops;  // running, under mu
    std::atomic<size_t> running{0};
    std::atomic<size_t> answering{0};
    std::atomic<size_t> in_callback{0};    // answers inside the driver-job callback
    std::atomic<size_t> reading_count{0};  // connections being read, all loops together

    // Starts one more loop thread, unless max_connections run already.
    std::error_code start_loop(bool permanent);
    void loop_ended(Loop* loop);
};

struct Loop {
    LocalApiServer::Impl& server;
    bool permanent;
    platform::SocketWaitSet waits;
    platform::Wakeup wake;
    std::list<Reading> reading;  // oldest first
    std::list<Reading> gone;     // freed after each batch of events
    bool listening = false;
    bool retiring = false;
    std::optional<Clock::time_point> accept_again;
    Clock::time_point next_check = Clock::time_point::max();
    Clock::time_point last_busy = Clock::now();

    Loop(LocalApiServer::Impl& s, bool p) : server(s), permanent(p) {}

    void run();
    void listen();
    void unlisten();
    void maybe_listen();
    void accept_batch();
    void read_from(Reading& r);
    void close(Reading& r);
    void answer(Reading& r);
    void check_deadlines(Clock::time_point now);
    Clock::time_point deadline_of(const Reading& r) const;
    bool may_retire(Clock::time_point now);
};

Clock::time_point Loop::deadline_of(const Reading& r) const {
    const auto& l = server.limits;
    auto d = std::min(r.taken + l.request_time_limit, r.last_read + l.read_timeout);
    if (!r.reader.head_complete()) d = std::min(d, r.taken + l.head_time_limit);
    return d;
}

void Loop::listen() {
    if (auto ec = waits.add(server.listener.native(), kListenerTag, platform::SocketWaitSet::Mode::shared)) {
        accept_again = Clock::now() + server.limits.accept_backoff;
        return;
    }
    listening = true;
}

void Loop::unlisten() {
    if (!listening) return;
    waits.remove(server.listener.native());
    listening = false;
}

void Loop::maybe_listen() {
    if (listening || retiring || accept_again || !server.state.load()) return;
    listen();
}

void Loop::close(Reading& r) {
    r.socket.close();
    r.gone = true;
    gone.splice(gone.end(), reading, r.self);
    server.reading_count.fetch_sub(1, std::memory_order_relaxed);
}

void Loop::answer(Reading& r) {
    r.gone = true;
    gone.splice(gone.end(), reading, r.self);
    server.reading_count.fetch_sub(1, std::memory_order_relaxed);
    platform::Socket connection = std::move(r.socket);
    LocalApiRequest request = r.reader.take();
    // A loop that is answering takes no connection; the answers that may block
    // for long start another loop through BlockingCall.
    server.answering.fetch_add(1);
    {
        ActiveRequest counted;
        try {
            std::string out = answer_local_api_request(*server.state.load(), request);
            // A client that never reads its answer must not hold the loop for ever.
            (void)platform::send_all(connection, out, Clock::now() + server.limits.read_timeout);
        } catch (const std::exception&) {
            // Out of memory while answering: the connection closes without a reply.
        }
    }
    connection.close();
    server.answering.fetch_sub(1);
    last_busy = Clock::now();
}

void Loop::read_from(Reading& r) {
    char scratch[4096];
    for (;;) {
        auto n = platform::recv_now(r.socket, std::span<char>(scratch, sizeof scratch));
        if (!n) {
            if (n.error() != std::errc::operation_would_block) return close(r);
            // Nothing more yet: wait for the next bytes, reported once per arming.
            std::error_code ec = r.watched ? waits.rearm(r.socket.native(), reinterpret_cast<uint64_t>(&r))
                                           : waits.add(r.socket.native(), reinterpret_cast<uint64_t>(&r),
                                                       platform::SocketWaitSet::Mode::once);
            if (ec) return close(r);
            r.watched = true;
            return;
        }
        using Step = LocalApiRequestReader::Step;
        Step step;
        if (*n == 0) {
            step = r.reader.end_of_stream();
        } else {
            r.last_read = Clock::now();
            step = r.reader.feed(std::string_view(scratch, *n));
        }
        if (step == Step::refused) return close(r);
        if (step == Step::complete) return answer(r);
    }
}

void Loop::accept_batch() {
    // A bounded batch, so the connections already being read get their turn.
    for (int i = 0; i < 64 && !server.stopping.load(std::memory_order_relaxed); ++i) {
        auto c = platform::accept_nonblocking(server.listener);
        if (!c) {
            if (c.error() == std::errc::operation_would_block) return;
            if (c.error() == std::errc::connection_aborted) continue;
            // Out of descriptors or memory: stop taking connections for a moment
            // rather than spin on the same error.
            unlisten();
            accept_again = Clock::now() + server.limits.accept_backoff;
            return;
        }
        g_accepted.fetch_add(1, std::memory_order_relaxed);
        last_busy = Clock::now();
        // The table is full: the connection that has been reading longest in
        // this loop goes, so a crowd of slow clients can never keep a new one
        // out. (A loop with none of its own takes the newcomer all the same:
        // the table grows by at most one per loop.)
        while (server.reading_count.load(std::memory_order_relaxed) >= server.limits.max_reading && !reading.empty()) {
            close(reading.front());
            g_dropped.fetch_add(1, std::memory_order_relaxed);
        }
        const auto now = Clock::now();
        Reading& r = reading.emplace_back();
        r.socket = std::move(*c);
        r.taken = now;
        r.last_read = now;
        r.self = std::prev(reading.end());
        server.reading_count.fetch_add(1, std::memory_order_relaxed);
        next_check = std::min(next_check, deadline_of(r));
        // The connector's request has usually arrived with the connection.
        read_from(r);
    }
}

void Loop::check_deadlines(Clock::time_point now) {
    next_check = Clock::time_point::max();
    for (auto it = reading.begin(); it != reading.end();) {
        Reading& r = *it++;
        if (deadline_of(r) <= now) {
            // What arrived while this loop was answering another request still
            // counts: the client was not slow, the loop was busy.
            read_from(r);
            if (r.gone) continue;
        }
        auto d = deadline_of(r);
        if (d <= now) {
            close(r);
            g_timed_out.fetch_add(1, std::memory_order_relaxed);
        } else next_check = std::min(next_check, d);
    }
}

// A loop beyond the first few that had nothing to do for a while stops taking
// connections; it ends once those it still reads are done.
bool Loop::may_retire(Clock::time_point now) {
    if (permanent || retiring || now - last_busy < server.limits.idle_thread_end) return false;
    std::lock_guard lk(server.mu);
    if (server.running.load() <= server.base_loops) {
        last_busy = now;  // not now; look again after another idle time
        return false;
    }
    server.running.fetch_sub(1);
    retiring = true;
    return true;
}

void Loop::run() {
    uint64_t tags[128];
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (!reading.empty()) deadline = next_check;
        if (accept_again) deadline = deadline ? std::min(*deadline, *accept_again) : *accept_again;
        if (!permanent && !retiring) {
            auto idle_end = last_busy + server.limits.idle_thread_end;
            deadline = deadline ? std::min(*deadline, idle_end) : idle_end;
        }
        auto n = waits.wait(tags, deadline);
        if (!n) {
            // Only a broken wait set fails here; pause instead of spinning.
            std::this_thread::sleep_for(server.limits.accept_backoff);
            continue;
        }
        for (size_t i = 0; i < *n; ++i) {
            if (tags[i] == kListenerTag) {
                if (listening) accept_batch();
            } else if (tags[i] == kWakeTag) {
                wake.drain();
                if (server.stopping.load()) return;
                maybe_listen();
            } else {
                auto* r = reinterpret_cast<Reading*>(tags[i]);
                if (!r->gone) read_from(*r);
            }
        }
        gone.clear();
        const auto now = Clock::now();
        if (now >= next_check) check_deadlines(now);
        if (accept_again && now >= *accept_again) {
            accept_again.reset();
            maybe_listen();
        }
        if (may_retire(now)) {
            unlisten();
            // A connection the shared listener reported to this loop alone
            // would otherwise wait for the next one to wake another loop.
            accept_batch();
        }
        if (retiring && reading.empty()) return;
    }
}

std::error_code LocalApiServer::Impl::start_loop(bool permanent) {
    auto loop = std::make_unique<Loop>(*this, permanent);
    if (!loop->waits.valid() || !loop->wake.valid()) return {errno, std::system_category()};
    if (auto ec = loop->waits.add(loop->wake.native(), kWakeTag, platform::SocketWaitSet::Mode::each_time)) return ec;
    Loop* l = loop.get();
    {
        std::lock_guard lk(mu);
        if (stopping.load() || running.load() >= limits.max_connections)
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        loops.push_back(l);
        running.fetch_add(1);
    }
    if (state.load()) l->listen();
    try {
        std::thread([this, owned = std::move(loop)] {
            owned->run();
            loop_ended(owned.get());
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lk(mu);
        loops.erase(std::find(loops.begin(), loops.end(), l));
        running.fetch_sub(1);
        return e.code();
    }
    return {};
}

void LocalApiServer::Impl::loop_ended(Loop* loop) {
    std::lock_guard lk(mu);
    loops.erase(std::find(loops.begin(), loops.end(), loop));
    reading_count.fetch_sub(loop->reading.size());
    // A loop ended by stop() was still counted as running.
    if (!loop->retiring) running.fetch_sub(1);
    if (loops.empty()) ended_cv.notify_all();
}

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::BlockingCall::BlockingCall(LocalApiServer& server) : server_(server) {
    Impl& s = *server_.impl_;
    if (s.in_callback.fetch_add(1) + 1 >= s.running.load()) (void)s.start_loop(false);
}

LocalApiServer::BlockingCall::~BlockingCall() { server_.impl_->in_callback.fetch_sub(1); }

std::expected<std::unique_ptr<LocalApiServer>, std::error_code> LocalApiServer::start(platform::Socket listener,
                                                                                      const LocalApiLimits& limits) {
    if (auto ec = platform::set_nonblocking(listener)) return std::unexpected(ec);
    // The connector sends its request with the connection: taken only then,
    // a connection is read and answered in one go. Only a saving: a system
    // that refuses it hands connections over as they come.
    (void)platform::accept_once_sent(listener, std::chrono::seconds{1});
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->limits.max_reading = std::max<size_t>(1, limits.max_reading);
    size_t loops = limits.event_loops;
    if (loops == 0) loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    impl->limits.max_connections = std::max<size_t>({1, loops, limits.max_connections});
    impl->base_loops = loops;
    impl->listener = std::move(listener);
    // Owned from here on, so a failure below stops the loops already started.
    std::unique_ptr<LocalApiServer> server(new LocalApiServer(std::move(impl)));
    for (size_t i = 0; i < loops; ++i) {
        if (auto ec = server->impl_->start_loop(true)) return std::unexpected(ec);
    }
    return server;
}

void LocalApiServer::serve(const supervise::LocalApiState& state) {
    impl_->state.store(&state);
    std::lock_guard lk(impl_->mu);
    for (Loop* loop : impl_->loops) loop->wake.notify();
}

LocalApiServer::~LocalApiServer() {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    s.stopping.store(true);
    for (Loop* loop : s.loops) loop->wake.notify();
    // Loops answering a request finish it first.
    s.ended_cv.wait(lk, [&] { return s.loops.empty(); });
}

LocalApiConnectionCounts local_api_connection_counts() {
    return {g_active.load(), g_peak.load(), g_accepted.load(), g_dropped.load(), g_timed_out.load()};
}

}  // namespace vexlo::devices
