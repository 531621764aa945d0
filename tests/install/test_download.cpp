/*
 * Exercises download_to_file against local servers: what lands on disk, what progress is reported,
 * and how failures are worded and cleaned up. A test usually sets a route on the fixture's
 * HttpServer, downloads it into a temporary folder with hooks that record progress, then compares
 * the file and the Recorded calls. Where the exact response and its timing matter, a RawTcpServer
 * writes it by hand. Short DownloadTimings bring the stall limit within reach, and a shared atomic
 * flag cancels. After a refused, stalled, cut or cancelled transfer the target path must not
 * exist.
 */
#include "install/download.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ui_records.hpp"
#include "support/http_server.hpp"
#include "support/raw_tcp_server.hpp"
#include "support/temp_dir.hpp"

using namespace vexlo;
using namespace std::chrono_literals;
using vexlo::test::HttpRoute;
using vexlo::test::HttpServer;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

// Fills n bytes whose values depend on their position: byte 9 is (279 + 1) & 0xff = 24. The
// sequence repeats every 1792 bytes, 7 * 256, which does not divide 16384, so two neighbouring 16
// KiB pieces written in the wrong order would not compare equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    return s;
}

// The lock guards calls against a hook that runs on another thread. The tests read calls without
// it, which relies on no hook running once download_to_file has returned.
struct Recorded {
    std::mutex mu;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> calls;
};

// The progress hook holds rec by reference, so rec must outlive the hooks. The default flag is
// created anew at each call and nobody sets it, so such a download is never cancelled.
DownloadHooks recording_hooks(Recorded& rec, CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return DownloadHooks{[&rec](uint64_t d, std::optional<uint64_t> t) {
                             std::lock_guard lk(rec.mu);
                             rec.calls.emplace_back(d, t);
                         },
                         std::move(cancel)};
}

// The same, with the receiving loop's waits shortened.
DownloadHooks recording_hooks(Recorded& rec, DownloadTimings timings) {
    DownloadHooks hooks = recording_hooks(rec);
    hooks.timings = timings;
    return hooks;
}

class DownloadTest : public ::testing::Test {
protected:
    vexlo::test::TempDataDir data;
    vexlo::test::TempDir dir;
    HttpServer server;
};

TEST_F(DownloadTest, WritesBodyAndReportsProgressAfterEveryChunk) {
    const std::string body = pattern(3 * kDownloadChunk + 123);
    server.serve_bytes("/a.bin", body);
    Recorded rec;
    const auto path = dir.path() / "nested" / "deeper" / "a.bin";
    ASSERT_TRUE(download_to_file(server.url("/a.bin"), path, recording_hooks(rec)));
    EXPECT_EQ(vexlo::test::read_file(path), body);
    ASSERT_FALSE(rec.calls.empty());
    uint64_t last = 0;
    // Progress is cumulative: each call must grow by at least one byte and at most one chunk, and
    // the total is the full size from the first call on.
    for (auto& [d, t] : rec.calls) {
        EXPECT_GT(d, last);
        EXPECT_LE(d - last, kDownloadChunk);
        EXPECT_EQ(t, std::optional<uint64_t>(body.size()));
        last = d;
    }
    EXPECT_EQ(last, body.size());
}

// A chunked response carries no Content-Length, so the total stays unknown even on the last call,
// where the byte count already equals the body.
TEST_F(DownloadTest, ChunkedBodyWithoutLengthReportsAbsentTotal) {
    HttpRoute r;
    r.body = pattern(100000);
    r.chunked = true;
    r.chunk_size = 10000;
    server.route("/c", r);
    Recorded rec;
    const auto path = dir.path() / "c.bin";
    ASSERT_TRUE(download_to_file(server.url("/c"), path, recording_hooks(rec)));
    EXPECT_EQ(vexlo::test::read_file(path), r.body);
    ASSERT_FALSE(rec.calls.empty());
    for (auto& [d, t] : rec.calls) EXPECT_FALSE(t.has_value());
    EXPECT_EQ(rec.calls.back().first, r.body.size());
}

TEST_F(DownloadTest, EmptyBodyCreatesEmptyFileWithoutProgress) {
    server.serve_bytes("/empty", "");
    Recorded rec;
    const auto path = dir.path() / "empty.bin";
    // Longer old content shows that the file is truncated even though no byte is ever written to
    // it.
    vexlo::test::write_file(path, "old content");
    ASSERT_TRUE(download_to_file(server.url("/empty"), path, recording_hooks(rec)));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(DownloadTest, FollowsRedirects) {
    server.serve_bytes("/real", "payload");
    // The first hop is a relative path and the second an absolute URL; both forms must resolve.
    server.redirect("/hop1", "/hop2");
    server.redirect("/hop2", server.url("/real"));
    Recorded rec;
    const auto path = dir.path() / "r.bin";
    ASSERT_TRUE(download_to_file(server.url("/hop1"), path, recording_hooks(rec)));
    EXPECT_EQ(vexlo::test::read_file(path), "payload");
    EXPECT_EQ(server.request_count("/real"), 1);
}

TEST_F(DownloadTest, RefusedStatusesNameCodeAndReasonAndRemoveAnOldFile) {
    // 599 has no standard reason phrase, so the text falls back to a fixed placeholder.
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {404, "passo extract falhou: download respondeu 404 Not Found"},
        {500, "passo extract falhou: download respondeu 500 Internal Server Error"},
        {599, "passo extract falhou: download respondeu 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        server.serve_status("/s", c.status);
        const auto path = dir.path() / "s.bin";
        // A refused response brings no file of its own, so only a file placed beforehand can show
        // that the path is cleared.
        vexlo::test::write_file(path, "stale");
        Recorded rec;
        auto st = download_to_file(server.url("/s"), path, recording_hooks(rec));
        ASSERT_FALSE(st) << c.status;
        EXPECT_EQ(st.error().kind(), Error::Kind::StepFailed);
        EXPECT_EQ(st.error().text(), c.text);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(rec.calls.empty());
    }
}

TEST_F(DownloadTest, NetworkFailuresAndForeignSchemes) {
    const auto path = dir.path() / "n.bin";
    Recorded rec;
    // A port nobody listens on: the connection is refused.
    int dead_port;
    {
        HttpServer gone;
        dead_port = gone.port();
    }
    auto st = download_to_file("http://127.0.0.1:" + std::to_string(dead_port) + "/x", path, recording_hooks(rec));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("passo extract falhou: falha de rede: ")) << st.error().text();

    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
        auto r = download_to_file(url, path, recording_hooks(rec));
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().text().starts_with("passo extract falhou: falha de rede: ")) << r.error().text();
        EXPECT_FALSE(fs::exists(path));
    }
    // A redirect to another scheme is not followed.
    server.redirect("/to-file", "file:///etc/passwd");
    // The client itself refuses the redirect's target, so the text speaks of the network and not
    // of the redirect's status.
    auto r = download_to_file(server.url("/to-file"), path, recording_hooks(rec));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("passo extract falhou: falha de rede: ")) << r.error().text();
}

TEST_F(DownloadTest, SilenceBeforeTheHeadIsCutAtTheStallLimit) {
    // The second value is the stall limit, 200 ms. The lower bound below holds the download to
    // waiting it out, and the upper bound leaves room for a slow machine.
    const DownloadTimings timings{50ms, 200ms};
    HttpRoute r;
    r.stall_before_head = true;
    server.route("/hang", r);
    const auto path = dir.path() / "h.bin";
    vexlo::test::write_file(path, "stale");
    Recorded rec;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = download_to_file(server.url("/hang"), path, recording_hooks(rec, timings));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "passo extract falhou: download parado: a rede não responde");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 3s);
}

TEST_F(DownloadTest, SilenceMidBodyIsCutAndThePartialFileRemoved) {
    const DownloadTimings timings{50ms, 250ms};
    HttpRoute r;
    r.body = pattern(50000);
    r.stall_after_bytes = 20000;
    server.route("/mid", r);
    const auto path = dir.path() / "m.bin";
    Recorded rec;
    auto st = download_to_file(server.url("/mid"), path, recording_hooks(rec, timings));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "passo extract falhou: download parado: a rede não responde");
    EXPECT_FALSE(fs::exists(path));
    ASSERT_FALSE(rec.calls.empty());
    // Bytes received before the silence were reported, 20000 of 50000, although the file itself is
    // discarded.
    EXPECT_EQ(rec.calls.back().first, 20000u);
}

TEST_F(DownloadTest, SlowChunksEachShorterThanTheLimitNeverStall) {
    // Five pieces with gaps of 120 ms take longer than the 200 ms limit in total, so this fails if
    // the limit is measured from the start and not from the last data.
    const DownloadTimings timings{20ms, 200ms};
    HttpRoute r;
    r.body = pattern(5000);
    r.chunk_size = 1000;
    r.chunk_delay = 120ms;  // each gap is below the limit, the whole transfer above it
    server.route("/slow", r);
    const auto path = dir.path() / "slow.bin";
    Recorded rec;
    ASSERT_TRUE(download_to_file(server.url("/slow"), path, recording_hooks(rec, timings)));
    EXPECT_EQ(vexlo::test::read_file(path), r.body);
    EXPECT_GE(rec.calls.size(), 5u);
}

TEST_F(DownloadTest, CancelIsSeenPromptlyBeforeTheResponse) {
    HttpRoute r;
    r.stall_before_head = true;
    server.route("/hang", r);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto path = dir.path() / "cx.bin";
    Recorded rec;
    std::thread canceller([flag] {
        std::this_thread::sleep_for(50ms);
        flag->store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto st = download_to_file(server.url("/hang"), path, recording_hooks(rec, flag));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first ASSERT, which returns on failure: destroying a joinable thread would
    // call std::terminate.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Cancelled);
    EXPECT_EQ(st.error().text(), "cancelado pelo usuário");
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DownloadTest, CancelMidBodyRemovesThePartialFile) {
    HttpRoute r;
    r.body = pattern(40000);
    // The server goes silent with 30000 bytes outstanding, so the transfer cannot finish before
    // the flag is noticed.
    r.stall_after_bytes = 10000;
    server.route("/mid", r);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto path = dir.path() / "cm.bin";
    // The first progress call proves the file exists; cancel from there.
    DownloadHooks hooks{[flag](uint64_t, std::optional<uint64_t>) { flag->store(true); }, flag};
    auto st = download_to_file(server.url("/mid"), path, hooks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Cancelled);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DownloadTest, FileThatCannotBeCreatedIsAnIoError) {
    server.serve_bytes("/x", "abc");
    // A directory in the file's place makes the open fail. It must survive, so the clean-up after
    // a failure may not remove it.
    const auto path = dir.path() / "is-a-dir";
    fs::create_directories(path);
    Recorded rec;
    auto st = download_to_file(server.url("/x"), path, recording_hooks(rec));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_TRUE(fs::is_directory(path));
}

// The parent is created before the request goes out: plain is a file, so making plain/sub fails
// and the server counts no request.
TEST_F(DownloadTest, ParentThatCannotBeCreatedIsAnIoErrorBeforeAnyRequest) {
    server.serve_bytes("/x", "abc");
    vexlo::test::write_file(dir.path() / "plain", "a file, not a folder");
    Recorded rec;
    auto st = download_to_file(server.url("/x"), dir.path() / "plain" / "sub" / "x.bin", recording_hooks(rec));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io);
    EXPECT_EQ(vexlo::test::read_file(dir.path() / "plain"), "a file, not a folder");
    EXPECT_EQ(server.request_count("/x"), 0);
}

// A connection closed at 12000 of 30000 announced bytes gives kind Io, unlike a refused status,
// which is StepFailed. If the announced length were ignored, the short file would pass as
// complete.
TEST_F(DownloadTest, BodyCutShortByThePeerIsAnIoErrorAndThePartialFileRemoved) {
    HttpRoute r;
    r.body = pattern(30000);
    r.close_after_bytes = 12000;  // the announced length is never reached
    server.route("/cut", r);
    const auto path = dir.path() / "cut.bin";
    Recorded rec;
    auto st = download_to_file(server.url("/cut"), path, recording_hooks(rec));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), Error::Kind::Io) << st.error().text();
    EXPECT_FALSE(fs::exists(path));
}

// The response is judged when its final head is complete: interim blocks and
// followed redirects aside, a refusal is answered at once, whatever its body
// does next, and the head itself resets the stall count.
TEST_F(DownloadTest, TheFinalHeadDecidesTheAnswerBeforeAnyBody) {
    using vexlo::test::RawConnection;
    // The slow row waits 6/10 of this, 900 ms, before the head and again before the body. Each
    // wait is under the limit but their sum of 1800 ms is over it, so the row passes only if the
    // head restarts the count.
    constexpr auto kStall = 1500ms;
    const DownloadTimings timings{20ms, kStall};
    enum class Then { Hang, Close, Body };
    struct Case {
        std::string name;
        std::string head;  // what /a answers before "then"
        Then then;
        std::chrono::milliseconds before_head{0};
        std::chrono::milliseconds before_body{0};
        std::string expected;  // the error text, or the file's bytes on success
        bool ok = false;
    } cases[] = {
        {"404 whose body never comes", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n", Then::Hang, 0ms, 0ms,
         "passo extract falhou: download respondeu 404 Not Found"},
        {"404 whose connection drops", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n", Then::Close, 0ms, 0ms,
         "passo extract falhou: download respondeu 404 Not Found"},
        {"404 naming a location", "HTTP/1.1 404 Not Found\r\nLocation: /b\r\nContent-Length: 50\r\n\r\n", Then::Hang,
         0ms, 0ms, "passo extract falhou: download respondeu 404 Not Found"},
        {"301 without a location", "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 50\r\n\r\n", Then::Hang, 0ms, 0ms,
         "passo extract falhou: download respondeu 301 Moved Permanently"},
        {"interim block before the final head",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\n\r\n", Then::Hang, 0ms,
         0ms, "passo extract falhou: download respondeu 503 Service Unavailable"},
        {"redirect followed to a refusal", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
         Then::Close, 0ms, 0ms, "passo extract falhou: download respondeu 410 Gone"},
        {"head and body each slower than half the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n", Then::Body, kStall * 6 / 10,
         kStall * 6 / 10, "payload", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexlo::test::RawTcpServer raw([&c](RawConnection& conn) {
            const std::string head = conn.read_head();
            // The redirect row must arrive here, which the 410 in its expected text proves. The
            // 404 row that also names /b must not, or its error would read 410 instead of 404.
            if (RawConnection::request_path(head) == "/b") {
                // Where the redirect leads: a refusal whose body never comes.
                conn.send("HTTP/1.1 410 Gone\r\nContent-Length: 50\r\n\r\n");
                conn.hang();
                return;
            }
            // Returning ends the connection, which is what Close relies on. A true result from
            // pause also leaves without sending anything.
            if (conn.pause(c.before_head) || !conn.send(c.head)) return;
            switch (c.then) {
                case Then::Hang: conn.hang(); return;
                case Then::Close: return;
                case Then::Body:
                    if (!conn.pause(c.before_body)) conn.send("payload");
                    return;
            }
        });
        const auto path = dir.path() / "raw.bin";
        Recorded rec;
        auto st = download_to_file(raw.url("/a"), path, recording_hooks(rec, timings));
        if (c.ok) {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_EQ(vexlo::test::read_file(path), c.expected);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), c.expected);
            EXPECT_FALSE(fs::exists(path));
            EXPECT_TRUE(rec.calls.empty());
        }
    }
}

// The HTTP client passes a read's bytes on in pieces of at most 16 KiB. They
// reach the file, the progress and the chunk sink gathered into whole chunks,
// yet never held back: what has arrived is handed over before the next read,
// even when the transfer then goes silent on a piece boundary. A chunk the sink
// keeps stays intact while later chunks arrive.
TEST_F(DownloadTest, ClientPiecesAreHandedOverAsWholeChunksWithoutWaitingForMore) {
    constexpr size_t kClientPiece = 16384;
    const DownloadTimings timings{20ms, 600ms};
    struct Case {
        std::string name;
        HttpRoute route;
        std::string error;           // empty: the download succeeds
        size_t arrived = 0;          // bytes the server sends before it ends or stalls
        size_t most_hand_overs = 0;  // 0: no bound
        size_t least_hand_overs = 0;
    };
    auto route = [](size_t size) {
        HttpRoute r;
        r.body = pattern(size);
        return r;
    };
    std::vector<Case> cases;
    {
        Case c{"a body sent at once", route(4 * 1024 * 1024 + 123), "", 4 * 1024 * 1024 + 123};
        // 4194427 / 32768 gives a bound of 128 hand-overs, against 257 if each piece were passed
        // on alone.
        c.most_hand_overs = c.arrived / (2 * kClientPiece);  // one per piece would be twice as many
        cases.push_back(std::move(c));
    }
    {
        // 32768 of 100000 bytes arrive and then nothing: a loop that waited for a further piece
        // before handing over would lose them when the stall limit ends the download.
        Case c{"silence right after two whole pieces", route(100000),
               "passo extract falhou: download parado: a rede não responde", 2 * kClientPiece};
        c.route.stall_after_bytes = c.arrived;
        cases.push_back(std::move(c));
    }
    {
        // What arrives is 49152 bytes more than one chunk, so at least two hand-overs are needed,
        // and the tail must come through before the silence is cut.
        Case c{"silence after more than a chunk", route(kDownloadChunk + 3 * kClientPiece + 1000),
               "passo extract falhou: download parado: a rede não responde", kDownloadChunk + 3 * kClientPiece};
        c.route.stall_after_bytes = c.arrived;
        cases.push_back(std::move(c));
    }
    {
        // The 40 ms pauses stay far below the 600 ms stall limit, so this row must succeed.
        Case c{"small pieces with pauses", route(50000), "", 50000};
        c.route.chunked = true;
        c.route.chunk_size = 10000;
        c.route.chunk_delay = 40ms;
        // Five pieces 40 ms apart: a download that waited to fill a chunk would hand over one.
        // Not five: on a loaded machine two pieces may well be read in one go.
        c.least_hand_overs = 3;
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/w", c.route);
        const auto path = dir.path() / "w.bin";
        Recorded rec;
        // Only the handles are copied here and their bytes are read after the download has
        // returned, so a buffer reused for a later chunk would show up as a mismatch.
        std::vector<DownloadChunk> kept;
        auto st = download_to_file(server.url("/w"), path, recording_hooks(rec, timings),
                                   [&kept](const DownloadChunk& chunk) { kept.push_back(chunk); });
        // Whatever the outcome, the sink must have seen exactly the bytes the server sent: the
        // full body on success, its prefix on a stall.
        const std::string arrived = c.route.body.substr(0, c.arrived);
        std::string handed;
        for (const auto& chunk : kept) {
            EXPECT_GT(chunk->size(), 0u);
            EXPECT_LE(chunk->size(), kDownloadChunk);
            handed.append(chunk->data(), chunk->size());
        }
        EXPECT_TRUE(handed == arrived) << handed.size() << " bytes handed over of " << arrived.size();
        ASSERT_FALSE(rec.calls.empty());
        EXPECT_EQ(rec.calls.back().first, c.arrived);
        EXPECT_EQ(rec.calls.size(), kept.size());
        if (c.most_hand_overs) {
            EXPECT_LE(kept.size(), c.most_hand_overs);
        }
        EXPECT_GE(kept.size(), c.least_hand_overs);
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_TRUE(vexlo::test::read_file(path) == c.route.body);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().text(), c.error);
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST_F(DownloadTest, CommandSinkEmitsDownloadProgressEvents) {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    AppHandle app([&](const std::string& e, const std::string& p) {
        std::lock_guard lk(mu);
        events.emplace_back(e, p);
        return true;
    });
    server.serve_bytes("/p", "12345");
    const auto path = dir.path() / "p.bin";
    // The cancel flag is null here, which download_to_file must accept. The five bytes arrive as
    // one hand-over, hence exactly one event.
    ASSERT_TRUE(
        download_to_file(server.url("/p"), path, DownloadHooks{make_progress_sink(app, "vexlo-edge"), nullptr}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "download-progress");
    EXPECT_EQ(events[0].second, R"({"platform":"vexlo-edge","downloaded":5,"total":5})");

    events.clear();
    // An unknown total must appear as JSON null, not as 0 or a missing key.
    emit_download_progress(app, "vexlo-connect", 7, std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"platform":"vexlo-connect","downloaded":7,"total":null})");
}

}  // namespace

// A server that never saw a request must still stop at once: its accept loop
// may be anywhere (not yet started, between its checks, blocked in accept)
// when the destructor runs. Several threads do it together so descriptors are
// closed and reused concurrently, as they are when suites run servers in parallel.
TEST(HttpServerFixture, ServersThatNeverReceivedARequestStopPromptly) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                HttpServer s;
                // Odd rounds leave the accept loop 1 ms to get going while even ones destroy the
                // server at once, so the 200 servers are stopped at different stages.
                if (i % 2) std::this_thread::sleep_for(1ms);
            }
        });
    for (auto& t : threads) t.join();
    // The bound averages 400 ms per server in a thread (20 s / 50), so it fails if stopping
    // regularly waits a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}
