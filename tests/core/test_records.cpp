/*
 * Pins the JSON contract of the record types: which texts the readers accept, which they refuse
 * and with what wording, and the exact bytes the writers produce. Readers return a Result, so a
 * test checks for success before it looks at fields, while refusals mostly go through one shared
 * helper that matches fragments of the error text. Several tests write a record and read it back,
 * so that both directions must agree on key names. The tests share no fixture or state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "core/records.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

// Expects a failure whose text holds every one of the given pieces.
template <class T>
void expect_fails(const Result<T>& r, std::initializer_list<const char*> pieces, const std::string& input) {
    // A fatal assertion leaves only this helper, not the test that called it, so later cases still
    // run. It also guards the error() calls below, which need a failed result.
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().kind(), Error::Kind::Failed) << input;
    // Pieces are matched as substrings in any order, so the wording around them may change without
    // breaking a test.
    for (const char* p : pieces)
        EXPECT_NE(r.error().text().find(p), std::string::npos) << input << " -> " << r.error().text();
}

TEST(StoredMarkerJson, ReadsAndRefuses) {
    auto m = stored_marker_from_json(R"({"pid":12,"startedAt":"2026-03-14T09:26:53+00:00","url":"http://x"})");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->pid, 12u);
    EXPECT_EQ(m->startedAt, "2026-03-14T09:26:53+00:00");

    // Whitespace after the closing brace is accepted, line ends and tabs included; the table below
    // shows that a second brace there is refused.
    EXPECT_TRUE(stored_marker_from_json("{\"pid\":1,\"startedAt\":\"t\"}  \n\r\n\t"));

    // The pid must be a plain integer from 0 to 4294967295: 4294967296 is one too many, and 12.0
    // is refused although its value is whole. Keys are case-sensitive, so "Pid" counts as an
    // unknown key and pid is reported missing. A repeated key is an error rather than the last one
    // winning.
    struct Case {
        const char* text;
        std::initializer_list<const char*> pieces;
    } cases[] = {
        {R"({"startedAt":"t","url":null})", {"missing field `pid`", "line 1 column"}},
        {R"({"pid":-1,"startedAt":"t"})", {"u32"}},
        {R"({"pid":4294967296,"startedAt":"t"})", {"4294967296", "u32"}},
        {R"({"pid":12.0,"startedAt":"t"})", {"floating point"}},
        {R"({"pid":"12","startedAt":"t"})", {"string \"12\""}},
        {R"({"pid":null,"startedAt":"t"})", {"null"}},
        {R"({"pid":1,"startedAt":"t"}})", {"line 1"}},
        {R"({"pid":1,"startedAt":"t","pid":2})", {"duplicate field `pid`"}},
        {R"({"Pid":1,"startedAt":"t"})", {"missing field `pid`"}},
        {R"("pid")", {"StoredMarker"}},
    };
    for (const auto& c : cases) expect_fails(stored_marker_from_json(c.text), c.pieces, c.text);
    // The largest 32-bit value is still valid, which fixes the upper bound exactly between this
    // and the refused 4294967296.
    EXPECT_TRUE(stored_marker_from_json(R"({"pid":4294967295,"startedAt":"t"})"));
}

TEST(StoredMarkerJson, WritesOneCompactLineInFieldOrder) {
    StoredMarker m{4242, "2026-03-14T09:26:53.123+00:00"};
    // The two optional members are unset here and their keys are left out altogether, not written
    // as null.
    EXPECT_EQ(stored_marker_to_json(m), R"({"pid":4242,"startedAt":"2026-03-14T09:26:53.123+00:00"})");
    auto back = stored_marker_from_json(stored_marker_to_json(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, m.pid);
    EXPECT_EQ(back->startedAt, m.startedAt);
}

TEST(StoredMarkerJson, TheProcessStartAndBootFollowStartedAtAndMayBeAbsent) {
    StoredMarker m{4242, "2026-03-14T09:26:53+00:00", 1234567, "b11ee057-0c7f-4689-8603-752150fcbe4f"};
    const std::string text = stored_marker_to_json(m);
    EXPECT_EQ(text, R"({"pid":4242,"startedAt":"2026-03-14T09:26:53+00:00","startTicks":1234567,)"
                    R"("bootId":"b11ee057-0c7f-4689-8603-752150fcbe4f"})");
    auto back = stored_marker_from_json(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->pid, 4242u);
    EXPECT_EQ(back->startedAt, m.startedAt);
    // Comparing the optionals directly also fails if one side is empty, so a value lost in reading
    // is caught.
    EXPECT_EQ(back->startTicks, m.startTicks);
    EXPECT_EQ(back->bootId, m.bootId);

    // A record of the two-key form reads without them.
    auto old = stored_marker_from_json(R"({"pid":12,"startedAt":"t"})");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->startTicks);
    EXPECT_FALSE(old->bootId);
    // Optional means the key may be missing, not that its value is unchecked: a negative tick
    // count or a numeric bootId refuses the whole record.
    for (const char* text : {R"({"pid":1,"startedAt":"t","startTicks":-1})", R"({"pid":1,"startedAt":"t","bootId":7})"})
        EXPECT_FALSE(stored_marker_from_json(text)) << text;
}

TEST(RunningProcessJson, UrlIsAlwaysWritten) {
    // Unlike the optional keys of the stored marker, an empty url keeps its key and becomes null,
    // so a reader of this form can count on the key being there.
    EXPECT_EQ(running_process_to_json({7, "t", std::nullopt}), R"({"pid":7,"startedAt":"t","url":null})");
    EXPECT_EQ(running_process_to_json({7, "t", "http://192.168.0.5:3000"}),
              R"({"pid":7,"startedAt":"t","url":"http://192.168.0.5:3000"})");
    // Nests as a value, null when absent.
    Json j = Json::object();
    j["running"] = json_opt(std::optional<RunningProcess>(RunningProcess{1, "t", std::nullopt}));
    j["other"] = json_opt(std::optional<RunningProcess>());
    EXPECT_EQ(to_compact(j), R"({"running":{"pid":1,"startedAt":"t","url":null},"other":null})");
}

TEST(LaunchManifestJson, ArgsDefaultToEmptyButNeverNull) {
    auto only_command = launch_manifest_from_json(R"({"command":"bin/Vexlo.Connect"})");
    ASSERT_TRUE(only_command) << only_command.error().text();
    EXPECT_EQ(only_command->command, "bin/Vexlo.Connect");
    EXPECT_TRUE(only_command->args.empty());

    // Indented text with the keys in reverse order reads the same, since fields are found by name.
    auto full = launch_manifest_from_json("{\n  \"args\": [\"--port\", \"0\"],\n  \"command\": \"run\"\n}\n");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->args, (std::vector<std::string>{"--port", "0"}));

    // A missing args gives an empty list, but an explicit null is a type error; the default
    // applies only when the key is absent.
    expect_fails(launch_manifest_from_json(R"({"command":"x","args":null})"), {"null", "sequence"}, "args null");
    expect_fails(launch_manifest_from_json(R"({"command":"x","args":["a",1]})"), {"integer `1`"}, "args [a,1]");
    expect_fails(launch_manifest_from_json(R"({"args":[]})"), {"missing field `command`"}, "no command");
}

TEST(HealthJson, DefaultsButNoNull) {
    auto h = health_from_json(R"({"status":"ok"})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->status, "ok");
    EXPECT_EQ(h->version, "");
    EXPECT_FALSE(h->busy);

    // The unknown key uptime is skipped, so a reply that carries more fields than the record still
    // reads.
    auto full = health_from_json(R"({"status":"ok","version":"2.1.0","busy":true,"uptime":5})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "2.1.0");
    EXPECT_TRUE(full->busy);

    expect_fails(health_from_json(R"({"status":"ok","busy":null})"), {"null", "boolean"}, "busy null");
    expect_fails(health_from_json(R"({"status":"ok","version":null})"), {"null"}, "version null");
    expect_fails(health_from_json(R"({"version":"1"})"), {"missing field `status`"}, "no status");
}

TEST(BodyJson, StrictBoolean) {
    // Skipping an unknown key must consume its whole value, here a nested array, before the next
    // key can be read.
    auto b = body_from_json(R"({"extra":[1,[2]],"available":true})");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_TRUE(b->available);
    expect_fails(body_from_json(R"({"available":"true"})"), {"string \"true\"", "boolean"}, "string true");
    expect_fails(body_from_json(R"({})"), {"missing field `available`"}, "empty");
}

TEST(AdminCredentialsJson, ReadsAndWritesTheSameForm) {
    auto a = admin_credentials_from_json(R"({"pin":"1234","username":"admin","id":9})");
    ASSERT_TRUE(a) << a.error().text();
    // The output follows the record's field order, not the input's, and the unknown id is dropped.
    EXPECT_EQ(admin_credentials_to_json(*a), R"({"username":"admin","pin":"1234"})");
    expect_fails(admin_credentials_from_json(R"({"username":"admin","pin":1234})"), {"integer `1234`"}, "pin number");
}

TEST(EnsureJson, DuplicateKeyIsNamed) {
    auto e = ensure_from_json(R"({"package":"escpos@1.2.0","target":"linux-x64"})");
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->package, "escpos@1.2.0");
    EXPECT_EQ(e->target, "linux-x64");
    // The duplicate is refused even though target is present and both values are valid strings, so
    // neither value is silently picked.
    expect_fails(ensure_from_json(R"({"package":"a@1","package":"b@2","target":"t"})"), {"duplicate field `package`"},
                 "duplicate");
    expect_fails(ensure_from_json(R"({"package":"a@1"})"), {"missing field `target`"}, "no target");
}

TEST(SessionJson, TextAndArgumentForms) {
    Session s{"acc.ess", "ref\"resh"};
    std::string text = session_to_json(s);
    // The quote inside the token must come out escaped, and reading the text back must restore it.
    EXPECT_EQ(text, R"({"accessToken":"acc.ess","refreshToken":"ref\"resh"})");
    auto back = session_from_json(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->refreshToken, s.refreshToken);

    EXPECT_TRUE(session_from_json(R"({"accessToken":"a","refreshToken":"r","expiresAt":1})"));

    // From stored text: the error names the key and ends with the line and column.
    auto missing = session_from_json("{\"accessToken\":\"a\"}");
    ASSERT_FALSE(missing);
    // Column 19 is the closing brace, the point where the object ends and the missing key becomes
    // certain.
    EXPECT_EQ(missing.error().text(), "missing field `refreshToken` at line 1 column 19");

    // From a command argument: no position.
    auto arg = session_from_value(Json::parse(R"({"accessToken":"a"})"));
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().text(), "missing field `refreshToken`");
    auto not_object = session_from_value(Json("texto"));
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().text(), "invalid type: string \"texto\", expected struct Session");
}

}  // namespace
}  // namespace vexlo
