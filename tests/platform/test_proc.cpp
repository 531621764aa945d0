// What the supervisor asks of processes, on real children: whether a pid is a
// live process (a zombie is not), when it started, which ports it listens on
// and whether a loopback port reaches it alone, which process keeps a folder
// busy, its tree and family, the stop signals, reaping in the background,
// and which children a library started rather than this program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/proc.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started child, killed and reaped when the guard ends.
class Child {
public:
    explicit Child(SpawnRequest req) {
        auto started = spawn_child(req);
        EXPECT_TRUE(started) << started.error().message();
        if (started) pid_ = started->pid;
    }
    Child(const std::string& program, std::vector<std::string> args = {})
        : Child([&] {
              SpawnRequest r;
              r.program = program;
              r.args = std::move(args);
              return r;
          }()) {}
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    int raw_pid() const { return pid_; }
    std::optional<ChildExit> end() {
        if (pid_ <= 0) return std::nullopt;
        (void)kill_child(pid_);
        auto exit = wait_child(pid_);
        pid_ = -1;
        return exit ? std::optional(*exit) : std::nullopt;
    }

private:
    int pid_ = -1;
};

bool contains(const std::vector<ProcessRef>& refs, uint32_t pid) {
    return std::any_of(refs.begin(), refs.end(), [&](const ProcessRef& r) { return r.pid == pid; });
}

TEST(Proc, AProcessRunsUntilItEndsAndAZombieHasEnded) {
    const uint32_t self = current_process_id();
    ASSERT_TRUE(process_running(self));
    const auto me = read_process_stat(self);
    ASSERT_TRUE(me);

    SpawnRequest quick;
    quick.program = "true";
    auto child = spawn_child(quick);
    ASSERT_TRUE(child);
    const auto pid = static_cast<uint32_t>(child->pid);
    // Ended but not reaped: still listed, as a zombie.
    ASSERT_TRUE(test::wait_until([&] {
        auto st = read_process_stat(pid);
        return st && st->state == 'Z';
    }));
    auto st = read_process_stat(pid);
    EXPECT_EQ(st->ppid, self);
    EXPECT_EQ(st->pgrp, me->pgrp) << "a plain child stays in the launcher's group";
    EXPECT_FALSE(process_running(pid));
    ASSERT_TRUE(wait_child(child->pid));
    EXPECT_FALSE(read_process_stat(pid));
    EXPECT_FALSE(process_running(pid));
    for (uint32_t none : {0u, 0x7fffffffu}) {
        EXPECT_FALSE(read_process_stat(none)) << none;
        EXPECT_FALSE(process_running(none)) << none;
        EXPECT_FALSE(process_start_time(none)) << none;
        EXPECT_TRUE(listening_ports(none).empty()) << none;
        EXPECT_TRUE(process_tree(none).empty()) << none;
    }
}

TEST(Proc, AChildInASessionOfItsOwnLeadsItsGroupAndStartedJustNow) {
    const auto before = std::chrono::system_clock::now();
    SpawnRequest req;
    req.program = "sleep";
    req.args = {"30"};
    req.new_session = true;
    Child child(req);
    const auto after = std::chrono::system_clock::now();
    auto st = read_process_stat(child.pid());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->session, child.pid());
    EXPECT_EQ(st->pgrp, child.pid());
    EXPECT_TRUE(process_running(child.pid()));
    auto started = process_start_time(child.pid());
    ASSERT_TRUE(started);
    // Ticks of 10 ms, converted through the uptime: exact to a few ticks.
    EXPECT_GE(*started, before - 100ms);
    EXPECT_LE(*started, after + 100ms);
}

TEST(Proc, ALoopbackPortReachesAProcessOnlyThroughItsOwnListeningSocket) {
    const uint32_t self = current_process_id();
    auto listener = listen_loopback(0);
    ASSERT_TRUE(listener);
    const uint16_t port = *local_port(*listener);
    // A connection of its own on both ends: neither end is a listener.
    auto client = connect_loopback(port);
    ASSERT_TRUE(client);
    auto served = accept_connection(*listener);
    ASSERT_TRUE(served);
    const uint16_t client_port = *local_port(*client);
    auto ports = listening_ports(self);
    EXPECT_NE(std::find(ports.begin(), ports.end(), port), ports.end());
    EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 1);
    EXPECT_EQ(std::find(ports.begin(), ports.end(), client_port), ports.end());

    // Another process listening on a port of its own.
    test::TempDir t;
    test::RunningFakeApp other(t.path(),
                               {{"FAKE_APP_PORT", "any"}, {"FAKE_APP_PORT_FILE", (t.path() / "port").string()}});
    auto other_port = test::wait_for_number_file(t.path() / "port");
    ASSERT_TRUE(other_port);
    EXPECT_EQ(listening_ports(other.pid()), std::vector<uint16_t>{static_cast<uint16_t>(*other_port)});
    struct Case {
        const char* what;
        uint32_t pid;
        uint16_t port;
        bool alone;
    } cases[] = {
        {"the launcher's port", self, port, true},
        {"the other's port", other.pid(), static_cast<uint16_t>(*other_port), true},
        {"the launcher, on the other's port", self, static_cast<uint16_t>(*other_port), false},
        {"the other, on the launcher's port", other.pid(), port, false},
        {"no pid", 0, port, false},
        {"no port", self, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback_port_served_only_by(c.pid, c.port), c.alone) << c.what;
    listener->close();
    EXPECT_FALSE(loopback_port_served_only_by(self, port)) << "nobody listens";
}

TEST(Proc, AFolderIsBusyWhileAProcessRunsFromItOrWorksInIt) {
    test::TempDir t("vexlo-proc-folder");
    const fs::path app = t.path() / "app";
    fs::create_directories(app / "sub");
    fs::create_directories(t.path() / "app2");
    fs::copy_file("/bin/sleep", app / "sleep");
    fs::permissions(app / "sleep", fs::perms::owner_all);

    auto in = [](const fs::path& cwd, std::string program) {
        SpawnRequest r;
        r.program = std::move(program);
        r.args = {"30"};
        r.cwd = cwd;
        return r;
    };
    struct Case {
        const char* what;
        SpawnRequest req;
        bool program, program_or_working_dir;  // whether app is busy for each use
    } cases[] = {
        {"nothing runs", {}, false, false},
        {"runs a program of the folder", in(t.path(), (app / "sleep").string()), true, true},
        {"works in the folder", in(app, "sleep"), false, true},
        {"works in a subfolder", in(app / "sub", "sleep"), false, true},
        {"works in a sibling with the same prefix", in(t.path() / "app2", "sleep"), false, false},
    };
    for (auto& c : cases) {
        std::optional<Child> child;
        if (!c.req.program.empty()) child.emplace(c.req);
        for (auto [use, busy] : {std::pair{FolderUse::program, c.program},
                                 std::pair{FolderUse::program_or_working_dir, c.program_or_working_dir}}) {
            auto found = process_using_folder(app, use);
            if (busy) {
                ASSERT_TRUE(found) << c.what;
                EXPECT_EQ(*found, child->pid()) << c.what;
            } else {
                EXPECT_FALSE(found) << c.what << " " << found.value_or(0);
            }
        }
        if (child) {
            ASSERT_TRUE(child->end()) << c.what;
            EXPECT_FALSE(process_using_folder(app, FolderUse::program_or_working_dir)) << c.what << ", ended";
        }
    }
    EXPECT_FALSE(process_using_folder(t.path() / "missing", FolderUse::program_or_working_dir));
}

TEST(Proc, AProcessIsNamedByItsStartTicksInThisBoot) {
    const auto boot = boot_id();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->size(), 36u) << *boot;
    EXPECT_EQ(test::read_file("/proc/sys/kernel/random/boot_id"), *boot + "\n");

    Child child("sleep", {"30"});
    const auto stat = read_process_stat(child.pid());
    ASSERT_TRUE(stat);
    const auto identity = process_identity(child.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->start_ticks, stat->start_ticks);
    EXPECT_EQ(identity->boot_id, *boot);

    struct Case {
        const char* what;
        ProcessIdentity identity;
        bool same;
    } cases[] = {
        {"its own start and boot", *identity, true},
        {"a start one tick later", {identity->start_ticks + 1, *boot}, false},
        {"a start one tick earlier", {identity->start_ticks - 1, *boot}, false},
        {"another boot", {identity->start_ticks, "00000000-0000-0000-0000-000000000000"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(process_has_identity(child.pid(), c.identity), c.same) << c.what;

    // Ended (a zombie, then reaped): no identity, and the old one names nothing.
    ASSERT_EQ(::kill(child.raw_pid(), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] {
        auto st = read_process_stat(child.pid());
        return st && st->state == 'Z';
    }));
    EXPECT_FALSE(process_identity(child.pid()));
    EXPECT_FALSE(process_has_identity(child.pid(), *identity));
    const uint32_t pid = child.pid();
    child.end();
    EXPECT_FALSE(process_identity(pid));
    EXPECT_FALSE(process_has_identity(pid, *identity));
}

TEST(Proc, AFolderIsBusyWhileAProcessHoldsOrMapsOneOfItsFiles) {
    test::TempDir t("vexlo-proc-files");
    const fs::path app = t.path() / "app";
    fs::create_directories(app);
    test::write_file(app / "data.db", "rows");
    fs::copy_file("/lib/x86_64-linux-gnu/libdl.so.2", app / "lib.so");
    const fs::path pid_file = t.path() / "pid";

    // Every process here works in "/", runs /usr/bin programs, and ties itself
    // to the folder only as its case says.
    auto shell = [&](const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
        SpawnRequest r;
        r.program = "/bin/sh";
        r.args = {"-c", script};
        r.cwd = "/";
        r.env = std::move(env);
        return r;
    };
    const std::string db = (app / "data.db").string();
    const std::string pids = pid_file.string();
    struct Case {
        const char* what;
        SpawnRequest req;
        bool by_pid_file;  // the process that holds it is a child the shell left, its pid in pid_file
        bool delete_file;  // data.db is deleted once it is held
    } cases[] = {
        {"holds a file open", shell("exec 3>>'" + db + "'; exec sleep 30"), false, false},
        {"holds a file deleted since", shell("exec 3<'" + db + "'; exec sleep 30"), false, true},
        {"only maps a file", shell("exec sleep 30", {{"LD_PRELOAD", (app / "lib.so").string()}}), false, false},
        {"inherited the descriptor of a parent that ended",
         shell("exec 3<'" + db + "'; sleep 30 & echo $! > '" + pids + "'"), true, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(app / "data.db", "rows");
        fs::remove(pid_file);
        Child child(c.req);
        uint32_t holder = child.pid();
        if (c.by_pid_file) {
            auto pid = test::wait_for_number_file(pid_file);
            ASSERT_TRUE(pid);
            holder = *pid;
            child.end();
        }
        // Once the shell has become sleep (or left it behind), it is tied as the case says.
        ASSERT_TRUE(test::wait_until([&] {
            return process_using_folder(app, FolderUse::program_or_working_dir) == std::optional<uint32_t>(holder);
        }));
        if (c.delete_file) {
            fs::remove(app / "data.db");
            EXPECT_EQ(process_using_folder(app, FolderUse::program_or_working_dir), holder);
        }
        EXPECT_FALSE(process_using_folder(app, FolderUse::program)) << "its program is not in the folder";
        ASSERT_EQ(::kill(static_cast<pid_t>(holder), SIGKILL), 0);
        child.end();
        EXPECT_TRUE(test::wait_until([&] { return !process_using_folder(app, FolderUse::program_or_working_dir); }));
    }
}

TEST(Proc, AFolderDeletedAndMadeAgainIsBusyWhileAProcessWorksInTheOldOne) {
    test::TempDir t("vexlo-proc-deleted");
    const fs::path app = t.path() / "app";
    fs::create_directories(app / "sub");
    SpawnRequest r;
    r.program = "sleep";
    r.args = {"30"};
    r.cwd = app / "sub";
    Child child(r);
    ASSERT_EQ(process_using_folder(app, FolderUse::program_or_working_dir), child.pid());
    fs::remove_all(app);
    fs::create_directories(app);
    EXPECT_EQ(process_using_folder(app, FolderUse::program_or_working_dir), child.pid())
        << "its working folder reads as deleted, where the folder is again";
    // A folder moved away takes its worker with it: the new one by that name is free.
    fs::create_directories(app / "sub");
    Child moved_worker(r);
    child.end();
    ASSERT_EQ(process_using_folder(app, FolderUse::program_or_working_dir), moved_worker.pid());
    fs::rename(app, t.path() / "aside");
    fs::create_directories(app);
    EXPECT_FALSE(process_using_folder(app, FolderUse::program_or_working_dir));
}

TEST(Proc, TheTreeAndTheFamilyHoldWhatAProcessStartedAndTheSignalsEndIt) {
    test::TempDir t;
    const fs::path pid_file = t.path() / "grandchild.pid";
    SpawnRequest req;
    req.program = "sh";
    req.args = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()};
    req.new_session = true;
    Child child(req);
    auto grandchild = test::wait_for_number_file(pid_file);
    ASSERT_TRUE(grandchild);

    auto tree = process_tree(child.pid());
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].pid, child.pid());
    EXPECT_EQ(tree[1].pid, *grandchild);
    EXPECT_EQ(tree[0].start_ticks, read_process_stat(child.pid())->start_ticks);

    auto family = process_family(child.pid());
    EXPECT_EQ(family.leader.pid, child.pid());
    EXPECT_TRUE(family.leads_group);
    // The leader ends alone: its child is no longer in its tree but stays in the family.
    ASSERT_TRUE(child.end());
    EXPECT_TRUE(process_tree(child.pid()).empty());
    refresh_process_family(family);
    auto members = process_family_members(family);
    EXPECT_FALSE(contains(members, child.pid()));
    EXPECT_TRUE(contains(members, *grandchild));

    EXPECT_FALSE(signal_process_family(family, StopSignal::terminate));
    EXPECT_TRUE(test::wait_until([&] { return !process_running(*grandchild); }));
    EXPECT_TRUE(process_family_members(family).empty());
    // Processes already gone are no error.
    EXPECT_FALSE(signal_process_family(family, StopSignal::kill));
    EXPECT_FALSE(signal_process_tree(child.pid(), StopSignal::kill));
}

// A process started in a session of its own with the family's mark starts one
// that takes a session of its own and then ends: the one left is in neither
// the group nor the tree, and the mark still finds it, also once the first
// process has ended before anyone looked.
TEST(Proc, TheMarkFindsWhatLeftTheGroupAndTheTree) {
    test::TempDir t;
    const fs::path pid_file = t.path() / "escaped.pid";
    const std::string mark = "test-mark-" + std::to_string(current_process_id());
    SpawnRequest req;
    req.program = "sh";
    req.args = {"-c", "setsid sleep 30 & echo $! > \"$0\".tmp && mv \"$0\".tmp \"$0\"", pid_file.string()};
    req.env = {{std::string(kFamilyMarkVariable), mark}};
    req.new_session = true;
    Child child(req);
    const uint32_t leader = child.pid();
    auto family = started_process_family(leader, mark);
    auto escaped = test::wait_for_number_file(pid_file);
    ASSERT_TRUE(escaped);
    ASSERT_TRUE(child.end());
    // Its pid is written before it has taken its session.
    ASSERT_TRUE(test::wait_until([&] {
        const auto st = read_process_stat(*escaped);
        return st && st->session != leader && st->pgrp != leader && st->ppid != leader;
    }));

    EXPECT_EQ(family.leader.pid, leader);
    EXPECT_TRUE(family.leads_group);
    EXPECT_TRUE(contains(process_family_members(family), *escaped));
    // Read back from the leader's environment while it runs (once it has
    // replaced the copy of ours it had between fork and exec).
    SpawnRequest other = req;
    other.args = {"30"};
    other.program = "sleep";
    Child running(other);
    EXPECT_TRUE(test::wait_until([&] { return process_family(running.pid()).mark == mark; }));
    (void)running.end();

    EXPECT_FALSE(signal_process_family(family, StopSignal::kill));
    EXPECT_TRUE(test::wait_until([&] { return !process_running(*escaped); }));
    EXPECT_TRUE(process_family_members(family).empty());
}

TEST(Proc, SignalProcessTreeEndsTheProcessAndWhatItStarted) {
    test::TempDir t;
    for (StopSignal signal : {StopSignal::terminate, StopSignal::kill}) {
        const fs::path pid_file = t.path() / ("grandchild-" + std::to_string(static_cast<int>(signal)));
        SpawnRequest req;
        req.program = "sh";
        req.args = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()};
        auto child = spawn_child(req);
        ASSERT_TRUE(child);
        auto grandchild = test::wait_for_number_file(pid_file);
        ASSERT_TRUE(grandchild);
        EXPECT_FALSE(signal_process_tree(static_cast<uint32_t>(child->pid), signal));
        auto exit = wait_child(child->pid);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->signal, signal == StopSignal::kill ? 9 : 15);
        EXPECT_TRUE(test::wait_until([&] { return !process_running(*grandchild); }));
    }
    EXPECT_TRUE(process_running(current_process_id())) << "the launcher is not in the child's tree";
}

TEST(Proc, OutputFileIsEmptiedAndTheOwnersAlone) {
    test::TempDir t;
    const fs::path log = t.path() / "app.log";
    test::write_file(log, "previous start\n");
    fs::permissions(log, fs::perms::all);
    auto fd = open_output_file(log);
    ASSERT_TRUE(fd);
    SpawnRequest req;
    req.program = "echo";
    req.args = {"started"};
    req.stdout_to = ChildStdio::from_descriptor(fd->get());
    auto child = spawn_child(req);
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_child(child->pid));
    EXPECT_EQ(test::read_file(log), "started\n");
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    // Emptied in place (as the launcher bounds a log), the file takes the next
    // writes at its new start, not at the old offset past a hole.
    fs::resize_file(log, 0);
    req.args = {"again"};
    child = spawn_child(req);
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_child(child->pid));
    EXPECT_EQ(test::read_file(log), "again\n");
    auto missing = open_output_file(t.path() / "gone" / "app.log");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(Proc, ABackgroundReapTellsHowTheChildEnded) {
    struct Case {
        const char* script;
        bool killed;
        ChildExit want;
    } cases[] = {
        {"exit 3", false, {3, 0}},
        {"exec sleep 30", true, {137, 9}},
    };
    for (const auto& c : cases) {
        SpawnRequest req;
        req.program = "sh";
        req.args = {"-c", c.script};
        auto child = spawn_child(req);
        ASSERT_TRUE(child);
        auto end = reap_in_background(child->pid);
        if (c.killed) {
            EXPECT_FALSE(end->wait_for(10ms)) << c.script << ": still running";
            EXPECT_FALSE(kill_child(child->pid));
        }
        auto exit = end->wait_for(5s);
        ASSERT_TRUE(exit) << c.script;
        EXPECT_EQ(exit->code, c.want.code) << c.script;
        EXPECT_EQ(exit->signal, c.want.signal) << c.script;
        // Reaped: no zombie is left.
        EXPECT_FALSE(read_process_stat(static_cast<uint32_t>(child->pid))) << c.script;
    }
    EXPECT_FALSE(reap_in_background(-1)->wait_for(1ms)) << "no child: nothing to tell";
}

// A library starts its helper processes itself (WebKit its web and network
// processes) and reaps them itself; only those are "started by libraries".
TEST(Proc, ChildrenALibraryStartedAreToldFromThoseStartedHere) {
    Child ours("sleep", {"30"});
    ASSERT_GT(ours.raw_pid(), 0);
    const pid_t library = ::fork();
    ASSERT_GE(library, 0);
    if (library == 0) {
        timespec pause{30, 0};
        ::nanosleep(&pause, nullptr);
        ::_exit(0);
    }
    const auto by_libraries = children_started_by_libraries();
    EXPECT_TRUE(contains(by_libraries, static_cast<uint32_t>(library)));
    EXPECT_FALSE(contains(by_libraries, ours.pid()));
    const auto all = child_processes();
    EXPECT_TRUE(contains(all, static_cast<uint32_t>(library)));
    EXPECT_TRUE(contains(all, ours.pid()));

    // A child stays one until it is reaped: ended but not waited for, it is a zombie still.
    const ProcessRef ref = *std::find_if(by_libraries.begin(), by_libraries.end(),
                                         [&](const ProcessRef& r) { return r.pid == static_cast<uint32_t>(library); });
    ASSERT_EQ(::kill(library, SIGKILL), 0);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        auto st = read_process_stat(ref.pid);
        ended = st && st->state == 'Z';
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the killed child never ended";
    EXPECT_TRUE(still_own_child(ref));
    int status = 0;
    ASSERT_EQ(::waitpid(library, &status, 0), library);
    EXPECT_FALSE(still_own_child(ref));

    // Ours leaves the list of those started here once it is reaped.
    const int pid = ours.raw_pid();
    auto here = children_started_here();
    EXPECT_NE(std::find(here.begin(), here.end(), pid), here.end());
    ours.end();
    here = children_started_here();
    EXPECT_EQ(std::find(here.begin(), here.end(), pid), here.end());
}

}  // namespace
}  // namespace vexlo::platform
