/*
 * Checks both ends of an install's JSON interface: the request text that is read into a typed
 * plan, and the outcome that is written back as text. The reading tests parse a string, hand the
 * value to install_request_from_json and look at either the filled request or the error it
 * returns. The writing tests build InstallOutcome values by hand and compare the text, so the key
 * order and the spelling of the keys are fixed here. No step is run and the tests share only
 * constant data, so they can run in any order.
 */
#include "install/plan.hpp"

#include <gtest/gtest.h>

using namespace vexlo;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

Json parse(const std::string& text) { return Json::parse(text); }

// Turns the result into one string that the tables can search: the error text, or the marker "ok"
// when the request was accepted. The kind is checked with EXPECT, which does not return, so the
// text still reaches the caller when the kind is wrong.
std::string read_error(const std::string& text) {
    auto r = install_request_from_json(parse(text));
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), Error::Kind::Failed);
    return r.error().text();
}

// The members every valid request needs except `steps`, without braces or a comma at either end.
// Callers add those themselves and may put this before or after their own keys.
const std::string kBase = R"("url":"https://x/r.tar.gz","sha256":"ab","app":"vexlo-edge","toVersion":"1.2.0")";

TEST(InstallRequestTest, MinimalRequestReadsWithAbsentOptionals) {
    // An empty `steps` array is a valid plan; a request with no `steps` key at all is an error, as
    // the table further down shows.
    auto r = install_request_from_json(parse("{" + kBase + R"(,"steps":[]})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->url, "https://x/r.tar.gz");
    EXPECT_EQ(r->sha256, "ab");
    EXPECT_FALSE(r->releaseId);
    EXPECT_FALSE(r->signature);
    EXPECT_EQ(r->plan.app, "vexlo-edge");
    EXPECT_FALSE(r->plan.fromVersion);
    EXPECT_EQ(r->plan.toVersion, "1.2.0");
    EXPECT_TRUE(r->plan.steps.empty());
}

TEST(InstallRequestTest, FullRequestWithEveryStepKindAndDefaults) {
    // Keys the reader does not know, here `installSteps` and `extra`, must be ignored whatever
    // their shape. The required keys come last and one step has `service` before `kind`, so the
    // order of keys in the text must not matter.
    auto r = install_request_from_json(parse(R"({
        "releaseId": "rel-9", "signature": "", "fromVersion": "1.1.0",
        "installSteps": [1, {"a": 2}], "extra": {"x": [1]},
        "steps": [
          {"kind": "backup", "timeout_ms": 5},
          {"service": "vexlo-connect", "kind": "stop"},
          {"kind": "archive"}, {"kind": "extract"}, {"kind": "swap"},
          {"kind": "migrate"},
          {"kind": "run_script", "path": "dist/x.js"},
          {"kind": "start", "service": "vexlo-edge"},
          {"kind": "healthcheck", "url": "http://127.0.0.1:1/health"},
          {"kind": "migrate", "timeout_ms": 18446744073709551615}
        ],)" + kBase + "}"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->releaseId, "rel-9");
    EXPECT_EQ(r->signature, "");  // empty, not absent: the extract step refuses it later
    EXPECT_EQ(r->plan.fromVersion, "1.1.0");
    const auto& s = r->plan.steps;
    // Fatal on purpose: the lines below index up to s[9], which would read past the end of a
    // shorter list.
    ASSERT_EQ(s.size(), 10u);
    const char* kinds[] = {"backup",  "stop",       "archive", "extract",     "swap",
                           "migrate", "run_script", "start",   "healthcheck", "migrate"};
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(step_kind_name(s[i]), kinds[i]);
    EXPECT_EQ(std::get<step::Stop>(s[1]).service, "vexlo-connect");
    // A step without `timeout_ms` takes the default of its own kind: 600000 ms (10 minutes) for
    // migrate, 300000 (5 minutes) for run_script and 60000 (1 minute) for healthcheck.
    EXPECT_EQ(std::get<step::Migrate>(s[5]).timeout_ms, 600000u);
    EXPECT_EQ(std::get<step::RunScript>(s[6]).path, "dist/x.js");
    EXPECT_EQ(std::get<step::RunScript>(s[6]).timeout_ms, 300000u);
    EXPECT_EQ(std::get<step::Start>(s[7]).service, "vexlo-edge");
    EXPECT_EQ(std::get<step::Healthcheck>(s[8]).url, "http://127.0.0.1:1/health");
    EXPECT_EQ(std::get<step::Healthcheck>(s[8]).timeout_ms, 60000u);
    // The value is 2^64 - 1, the largest a 64-bit unsigned integer holds. Reading it through a
    // double would round it and a signed integer could not hold it, so this pins an exact unsigned
    // read.
    EXPECT_EQ(std::get<step::Migrate>(s[9]).timeout_ms, 18446744073709551615ull);
}

TEST(InstallRequestTest, NullOptionalsReadAsAbsent) {
    // For these three keys null means the same as leaving the key out. An empty string does not:
    // the full request above keeps `signature` as a present, empty value.
    auto r = install_request_from_json(
        parse("{" + kBase + R"(,"steps":[],"signature":null,"releaseId":null,"fromVersion":null})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->signature);
    EXPECT_FALSE(r->releaseId);
    EXPECT_FALSE(r->plan.fromVersion);
}

TEST(InstallRequestTest, ErrorsNameTheKeyOrRecord) {
    // Each row pairs a refused request with a piece of text its error must contain: the missing
    // key, the record, or the offending value. Kind names are case-sensitive, so "Stop" is
    // refused. A null `timeout_ms` is an error too; the default applies only when the key is
    // absent.
    struct Case {
        std::string json;
        std::string needle;
    } cases[] = {
        {R"([1,2])", "InstallRequest"},
        {R"("text")", "InstallRequest"},
        {R"({"sha256":"a","toVersion":"1","steps":[]})", "`url`"},  // neither url nor app: url first
        {R"({"url":"u","app":"a","toVersion":"1","steps":[]})", "`sha256`"},
        {R"({"url":"u","sha256":"s","toVersion":"1","steps":[]})", "`app`"},
        {R"({"url":"u","sha256":"s","app":"a","steps":[]})", "`toVersion`"},
        {R"({"url":"u","sha256":"s","app":"a","toVersion":"1"})", "`steps`"},
        {"{" + kBase + R"(,"steps":null})", "null"},
        {"{" + kBase + R"(,"steps":[{"kind":"Stop","service":"x"}]})", "Stop"},
        {"{" + kBase + R"(,"steps":[{"kind":"stop"}]})", "`service`"},
        {"{" + kBase + R"(,"steps":[{"kind":"run_script"}]})", "`path`"},
        {"{" + kBase + R"(,"steps":[{"kind":"healthcheck"}]})", "`url`"},
        {"{" + kBase + R"(,"steps":[{"service":"x"}]})", "`kind`"},
        {"{" + kBase + R"(,"steps":[3]})", "InstallStep"},
        {"{" + kBase + R"(,"steps":[{"kind":"migrate","timeout_ms":-1}]})", "-1"},
        {"{" + kBase + R"(,"steps":[{"kind":"migrate","timeout_ms":1.5}]})", "1.5"},
        {"{" + kBase + R"(,"steps":[{"kind":"migrate","timeout_ms":null}]})", "null"},
        {"{" + kBase + R"(,"steps":[{"kind":"migrate","timeout_ms":"5"}]})", "\"5\""},
        {"{" + kBase + R"(,"steps":[],"signature":5})", "integer `5`"},
        {R"({"url":1,"sha256":"s","app":"a","toVersion":"1","steps":[]})", "integer `1`"},
    };
    // The messages print the row's JSON, since a failed EXPECT would otherwise not tell which row
    // it came from.
    for (const auto& c : cases) {
        const std::string e = read_error(c.json);
        EXPECT_NE(e, "ok") << c.json;
        EXPECT_NE(e.find(c.needle), std::string::npos) << c.json << " -> " << e;
        EXPECT_EQ(e.find("line"), std::string::npos) << e;  // command arguments carry no position
    }
    // An unknown kind lists the nine kind texts in their order.
    EXPECT_NE(read_error("{" + kBase + R"(,"steps":[{"kind":"Stop"}]})")
                  .find("`backup`, `stop`, `archive`, `extract`, `swap`, `migrate`, `run_script`, `start`, "
                        "`healthcheck`"),
              std::string::npos);
}

// `steps` stands first in the text and its kind is unknown, yet the error is about `sha256`. The
// order of judging therefore comes from the reader and not from the order in the input.
TEST(InstallRequestTest, RequestKeysAreJudgedBeforePlanKeys) {
    // A bad step and a bad sha256: the request's own key fails first.
    EXPECT_NE(
        read_error(R"({"steps":[{"kind":"x"}],"url":"u","sha256":7,"app":"a","toVersion":"1"})").find("integer `7`"),
        std::string::npos);
}

TEST(InstallOutcomeTest, WritesEveryKeyInOrder) {
    EXPECT_EQ(install_outcome_to_json(InstallOutcome{}),
              R"({"status":"succeeded","failedStep":null,"error":null,"backupId":null,"recovery":[]})");
    // The values are matched to fields by position: status, failedStep, error, backupId, recovery.
    // Reordering the struct's fields would change what these initialisers mean.
    InstallOutcome refused{InstallStatus::Failed, std::nullopt, "nome de aplicativo inválido: X", std::nullopt, {}};
    EXPECT_EQ(
        install_outcome_to_json(refused),
        R"({"status":"failed","failedStep":null,"error":"nome de aplicativo inválido: X","backupId":null,"recovery":[]})");
    // The error holds plain quotes, which must come out as \" in the JSON. The expected text is a
    // raw string, so the backslash in it is a real character.
    InstallOutcome rolled{InstallStatus::RolledBack,
                          "swap",
                          "passo swap falhou: \"x\"",
                          "b-1",
                          {"código restaurado do ZIP", "banco restaurado"}};
    EXPECT_EQ(
        install_outcome_to_json(rolled),
        R"({"status":"rolled_back","failedStep":"swap","error":"passo swap falhou: \"x\"","backupId":"b-1","recovery":["código restaurado do ZIP","banco restaurado"]})");
    EXPECT_NE(install_outcome_to_json(
                  InstallOutcome{InstallStatus::Cancelled, "extract", "cancelado pelo usuário", std::nullopt, {}})
                  .find(R"("status":"cancelled")"),
              std::string::npos);
}

// Each status has two spellings that must not be mixed: the log uses the enumerator's name, the
// JSON a lower-case form with an underscore, as in RolledBack and rolled_back.
TEST(InstallOutcomeTest, StatusNames) {
    const std::pair<InstallStatus, std::pair<const char*, const char*>> table[] = {
        {InstallStatus::Succeeded, {"Succeeded", "succeeded"}},
        {InstallStatus::RolledBack, {"RolledBack", "rolled_back"}},
        {InstallStatus::Failed, {"Failed", "failed"}},
        {InstallStatus::Cancelled, {"Cancelled", "cancelled"}},
    };
    for (const auto& [s, names] : table) {
        EXPECT_EQ(status_log_name(s), names.first);
        EXPECT_EQ(status_json_text(s), names.second);
    }
}

}  // namespace
