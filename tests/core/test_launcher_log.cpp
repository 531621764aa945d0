/*
 * Pins the exact text of the UTC timestamps and of the log lines that start with one. The log
 * tests write through launcher_log into a temporary data folder and read the file back; that
 * function's result is truthy on failure, so EXPECT_FALSE means the line was written.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/launcher_log.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

using namespace std::chrono;

TEST(Rfc3339, FractionHasNoneThreeSixOrNineDigits) {
    auto base = sys_days{year{2026} / 3 / 14} + hours{9} + minutes{26} + seconds{53};
    struct Case {
        // The number of digits follows from the value, and zeros within a group of three stay: 100
        // ms gives .100, while 123456700 ns is not a whole number of microseconds and needs nine
        // digits. The 1 ns case needs a clock that ticks in nanoseconds; a coarser one would cast
        // it to zero.
        system_clock::duration extra;
        const char* text;
    } cases[] = {
        {nanoseconds{0}, "2026-03-14T09:26:53+00:00"},
        {duration_cast<system_clock::duration>(milliseconds{123}), "2026-03-14T09:26:53.123+00:00"},
        {duration_cast<system_clock::duration>(milliseconds{100}), "2026-03-14T09:26:53.100+00:00"},
        {duration_cast<system_clock::duration>(microseconds{123456}), "2026-03-14T09:26:53.123456+00:00"},
        {duration_cast<system_clock::duration>(microseconds{1}), "2026-03-14T09:26:53.000001+00:00"},
        {duration_cast<system_clock::duration>(nanoseconds{123456700}), "2026-03-14T09:26:53.123456700+00:00"},
        {duration_cast<system_clock::duration>(nanoseconds{1}), "2026-03-14T09:26:53.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(system_clock::time_point(base.time_since_epoch() + c.extra)), c.text);
    }
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_utc(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
              "2024-02-29T23:59:59+00:00");
}

TEST(Rfc3339, NowHasTheSameForm) {
    std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(now_rfc3339(), form)) << now_rfc3339();
}

TEST(LauncherLog, AppendsStampedLinesAndCreatesTheLogsFolder) {
    test::TempDataDir data;
    Paths paths{data.root()};
    ASSERT_FALSE(fs::exists(data.root() / "logs"));

    EXPECT_FALSE(launcher_log(paths, "  ok"));
    EXPECT_FALSE(launcher_log(paths, ""));
    EXPECT_FALSE(launcher_log(paths, "primeira\nsegunda ação"));

    std::string text = test::read_file(data.root() / "logs" / "launcher.log");
    std::string ts = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)";
    // "  ok" keeps its blanks: three between the stamp and "ok"; no carriage return anywhere.
    std::regex whole(ts + "   ok\n" + ts + " \n" + ts + " primeira\nsegunda ação\n");
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
}

TEST(LauncherLog, AnUnwritableLogFileIsReportedToTheCaller) {
    test::TempDataDir data;
    Paths paths{data.root()};
    // A folder where the file should be cannot be opened by anyone, root included.
    fs::create_directories(paths.launcher_log_file());
    EXPECT_TRUE(launcher_log(paths, "x"));
}

TEST(LauncherLog, AReadOnlyLogFileIsReportedToTheCaller) {
    if (test::ran_current_test_unprivileged()) return;
    test::TempDataDir data;
    Paths paths{data.root()};
    // The first line makes the file, which must exist before its mode can be changed.
    ASSERT_FALSE(launcher_log(paths, "antes"));
    fs::permissions(paths.launcher_log_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Opening for append changes no bytes. If it works, the mode does not bind this process, as
    // with root, and the write below would not fail.
    if (std::ofstream probe(paths.launcher_log_file(), std::ios::app); probe)
        GTEST_SKIP() << "running with the right to write read-only files";
    EXPECT_TRUE(launcher_log(paths, "depois"));
    EXPECT_EQ(test::read_file(paths.launcher_log_file()).find("depois"), std::string::npos);
}

}  // namespace
}  // namespace vexlo
