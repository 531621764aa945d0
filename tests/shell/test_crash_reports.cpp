// Crash reports: where envelopes go (derived from the cloud's base address and
// the public key), what they carry (scrubbed of secrets), and the real POST a
// crashing command body or an uncaught exception sends to a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "shell/crash_reports.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::shell {
namespace {

using namespace vexlo::core;

constexpr const char* kKey = "7fb04e19ac5d62e83b9a0f4c17de5b26";

TEST(CrashReports, EndpointsAreDerivedFromBaseAddressAndKey) {
    struct Case {
        const char* base;
        const char* key;
        const char* dsn;  // nullptr: reporting stays off
        const char* url;
    };
    const Case cases[] = {
        {"https://cloud.vexlo.test", kKey, "https://7fb04e19ac5d62e83b9a0f4c17de5b26@cloud.vexlo.test/9",
         "https://cloud.vexlo.test/api/9/envelope/?sentry_key=7fb04e19ac5d62e83b9a0f4c17de5b26&sentry_version=7"},
        {"https://cloud.vexlo.test/", kKey, "https://7fb04e19ac5d62e83b9a0f4c17de5b26@cloud.vexlo.test/9",
         "https://cloud.vexlo.test/api/9/envelope/?sentry_key=7fb04e19ac5d62e83b9a0f4c17de5b26&sentry_version=7"},
        {"https://cloud.vexlo.test///", kKey, "https://7fb04e19ac5d62e83b9a0f4c17de5b26@cloud.vexlo.test/9",
         "https://cloud.vexlo.test/api/9/envelope/?sentry_key=7fb04e19ac5d62e83b9a0f4c17de5b26&sentry_version=7"},
        {"http://127.0.0.1:8080", kKey, "http://7fb04e19ac5d62e83b9a0f4c17de5b26@127.0.0.1:8080/9",
         "http://127.0.0.1:8080/api/9/envelope/?sentry_key=7fb04e19ac5d62e83b9a0f4c17de5b26&sentry_version=7"},
        {"cloud.vexlo.test", kKey, nullptr, nullptr},
        {"https://", kKey, nullptr, nullptr},
        {"https:///", kKey, nullptr, nullptr},
        {"ftp://cloud.vexlo.test", kKey, nullptr, nullptr},
        {"https://user@cloud.vexlo.test", kKey, nullptr, nullptr},
        {"https://cloud.vexlo.test", "7FB04E19AC5D62E83B9A0F4C17DE5B26", nullptr, nullptr},
        {"https://cloud.vexlo.test", "not-a-key", nullptr, nullptr},
        {"https://cloud.vexlo.test", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " / " + c.key);
        auto e = derive_crash_endpoints(CrashSettings{c.base, c.key, 9});
        if (!c.dsn) {
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->dsn, c.dsn);
        EXPECT_EQ(e->envelope_url, c.url);
    }
}

TEST(CrashReports, SecretsAreScrubbedBeforeAReportLeaves) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"falha ao baixar https://ana:s3nha@cdn.example.com/a.zip",
         "falha ao baixar https://[Filtered]@cdn.example.com/a.zip"},
        {"postgres://vexlo:Xy9!pw@127.0.0.1:5432/db", "postgres://[Filtered]@127.0.0.1:5432/db"},
        {"Authorization: Bearer abcDEF123456", "Authorization: Bearer [Filtered]"},
        {"authorization=s3cr3tv4lue", "authorization=[Filtered]"},
        {"enviado com bearer abcDEF123456.xyz", "enviado com bearer [Filtered]"},
        {R"({"accessToken":"a.b.c","refreshToken":"r-1"})",
         R"({"accessToken":"[Filtered]","refreshToken":"[Filtered]"})"},
        {"DB_PASSWORD=hunter2 PORT=5432", "DB_PASSWORD=[Filtered] PORT=5432"},
        {"senha: segredo123", "senha: [Filtered]"},
        {"https://x.test/cb?token=abc&mode=1", "https://x.test/cb?token=[Filtered]&mode=1"},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sgn-_x", "jwt [Filtered]"},
        {"task 3 panicked with message \"disco cheio\"", "task 3 panicked with message \"disco cheio\""},
        {"estado não registrado: N5vexlo11MaintenanceE", "estado não registrado: N5vexlo11MaintenanceE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scrub_secrets(c.in), c.out);
    }
}

TEST(CrashReports, EnvelopeCarriesTheEventWithReleaseEnvironmentAndServerName) {
    auto endpoints = derive_crash_endpoints(CrashSettings{"https://cloud.vexlo.test", kKey, 9}).value();
    CrashEvent event{"panic", "panic", "falhou com password=abc", {{0x1234, "vexlo::f()", "/bin/x"}, {0x10, "", ""}}};
    std::string bytes = build_crash_envelope(endpoints, event, "0123456789abcdef0123456789abcdef",
                                             "2026-12-17T02:00:00+00:00", "caixa-01");
    ASSERT_EQ(bytes.back(), '\n');
    size_t first = bytes.find('\n');
    size_t second = bytes.find('\n', first + 1);
    Json header = Json::parse(bytes.substr(0, first));
    Json item_header = Json::parse(bytes.substr(first + 1, second - first - 1));
    std::string item = bytes.substr(second + 1, bytes.size() - second - 2);
    Json payload = Json::parse(item);

    EXPECT_EQ(header["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(header["dsn"], endpoints.dsn);
    EXPECT_EQ(item_header["type"], "event");
    EXPECT_EQ(item_header["length"], item.size());
    EXPECT_EQ(payload["release"], "vexlo-launcher@1.5.3");
    EXPECT_EQ(payload["environment"], "production");
    EXPECT_EQ(payload["server_name"], "caixa-01");
    const Json& exception = payload["exception"]["values"][0];
    EXPECT_EQ(exception["value"], "falhou com password=[Filtered]");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    const Json& frames = exception["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]["function"], "vexlo::f()");  // the crash site comes last
    EXPECT_EQ(bytes.find("abc\""), std::string::npos);
}

// The server's route for envelopes of project 9.
const std::string kEnvelopeRoute = "POST /api/9/envelope/";

TEST(CrashReports, ACommandBodyThatThrowsPostsExactlyOneEnvelopeBeforeItsAnswer) {
    test::TempDataDir data;
    test::HttpServer server;
    // An error status is ignored like a success.
    test::HttpRoute failing;
    failing.status = 500;
    failing.body = "ignored";
    server.route(kEnvelopeRoute, failing);
    auto guard = init_crash_reports(CrashSettings{server.url(""), kKey, 9});
    ASSERT_TRUE(guard.has_value());

    // A handle without the registered state: the body's lookup of it throws.
    AppHandle bare;
    std::promise<std::pair<commands::Answer, int>> answered;
    bool handled = commands::invoke_handler(bare, "stop_all_apps", commands::Payload{"{}"}, [&](commands::Answer a) {
        answered.set_value({std::move(a), server.request_count(kEnvelopeRoute)});
    });
    ASSERT_TRUE(handled);
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [answer, posts_before_answer] = future.get();

    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("panicked with message"), std::string::npos) << answer.body;
    EXPECT_EQ(posts_before_answer, 1);
    auto requests = server.requests(kEnvelopeRoute);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].content_type, "application/x-sentry-envelope");
    EXPECT_EQ(requests[0].target, std::string("/api/9/envelope/?sentry_key=") + kKey + "&sentry_version=7");
    EXPECT_NE(requests[0].body.find("estado não registrado"), std::string::npos);
    EXPECT_NE(requests[0].body.find("\"release\":\"vexlo-launcher@1.5.3\""), std::string::npos);

    // The launcher goes on: a later command still answers.
    std::promise<commands::Answer> later;
    ASSERT_TRUE(commands::invoke_handler(bare, "runtime_platforms", commands::Payload{"{}"},
                                         [&](commands::Answer a) { later.set_value(std::move(a)); }));
    EXPECT_TRUE(later.get_future().get().ok);
}

TEST(CrashReports, AnUncaughtExceptionOnAnyThreadIsReportedBeforeTheProcessEnds) {
    // The dying process is this program started again (a fork of this one
    // would inherit locks held by the threads earlier tests left, such as a
    // sanitizer's allocator lock, and could hang); it reports to the server of
    // the process that runs the test, whose address it finds in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kBaseVariable = "VEXLO_TEST_CRASH_REPORT_BASE";
    std::optional<test::HttpServer> server;
    std::string base;
    if (const char* inherited = std::getenv(kBaseVariable)) {
        base = inherited;
    } else {
        server.emplace();
        server->serve_bytes(kEnvelopeRoute, "{}");
        base = server->url("");
        ::setenv(kBaseVariable, base.c_str(), 1);
    }
    EXPECT_DEATH(
        {
            auto guard = init_crash_reports(CrashSettings{base, kKey, 9});
            std::thread([] { throw std::runtime_error("disco falhou; token=abc123"); }).join();
        },
        "terminate called after throwing");
    ::unsetenv(kBaseVariable);
    ASSERT_TRUE(server);
    auto requests = server->requests(kEnvelopeRoute);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("disco falhou; token=[Filtered]"), std::string::npos) << requests[0].body;
    EXPECT_EQ(requests[0].body.find("abc123"), std::string::npos);
    EXPECT_NE(requests[0].body.find("std::runtime_error"), std::string::npos);
}

TEST(CrashReports, WithoutAWorkingAddressNothingIsSetUp) {
    EXPECT_FALSE(init_crash_reports(CrashSettings{"sem-esquema", kKey, 9}).has_value());
    // Capturing while off is silent.
    capture_panic("nada acontece");
}

}  // namespace
}  // namespace vexlo::shell
