// The launcher's local API under load: requests per second and p99 latency of
// the connector's driver request on loopback, beside a reference server (nginx,
// 4 workers, answering a fixed 200 and closing each connection as we do) under
// the same load, and the process's thread count and memory while 200 clients
// hammer it and after they leave. The API runs in this process (it is the
// launcher's side); the clients run in another one, wrk when installed (with
// bench/local_api.lua), else this program in --client mode.
//
//   bench_local_api [--connections 200] [--seconds 10] [--rounds 5] [--builtin] [--no-reference]
//   bench_local_api --client --port P --token T [--connections 200] [--seconds 10]
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "bench_util.hpp"
#include "devices/local_api.hpp"
#include "platform/socket.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vexlo;
using namespace vexlo::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBody = R"({"package":"bench-driver@1.0.0","target":"win-x64"})";

// The built-in client: connections threads, each sending one request per
// connection until the time is up; prints the same line as the wrk script.
int run_client(const Flags& flags) {
    const auto port = static_cast<uint16_t>(flags.number("port", 0));
    const std::string token = flags.text("token", "");
    const int connections = static_cast<int>(flags.number("connections", 200));
    const auto duration = std::chrono::seconds(flags.number("seconds", 10));
    const std::string request =
        fmt::format("POST /drivers/ensure HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {}\r\ncontent-type: "
                    "application/json\r\ncontent-length: {}\r\n\r\n{}",
                    token, kBody.size(), kBody);

    std::mutex mu;
    std::vector<int64_t> latencies_us;
    std::atomic<uint64_t> connect_errors{0}, read_errors{0}, status_errors{0};
    const auto t0 = Clock::now();
    const auto end = t0 + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            std::vector<int64_t> mine;
            char buf[1024];
            while (Clock::now() < end) {
                const auto start = Clock::now();
                auto c = platform::connect_loopback(port);
                if (!c) {
                    ++connect_errors;
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                if (platform::send_all(*c, request, start + 10s)) {
                    ++read_errors;
                    continue;
                }
                std::string answer;
                for (;;) {
                    auto n = platform::recv_some(*c, std::span<char>(buf, sizeof buf), start + 10s);
                    if (!n || *n == 0) break;
                    answer.append(buf, *n);
                }
                if (answer.empty()) ++read_errors;
                else if (!answer.starts_with("HTTP/1.1 200 ")) ++status_errors;
                else
                    mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
            }
            std::lock_guard lk(mu);
            latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    const double secs = seconds_since(t0);
    std::sort(latencies_us.begin(), latencies_us.end());
    auto pct = [&](double p) {
        if (latencies_us.empty()) return int64_t{0};
        return latencies_us[std::min(latencies_us.size() - 1, static_cast<size_t>(p / 100.0 * latencies_us.size()))];
    };
    fmt::print("wrk_result requests={} seconds={:.3f} rps={:.1f} p50_us={} p99_us={} max_us={} errors_connect={} "
               "errors_read={} errors_write=0 errors_status={} errors_timeout=0\n",
               latencies_us.size(), secs, latencies_us.size() / secs, pct(50), pct(99),
               latencies_us.empty() ? 0 : latencies_us.back(), connect_errors.load(), read_errors.load(),
               status_errors.load());
    return 0;
}

// Value of key=... in the result line.
std::string field(const std::string& line, const std::string& key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) return "?";
    const auto from = at + key.size() + 1;
    return line.substr(from, line.find(' ', from) - from);
}

struct Sample {
    long long threads = 0;
    double rss_mb = 0;
};
Sample sample() { return {thread_count(), bench::rss_mb()}; }

struct LoadResult {
    double rps = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Runs one load command, reads its result line back and prints it.
std::optional<LoadResult> run_load(const std::string& who, const std::string& command, const fs::path& out_file) {
    const bool ok = sh(command);
    std::ifstream in(out_file);
    std::string line, result;
    while (std::getline(in, line))
        if (line.starts_with("wrk_result")) result = line;
    if (!ok || result.empty()) {
        fmt::print("the load run against {} failed:\n{}\n", who, test::read_file(out_file));
        return std::nullopt;
    }
    fmt::print("  {:<6} {} req/s, p50 {} us, p99 {} us, max {} us, {} requests; errors connect {} read {} "
               "status {} timeout {}\n",
               who, field(result, "rps"), field(result, "p50_us"), field(result, "p99_us"), field(result, "max_us"),
               field(result, "requests"), field(result, "errors_connect"), field(result, "errors_read"),
               field(result, "errors_status"), field(result, "errors_timeout"));
    return LoadResult{std::stod(field(result, "rps")), std::stod(field(result, "p50_us")),
                      std::stod(field(result, "p99_us"))};
}

// Debian's nginx with 4 workers on a loopback port, answering every request
// with a fixed 200 and closing the connection (keep-alive off), as the API does.
class ReferenceServer {
public:
    ReferenceServer(const fs::path& dir, uint16_t port) : dir_(dir), port_(port) {
        fs::create_directories(dir_ / "logs");
        std::ofstream conf(dir_ / "nginx.conf");
        conf << fmt::format(
            "worker_processes 4;\n"
            "pid {0}/nginx.pid;\n"
            "error_log {0}/logs/error.log crit;\n"
            "events {{ worker_connections 4096; }}\n"
            "http {{\n"
            "  access_log off;\n"
            "  keepalive_timeout 0;\n"
            "  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;\n"
            "  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
            "  server {{\n"
            "    listen 127.0.0.1:{1};\n"
            "    location / {{ default_type application/json; return 200 '{{\"status\":\"downloading\"}}'; }}\n"
            "  }}\n"
            "}}\n",
            dir_.string(), port_);
    }
    bool start() {
        if (!sh(fmt::format("{} -p {} -c {} -e {} >/dev/null 2>&1", nginx(), quoted(dir_), quoted(dir_ / "nginx.conf"),
                            quoted(dir_ / "logs" / "error.log"))))
            return false;
        // Ready when it takes a connection.
        for (int i = 0; i < 500; ++i) {
            if (platform::connect_loopback(port_)) return started_ = true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    ~ReferenceServer() {
        if (!started_) return;
        (void)sh(fmt::format("{} -p {} -c {} -e {} -s stop >/dev/null 2>&1", nginx(), quoted(dir_),
                             quoted(dir_ / "nginx.conf"), quoted(dir_ / "logs" / "error.log")));
        for (int i = 0; i < 500 && fs::exists(dir_ / "nginx.pid"); ++i) std::this_thread::sleep_for(10ms);
    }
    static std::string nginx() { return have_tool("nginx") ? "nginx" : "/usr/sbin/nginx"; }
    static bool available() { return have_tool("nginx") || fs::exists("/usr/sbin/nginx"); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    fs::path dir_;
    uint16_t port_;
    bool started_ = false;
};

// A loopback port free right now, for the reference server.
uint16_t free_port() {
    auto l = platform::listen_loopback(0);
    if (!l) return 0;
    return platform::local_port(*l).value_or(0);
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags(argc, argv);
    if (flags.has("client")) return run_client(flags);

    const int connections = static_cast<int>(flags.number("connections", 200));
    const long long seconds = flags.number("seconds", 10);
    const int rounds = static_cast<int>(flags.number("rounds", 5));
    const bool use_wrk = !flags.has("builtin") && have_tool("wrk");
    const bool reference = !flags.has("no-reference") && ReferenceServer::available();

    test::TempDataDir data;
    std::atomic<int> ensures{0};
    if (auto st = devices::start_local_api(data.root(), data.local_app_data() / "vexlo-connect",
                                           [&](const std::string&, const std::string&) { ++ensures; });
        !st) {
        fmt::print("start_local_api failed: {}\n", st.error().text());
        return 1;
    }
    const supervise::LocalApiState* state = supervise::local_api_state();
    const fs::path out_file = data.local_app_data() / "load.txt";
    // The same load, whichever server it goes to, from a session of its own.
    // The kernel shares the cores between sessions first (autogroups), and
    // nginx, a daemon, has a session of its own: a load run in this program's
    // session would take its share from our server's and from nginx's
    // neighbour, so under other sessions' load our side had half the cores of
    // nginx's. The connector, too, runs in a session apart from the launcher.
    const std::string session = have_tool("setsid") ? "setsid -w " : "";
    auto load_cmd = [&](const std::string& url) {
        const std::string port = url.substr(url.rfind(':') + 1);
        return use_wrk
                   ? fmt::format("VEXLO_API_TOKEN={} {}wrk -t4 -c{} -d{}s --timeout 10s -s {} {} > {} 2>&1",
                                 state->token, session, connections, seconds,
                                 quoted(std::string(VEXLO_SOURCE_DIR) + "/bench/local_api.lua"), url, quoted(out_file))
                   : fmt::format("{}{} --client --port {} --token {} --connections {} --seconds {} > {} 2>&1", session,
                                 quoted(fs::absolute(argv[0])), port, state->token, connections, seconds,
                                 quoted(out_file));
    };
    std::optional<ReferenceServer> ref;
    if (reference) {
        ref.emplace(data.local_app_data() / "nginx", free_port());
        if (!ref->start()) {
            fmt::print("nginx did not start: {}\n",
                       test::read_file(data.local_app_data() / "nginx" / "logs" / "error.log"));
            return 1;
        }
    }
    fmt::print("local API at {}; {} clients for {} s, {} round(s), load from {}; reference: {}\n", state->url,
               connections, seconds, rounds, use_wrk ? "wrk" : "the built-in client",
               ref ? "nginx (4 workers, fixed 200, keep-alive off) at " + ref->url() : std::string("none"));

    std::this_thread::sleep_for(200ms);
    const Sample before = sample();
    fmt::print("before the clients:   threads {:4}   RSS {:6.1f} MB\n", before.threads, before.rss_mb);
    std::vector<Sample> afters;
    PairedRounds rps, p50, p99;
    for (int round = 0; round < rounds; ++round) {
        fmt::print("round {} ({}):\n", round + 1, ref ? first_side(round) : "ours alone");
        std::optional<LoadResult> ours, theirs;
        auto our_side = [&] {
            std::atomic<bool> done{false};
            std::thread load([&] {
                ours = run_load("ours", load_cmd(state->url), out_file);
                done = true;
            });
            Sample peak = sample();
            while (!done) {
                const Sample s = sample();
                peak.threads = std::max(peak.threads, s.threads);
                peak.rss_mb = std::max(peak.rss_mb, s.rss_mb);
                std::this_thread::sleep_for(20ms);
            }
            load.join();
            if (!ours) return;
            const auto counts = devices::local_api_connection_counts();
            fmt::print("  during the clients: threads {:4}   RSS {:6.1f} MB   (at most {} answered at once; so far {} "
                       "connections, {} dropped for room, {} cut by a time limit)\n",
                       peak.threads, peak.rss_mb, counts.peak, counts.accepted, counts.dropped_for_room,
                       counts.timed_out);
            // Loops started under the load end after a short idle time; wait for them.
            const auto t0 = Clock::now();
            Sample after = sample();
            while (after.threads > before.threads && seconds_since(t0) < 10) {
                std::this_thread::sleep_for(50ms);
                after = sample();
            }
            fmt::print("  after they left:    threads {:4}   RSS {:6.1f} MB   ({:.1f} s after the load ended)\n",
                       after.threads, after.rss_mb, seconds_since(t0));
            afters.push_back(after);
        };
        auto reference_side = [&] {
            if (ref) theirs = run_load("nginx", load_cmd(ref->url()), out_file);
        };
        run_round(round, our_side, reference_side);
        if (!ours || (ref && !theirs)) return 1;
        if (theirs) {
            rps.add(ours->rps, theirs->rps);
            p50.add(ours->p50_us, theirs->p50_us);
            p99.add(ours->p99_us, theirs->p99_us);
            fmt::print("  ratios: requests/s {:.2f}, p50 {:.2f}, p99 {:.2f}\n", rps.ratio(rps.size() - 1),
                       p50.ratio(p50.size() - 1), p99.ratio(p99.size() - 1));
        }
    }
    if (ref) {
        fmt::print("beside nginx, paired by round:\n");
        print_paired("requests/s", rps, at_least(1.0), "req/s", "nginx");
        print_paired("p50 latency", p50, at_most_every_pair(1.2), "us", "nginx");
        print_paired("p99 latency", p99, at_most_every_pair(1.2), "us", "nginx");
    }
    const bool threads_back = afters.back().threads <= before.threads;
    // The first round may warm the allocator's per-thread arenas; later rounds must not add to it.
    const double growth = afters.size() > 1 ? afters.back().rss_mb - afters.front().rss_mb : 0.0;
    fmt::print("target, no growth after the clients leave: threads back to {} ({}), RSS change between rounds "
               "{:+.1f} MB ({}), RSS {:+.1f} MB since before the clients\n",
               before.threads, threads_back ? "ok" : "MISSED", growth, growth <= 1.0 ? "ok" : "MISSED",
               afters.back().rss_mb - before.rss_mb);
    fmt::print("ensure callbacks: {}\n", ensures.load());
    return 0;
}
