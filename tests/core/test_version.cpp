// Reading and ordering release versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/version.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

// A dash followed by nothing gives an empty prerelease, which is not the same as having none. The
// build part goes first, so the dash in "beta+build-9" does not end up in the prerelease. A number
// one above UINT64_MAX refuses the whole version instead of wrapping to 0.
TEST(ParseVersion, ReadsThreeNumbersWithOptionalPrereleaseAndDropsBuildAndLeadingV) {
    struct Case {
        std::string text;
        std::optional<ParsedVersion> want;
    };
    const std::vector<Case> cases{
        {"1.2.3", ParsedVersion{1, 2, 3, std::nullopt}},
        {"v1.5.0", ParsedVersion{1, 5, 0, std::nullopt}},
        {"vv1.2.3", ParsedVersion{1, 2, 3, std::nullopt}},
        {"1.5.0-rc.1", ParsedVersion{1, 5, 0, "rc.1"}},
        {"1.5.0-rc-2-x", ParsedVersion{1, 5, 0, "rc-2-x"}},
        {"1.5.0-", ParsedVersion{1, 5, 0, ""}},
        {"1.5.0+build.7", ParsedVersion{1, 5, 0, std::nullopt}},
        {"1.5.0-beta+build-9", ParsedVersion{1, 5, 0, "beta"}},
        {"18446744073709551615.0.0", ParsedVersion{UINT64_MAX, 0, 0, std::nullopt}},
        {"V1.2.3", std::nullopt},
        {"1.5", std::nullopt},
        {"1.5.0.1", std::nullopt},
        {"1..0", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.-3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
        {"latest", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_version(c.text);
        // Stops the test on a mismatch, so past the next line both optionals are known to hold a
        // value.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->major, c.want->major);
        EXPECT_EQ(got->minor, c.want->minor);
        EXPECT_EQ(got->patch, c.want->patch);
        // Compares the optionals themselves, so an empty prerelease and a missing one count as
        // different.
        EXPECT_EQ(got->pre, c.want->pre);
    }
}

TEST(ParseVersion, OrdersNumbersThenReleaseAbovePrereleaseThenPrereleaseBytes) {
    struct Case {
        std::string published, installed;
        bool newer;
    };
    // The numbers compare as numbers, not as text: 1.10.0 is above 1.9.0. Equal versions are not
    // newer, and differing builds still count as equal.
    const std::vector<Case> cases{
        {"v1.5.0", "1.4.9", true},           {"1.5.0-rc.1", "1.5.0", false},
        {"1.5.0", "1.5.0-rc.1", true},       {"1.5.0-alpha", "1.5.0-beta", false},
        {"1.5.0-beta", "1.5.0-alpha", true}, {"1.5.0-rc", "1.5.0-rc.1", false},  // a prefix is the older
        {"1.5.0-rc.1", "1.5.0-rc", true},    {"1.5.0-B", "1.5.0-a", false},      // byte order: upper case first
        {"1.10.0", "1.9.0", true},           {"2.0.0", "1.99.99", true},
        {"1.5.0", "1.5.0", false},           {"1.5.0+b2", "1.5.0+b1", false},
        {"1.4.10", "1.4.9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.published + " vs " + c.installed);
        // Both results are dereferenced unchecked, so a row added to this table must hold texts
        // that parse_version accepts.
        EXPECT_EQ(version_newer(*parse_version(c.published), *parse_version(c.installed)), c.newer);
    }
}

}  // namespace
}  // namespace vexlo
