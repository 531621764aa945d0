#include "devices/local_api_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vexlo {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<size_t> g_active{0};
std::atomic<size_t> g_peak{0};
std::atomic<uint64_t> g_accepted{0};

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

struct Job {
    platform::Socket connection;
    LocalApiRequest request;
};

// One connection whose request is being read.
struct Reading {
    platform::Socket socket;
    LocalApiRequestReader reader;
    Clock::time_point taken;
    Clock::time_point last_read;
    std::list<Reading>::iterator self;
    bool watched = false;  // in the loop's wait set
    bool gone = false;     // closed or handed over: an event of the same batch may still name it
};

}  // namespace

struct Loop;

struct LocalApiServer::Impl {
    LocalApiLimits limits;
    platform::Socket listener;
    std::atomic<const LocalApiState*> state{nullptr};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Loop>> loops;

    // The handling threads and the complete requests waiting for one.
    std::mutex mu;
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    std::deque<Job> queue;
    std::atomic<size_t> queued{0};  // queue.size(), read without the lock by the loops
    size_t threads = 0;
    size_t idle = 0;
    size_t waking = 0;  // idle threads already notified
    bool handlers_stop = false;
    std::vector<Loop*> paused;  // loops that stopped taking connections while the queue is full

    bool queue_full() const { return queued.load(std::memory_order_relaxed) >= limits.max_connections; }
    void submit(Job job);
    void handling_thread();
    void answer(Job& job);
};

struct Loop {
    LocalApiServer::Impl& server;
    size_t cap;  // this loop's share of the connections being read
    platform::SocketWaitSet waits;
    platform::Wakeup wake;
    std::list<Reading> reading;  // oldest first
    std::list<Reading> gone;     // freed after each batch of events
    bool listening = false;
    bool queue_wait = false;  // under server.mu
    std::optional<Clock::time_point> accept_again;
    Clock::time_point next_check = Clock::time_point::max();
    std::thread thread;

    Loop(LocalApiServer::Impl& s, size_t c) : server(s), cap(c) {}

    void run();
    void listen();
    void unlisten();
    void maybe_listen();
    void accept_batch();
    void read_from(Reading& r);
    void close(Reading& r);
    void hand_over(Reading& r);
    void check_deadlines(Clock::time_point now);
    Clock::time_point deadline_of(const Reading& r) const;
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
    if (listening || accept_again || !server.state.load()) return;
    {
        std::lock_guard lk(server.mu);
        if (queue_wait) return;
    }
    listen();
}

void Loop::close(Reading& r) {
    r.socket.close();
    r.gone = true;
    gone.splice(gone.end(), reading, r.self);
}

void Loop::hand_over(Reading& r) {
    Job job{std::move(r.socket), r.reader.take()};
    r.gone = true;
    gone.splice(gone.end(), reading, r.self);
    server.submit(std::move(job));
}

void Loop::read_from(Reading& r) {
    char scratch[4096];
    for (;;) {
        auto n = platform::recv_now(r.socket, std::span<char>(scratch, sizeof scratch));
        if (!n) {
            if (n.error() != std::errc::operation_would_block) return close(r);
            // Nothing more yet: wait for the next bytes (once, so a connection
            // handed over can never be reported to this loop again).
            std::error_code ec = r.watched
                                     ? waits.rearm(r.socket.native(), reinterpret_cast<uint64_t>(&r))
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
        if (step == Step::complete) return hand_over(r);
    }
}

void Loop::accept_batch() {
    // A bounded batch, so the connections already being read get their turn.
    for (int i = 0; i < 64; ++i) {
        if (server.queue_full()) {
            std::lock_guard lk(server.mu);
            if (server.queue.size() >= server.limits.max_connections) {
                // Later clients wait in the backlog until a handling thread frees room.
                queue_wait = true;
                server.paused.push_back(this);
                unlisten();
                return;
            }
        }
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
        // The table is full: the connection that has been reading longest goes,
        // so a crowd of slow clients can never keep a new one out.
        if (reading.size() >= cap) close(reading.front());
        const auto now = Clock::now();
        Reading& r = reading.emplace_back();
        r.socket = std::move(*c);
        r.taken = now;
        r.last_read = now;
        r.self = std::prev(reading.end());
        next_check = std::min(next_check, deadline_of(r));
        // The connector's request has usually arrived with the connection.
        read_from(r);
    }
}

void Loop::check_deadlines(Clock::time_point now) {
    next_check = Clock::time_point::max();
    for (auto it = reading.begin(); it != reading.end();) {
        Reading& r = *it++;
        auto d = deadline_of(r);
        if (d <= now) close(r);
        else next_check = std::min(next_check, d);
    }
}

void Loop::run() {
    uint64_t tags[128];
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (!reading.empty()) deadline = next_check;
        if (accept_again) deadline = deadline ? std::min(*deadline, *accept_again) : *accept_again;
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
    }
}

void LocalApiServer::Impl::submit(Job job) {
    std::unique_lock lk(mu);
    queue.push_back(std::move(job));
    queued.store(queue.size(), std::memory_order_relaxed);
    if (idle > waking) {
        ++waking;
        lk.unlock();
        work_cv.notify_one();
        return;
    }
    if (threads >= limits.max_connections) return;  // a busy thread takes it next
    ++threads;
    try {
        std::thread([this] { handling_thread(); }).detach();
    } catch (const std::system_error&) {
        // No thread now: with none running nobody would answer what waits, so
        // those connections are closed without a reply.
        if (--threads == 0) {
            queue.clear();
            queued.store(0, std::memory_order_relaxed);
        }
    }
}

void LocalApiServer::Impl::answer(Job& job) {
    const LocalApiState* st = state.load();
    ActiveRequest counted;
    try {
        std::string out = answer_local_api_request(*st, job.request);
        // A client that never reads its answer must not hold the thread for ever.
        (void)platform::send_all(job.connection, out, Clock::now() + limits.read_timeout);
    } catch (const std::exception&) {
        // Out of memory while answering: the connection closes without a reply.
    }
    job.connection.close();
}

void LocalApiServer::Impl::handling_thread() {
    std::unique_lock lk(mu);
    for (;;) {
        if (!queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            queued.store(queue.size(), std::memory_order_relaxed);
            if (!paused.empty() && queue.size() < limits.max_connections) {
                for (Loop* l : paused) {
                    l->queue_wait = false;
                    l->wake.notify();
                }
                paused.clear();
            }
            lk.unlock();
            answer(job);
            lk.lock();
            continue;
        }
        if (handlers_stop) break;
        ++idle;
        bool woken = work_cv.wait_for(lk, limits.idle_thread_end, [&] { return !queue.empty() || handlers_stop; });
        --idle;
        if (waking > 0) --waking;
        if (!woken) break;
    }
    if (--threads == 0) done_cv.notify_all();
}

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<LocalApiServer>, std::error_code> LocalApiServer::start(platform::Socket listener,
                                                                                       const LocalApiLimits& limits) {
    if (auto ec = platform::set_nonblocking(listener)) return std::unexpected(ec);
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    impl->limits.max_connections = std::max<size_t>(1, limits.max_connections);
    impl->listener = std::move(listener);
    size_t loops = limits.event_loops;
    if (loops == 0) loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    const size_t reading = std::max<size_t>(1, limits.max_reading);
    loops = std::min(loops, reading);
    // Owned from here on, so a failure below stops the loops already started.
    std::unique_ptr<LocalApiServer> server(new LocalApiServer(std::move(impl)));
    Impl& s = *server->impl_;
    for (size_t i = 0; i < loops; ++i) {
        size_t cap = reading / loops + (i < reading % loops ? 1 : 0);
        auto loop = std::make_unique<Loop>(s, cap);
        if (!loop->waits.valid() || !loop->wake.valid())
            return std::unexpected(std::error_code(errno, std::system_category()));
        if (auto ec = loop->waits.add(loop->wake.native(), kWakeTag, platform::SocketWaitSet::Mode::each_time))
            return std::unexpected(ec);
        s.loops.push_back(std::move(loop));
    }
    for (auto& loop : s.loops) {
        try {
            loop->thread = std::thread([l = loop.get()] { l->run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(e.code());
        }
    }
    return server;
}

void LocalApiServer::serve(const LocalApiState& state) {
    impl_->state.store(&state);
    for (auto& loop : impl_->loops) loop->wake.notify();
}

LocalApiServer::~LocalApiServer() {
    Impl& s = *impl_;
    s.stopping.store(true);
    for (auto& loop : s.loops) {
        loop->wake.notify();
        if (loop->thread.joinable()) loop->thread.join();
    }
    {
        // No handling thread may wake a loop that is going away.
        std::lock_guard lk(s.mu);
        s.paused.clear();
    }
    s.loops.clear();
    std::unique_lock lk(s.mu);
    s.handlers_stop = true;
    s.queue.clear();
    s.queued.store(0);
    s.work_cv.notify_all();
    s.done_cv.wait(lk, [&] { return s.threads == 0; });
}

LocalApiConnectionCounts local_api_connection_counts() {
    return {g_active.load(), g_peak.load(), g_accepted.load()};
}

}  // namespace vexlo
