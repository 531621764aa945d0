// The apps' logs kept under a bound while real fake-app processes write them:
// a log that reached the limit moves to its previous file and the app goes on
// writing at the start of the emptied file; the console reads across both; a
// start empties the log and drops its previous file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "supervise/app_logs.hpp"
#include "supervise/housekeeping.hpp"
#include "supervise/start.hpp"
#include "supervise/stop.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;
using namespace vexlo::core;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The fake app's numbered lines are 100 bytes: "linha <7 digits> " and x up to the line feed.
std::string numbered_line(long n) {
    std::string line = fmt::format("linha {:07} ", n);
    line.append(99 - line.size(), 'x');
    return line;
}

class AppLogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths = *Paths::from_env();
        test::install_fake_node_runtime(paths.root);
    }
    void TearDown() override { test::kill_recorded_apps(paths.root); }

    uint64_t size_of(const fs::path& file) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        return ec ? 0 : size;
    }
    // Waits until the file holds the line (the app writes as fast as it can).
    bool shows(const fs::path& file, const std::string& line) {
        return test::wait_until(
            [&] { return fs::exists(file) && test::read_file(file).find(line + "\n") != std::string::npos; }, 20s);
    }

    test::TempDataDir data;
    test::TempDir scratch{"vexlo-app-logs"};
    Paths paths;
};

TEST_F(AppLogsTest, ALogThatReachedTheLimitMovesAsideAndTheAppWritesOnAtItsStart) {
    const fs::path more = scratch.path() / "more";
    test::install_fake_node_app(paths.root, "vexlo-menu",
                                {{"FAKE_APP_WRITE_LINES", "2000"}, {"FAKE_APP_WRITE_MORE_WHEN", more.string()}});
    ASSERT_TRUE(start_app_process(paths, "vexlo-menu"));
    const fs::path log = paths.app_log("vexlo-menu");
    const fs::path previous = previous_app_log(paths, "vexlo-menu");
    ASSERT_TRUE(shows(log, numbered_line(2000)));
    const std::string first_run = test::read_file(log);

    EXPECT_TRUE(bound_app_logs(paths, first_run.size() + 1).empty()) << "under the limit";
    EXPECT_EQ(test::read_file(log), first_run);
    EXPECT_FALSE(fs::exists(previous));

    EXPECT_EQ(bound_app_logs(paths, first_run.size()), std::vector<std::string>{"vexlo-menu"});
    EXPECT_EQ(test::read_file(previous), first_run);
    EXPECT_EQ(size_of(log), 0u);

    // The app writes on: at the start of the emptied file, not past a hole as
    // long as what moved.
    test::write_file(more, "");
    ASSERT_TRUE(shows(log, numbered_line(4000)));
    const std::string second_run = test::read_file(log);
    EXPECT_EQ(second_run.size(), 2000u * 100u);
    EXPECT_TRUE(second_run.starts_with(numbered_line(2001) + "\n"));

    // The console reads across both files, in order.
    auto tail = read_app_log_file(paths, "vexlo-menu", 3000);
    ASSERT_TRUE(tail) << tail.error().text();
    std::string expected;
    for (long n = 1001; n <= 4000; ++n) expected += (n > 1001 ? "\n" : "") + numbered_line(n);
    EXPECT_TRUE(*tail == expected);
    auto last = read_app_log_file(paths, "vexlo-menu", 2);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, numbered_line(3999) + "\n" + numbered_line(4000));

    // A new start empties the log and drops the previous file: the console
    // shows the new process alone.
    ASSERT_TRUE(stop_app_and_wait(paths, "vexlo-menu", StopTimings{.grace = 5s, .poll = 20ms}));
    test::install_fake_node_app(paths.root, "vexlo-menu", {{"FAKE_APP_SAY", "nova partida"}});
    ASSERT_TRUE(start_app_process(paths, "vexlo-menu"));
    EXPECT_FALSE(fs::exists(previous));
    ASSERT_TRUE(shows(log, "nova partida"));
    auto fresh = read_app_log_file(paths, "vexlo-menu", 500);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->starts_with("fake_app start pid=")) << fresh->substr(0, 40);
    EXPECT_TRUE(fresh->ends_with("nova partida"));
}

TEST_F(AppLogsTest, OnlyAppLogsAreMoved) {
    const std::string big(4096, 'b');
    const fs::path logs = paths.launcher_log_file().parent_path();
    for (const char* name : {"launcher.log", "Bad_Name.log", "notes.txt", "vexlo-menu.log.1", "-x.log"})
        test::write_file(logs / name, big);
    fs::create_directories(logs / "folder.log");
    test::write_file(logs / "vexlo-edge.log", big);

    EXPECT_EQ(bound_app_logs(paths, 1024), std::vector<std::string>{"vexlo-edge"});
    for (const char* name : {"launcher.log", "Bad_Name.log", "notes.txt", "vexlo-menu.log.1", "-x.log"})
        EXPECT_EQ(size_of(logs / name), big.size()) << name;
    EXPECT_EQ(size_of(logs / "vexlo-edge.log"), 0u);
    EXPECT_EQ(size_of(logs / "vexlo-edge.log.1"), big.size());
    EXPECT_TRUE(bound_app_logs(paths, 1024).empty()) << "nothing is over the limit any more";
    EXPECT_TRUE(bound_app_logs(Paths{scratch.path() / "no-data-yet"}, 1024).empty());
}

// The keeper's thread looks on its own while an app writes 4 MB in one go:
// the log moves aside as it grows and ends under the limit.
TEST_F(AppLogsTest, TheKeeperBoundsTheLogOfAnAppThatWritesWithoutPause) {
    constexpr uint64_t kLimit = 64 * 1024;
    AppLogKeeper keeper(paths, AppLogBounds{.limit_bytes = kLimit, .period = 5ms});
    keeper.start();
    test::install_fake_node_app(paths.root, "vexlo-menu", {{"FAKE_APP_WRITE_LINES", "40000"}});
    ASSERT_TRUE(start_app_process(paths, "vexlo-menu"));
    const fs::path log = paths.app_log("vexlo-menu");
    const fs::path previous = previous_app_log(paths, "vexlo-menu");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(previous) && size_of(log) < kLimit; }, 20s));
    keeper.stop();
    EXPECT_LT(size_of(log), kLimit);
    keeper.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace vexlo
