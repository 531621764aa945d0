#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

class ChildProcess : public ::testing::Test {
protected:
    test::TempDataDir data_;
    test::TempDir dir_{"vexlo-child"};
};

TEST_F(ChildProcess, DetachedChildWritesBothStreamsToItsLogInASessionOfItsOwn) {
    fs::path log = dir_.path() / "app.log";
    test::write_file(log, "output of the previous start\n");
    fs::path prog = dir_.path() / "app.sh";
    // Field 6 of /proc/<pid>/stat is the session id.
    test::write_script(prog, "echo out\necho err >&2\nread -r x || echo no-input\n"
                             "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"\nexit 7\n");

    SpawnRequest req;
    req.program = prog.string();
    req.stdout_to = ChildStdio::truncate_to(log);
    req.stderr_to = ChildStdio::same_as_stdout();
    req.new_session = true;
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_GT(child->pid, 0);
    EXPECT_FALSE(child->stdin_pipe.valid());
    EXPECT_FALSE(child->stdout_pipe.valid());
    EXPECT_FALSE(child->stderr_pipe.valid());

    auto exit = wait_child(child->pid);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, 7);
    EXPECT_EQ(exit->signal, 0);
    std::string pid = std::to_string(child->pid);
    EXPECT_EQ(test::read_file(log), "out\nerr\nno-input\n" + pid + " " + pid + "\n");
}

TEST_F(ChildProcess, AppendKeepsWhatTheFileHeld) {
    fs::path log = dir_.path() / "append.log";
    test::write_file(log, "before\n");
    SpawnRequest req;
    req.program = "echo";
    req.args = {"after"};
    req.stdout_to = ChildStdio::append_to(log);
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(wait_child(child->pid));
    EXPECT_EQ(test::read_file(log), "before\nafter\n");
}

TEST_F(ChildProcess, RunningChildIsKilledAndReaped) {
    fs::path prog = dir_.path() / "sleeper.sh";
    test::write_script(prog, "exec sleep 30\n");
    SpawnRequest req;
    req.program = prog.string();
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();

    auto running = try_wait_child(child->pid);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    EXPECT_FALSE(kill_child(child->pid));
    auto exit = wait_child(child->pid);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, 9);
    EXPECT_EQ(exit->code, 137);
    // Reaped: the pid is no longer a child of ours.
    EXPECT_FALSE(try_wait_child(child->pid));
}

TEST_F(ChildProcess, StartFailuresComeBackAsErrno) {
    fs::path ok = dir_.path() / "ok.sh";
    test::write_script(ok, "exit 0\n");
    auto request = [&](std::string program, auto change) {
        SpawnRequest r;
        r.program = std::move(program);
        change(r);
        return r;
    };
    auto same = [](SpawnRequest&) {};
    struct Case {
        const char* what;
        SpawnRequest req;
        int err;
    };
    Case cases[] = {
        {"missing path", request((dir_.path() / "absent").string(), same), 2},
        {"missing name", request("vexlo-no-such-program", same), 2},
        {"empty name", request("", same), 2},
        {"missing working folder", request(ok.string(), [&](SpawnRequest& r) { r.cwd = dir_.path() / "gone"; }), 2},
        {"log in a missing folder",
         request(ok.string(),
                 [&](SpawnRequest& r) { r.stdout_to = ChildStdio::append_to(dir_.path() / "gone" / "x.log"); }),
         2},
        {"variable name with =", request(ok.string(), [](SpawnRequest& r) { r.env = {{"A=B", "c"}}; }), 22},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = spawn_child(c.req);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().value(), c.err);
    }
}

}  // namespace
}  // namespace vexlo::platform
