// Whether an app runs, where it listens and at which address: real processes
// (the fake app, this test program itself, short-lived children) checked
// through /proc, with the LAN probe pointed at loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "platform/socket.hpp"
#include "supervise/app_status.hpp"
#include "supervise/start.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

using namespace vexlo::core;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the start time that the platform layer reports for pid into the text form a record holds,
// moved by shift. A shift of 5s for a process that began at 09:00:00 gives a startedAt of
// 09:00:05. The pid has to name a live process, since the time is dereferenced right after the
// expectation.
std::string started_at_of(uint32_t pid, std::chrono::system_clock::duration shift = {}) {
    auto t = platform::process_start_time(pid);
    EXPECT_TRUE(t);
    return rfc3339_utc(*t + shift);
}

// A child that has ended and been reaped: its pid names no process.
uint32_t ended_pid() {
    platform::SpawnRequest r;
    r.program = "/bin/true";
    auto child = platform::spawn_child(r);
    EXPECT_TRUE(child);
    // Reaping is what takes the pid out of /proc. Until then the ended child would still be there
    // as a zombie, which AZombieCountsAsEnded covers on its own.
    EXPECT_TRUE(platform::wait_child(child->pid));
    return static_cast<uint32_t>(child->pid);
}

// Fixture with a temporary data directory per test. The records written through it are the input
// of the status functions, and record_exists tells whether a check deleted one.
class StatusTest : public ::testing::Test {
protected:
    // Status urls toward loopback, so they do not depend on the machine having a route out.
    const LanProbe probe{"127.0.0.1:9"};
    // SetUp runs after the members are constructed, so the environment is read when data already
    // exists.
    void SetUp() override { paths = *Paths::from_env(); }
    // TearDown runs before the members are destroyed, so the records are still on disk when the
    // apps they name are looked up and killed.
    void TearDown() override { test::kill_recorded_apps(data.root()); }

    // Takes the text as it is, which lets a test store a record that does not parse.
    void write_record(const std::string& id, const std::string& text) {
        test::write_file(process_record_path(paths, id), text);
    }
    // Fills in just the pid and startedAt. Without start ticks and a boot id, the start time
    // decides whether the record holds.
    void write_record(const std::string& id, uint32_t pid, const std::string& started_at) {
        write_record(id, stored_marker_to_json(StoredMarker{pid, started_at}));
    }
    bool record_exists(const std::string& id) { return fs::exists(process_record_path(paths, id)); }

    test::TempDataDir data;
    test::TempDir scratch{"vexlo-status"};
    Paths paths;
};

TEST_F(StatusTest, NoRecordMeansNotRunning) {
    EXPECT_FALSE(app_process_status(paths, "vexlo-edge", probe));
    EXPECT_FALSE(app_listening_port(paths, "vexlo-edge"));
}

TEST_F(StatusTest, ARecordThatDoesNotReadStaysAndTheAppDoesNotRun) {
    // Three ways to be unreadable: no JSON, JSON with a negative pid and no time stamp, and a
    // string holding the byte 0xff, which valid UTF-8 does not contain.
    for (std::string text : {std::string("not json"), std::string(R"({"pid": -1, "startedAt": "x"})"),
                             std::string("{\"pid\": 1, \"startedAt\": \"\xff\"}")}) {
        SCOPED_TRACE(text);
        write_record("vexlo-edge", text);
        EXPECT_FALSE(app_process_status(paths, "vexlo-edge", probe));
        // An unreadable record does not prove that its process ended, so the status check leaves
        // it, in contrast to the record of an ended process.
        EXPECT_TRUE(record_exists("vexlo-edge"));
    }
}

TEST_F(StatusTest, AnIdThatIsNoAppNameHasNoRecord) {
    // A record outside apps/ reached through ".." is neither read nor deleted.
    fs::path outside = paths.root / ".vexlo-process.json";
    // The record is well formed and names an ended process, so a check that followed ".." from
    // apps/ to the root would delete it. Its survival is the proof that the id was turned down.
    test::write_file(outside, stored_marker_to_json(StoredMarker{ended_pid(), now_rfc3339()}));
    EXPECT_FALSE(app_process_status(paths, "..", probe));
    EXPECT_FALSE(app_listening_port(paths, ".."));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(StatusTest, ARecordOfAnEndedProcessIsDeletedByTheFirstCheck) {
    write_record("vexlo-edge", ended_pid(), now_rfc3339());
    EXPECT_FALSE(app_process_status(paths, "vexlo-edge", probe));
    EXPECT_FALSE(record_exists("vexlo-edge"));
}

// app_listening_port is a plain query: the same record that app_process_status would delete is
// left alone here.
TEST_F(StatusTest, ListeningPortOfADeadProcessIsAbsentAndTheRecordStays) {
    write_record("vexlo-edge", ended_pid(), now_rfc3339());
    EXPECT_FALSE(app_listening_port(paths, "vexlo-edge"));
    EXPECT_TRUE(record_exists("vexlo-edge"));
}

TEST_F(StatusTest, ALivePidCountsOnlyWhenItsStartTimeAgreesWithTheRecord) {
    // This test program is a live process: a record naming its pid is the app
    // only when startedAt matches the process's start (within the tolerance).
    uint32_t self = platform::current_process_id();
    struct Case {
        std::chrono::system_clock::duration shift;
        bool alive;
    };
    // The accepted gap reaches at least 1.5s in the early direction and 1s in the late one, and
    // ends before 5s. A startedAt rounded to seconds therefore still matches, while an hour's
    // difference marks a pid that now belongs to another process.
    for (auto c : {Case{0s, true}, Case{1s, true}, Case{-1500ms, true}, Case{5s, false}, Case{-1h, false}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.shift).count());
        std::string started = started_at_of(self, c.shift);
        // Written anew in each round, because a round that expects a dead record ends with the
        // file deleted.
        write_record("vexlo-edge", self, started);
        auto status = app_process_status(paths, "vexlo-edge", probe);
        EXPECT_EQ(status.has_value(), c.alive);
        EXPECT_EQ(record_exists("vexlo-edge"), c.alive) << "a reused pid's record is dropped";
        if (status) {
            EXPECT_EQ(status->pid, self);
            // The status repeats the record's own text. With a shift of 1s it shows the shifted
            // time, not the start time computed from /proc.
            EXPECT_EQ(status->startedAt, started);
        }
    }
    // A startedAt that is no time stamp cannot agree with anything.
    EXPECT_FALSE(process_record_alive(StoredMarker{self, "yesterday"}));
}

TEST_F(StatusTest, ARecordWithTheProcessStartTicksHoldsWhateverTheWallClockDid) {
    // The wall clock set an hour forward or back since the start reads as a
    // startedAt an hour off the process's start time as computed now.
    uint32_t self = platform::current_process_id();
    // Start ticks count from boot, so setting the wall clock does not change them. They identify a
    // process only together with the boot id: after a reboot another process can have the same pid
    // and the same ticks.
    const auto identity = platform::process_identity(self);
    ASSERT_TRUE(identity);
    const std::string other_boot = "00000000-0000-0000-0000-000000000000";
    // With both ticks and boot present, these two decide and startedAt is ignored: an hour off
    // still counts as alive, while one tick more with a matching time does not. If either is
    // absent the time decides, so ticks without a boot do not rescue a record that is an hour off.
    struct Case {
        const char* what;
        std::chrono::system_clock::duration shift;
        std::optional<uint64_t> ticks;
        std::optional<std::string> boot;
        bool alive;
    } cases[] = {
        {"the clock stepped back an hour", -1h, identity->start_ticks, identity->boot_id, true},
        {"the clock stepped forward an hour", 1h, identity->start_ticks, identity->boot_id, true},
        {"no step", 0s, identity->start_ticks, identity->boot_id, true},
        {"the time agrees but the start is another's", 0s, identity->start_ticks + 1, identity->boot_id, false},
        {"the time agrees but the boot is another", 0s, identity->start_ticks, other_boot, false},
        {"no start recorded: the time decides", 0s, std::nullopt, std::nullopt, true},
        {"no start recorded, an hour off", 1h, std::nullopt, std::nullopt, false},
        {"a start without its boot: the time decides", 1h, identity->start_ticks, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoredMarker record{self, started_at_of(self, c.shift), c.ticks, c.boot};
        write_record("vexlo-edge", stored_marker_to_json(record));
        // Judged first on the marker in memory, then through the file, so the second check also
        // covers ticks and boot surviving the trip through JSON.
        EXPECT_EQ(process_record_alive(record), c.alive);
        auto status = app_process_status(paths, "vexlo-edge", probe);
        EXPECT_EQ(status.has_value(), c.alive);
        EXPECT_EQ(record_exists("vexlo-edge"), c.alive);
        if (status) EXPECT_EQ(status->startedAt, record.startedAt) << "the page still shows startedAt";
    }
}

TEST_F(StatusTest, AZombieCountsAsEnded) {
    platform::SpawnRequest r;
    r.program = "/bin/true";
    auto child = platform::spawn_child(r);
    ASSERT_TRUE(child);
    uint32_t pid = static_cast<uint32_t>(child->pid);
    // The child is deliberately not reaped yet, so once it has exited it stays in state Z until
    // wait_child below. Polling is needed because spawn_child can return before /bin/true has
    // ended.
    ASSERT_TRUE(test::wait_until([&] {
        auto st = platform::read_process_stat(pid);
        return st && st->state == 'Z';
    }));
    // The /proc entry still exists at this point, so finding one is not enough for pid_alive; the
    // state has to be looked at too.
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_TRUE(platform::wait_child(child->pid));
    EXPECT_FALSE(pid_alive(pid));
}

TEST_F(StatusTest, AnAppIsRunningWithoutAddressUntilItListensThenThePortIsFound) {
    test::install_fake_node_runtime(data.root());
    fs::path go = scratch.path() / "listen-now";
    fs::path port_file = scratch.path() / "port";
    // The app picks a free port, writes it to port_file, and listens only once the file named by
    // FAKE_APP_LISTEN_WHEN exists. That holds the running but not yet listening state for as long
    // as the test needs it.
    test::install_fake_node_app(data.root(), "vexlo-edge",
                                {{"FAKE_APP_PORT", "any"},
                                 {"FAKE_APP_PORT_FILE", port_file.string()},
                                 {"FAKE_APP_LISTEN_WHEN", go.string()}});
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();

    auto before = app_process_status(paths, "vexlo-edge", probe);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->pid, started->pid);
    EXPECT_EQ(before->startedAt, started->startedAt);
    // A running app without a listening socket has a status but no url, while app_url below falls
    // back to port 8080 for the same app.
    EXPECT_FALSE(before->url);
    EXPECT_FALSE(app_listening_port(paths, "vexlo-edge"));
    EXPECT_EQ(app_url(paths, "vexlo-edge", probe), "http://127.0.0.1:8080");

    test::write_file(go, "");
    // The port is known only to the app, and its file also signals that the go file was noticed,
    // so the checks below wait for it.
    auto port = test::wait_for_number_file(port_file);
    ASSERT_TRUE(port);
    // The earlier check found no port, and this one finds it for the same pid and startedAt: a
    // failed lookup is not kept, unlike a successful one.
    auto after = app_process_status(paths, "vexlo-edge", probe);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->url, fmt::format("http://127.0.0.1:{}", *port));
    EXPECT_EQ(app_listening_port(paths, "vexlo-edge"), *port);
    EXPECT_EQ(app_url(paths, "vexlo-edge", probe), fmt::format("http://127.0.0.1:{}", *port));
    EXPECT_EQ(listening_port_of_pid(started->pid), *port);
}

TEST_F(StatusTest, ListeningPortsComeFromTheProcessOwnSockets) {
    uint32_t self = platform::current_process_id();
    // Baseline for the rest of the test: a listener left open elsewhere in this program would show
    // up here and spoil the port counts below.
    EXPECT_FALSE(listening_port_of_pid(self));
    {
        // Port 0 lets the kernel choose a free port, which local_port then reads back.
        auto v4 = platform::listen_loopback(0);
        ASSERT_TRUE(v4);
        uint16_t port4 = *platform::local_port(*v4);
        EXPECT_EQ(listening_port_of_pid(self), port4);

        // An IPv6 listener is found in tcp6, after every IPv4 one.
        httplib::Server v6;
        int port6 = v6.bind_to_any_port("::1");
        // A machine without IPv6 loopback cannot bind ::1, and the IPv6 half is then skipped
        // instead of failing.
        if (port6 > 0) {
            std::thread serving([&] { v6.listen_after_bind(); });
            ASSERT_TRUE(test::wait_until([&] { return v6.is_running(); }));
            // The ports are collected while the server runs but compared after the join. A failed
            // ASSERT returns from the test, and destroying a thread that is still joinable would
            // terminate the whole program.
            auto ports = platform::listening_ports(self);
            v6.stop();
            serving.join();
            ASSERT_EQ(ports.size(), 2u);
            EXPECT_EQ(ports[0], port4);
            EXPECT_EQ(ports[1], port6);
        }
    }
    EXPECT_FALSE(listening_port_of_pid(self)) << "closed sockets no longer count";
    // Another process's sockets are not ours.
    EXPECT_FALSE(listening_port_of_pid(ended_pid()));
}

TEST_F(StatusTest, AFoundPortIsKeptButAppListeningPortLooksAfresh) {
    // This test program plays the app: it listens on A, is checked, then moves to B.
    uint32_t self = platform::current_process_id();
    // A startedAt of its own per run, so an entry cached by an earlier repetition does not answer.
    static int run = 0;
    // The first run shifts by 107 ms and the next by 114 ms: different texts, yet well inside the
    // tolerance, so the record still counts as alive.
    write_record("vexlo-edge", self, started_at_of(self, std::chrono::milliseconds(100 + 7 * ++run)));
    auto a = platform::listen_loopback(0);
    ASSERT_TRUE(a);
    uint16_t port_a = *platform::local_port(*a);
    auto first = app_process_status(paths, "vexlo-edge", probe);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->url, fmt::format("http://127.0.0.1:{}", port_a));

    // B is opened while A is still held, so the kernel cannot hand out the same port twice and the
    // two urls are sure to differ.
    auto b = platform::listen_loopback(0);
    ASSERT_TRUE(b);
    uint16_t port_b = *platform::local_port(*b);
    a->close();  // now it listens on B only
    // Confirms the move before the cache is tested: a fresh look now gives B, so an answer of A
    // below can come only from the earlier check.
    ASSERT_EQ(listening_port_of_pid(self), port_b);

    auto cached = app_process_status(paths, "vexlo-edge", probe);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->url, fmt::format("http://127.0.0.1:{}", port_a)) << "a cache hit does not look again";
    EXPECT_EQ(app_url(paths, "vexlo-edge", probe), fmt::format("http://127.0.0.1:{}", port_a));
    EXPECT_EQ(app_listening_port(paths, "vexlo-edge"), port_b) << "the port for install steps is never cached";
}

TEST_F(StatusTest, AppUrlOfAStoppedAppUsesPort8080AndNeedsARoute) {
    EXPECT_EQ(lan_address(probe), "127.0.0.1");
    EXPECT_EQ(app_url(paths, "vexlo-edge", probe), "http://127.0.0.1:8080");
    // A target that does not parse yields no address, and app_url then returns nothing instead of
    // a url without a usable host.
    const LanProbe unroutable{"not an address"};
    EXPECT_FALSE(lan_address(unroutable));
    EXPECT_FALSE(app_url(paths, "vexlo-edge", unroutable));
}

TEST_F(StatusTest, ProcessTreeHoldsTheChildrenOfAnApp) {
    test::install_fake_node_runtime(data.root());
    fs::path child_file = scratch.path() / "child";
    test::install_fake_node_app(data.root(), "vexlo-edge",
                                {{"FAKE_APP_SPAWN_CHILD", "1"}, {"FAKE_APP_CHILD_PID_FILE", child_file.string()}});
    auto started = start_app_process(paths, "vexlo-edge", {}, probe);
    ASSERT_TRUE(started) << started.error().text();
    // start_app_process reports the app's pid alone, so the child's comes from a file. Waiting for
    // it also makes sure the child exists before the tree is read.
    auto child = test::wait_for_number_file(child_file);
    ASSERT_TRUE(child);
    auto tree = platform::process_tree(started->pid);
    ASSERT_EQ(tree.size(), 2u);
    // The root comes first and its descendants after it.
    EXPECT_EQ(tree[0].pid, started->pid);
    EXPECT_EQ(tree[1].pid, *child);
    // The app leads a session and process group of its own.
    auto st = platform::read_process_stat(started->pid);
    ASSERT_TRUE(st);
    // A group and session id equal to the pid mark the leader. Signals sent to that group reach
    // the app and the children that stayed in it, but not this test program.
    EXPECT_EQ(st->pgrp, started->pid);
    EXPECT_EQ(st->session, started->pid);
}

TEST(Rfc3339, ReadsTheLauncherTimeStamps) {
    using namespace std::chrono;
    // 09:26:53 UTC is the instant that the accepted spellings below have to give, apart from their
    // fractions.
    auto base = sys_days(2026y / March / 14) + 9h + 26min + 53s;
    EXPECT_EQ(parse_rfc3339("2026-03-14T09:26:53+00:00"), base);
    EXPECT_EQ(parse_rfc3339("2026-03-14T09:26:53.123+00:00"), base + 123ms);
    EXPECT_EQ(parse_rfc3339("2026-03-14T09:26:53.123456+00:00"), base + 123456us);
    EXPECT_EQ(parse_rfc3339("2026-03-14T09:26:53.123456700+00:00"), base + 123456700ns);
    EXPECT_EQ(parse_rfc3339("2026-03-14T09:26:53Z"), base);
    // The offset is subtracted to get UTC: 11:26:53 minus two hours is 09:26:53, and for -03:00
    // below three hours are added to 06:26:53.
    EXPECT_EQ(parse_rfc3339("2026-03-14T11:26:53+02:00"), base);
    EXPECT_EQ(parse_rfc3339("2026-03-14T06:26:53-03:00"), base);
    auto now = time_point_cast<system_clock::duration>(system_clock::now());
    // Holds only if formatting keeps the clock's full precision; a text cut to seconds would not
    // compare equal.
    EXPECT_EQ(parse_rfc3339(rfc3339_utc(now)), now);
    // In order: empty, a date alone, no offset, a day February does not have, hour 24, a point
    // without digits, an offset without its colon, a trailing space and a letter in the year. The
    // parser has to use up the whole text and check the calendar, not just the digits.
    for (const char* bad : {"", "2026-03-14", "2026-03-14T09:26:53", "2026-02-30T09:26:53+00:00",
                            "2026-03-14T24:00:00+00:00", "2026-03-14T09:26:53.+00:00", "2026-03-14T09:26:53+0000",
                            "2026-03-14T09:26:53+00:00 ", "x026-03-14T09:26:53+00:00"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

}  // namespace
}  // namespace vexlo
