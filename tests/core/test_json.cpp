/*
 * Feeds JSON text to the strict reader and compares what comes out: a filled struct, or an error
 * with its exact wording. The helpers read_pair and read_options hand a callback to read_record;
 * the callback pulls fields through an ObjectReader, and a field that does not fit turns into the
 * failed Result the tests inspect. The tables set each input beside a piece of the message it must
 * give, so rewording an error or shifting its position breaks them.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

struct Pair {
    uint32_t pid;
    std::string startedAt;
};

// The callback has no error path of its own; a missing or ill-typed field still leaves read_record
// as a failed Result. The name given to ObjectReader shows up in messages such as `expected struct
// StoredMarker` for `[1,2]`.
Result<Pair> read_pair(std::string_view text) {
    return read_record(text, [](const JsonDoc& doc, const Json& v) {
        ObjectReader r(doc, v, "StoredMarker");
        return Pair{r.req_u32("pid"), r.req_string("startedAt")};
    });
}

TEST(StrictJson, AcceptsOneValueWithSurroundingBlanksAndSkipsUnknownKeys) {
    auto p = read_pair(" {\"pid\":12,\"startedAt\":\"t\",\"url\":[1,{\"x\":null}]} \n\t");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->pid, 12u);
    EXPECT_EQ(p->startedAt, "t");
}

TEST(StrictJson, Refusals) {
    using namespace std::string_literals;
    struct Case {
        // A std::string and not a C string, since several cases carry NUL bytes: the `s` suffix
        // keeps them, where a const char* would end at the first one.
        std::string text;
        const char* must_contain;
    } cases[] = {
        {"{\"pid\":1,\"startedAt\":\"t\"}}", "line 1"},
        // The parser alone stops at a NUL and skips a byte-order mark: exactly one value, nothing hidden.
        {"{\"pid\":1,\"startedAt\":\"t\"}\0{\"pid\":2} junk"s, "unexpected NUL byte at line 1 column 26"},
        {"{\"pid\":1,\"startedAt\":\"t\"}\n\0\0\0"s, "unexpected NUL byte at line 2 column 1"},
        {"{\"pid\":1,\0\"startedAt\":\"t\"}"s, "unexpected NUL byte at line 1 column 10"},
        {"{\"pid\":1,\"startedAt\":\"t\0\"}"s, "unexpected NUL byte"},
        {"\0"s, "unexpected NUL byte at line 1 column 1"},
        {"\xEF\xBB\xBF{\"pid\":1,\"startedAt\":\"t\"}", "unexpected byte-order mark at line 1 column 1"},
        {"{\"pid\":1,\"pid\":2,\"startedAt\":\"t\"}", "duplicate field `pid`"},
        {"{\"startedAt\":\"t\"}", "missing field `pid` at line 1 column 17"},
        {"{\n \"pid\": 1\n}", "missing field `startedAt` at line 3 column 1"},
        {"{\"pid\":-1,\"startedAt\":\"t\"}", "expected u32"},
        {"{\"pid\":4294967296,\"startedAt\":\"t\"}", "invalid value: integer `4294967296`, expected u32"},
        {"{\"pid\":1.5,\"startedAt\":\"t\"}", "invalid type: floating point"},
        {"{\"pid\":\"1\",\"startedAt\":\"t\"}", "invalid type: string \"1\", expected u32"},
        {"{\"pid\":1,\"startedAt\":null}", "invalid type: null, expected a string"},
        {"[1,2]", "expected struct StoredMarker"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        auto p = read_pair(c.text);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().kind(), Error::Kind::Failed) << c.text;
        EXPECT_NE(p.error().text().find(c.must_contain), std::string::npos) << c.text << " -> " << p.error().text();
    }
}

TEST(StrictJson, MaxU32IsAccepted) {
    auto p = read_pair("{\"pid\":4294967295,\"startedAt\":\"t\"}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pid, 4294967295u);
}

TEST(StrictJson, ValueReadsCarryNoPosition) {
    // This value is already parsed, so there is no text to point into: the message must end after
    // the field name, without the line and column that read_record adds.
    Json v = Json::parse("{\"pid\":1}");
    auto p = read_record_value(v, [](const JsonDoc& doc, const Json& j) {
        ObjectReader r(doc, j, "StoredMarker");
        return Pair{r.req_u32("pid"), r.req_string("startedAt")};
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "missing field `startedAt`");
}

TEST(StrictJson, WritingKeepsFieldOrderAndUtf8) {
    Json j;
    // `z` goes in before `a` and must come out first, which a key-sorting object type would turn
    // round. The accented letters must be written as they are, not as escapes.
    j["z"] = "ação";
    j["a"] = nullptr;
    EXPECT_EQ(to_compact(j), "{\"z\":\"ação\",\"a\":null}");
    Json e = Json::object();
    e["list"] = Json::array();
    EXPECT_EQ(to_pretty(e), "{\n  \"list\": []\n}");
}

struct Options {
    std::optional<std::string> note;
    std::optional<uint64_t> size;
    std::vector<std::string> tags;
    uint64_t count;
    bool flag;
};

Result<Options> read_options(std::string_view text) {
    return read_record(text, [](const JsonDoc& doc, const Json& v) {
        ObjectReader r(doc, v, "Options");
        Options o;
        // The opt_ readers take both an absent field and null as no value, while the `_or` readers
        // fall back when the field is absent but refuse null.
        o.note = r.opt_string("note");
        o.size = r.opt_u64("size");
        o.tags = r.string_list_or("tags");
        o.count = r.u64_or("count", 7);
        o.flag = r.bool_or("flag", false);
        return o;
    });
}

TEST(StrictJson, OptionalFieldsTakeNullButOthersDoNot) {
    auto o = read_options(R"({"note":null,"size":null})");
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->note, std::nullopt);
    EXPECT_EQ(o->size, std::nullopt);
    EXPECT_EQ(o->count, 7u);
    EXPECT_TRUE(o->tags.empty());

    // 2^64 - 1 must survive exactly, so it cannot pass through a double on the way. One more,
    // 18446744073709551616 in the table below, no longer fits and is refused as floating point.
    auto big = read_options(R"({"size":18446744073709551615,"note":"ção"})");
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->size, 18446744073709551615ull);
    EXPECT_EQ(big->note, "ção");

    struct Case {
        const char* text;
        const char* must_contain;
    } cases[] = {
        {R"({"count":null})", "invalid type: null, expected u64"},
        {R"({"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"tags":null})", "invalid type: null, expected a sequence"},
        {R"({"tags":["a",null]})", "invalid type: null, expected a string"},
        {R"({"size":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"size":18446744073709551616})", "floating point"},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
        {"{\"note\":\"a\"}\n\n x", "line 3"},
        {R"({"extra":{"k":1,"k":2}})", "duplicate field `k`"},
    };
    for (const auto& c : cases) {
        auto r = read_options(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().text().find(c.must_contain), std::string::npos) << c.text << " -> " << r.error().text();
    }
}

TEST(StrictJson, ErrorsInsideArraysPointAtTheValue) {
    auto r = read_options("{\n  \"tags\": [\"a\",\n    true]\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected a string at line 3 column 8");
}

TEST(StrictJson, NestingIsBounded) {
    // With 129 levels the error falls on column 129, the first opening bracket beyond the 128 that
    // are allowed.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_strict(nested(128)));
    auto deep = parse_json_strict(nested(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
    // Hostile depth is refused instead of exhausting the stack.
    EXPECT_FALSE(parse_json_strict(nested(500000)));
}

TEST(StrictJson, ManyKeysAreReadAndADuplicateAmongThemIsFound) {
    std::string text = "{";
    // The text stays open after a trailing comma, so either suffix below completes it: `"end":1}`
    // gives 50001 distinct keys, `"k123":1}` repeats an early one.
    for (int i = 0; i < 50000; ++i) text += fmt::format("\"k{}\":{},", i, i);
    auto ok = parse_json_strict(text + "\"end\":1}");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->root.size(), 50001u);
    EXPECT_EQ(ok->root["k49999"], 49999);
    auto dup = parse_json_strict(text + "\"k123\":1}");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().text().find("duplicate field `k123`"), std::string::npos) << dup.error().text();
}

}  // namespace
}  // namespace vexlo
