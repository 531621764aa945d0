// The local HTTP API started for real on 127.0.0.1 and driven over raw sockets.
// Its state is set once per process, so every test here shares one server,
// started with short time limits so slow clients are cut in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "devices/drivers.hpp"
#include "devices/local_api.hpp"
#include "platform/socket.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::devices;

using namespace vexlo::supervise;

using namespace vexlo::core;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the callback of the shared server does: counts calls per package and,
// while a package is held, blocks its caller until it is let go.
struct EnsureLog {
    // Guards the fields below. The server's threads change them in on_ensure while a test thread
    // sets the hold and reads the counts.
    std::mutex mu;
    // Serves both directions: a held callback uses it to tell the test that waiting has grown, and
    // the test uses it to announce the release. Both sides wait with a condition, so a wake-up
    // meant for the other one does no harm.
    std::condition_variable cv;
    std::map<std::string, int> calls;
    std::string hold_prefix;  // packages starting with it wait for release
    bool released = true;
    // How many callbacks are blocked at this moment, not how many ever were.
    int waiting = 0;

    void on_ensure(const std::string& package, const std::string&) {
        std::unique_lock lk(mu);
        // Counted before the hold, so a package that is still held already shows as asked for.
        ++calls[package];
        // An empty prefix is the start of any name, so it has to be tested apart; it means that
        // nothing is held.
        if (!hold_prefix.empty() && package.starts_with(hold_prefix)) {
            ++waiting;
            cv.notify_all();
            // The wait gives mu back while it sleeps. Without that, a second callback could not
            // enter and waiting would stay at 1.
            cv.wait(lk, [&] { return released; });
            --waiting;
        }
    }
    int count(const std::string& package) {
        std::lock_guard lk(mu);
        // Asking for a package that was never seen adds it with 0, so the result is right but the
        // map grows; that is why this needs the lock as well.
        return calls[package];
    }
};

// A single read may stay silent for 300 ms and a whole request may take 800 ms. The tests of slow
// clients rely on the second being clearly longer than the first; the other limits keep their
// defaults.
LocalApiLimits test_limits() {
    LocalApiLimits l;
    l.read_timeout = 300ms;
    l.request_time_limit = 800ms;
    return l;
}

struct Server {
    test::TempDataDir data;
    // Initialised from data, so it and drivers must stay below it.
    fs::path root = data.root();
    fs::path drivers = data.local_app_data() / "vexlo-connect";
    EnsureLog log;
    uint16_t port = 0;
    std::string token;
};

Server& server() {
    // Started by whichever test asks first, and once only: threads that arrive during the start
    // wait for it. The Server is not deleted, so the pointer held by the callback stays good while
    // the API runs.
    static Server* s = [] {
        auto* srv = new Server;
        auto st = start_local_api(
            srv->root, srv->drivers, [srv](const std::string& p, const std::string& t) { srv->log.on_ensure(p, t); },
            test_limits());
        // A throw leaves the static unset, so the test that asked fails with the text of the error
        // and the next call tries again.
        if (!st) throw std::runtime_error(st.error().text());
        const LocalApiState* state = local_api_state();
        srv->token = state->token;
        srv->port = static_cast<uint16_t>(std::stoi(state->url.substr(std::string("http://127.0.0.1:").size())));
        return srv;
    }();
    return *s;
}

// Tests that count callbacks start from an empty job table, so they also hold
// when the suite is run again in the same process (--gtest_repeat).
void forget_jobs() {
    Server& srv = server();
    // The table belongs to the whole process. A job left by an earlier round would answer
    // "downloading" without a callback, and the counts would be one short.
    local_api_state()->jobs.with([](DriverJobs& jobs) { jobs.clear(); });
    std::lock_guard lk(srv.log.mu);
    srv.log.calls.clear();
}

// Reads everything the server sends until it closes (or 3 s pass).
std::string read_all(platform::Socket& s) {
    std::string out;
    char buf[4096];
    // One limit for the whole answer, not for each read, so a server that sends slowly cannot
    // stretch it.
    auto deadline = Clock::now() + 3s;
    for (;;) {
        auto n = platform::recv_some(s, std::span<char>(buf, sizeof buf), deadline);
        // A closed connection, a reset and a time-out all end here with what came so far. An empty
        // result therefore means no reply; tests that need to know it was a close also check the
        // time.
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

platform::Socket connect_server() {
    auto c = platform::connect_loopback(server().port);
    // Throws because gtest's ASSERT macros work only in functions that return void; gtest reports
    // the exception as a failure of the running test.
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
}

// Sends bytes (ignoring a send refused because the server already closed) and reads the answer.
std::string exchange(const std::string& bytes, bool end_sending = false) {
    auto c = connect_server();
    (void)platform::send_all(c, bytes, Clock::now() + 3s);
    // Closes only the sending half, so the server sees the end of the stream while its answer can
    // still be read.
    if (end_sending) platform::shutdown_send(c);
    return read_all(c);
}

std::string auth() { return "Bearer " + server().token; }

std::string request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
    // Each line in headers must bring its own CRLF, as they are pasted in front of content-length.
    // The length is that of the body in bytes and is sent even when it is 0.
    return fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n{}content-length: {}\r\n\r\n{}", method, path, headers,
                       body.size(), body);
}

std::string ensure_body(const std::string& package, const std::string& target = "win-x64") {
    // The values go in without JSON escaping, so they must hold no quote or backslash.
    return fmt::format(R"({{"package":"{}","target":"{}"}})", package, target);
}

std::string answer(int status, const std::string& body) {
    // Answers are compared byte for byte, so order and case of the header lines count here. The
    // reason phrase is "X" for each status, and the length is in bytes.
    return fmt::format(
        "HTTP/1.1 {} X\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status,
        body.size(), body);
}

const std::string kUnauthorized = answer(401, R"({"error":"token inválido"})");
const std::string kUnknownRoute = answer(404, R"({"error":"rota desconhecida"})");
const std::string kBadRequest = answer(400, R"({"error":"package (id@versão) e target inválidos"})");
const std::string kDownloading = answer(200, R"({"status":"downloading"})");

// ---- before the start (runs first: tests run in the order of this file) ----

TEST(LocalApiBeforeStart, NoStateAndDriverFailuresAreIgnored) {
    if (local_api_state()) GTEST_SKIP() << "the server was started by an earlier test (shuffled order)";
    EXPECT_EQ(local_api_state(), nullptr);
    // No state exists yet. The call must neither fail nor create one, or the start that follows
    // would find the place taken.
    mark_driver_failed("x@1.0", "win-x64");
    EXPECT_EQ(local_api_state(), nullptr);
}

TEST(LocalApiBeforeStart, FailedStartLeavesTheStateUnset) {
    if (local_api_state()) GTEST_SKIP() << "the server was started by an earlier test (shuffled order)";
    test::TempDir t;
    test::write_file(t.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so creating the root fails with
    // ENOTDIR, whatever the rights of the user.
    auto st = start_local_api(t.path() / "file" / "Vexlo", t.path() / "connect", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(st.error().text(), os_error_text(ENOTDIR));
    // The failed start must leave the place free, since server() starts the API in this same
    // process later.
    EXPECT_EQ(local_api_state(), nullptr);
}

// ---- start ----

TEST(LocalApiStart, WritesLocalApiJsonOwnerOnlyAndPublishesTheState) {
    Server& s = server();
    const LocalApiState* state = local_api_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->drivers_root, s.drivers);
    // 64 lower-case hex digits, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(state->token, std::regex("[0-9a-f]{64}")));
    std::string file = test::read_file(s.root / "local-api.json");
    // The whole file is compared: two blanks of indent, keys in order, and no newline at the end.
    EXPECT_EQ(file, fmt::format("{{\n  \"token\": \"{}\",\n  \"url\": \"{}\"\n}}", state->token, state->url));
    EXPECT_TRUE(std::regex_match(state->url, std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
    auto perms = fs::status(s.root / "local-api.json").permissions();
    // The file holds the token, so the mode must be exactly 0600: a right for the group or for
    // others would let them read it.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LocalApiStart, SecondStartFailsWithoutTouchingAnything) {
    Server& s = server();
    test::TempDir other;
    auto st = start_local_api(other.path(), other.path() / "connect", nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(st.error().text(), "a API local já foi iniciada");
    // The state is claimed before the file is written: the loser writes no file.
    EXPECT_FALSE(fs::exists(other.path() / "local-api.json"));
    EXPECT_EQ(local_api_state()->token, s.token);
    // The first server still runs with its old token: 404 comes only after the token was accepted,
    // while a wrong one would give 401.
    EXPECT_EQ(exchange(request("GET", "/", "authorization: " + auth() + "\r\n", "")), kUnknownRoute);
}

// ---- requests ----

TEST(LocalApiRequests, GoodRequestAnswersDownloadingOnceAskingTheUserInterface) {
    forget_jobs();
    std::string req = request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n", ensure_body("x@1.0"));
    EXPECT_EQ(exchange(req), kDownloading);
    // The second request finds the job of the first and joins it, so the callback has run once.
    EXPECT_EQ(exchange(req), kDownloading);
    EXPECT_EQ(server().log.count("x@1.0"), 1);
}

TEST(LocalApiRequests, TokenChecks) {
    // Lengths count bytes: "token inválido" and "versão" carry a two-byte letter.
    EXPECT_NE(kUnauthorized.find("\r\ncontent-length: 27\r\n"), std::string::npos);
    EXPECT_NE(kBadRequest.find("\r\ncontent-length: 52\r\n"), std::string::npos);
    // Written out in full instead of taken from answer(), so a mistake in that helper cannot hide
    // in both sides of the comparison.
    EXPECT_EQ(exchange(request("POST", "/drivers/ensure", "", "")),
              "HTTP/1.1 401 X\r\ncontent-type: application/json\r\ncontent-length: 27\r\nconnection: close\r\n\r\n"
              "{\"error\":\"token inválido\"}");
    std::string body = ensure_body("tok@1.0");
    std::string upper = auth();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = auth();
    // Changes the last digit and keeps the length, so a comparison that stops early or looks only
    // at the length would let it pass.
    changed.back() = changed.back() == '0' ? '1' : '0';
    struct Case {
        std::string headers;
        std::string want;
    };
    // The scheme and the token must match letter for letter, and a second blank between them is
    // refused, while blanks around the whole value are dropped. The name of the header may be in
    // any case. When the header comes twice the last line decides, which is tried in both orders.
    std::vector<Case> cases = {
        {"authorization: " + upper + "\r\n", kUnauthorized},
        {"authorization: " + changed + "\r\n", kUnauthorized},
        {"authorization: bearer " + server().token + "\r\n", kUnauthorized},
        {"authorization: Bearer  " + server().token + "\r\n", kUnauthorized},
        {"authorization: " + auth() + "x\r\n", kUnauthorized},
        {"", kUnauthorized},
        {"authorization:    " + auth() + "   \r\n", kDownloading},
        {"AUTHORIZATION: " + auth() + "\r\n", kDownloading},
        {"authorization: wrong\r\nAuthorization: " + auth() + "\r\n", kDownloading},  // the last line wins
        {"authorization: " + auth() + "\r\nauthorization: wrong\r\n", kUnauthorized},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(request("POST", "/drivers/ensure", c.headers, body)), c.want) << c.headers;
    // The 401 body is 26 characters but 27 bytes.
    EXPECT_NE(kUnauthorized.find("content-length: 27\r\n"), std::string::npos);
    EXPECT_NE(kBadRequest.find("content-length: 52\r\n"), std::string::npos);
}

TEST(LocalApiRequests, RoutesAreCheckedAfterTheTokenAndBeforeTheBody) {
    std::string a = "authorization: " + auth() + "\r\n";
    std::string body = ensure_body("route@1.0");
    // Method and path are compared as they stand: a query, a slash at the end or another letter
    // case makes another route.
    EXPECT_EQ(exchange(request("GET", "/drivers/ensure", a, body)), kUnknownRoute);
    EXPECT_EQ(exchange(request("POST", "/drivers/ensure?x=1", a, body)), kUnknownRoute);
    EXPECT_EQ(exchange(request("POST", "/drivers/ensure/", a, body)), kUnknownRoute);
    EXPECT_EQ(exchange(request("post", "/drivers/ensure", a, body)), kUnknownRoute);
    // The body is no JSON, yet the answer is 404 and not 400, so the route was settled before the
    // body was looked at.
    EXPECT_EQ(exchange(request("POST", "/Drivers/ensure", a, "not json")), kUnknownRoute);
    // Wrong in both token and route, and the token is what gets reported: a caller without it does
    // not learn which routes exist.
    EXPECT_EQ(exchange(request("POST", "/nowhere", "", body)), kUnauthorized);
    EXPECT_EQ(exchange("\r\n\r\n"), kUnauthorized);  // no request line at all
    EXPECT_EQ(server().log.count("route@1.0"), 0);
}

TEST(LocalApiRequests, BadBodies) {
    std::string a = "authorization: " + auth() + "\r\n";
    // In turn: no JSON, no target, no "@" in the package, an underscore in the target, a repeated
    // key, a letter outside ASCII, and nothing at all. One answer covers them all.
    for (const std::string& body :
         {std::string("not json"), std::string(R"({"package":"x@1.0"})"), ensure_body("x1.0"),
          ensure_body("x@1.0", "win_x64"), std::string(R"({"package":"x@1.0","package":"y@1","target":"t"})"),
          ensure_body("termômetro@1.0"), std::string("")}) {
        EXPECT_EQ(exchange(request("POST", "/drivers/ensure", a, body)), kBadRequest) << body;
    }
}

TEST(LocalApiRequests, ContentLengthRules) {
    // Lengths above 16384 are cut to 16384. 18446744073709551615 is the largest number 64 bits
    // hold and is cut as well; one more no longer fits and reads as 0, like text that is not a
    // number.
    EXPECT_EQ(parse_content_length("12"), 12u);
    EXPECT_EQ(parse_content_length("+12"), 12u);
    EXPECT_EQ(parse_content_length("999999"), 16384u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), 16384u);
    for (auto v : {"abc", "-5", "", "+", "-", "1 2", "18446744073709551616", "0x10"})
        EXPECT_EQ(parse_content_length(v), 0u) << v;

    std::string a = "authorization: " + auth() + "\r\n";
    std::string body = ensure_body("cl@1.0");
    // Lengths read as 0: the server answers from what came with the header block,
    // without waiting (an empty body is not an Ensure).
    for (auto v : {"abc", "-5", ""}) {
        std::string head = fmt::format("POST /drivers/ensure HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n", a, v);
        EXPECT_EQ(exchange(head), kBadRequest) << v;
    }

    // "+N" is N: the rest of the body, sent later, is waited for.
    {
        std::string head =
            fmt::format("POST /drivers/ensure HTTP/1.1\r\n{}content-length: +{}\r\n\r\n", a, body.size());
        auto c = connect_server();
        // send_all returns an error code, empty on success, so ASSERT_FALSE here means that the
        // bytes went out.
        ASSERT_FALSE(platform::send_all(c, head + body.substr(0, 5), Clock::now() + 1s));
        // Lets the first part arrive alone. The pause must stay well under the read time-out of
        // 300 ms, or the server would hang up.
        std::this_thread::sleep_for(30ms);
        ASSERT_FALSE(platform::send_all(c, body.substr(5), Clock::now() + 1s));
        EXPECT_EQ(read_all(c), kDownloading);
    }

    // 999999 is read as 16384: a body of exactly 16384 bytes is answered without
    // waiting for more.
    {
        std::string padded = ensure_body("big@1.0");
        // Blanks after a JSON value are allowed, so the padded body is still a valid Ensure.
        padded.append(16384 - padded.size(), ' ');
        std::string head = fmt::format("POST /drivers/ensure HTTP/1.1\r\n{}content-length: 999999\r\n\r\n", a);
        EXPECT_EQ(exchange(head + padded), kDownloading);
    }
}

TEST(LocalApiRequests, BodyShorterThanItsLength) {
    std::string a = "authorization: " + auth() + "\r\n";
    std::string body = ensure_body("short@1.0");
    std::string head =
        fmt::format("POST /drivers/ensure HTTP/1.1\r\n{}content-length: {}\r\n\r\n", a, body.size() + 50);
    // The client ends its side: what arrived is the body.
    EXPECT_EQ(exchange(head + body, /*end_sending=*/true), kDownloading);
    // The client stays silent: cut at the read time-out without a reply.
    auto start = Clock::now();
    EXPECT_EQ(exchange(head + body), "");
    // read_all gives up by itself after 3 s; less than 2 s shows that the server closed the
    // connection.
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(LocalApiRequests, HeaderBlockLimit) {
    std::string a = "authorization: " + auth() + "\r\n";
    // Builds a block of exactly total bytes, counting the request line and the blank line at the
    // end, by filling x-pad with what is left over.
    auto block_of = [&](size_t total) {
        std::string start = "GET /drivers/ensure HTTP/1.1\r\n" + a + "x-pad: ";
        std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'a') + end;
    };
    // 65536 bytes are still accepted, and the 404 shows that the block was read to its end. One
    // byte more is cut off without an answer, and so is a stream with no end of headers in sight.
    EXPECT_EQ(exchange(block_of(65536)), kUnknownRoute);
    EXPECT_EQ(exchange(block_of(65537)), "");
    EXPECT_EQ(exchange(std::string(70000, 'a')), "");
}

TEST(LocalApiRequests, SilentAndTricklingClientsAreCut) {
    auto start = Clock::now();
    {
        auto c = connect_server();
        EXPECT_EQ(read_all(c), "");  // silent: closed at the read time-out
    }
    EXPECT_LT(Clock::now() - start, 2s);

    // One byte every 100 ms never hits the read time-out, but the whole request is cut.
    auto c = connect_server();
    // Sent one byte per 100 ms, this would take many seconds, while the limit of 800 ms falls
    // after about eight bytes.
    std::string req = request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n", ensure_body("t@1"));
    start = Clock::now();
    bool cut = false;
    for (size_t i = 0; i < req.size(); ++i) {
        // An error from send_all means that the server has closed its side.
        if (platform::send_all(c, req.substr(i, 1), Clock::now() + 1s)) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
        char b;
        // A look of 1 ms at the connection, because a send may still succeed after the peer has
        // closed. A time-out means it is open and the loop goes on.
        auto n = platform::recv_some(c, std::span<char>(&b, 1), Clock::now() + 1ms);
        if (n || n.error() != std::errc::timed_out) {  // end of stream or reset: the server hung up
            EXPECT_TRUE(!n || *n == 0) << "the server answered a cut request";
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut);
    auto took = Clock::now() - start;
    // Later than the 300 ms read time-out, so it was the limit on the whole request that cut it.
    // The 100 ms below the 800 leave room for timing.
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 2s);
}

TEST(LocalApiRequests, ClientHangingUpBeforeTheAnswerDoesNotHurtTheServer) {
    forget_jobs();
    EnsureLog& log = server().log;
    {
        std::lock_guard lk(log.mu);
        // The callback for this package will block, which keeps the request open on the server for
        // as long as the test wants.
        log.hold_prefix = "hang";
        log.released = false;
    }
    std::string req = request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n", ensure_body("hang@1.0"));
    auto c = connect_server();
    ASSERT_FALSE(platform::send_all(c, req, Clock::now() + 1s));
    {
        std::unique_lock lk(log.mu);
        // Once a callback is waiting, the server has read the request and has not answered yet:
        // the moment at which the client has to vanish.
        ASSERT_TRUE(log.cv.wait_for(lk, 3s, [&] { return log.waiting == 1; }));
    }
    // A reset instead of a normal close, so the answer the server is about to write meets a dead
    // connection.
    platform::close_with_reset(c);
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lk(log.mu);
        log.released = true;
        log.hold_prefix.clear();
    }
    log.cv.notify_all();
    // Time for the released callback to return and for the server to try its answer, before the
    // check that it still serves others.
    std::this_thread::sleep_for(50ms);
    // Still serving.
    EXPECT_EQ(exchange(request("GET", "/", "authorization: " + auth() + "\r\n", "")), kUnknownRoute);
}

TEST(LocalApiRequests, HundredParallelClientsAreAllAnsweredAtMost32AtOnce) {
    forget_jobs();
    EnsureLog& log = server().log;
    {
        std::lock_guard lk(log.mu);
        log.hold_prefix = "par";
        log.released = false;
    }
    constexpr int kClients = 100;
    // Sized before the threads start. Each one writes only the element of its own number, so no
    // lock is needed.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([i, &answers] {
            std::string req = request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n",
                                      ensure_body(fmt::format("par{}@1.0", i)));
            auto c = platform::connect_loopback(server().port);
            // Leaving early keeps this answer empty, which the comparison after the join reports.
            if (!c) return;
            if (platform::send_all(*c, req, Clock::now() + 5s)) return;
            // Read with a generous deadline: most clients wait for a slot.
            std::string out;
            char buf[512];
            auto deadline = Clock::now() + 10s;
            for (;;) {
                auto n = platform::recv_some(*c, std::span<char>(buf, sizeof buf), deadline);
                if (!n || *n == 0) break;
                out.append(buf, *n);
            }
            answers[i] = out;
        });
    }
    {
        // 32 requests reach the (held) callback; the others wait in the backlog.
        std::unique_lock lk(log.mu);
        // All 32 must be inside the callback at the same moment. They cannot leave it until
        // released is set below, so the count cannot be missed.
        ASSERT_TRUE(log.cv.wait_for(lk, 5s, [&] { return log.waiting == 32; }));
        // A further 100 ms shows that no 33rd request gets in while the slots are taken.
        EXPECT_FALSE(log.cv.wait_for(lk, 100ms, [&] { return log.waiting > 32; }));
        EXPECT_EQ(local_api_connection_counts().active, 32u);
        // Set under the lock, so a callback that is just testing its condition cannot miss the
        // change. The prefix stays, but the requests that follow pass straight through.
        log.released = true;
    }
    log.cv.notify_all();
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], kDownloading) << i;
    // count() takes log.mu itself, so it must not be called while this test holds the lock.
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(log.count(fmt::format("par{}@1.0", i)), 1);
    // The highest number since the start of the process: 100 clients filled the 32 slots and never
    // went past them.
    EXPECT_EQ(local_api_connection_counts().peak, 32u);
    std::lock_guard lk(log.mu);
    // The server is shared, so a prefix left here could hold packages of a later test.
    log.hold_prefix.clear();
}

// ---- the request reader on its own ----

TEST(LocalApiReader, EverySplitOfTheBytesReadsTheSameRequest) {
    const std::string body = ensure_body("split@1.0");
    const std::string bytes =
        "POST /drivers/ensure HTTP/1.1\r\nAuthorization: Bearer t\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    using Step = LocalApiRequestReader::Step;
    // Cuts the request into pieces of 1 byte, then 2, and so on up to the whole, so the cuts fall
    // inside the request line, the blank line and the body.
    for (size_t piece = 1; piece <= bytes.size(); ++piece) {
        LocalApiRequestReader reader;
        Step step = Step::more;
        size_t at = 0;
        // at moves on after each feed, also after the one that completes the request; substr
        // shortens the last piece.
        for (; at < bytes.size() && step == Step::more; at += piece)
            step = reader.feed(std::string_view(bytes).substr(at, piece));
        ASSERT_EQ(step, Step::complete) << piece;
        // If the reader were content before the last piece, the loop would stop with at still
        // below the size.
        EXPECT_GE(at, bytes.size()) << piece << ": complete before the last byte";
        LocalApiRequest r = reader.take();
        EXPECT_EQ(r.method, "POST") << piece;
        EXPECT_EQ(r.path, "/drivers/ensure") << piece;
        EXPECT_EQ(r.authorization, "Bearer t") << piece;
        EXPECT_EQ(r.body, body) << piece;
    }
}

// A head is read as Unicode text: invalid bytes become U+FFFD and names and
// values lose the Unicode white space around them, whether the head is plain
// ASCII (read in place) or not (decoded first).
TEST(LocalApiReader, HeadsAreReadAsUnicodeTextWhateverTheirBytes) {
    struct Case {
        std::string headers;
        std::string authorization;
        uint64_t content_length;
    };
    // In UTF-8: U+00A0, U+3000 and the replacement character U+FFFD.
    const std::string nbsp = "\xC2\xA0", ideographic_space = "\xE3\x80\x80", replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"  AUTHORIZATION \t:  Bearer t  \r\ncontent-length: 2\r\n", "Bearer t", 2},
        {"authorization:" + nbsp + "Bearer t" + ideographic_space + "\r\n", "Bearer t", 0},
        {nbsp + "Authorization" + nbsp + ": Bearer t\r\n", "Bearer t", 0},
        {"x-junk: \xFF\xFE\r\nauthorization: Bearer t\r\n", "Bearer t", 0},
        {"authorization: Bearer t\xFF\r\n", "Bearer t" + replacement, 0},
        {"content-length:" + nbsp + "7" + nbsp + "\r\n", "", 7},
        {"caf\xC3\xA9: x\r\nContent-Length: 3\r\n", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        LocalApiRequestReader reader;
        // Seven bytes of body are enough for the longest length in the table, so one feed
        // completes each request. The rows with shorter lengths simply have bytes to spare.
        const std::string bytes = "POST /drivers/ensure HTTP/1.1\r\n" + c.headers + "\r\n" + std::string(7, 'b');
        ASSERT_EQ(reader.feed(bytes), LocalApiRequestReader::Step::complete);
        const LocalApiRequest r = reader.take();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/drivers/ensure");
        EXPECT_EQ(r.authorization, c.authorization);
        EXPECT_EQ(r.content_length, c.content_length);
    }
}

TEST(LocalApiReader, EndOfStreamAndHeaderBound) {
    using Step = LocalApiRequestReader::Step;
    struct Case {
        std::string bytes;
        Step after_bytes;
        // Looked at only when the reader still wants more after the bytes; for the other rows it
        // is not used.
        Step at_end;  // when the peer then ends its side
    };
    // An end before the blank line is refused, since there is no request yet, but an end inside
    // the body completes it with the bytes that came. 65536 bytes without a blank line still leave
    // the question open; the next byte is refused at once.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\n", Step::more, Step::refused},                                // no header block yet
        {"POST / HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", Step::more, Step::complete},  // short body
        {"GET / HTTP/1.1\r\n\r\n", Step::complete, Step::complete},
        {std::string(65536, 'a'), Step::more, Step::refused},
        {std::string(65537, 'a'), Step::refused, Step::refused},
    };
    for (const Case& c : cases) {
        LocalApiRequestReader reader;
        Step step = Step::more;
        // Fed in pieces of 4096, as from a socket: 65537 bytes make 16 full pieces and one of a
        // single byte, and that last one goes over the limit.
        for (size_t at = 0; at < c.bytes.size() && step == Step::more; at += 4096)
            step = reader.feed(std::string_view(c.bytes).substr(at, 4096));
        EXPECT_EQ(step, c.after_bytes) << c.bytes.substr(0, 40);
        if (step == Step::more) {
            EXPECT_EQ(reader.end_of_stream(), c.at_end) << c.bytes.substr(0, 40);
        }
    }
}

// ---- driver jobs through the API ----

TEST(LocalApiDrivers, FailedJobAnswersFailedOnceThenStartsAgain) {
    forget_jobs();
    std::string req =
        request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n", ensure_body("fj@2.0", "win-x64"));
    EXPECT_EQ(exchange(req), kDownloading);
    // Reports the failure the way the user interface does, on the process-wide state and outside
    // any request.
    mark_driver_failed("fj@2.0", "win-x64");
    EXPECT_EQ(exchange(req), answer(200, R"({"status":"failed"})"));
    EXPECT_EQ(exchange(req), kDownloading);
    // Two callbacks for three requests: the one answered "failed" only reads and clears the mark.
    EXPECT_EQ(server().log.count("fj@2.0"), 2);
}

TEST(LocalApiDrivers, InstalledPackageIsReady) {
    // The manifest alone makes a package count as installed; its content is not looked at here. No
    // other test uses this name, so the file may stay.
    test::write_file(server().drivers / "drivers" / "rd" / "1.0" / "win-x64" / "driver.json", "{}");
    std::string req =
        request("POST", "/drivers/ensure", "authorization: " + auth() + "\r\n", ensure_body("rd@1.0", "win-x64"));
    EXPECT_EQ(exchange(req), answer(200, R"({"status":"ready"})"));
    // An installed package is answered from disk, so the user interface is not asked to fetch it.
    EXPECT_EQ(server().log.count("rd@1.0"), 0);
}

}  // namespace
}  // namespace vexlo
