// The connector's local API client against a real loopback server that plays
// the connector: where it looks for the port, what it sends, and how it reads
// the answers.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "platform/socket.hpp"
#include "supervise/connect_client.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

namespace fs = std::filesystem;

// The stand-in connectors below listen in this process.
const uint32_t self = platform::current_process_id();

// A stand-in for the connector's own API: answers chosen by the test, requests recorded.
class FakeConnector {
public:
    FakeConnector() {
        server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
            ++health_requests;
            res.status = health_status;
            res.set_content(health_body, "application/json");
        });
        server_.Post("/admin/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            shutdown_requests.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                                        : "<none>");
            content_types.push_back(req.get_header_value("Content-Type"));
            bodies.push_back(req.body);
            res.status = shutdown_status;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only ends a server that already runs.
        test::wait_until([this] { return server_.is_running(); });
    }
    ~FakeConnector() {
        server_.stop();
        thread_.join();
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }

    std::atomic<int> health_status{200};
    std::string health_body = R"({"status":"ok","version":"2.3.4","busy":true})";
    std::atomic<int> health_requests{0};
    std::atomic<int> shutdown_status{204};
    std::vector<std::string> shutdown_requests, content_types, bodies;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
};

class ConnectClientTest : public ::testing::Test {
protected:
    void write_local_api(const std::string& text) {
        test::write_file(data.local_app_data() / "vexlo-connect" / "local-api.json", text);
    }
    void point_at(const FakeConnector& c) { test::write_connect_local_api(data.local_app_data(), c.port()); }
    // The data directory as the start-up resolves it.
    core::Paths paths() const { return core::Paths{data.root()}; }

    test::TempDataDir data;
};

TEST_F(ConnectClientTest, BaseUrlReadsOnlyAPlainPortFromLocalApiJson) {
    EXPECT_EQ(connect_base_url(paths()), "http://127.0.0.1:5000") << "no file";
    struct Case {
        const char* text;
        const char* url;
    };
    for (auto c :
         {Case{R"({"port": 8080})", "http://127.0.0.1:8080"},
          Case{R"({"token": "x", "port": 1, "url": "y"})", "http://127.0.0.1:1"},
          Case{R"({"port": 65535})", "http://127.0.0.1:65535"}, Case{R"({"port": "8080"})", "http://127.0.0.1:5000"},
          Case{R"({"port": 0})", "http://127.0.0.1:5000"}, Case{R"({"port": 70000})", "http://127.0.0.1:5000"},
          Case{R"({"port": 8080.5})", "http://127.0.0.1:5000"}, Case{R"({"port": 8080.0})", "http://127.0.0.1:5000"},
          Case{R"({"port": 8e3})", "http://127.0.0.1:5000"}, Case{R"({"port": -8080})", "http://127.0.0.1:5000"},
          Case{R"({"port": null})", "http://127.0.0.1:5000"}, Case{R"({"other": 8080})", "http://127.0.0.1:5000"},
          Case{R"([8080])", "http://127.0.0.1:5000"}, Case{R"(8080)", "http://127.0.0.1:5000"},
          Case{"not json", "http://127.0.0.1:5000"}, Case{R"({"port": 8080} trailing)", "http://127.0.0.1:5000"}}) {
        SCOPED_TRACE(c.text);
        write_local_api(c.text);
        EXPECT_EQ(connect_base_url(paths()), c.url);
    }
}

// The connector's files are looked for beside the data directory the start-up
// resolved, whatever the environment says when they are read.
TEST_F(ConnectClientTest, TheConnectorsFolderIsTheOneBesideTheDataDirectory) {
    write_local_api(R"({"port": 8080})");
    const core::Paths resolved = paths();
    EXPECT_EQ(resolved.connect_dir(), data.local_app_data() / "vexlo-connect");
    test::TempDir elsewhere{"vexlo-other-local-app-data"};
    test::write_connect_local_api(elsewhere.path(), 9090);
    test::write_connect_admin_token(elsewhere.path(), "theirs");
    const char* old = std::getenv("LOCALAPPDATA");
    const std::string saved = old ? old : "";
    for (const std::string& value : {elsewhere.path().string(), std::string("relative/not/usable")}) {
        SCOPED_TRACE(value);
        ::setenv("LOCALAPPDATA", value.c_str(), 1);
        EXPECT_EQ(connect_base_url(resolved), "http://127.0.0.1:8080");
        EXPECT_FALSE(connect_admin_shutdown(resolved, self)) << "no admin.token beside the data directory";
    }
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
}

TEST_F(ConnectClientTest, HealthProbeReadsTheHealthRecordOfA2xxAnswer) {
    FakeConnector c;
    point_at(c);
    auto h = connect_health_probe(paths());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, "ok");
    EXPECT_EQ(h->version, "2.3.4");
    EXPECT_TRUE(h->busy);

    c.health_body = R"({"status":"degraded"})";
    h = connect_health_probe(paths());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, "degraded");
    EXPECT_EQ(h->version, "");
    EXPECT_FALSE(h->busy);
}

TEST_F(ConnectClientTest, HealthProbeIsAbsentForBadAnswers) {
    FakeConnector c;
    point_at(c);
    struct Case {
        int status;
        const char* body;
    };
    for (auto k :
         {Case{200, R"({"version":"1.0.0","busy":false})"}, Case{200, R"({"status":"ok","busy":null})"},
          Case{200, "not json"}, Case{200, ""}, Case{500, R"({"status":"ok"})"}, Case{404, R"({"status":"ok"})"}}) {
        SCOPED_TRACE(fmt::format("{} {}", k.status, k.body));
        c.health_status = k.status;
        c.health_body = k.body;
        EXPECT_FALSE(connect_health_probe(paths()));
    }
}

TEST_F(ConnectClientTest, HealthProbeOfAConnectorThatIsNotThereIsAbsent) {
    int port;
    {
        FakeConnector gone;
        port = gone.port();
    }
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(port));
    EXPECT_FALSE(connect_health_probe(paths()));
}

TEST_F(ConnectClientTest, LoopbackCallsIgnoreProxySettings) {
    FakeConnector c;
    point_at(c);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    auto h = connect_health_probe(paths());
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_TRUE(h);
    EXPECT_EQ(c.health_requests, 1);
}

TEST_F(ConnectClientTest, ShutdownSendsTheTrimmedTokenAndReadsTheStatus) {
    FakeConnector c;
    point_at(c);
    const std::string token(64, 'a');
    test::write_connect_admin_token(data.local_app_data(), "  " + token + "\r\n");
    struct Case {
        int status;
        bool accepted;
    };
    for (auto k : {Case{204, true}, Case{200, true}, Case{401, false}, Case{500, false}, Case{302, false}}) {
        SCOPED_TRACE(k.status);
        c.shutdown_status = k.status;
        EXPECT_EQ(connect_admin_shutdown(paths(), self), k.accepted);
    }
    ASSERT_EQ(c.shutdown_requests.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(c.shutdown_requests[i], "Bearer " + token);
        EXPECT_EQ(c.content_types[i], "") << "a bodiless POST claims no form content";
        EXPECT_EQ(c.bodies[i], "");
    }
}

TEST_F(ConnectClientTest, ShutdownWithoutAUsableTokenSendsNothing) {
    FakeConnector c;
    point_at(c);
    EXPECT_FALSE(connect_admin_shutdown(paths(), self)) << "no admin.token";
    for (std::string token : {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("a\x01z"),
                              std::string("a\x7fz"), std::string("a\0z", 3), std::string("a\xffz")}) {
        test::write_connect_admin_token(data.local_app_data(), token);
        EXPECT_FALSE(connect_admin_shutdown(paths(), self));
    }
    EXPECT_TRUE(c.shutdown_requests.empty());

    // A tab inside a header value is allowed.
    test::write_connect_admin_token(data.local_app_data(), "ab\tcd");
    EXPECT_TRUE(connect_admin_shutdown(paths(), self));
    ASSERT_EQ(c.shutdown_requests.size(), 1u);
    EXPECT_EQ(c.shutdown_requests[0], "Bearer ab\tcd");
}

TEST_F(ConnectClientTest, ShutdownOfAConnectorThatIsNotThereIsFalse) {
    test::write_connect_admin_token(data.local_app_data(), "token");
    int port;
    {
        FakeConnector gone;
        port = gone.port();
    }
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(port));
    EXPECT_FALSE(connect_admin_shutdown(paths(), self));
}

// Any local user may listen on a free port: the token goes only to a port
// that the connector's recorded process serves alone.
TEST_F(ConnectClientTest, ShutdownSendsTheTokenOnlyToTheConnectorsOwnSocket) {
    FakeConnector listener;  // served by this process
    point_at(listener);
    test::write_connect_admin_token(data.local_app_data(), "secret-token");
    test::TempDir scratch("vexlo-cc");
    fs::create_directories(scratch.path() / "a");
    fs::create_directories(scratch.path() / "b");
    // Other processes: one listening on a port of its own, one on none.
    test::RunningFakeApp elsewhere(scratch.path() / "a", {{"FAKE_APP_PORT", "any"},
                                                          {"FAKE_APP_PORT_FILE", (scratch.path() / "port").string()}});
    ASSERT_TRUE(test::wait_for_number_file(scratch.path() / "port"));
    test::RunningFakeApp idle(scratch.path() / "b", {{"FAKE_APP_PORT", "0"}});
    uint32_t ended = 0;
    {
        test::RunningFakeApp gone(scratch.path() / "b", {{"FAKE_APP_PORT", "0"}});
        ended = gone.pid();
    }
    struct Case {
        const char* name;
        uint32_t connector_pid;
        bool sent;
    } cases[] = {
        {"the recorded process serves the port", self, true},
        {"another process serves it; the connector listens elsewhere", elsewhere.pid(), false},
        {"another process serves it; the connector listens nowhere", idle.pid(), false},
        {"the recorded process has ended", ended, false},
        {"no process", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = listener.shutdown_requests.size();
        EXPECT_EQ(connect_admin_shutdown(paths(), c.connector_pid), c.sent);
        EXPECT_EQ(listener.shutdown_requests.size() - before, c.sent ? 1u : 0u);
    }
    EXPECT_EQ(elsewhere.output().find("request"), std::string::npos) << elsewhere.output();
}

// The connector's port and token are read only from its folder and files as
// this user's own: a folder another account made or linked first (where the
// base folder is shared), or a file linked from elsewhere, counts as absent.
TEST_F(ConnectClientTest, ConnectorFilesCountOnlyInAFolderOfThisUsersOwn) {
    FakeConnector c;
    const fs::path folder = data.local_app_data() / "vexlo-connect";
    const fs::path theirs = data.local_app_data() / "theirs";
    auto fill = [&](const fs::path& dir) {
        test::write_file(dir / "local-api.json", fmt::format(R"({{"port": {}}})", c.port()));
        test::write_file(dir / "admin.token", "secret-token");
    };
    struct Case {
        const char* name;
        std::function<void()> squat;
        bool needs_root = false;
    };
    const std::vector<Case> cases{
        {"the folder is a link",
         [&] {
             fill(theirs);
             fs::create_directory_symlink(theirs, folder);
         }},
        {"the files are links",
         [&] {
             fill(theirs);
             fs::create_directories(folder);
             fs::create_symlink(theirs / "local-api.json", folder / "local-api.json");
             fs::create_symlink(theirs / "admin.token", folder / "admin.token");
         }},
        {"the folder is another user's",
         [&] {
             fill(folder);
             fs::permissions(folder, fs::perms::all);
             for (const auto& e : fs::directory_iterator(folder)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         true},
        {"the files are another user's",
         [&] {
             fill(folder);
             for (const auto& e : fs::directory_iterator(folder)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.needs_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << k.name << ": only root can give files to another user\n";
            continue;
        }
        fs::remove_all(folder);
        fs::remove_all(theirs);
        k.squat();
        EXPECT_EQ(connect_base_url(paths()), "http://127.0.0.1:5000");
        EXPECT_FALSE(connect_admin_shutdown(paths(), self));
        EXPECT_TRUE(c.shutdown_requests.empty());
    }
    fs::remove_all(folder);
    fill(folder);
    EXPECT_EQ(connect_base_url(paths()), fmt::format("http://127.0.0.1:{}", c.port())) << "this user's own files count";
    EXPECT_TRUE(connect_admin_shutdown(paths(), self));
}

// Who listens is looked at before connecting, but the token goes out on the
// connection made after: the look must be at that connection's server end.
// Here the connector's process holds the listening socket, yet another process
// (this one) takes the connection, as a listener that takes the port between
// the look and the connection would.
TEST_F(ConnectClientTest, TheTokenGoesOnlyOnAConnectionTheConnectorHolds) {
    auto listener = platform::listen_loopback(0);
    ASSERT_TRUE(listener);
    auto port = platform::local_port(*listener);
    ASSERT_TRUE(port);
    // The connector: a process that holds the listening socket as its stdin.
    platform::SpawnRequest r;
    r.program = "/bin/sleep";
    r.args = {"60"};
    r.stdin_to = platform::ChildStdio::from_descriptor(listener->native());
    auto child = platform::spawn_child(r);
    ASSERT_TRUE(child);
    struct Reap {
        int pid;
        ~Reap() {
            (void)platform::kill_child(pid);
            (void)platform::wait_child(pid);
        }
    } reap{child->pid};
    test::write_connect_local_api(data.local_app_data(), *port);
    test::write_connect_admin_token(data.local_app_data(), "secret-token");

    // This process accepts the connection and keeps what arrives on it.
    std::string received;
    std::thread taker([&] {
        auto conn = platform::accept_connection(*listener);
        if (!conn) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buf[4096];
        for (;;) {
            auto n = platform::recv_some(*conn, buf, deadline);
            if (!n || *n == 0) return;
            received.append(buf, *n);
            if (received.find("\r\n\r\n") != std::string::npos) return;
        }
    });
    EXPECT_FALSE(connect_admin_shutdown(paths(), static_cast<uint32_t>(child->pid)));
    taker.join();
    EXPECT_EQ(received.find("secret-token"), std::string::npos) << received;
    EXPECT_EQ(received, "") << "nothing at all is sent";
}

// The fake app that other suites start as the connector speaks the same routes.
TEST_F(ConnectClientTest, TheFakeAppAnswersAsTheConnectorDoes) {
    test::TempDir scratch("vexlo-cc");
    fs::path port_file = scratch.path() / "port";
    fs::path token_file = data.local_app_data() / "vexlo-connect" / "admin.token";
    test::write_connect_admin_token(data.local_app_data(), "secret-token\n");
    platform::SpawnRequest r;
    r.program = test::fake_app_program().string();
    r.env = {{"FAKE_APP_PORT", "any"},
             {"FAKE_APP_PORT_FILE", port_file.string()},
             {"FAKE_APP_ADMIN_TOKEN_FILE", token_file.string()},
             {"FAKE_APP_HEALTH", R"({"status":"ok","version":"9.9.9","busy":true})"}};
    auto child = platform::spawn_child(r);
    ASSERT_TRUE(child);
    auto port = test::wait_for_number_file(port_file);
    ASSERT_TRUE(port);
    test::write_connect_local_api(data.local_app_data(), static_cast<uint16_t>(*port));
    auto h = connect_health_probe(paths());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "9.9.9");
    EXPECT_TRUE(h->busy);
    EXPECT_TRUE(connect_admin_shutdown(paths(), static_cast<uint32_t>(child->pid)));
    auto exit = platform::wait_child(child->pid);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
}

}  // namespace
}  // namespace vexlo
