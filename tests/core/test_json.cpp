#include <gtest/gtest.h>

#include "core/json.hpp"

namespace vexlo {
namespace {

struct Pair {
    uint32_t pid;
    std::string startedAt;
};

std::expected<Pair, std::string> read_pair(std::string_view text) {
    return read_record(text, [](const JsonDoc& doc, const Json& v) {
        ObjectReader r(doc, v, "StoredMarker");
        return Pair{r.req_u32("pid"), r.req_string("startedAt")};
    });
}

TEST(StrictJson, AcceptsOneValueWithSurroundingBlanksAndSkipsUnknownKeys) {
    auto p = read_pair(" {\"pid\":12,\"startedAt\":\"t\",\"url\":[1,{\"x\":null}]} \n\t");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->pid, 12u);
    EXPECT_EQ(p->startedAt, "t");
}

TEST(StrictJson, Refusals) {
    struct Case {
        const char* text;
        const char* must_contain;
    } cases[] = {
        {"{\"pid\":1,\"startedAt\":\"t\"}}", "line 1"},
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
        EXPECT_NE(p.error().find(c.must_contain), std::string::npos) << c.text << " -> " << p.error();
    }
}

TEST(StrictJson, MaxU32IsAccepted) {
    auto p = read_pair("{\"pid\":4294967295,\"startedAt\":\"t\"}");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pid, 4294967295u);
}

TEST(StrictJson, ValueReadsCarryNoPosition) {
    Json v = Json::parse("{\"pid\":1}");
    auto p = read_record_value(v, [](const JsonDoc& doc, const Json& j) {
        ObjectReader r(doc, j, "StoredMarker");
        return Pair{r.req_u32("pid"), r.req_string("startedAt")};
    });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "missing field `startedAt`");
}

TEST(StrictJson, WritingKeepsFieldOrderAndUtf8) {
    Json j;
    j["z"] = "ação";
    j["a"] = nullptr;
    EXPECT_EQ(to_compact(j), "{\"z\":\"ação\",\"a\":null}");
    Json e = Json::object();
    e["list"] = Json::array();
    EXPECT_EQ(to_pretty(e), "{\n  \"list\": []\n}");
}

}  // namespace
}  // namespace vexlo
