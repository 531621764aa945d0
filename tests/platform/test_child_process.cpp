// Starting children: where their streams go, their environment, working
// folder and program lookup, the errors of a start that cannot happen, and the
// pipes that move bytes both ways without either side blocking the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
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
    // Old content that must be gone afterwards, which tells truncating from appending.
    test::write_file(log, "output of the previous start\n");
    // The name must hold no space: cut splits the stat line at spaces, and the program name is its
    // second field.
    fs::path prog = dir_.path() / "app.sh";
    // Field 6 of /proc/<pid>/stat is the session id.
    test::write_script(prog, "echo out\necho err >&2\nread -r x || echo no-input\n"
                             "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"\nexit 7\n");

    SpawnRequest req;
    req.program = prog.string();
    req.stdout_to = ChildStdio::truncate_to(log);
    // Both streams share one file, and the expected text below relies on their lines landing there
    // in the order they were written.
    req.stderr_to = ChildStdio::same_as_stdout();
    req.new_session = true;
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_GT(child->pid, 0);
    // A pipe end is valid only for a stream that was requested as a pipe; none was here.
    EXPECT_FALSE(child->stdin_pipe.valid());
    EXPECT_FALSE(child->stdout_pipe.valid());
    EXPECT_FALSE(child->stderr_pipe.valid());

    auto exit = wait_child(child->pid);
    ASSERT_TRUE(exit) << exit.error().message();
    EXPECT_EQ(exit->code, 7);
    EXPECT_EQ(exit->signal, 0);
    std::string pid = std::to_string(child->pid);
    // "no-input" shows that the child's read met the end of input at once. The pid appears twice
    // because the leader of a new session has a session id equal to its own pid.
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
    // The log is read only after the child has ended, when its output is complete.
    ASSERT_TRUE(wait_child(child->pid));
    EXPECT_EQ(test::read_file(log), "before\nafter\n");
}

TEST_F(ChildProcess, RunningChildIsKilledAndReaped) {
    fs::path prog = dir_.path() / "sleeper.sh";
    // exec replaces the shell, so the signal hits sleep itself and no sleeping process is left
    // behind.
    test::write_script(prog, "exec sleep 30\n");
    SpawnRequest req;
    req.program = prog.string();
    auto child = spawn_child(req);
    ASSERT_TRUE(child) << child.error().message();

    auto running = try_wait_child(child->pid);
    ASSERT_TRUE(running);
    // Success with an empty value means "still running"; an error is a different outcome.
    EXPECT_FALSE(running->has_value());
    // Returns an error code, so false means the signal was sent.
    EXPECT_FALSE(kill_child(child->pid));
    auto exit = wait_child(child->pid);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, 9);
    // A death by signal is reported as 128 plus the signal number, as shells do: 128 + 9 = 137.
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
    // Program, working folder, log file and environment fail at different points of a start, yet
    // each must come back from spawn_child itself and not as the exit code of a child. On Linux 2
    // is ENOENT and 22 is EINVAL.
    Case cases[] = {
        {"missing path", request((dir_.path() / "absent").string(), same), 2},
        {"missing name", request("vexlo-no-such-program", same), 2},
        {"empty name", request("", same), 2},
        {"missing working folder", request(ok.string(), [&](SpawnRequest& r) { r.cwd = dir_.path() / "gone"; }), 2},
        {"log in a missing folder",
         request(ok.string(),
                 [&](SpawnRequest& r) { r.stdout_to = ChildStdio::append_to(dir_.path() / "gone" / "x.log"); }),
         2},
        {"variable name with =",
         request(ok.string(),
                 [](SpawnRequest& r) {
                     // As an environment entry this would read "A=B=c", which is the variable A
                     // with the value "B=c", so the name is refused.
                     r.env = {{"A=B", "c"}};
                 }),
         22},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = spawn_child(c.req);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().value(), c.err);
    }
}

// Runs the child to its end through ChildPipes, as the tool runner does.
struct Ran {
    std::string out, err;
    ChildExit exit;
};
// Takes the request by value because it overwrites all three streams. An empty result means the
// start or the wait failed, which is already recorded as a test failure.
std::optional<Ran> run_through_pipes(SpawnRequest req, std::string input) {
    req.stdin_to = ChildStdio::pipe();
    req.stdout_to = ChildStdio::pipe();
    req.stderr_to = ChildStdio::pipe();
    auto child = spawn_child(req);
    EXPECT_TRUE(child) << child.error().message();
    // ASSERT macros need a function that returns void, so the early exit is written out.
    if (!child) return std::nullopt;
    EXPECT_TRUE(child->stdin_pipe.valid() && child->stdout_pipe.valid() && child->stderr_pipe.valid());
    ChildPipes pipes(*child, std::move(input));
    // Pumping goes on until both outputs are closed, and only then is the child waited for.
    // Waiting first could hang: a child blocked on a full pipe never exits.
    while (!pipes.outputs_closed()) {
        if (auto ec = pipes.pump(pipes.max_wait(std::chrono::milliseconds(1000)))) {
            ADD_FAILURE() << ec.message();
            // Leaves the loop but not the function, so the child is still waited for.
            break;
        }
    }
    auto exit = wait_child(child->pid);
    // Told only after the wait, once the child has really been collected.
    pipes.child_reaped();
    EXPECT_TRUE(exit);
    if (!exit) return std::nullopt;
    return Ran{pipes.stdout_bytes(), pipes.stderr_bytes(), *exit};
}

TEST_F(ChildProcess, PipesCarryInputAndBothOutputsWithoutEitherSideBlocking) {
    // Far more than a pipe holds, each way at once.
    const std::string big(3 << 20, 'x');
    struct Case {
        const char* what;
        std::string script;
        std::string input;
        std::string out, err;
        int code;
    } cases[] = {
        {"echo input to both outputs", "tee /dev/stderr", big, big, big, 0},
        {"small texts", "cat; echo fim >&2; exit 4", "entrada\n", "entrada\n", "fim\n", 4},
        // A child that never reads its input just ends it (a broken pipe, not an error).
        {"input never read", "echo pronto", big, "pronto\n", "", 0},
        {"no input", "cat", "", "", "", 0},
    };
    for (auto& c : cases) {
        SpawnRequest req;
        req.program = "sh";
        req.args = {"-c", c.script};
        auto ran = run_through_pipes(req, c.input);
        ASSERT_TRUE(ran) << c.what;
        EXPECT_EQ(ran->out.size(), c.out.size()) << c.what;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text; the size
        // check above gives the useful hint.
        EXPECT_TRUE(ran->out == c.out) << c.what;
        EXPECT_TRUE(ran->err == c.err) << c.what;
        EXPECT_EQ(ran->exit.code, c.code) << c.what;
    }
}

TEST_F(ChildProcess, EnvironmentWorkingFolderAndPathAreTheRequests) {
    const fs::path tools = dir_.path() / "tools";
    fs::create_directories(tools);
    test::write_script(tools / "vexlo-tool", "echo \"tool $A $B $(pwd)\"\n");
    SpawnRequest req;
    req.program = "vexlo-tool";  // found only through the PATH given to the child
    // A is given twice and the later value wins, hence "tool 3 2" in the output.
    req.env = {{"PATH", tools.string() + ":/usr/bin:/bin"}, {"A", "1"}, {"B", "2"}, {"A", "3"}};
    req.cwd = dir_.path();
    auto ran = run_through_pipes(req, "");
    ASSERT_TRUE(ran);
    // canonical() resolves symbolic links in the temporary path, to match the folder as the
    // child's shell reports it.
    EXPECT_EQ(ran->out, "tool 3 2 " + fs::canonical(dir_.path()).string() + "\n");
    EXPECT_EQ(ran->exit.code, 0);
}

TEST_F(ChildProcess, OnlyOwnChildrenAreWaitedFor) {
    // The launcher's parent is not its child.
    auto pid = static_cast<int>(::getppid());
    auto running = try_wait_child(pid);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error(), std::errc::no_child_process);
    auto waited = wait_child(pid);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), std::errc::no_child_process);
}

}  // namespace
}  // namespace vexlo::platform
