// The environment as the platform layer reads it: which variable gives the
// data root, what counts as UTF-8, and which entries a child can be given.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;

// The last two cases are the point: "" must come back as an optional holding an empty string, and
// an unset variable as an empty optional. Code that tests only for emptiness would merge them.
TEST(Env, GetEnvTellsASetEmptyVariableFromAMissingOne) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {{"VEXLO_ENV_CONTRACT", "valor com espaço"}, {"VEXLO_ENV_CONTRACT", ""}, {"VEXLO_ENV_CONTRACT", {}}};
    for (const auto& c : cases) {
        test::ScopedEnv env(c.name, c.value);
        EXPECT_EQ(get_env(c.name), c.value) << c.value.value_or("(unset)");
    }
}

// The order is LOCALAPPDATA, XDG_DATA_HOME, then HOME with ".local/share" added. A relative, empty
// or badly encoded value is passed over as if unset: XDG_DATA_HOME "x" with HOME "/h" gives
// "/h/.local/share". When no candidate is left the result is empty.
TEST(Env, LocalAppDataTakesTheFirstAbsoluteUtf8Candidate) {
    // The path is absolute, so only its encoding can get it refused.
    const std::string bad_utf8 = "/dados/\xC3\x28";
    struct Case {
        const char* what;
        std::optional<std::string> local, xdg, home;
        std::optional<fs::path> want;
    } cases[] = {
        {"LOCALAPPDATA wins", "/l", "/x", "/h", fs::path("/l")},
        {"relative LOCALAPPDATA", "l", "/x", "/h", fs::path("/x")},
        {"empty LOCALAPPDATA", "", "/x", "/h", fs::path("/x")},
        {"LOCALAPPDATA not UTF-8", bad_utf8, "/x", "/h", fs::path("/x")},
        {"only HOME", {}, {}, "/h", fs::path("/h/.local/share")},
        {"relative XDG_DATA_HOME", {}, "x", "/h", fs::path("/h/.local/share")},
        {"relative HOME", {}, {}, "h", std::nullopt},
        {"HOME not UTF-8", {}, {}, bad_utf8, std::nullopt},
        {"nothing set", {}, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // All three are set or unset for each case, so the variables of whoever runs the tests
        // cannot decide a result.
        test::ScopedEnv l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(local_app_data(), c.want) << c.what;
    }
}

TEST(Env, Utf8IsCheckedByTheStandardsRules) {
    struct Case {
        // A std::string with the s suffix keeps the text after an inner NUL; a plain literal would
        // be cut to "nul" and would not test it.
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"instalação", true},
        {"\xE2\x82\xAC", true},           // 3 bytes
        {"\xF0\x9F\x98\x80", true},       // 4 bytes
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xF4\x90\x80\x80", false},      // past U+10FFFF
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\xAF", false},          // overlong, 3 bytes
        {"\xED\xA0\x80", false},          // a surrogate
        {"\x80", false},                  // a lone continuation byte
        {"\xC3", false},                  // cut short
        {"a\xE2\x82", false},             // cut short, 3 bytes
        {"\xF8\x88\x80\x80\x80", false},  // 5-byte form
        {"nul\0inside"s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// The system passes an entry as one "NAME=value" string ended by a NUL. The name "A=B" with value
// "x" would therefore arrive as A holding "B=x", and a NUL in either part would cut the entry
// short.
TEST(Env, AChildIsGivenOnlyEntriesItsEnvironmentCanHold) {
    struct Case {
        std::string name, value;
        bool ok;
    } cases[] = {
        {"PORT", "8080", true}, {"PORT", "", true},  {"A_B", "x=y", true},  // "=" in the value is fine
        {"", "x", false},       {"A=B", "x", false}, {"A\0B"s, "x", false}, {"A", "x\0y"s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(environment_entry_acceptable(c.name, c.value), c.ok)
            << testing::PrintToString(c.name) << " " << testing::PrintToString(c.value);
}

}  // namespace
}  // namespace vexlo::platform
