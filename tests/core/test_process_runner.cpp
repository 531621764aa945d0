#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/process_runner.hpp"
#include "platform/proc.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace vexlo {
namespace {

using namespace vexlo::core;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ProcessRunner : public ::testing::Test {
protected:
    // A shell script in the test's folder; returns its path as the program to run.
    std::string script(const std::string& name, const std::string& body) {
        fs::path p = dir_.path() / name;
        test::write_script(p, body);
        return p.string();
    }

    test::TempDataDir data_;
    test::TempDir dir_{"vexlo-proc"};
};

TEST_F(ProcessRunner, SuccessReturnsOutputAndCode) {
    auto out = run_process(script("ok.sh", "echo ok\n"), {}, {}, 10000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "ok\n");
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(out->code, 0);

    auto passed = ensure_process_success("initdb", *out);
    ASSERT_TRUE(passed) << passed.error().text();
    EXPECT_EQ(passed->stdout_text, "ok\n");
}

TEST_F(ProcessRunner, ArgumentsArePassedOneEach) {
    auto out = run_process(script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"),
                           {"a b", "", "c'\"$HOME"}, {}, 10000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "[a b][][c'\"$HOME]");
}

TEST_F(ProcessRunner, FailureQuotesFirstNonBlankLineOfStderr) {
    struct Case {
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        // Blank lines are skipped; the line found keeps its own blanks.
        {"printf '\\n\\n  FATAL: x  \\nsecond\\n' >&2\nexit 1\n", "passo migrate falhou: código 1:   FATAL: x  "},
        {"exit 3\n", "passo migrate falhou: código 3: sem saída de erro"},
        {"printf ' \\t \\n\\r\\n' >&2\nexit 4\n", "passo migrate falhou: código 4: sem saída de erro"},
        // Windows line ends and lines of Unicode spaces only.
        {"printf '\\r\\n\\302\\240\\343\\200\\200\\r\\nerro real\\r\\nmais\\r\\n' >&2\nexit 2\n",
         "passo migrate falhou: código 2: erro real"},
        // Standard output does not count.
        {"echo 'not this'\necho 'this' >&2\nexit 5\n", "passo migrate falhou: código 5: this"},
        // A child killed by a signal reports 128 plus the signal, as shells do.
        {"echo boom >&2\nkill -KILL $$\n", "passo migrate falhou: código 137: boom"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto out = run_process(script("fail" + std::to_string(i++) + ".sh", c.body), {}, {}, 10000);
        ASSERT_TRUE(out) << out.error().text();
        auto judged = ensure_process_success("migrate", *out);
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().kind(), Error::Kind::StepFailed);
        EXPECT_EQ(judged.error().text(), c.text);
    }
}

TEST_F(ProcessRunner, OverrunningChildIsKilledAtTheLimit) {
    // exec: the shell itself must be what sleeps, or the kill would orphan a sleep.
    std::string prog = script("sleeper.sh", "echo started\nexec sleep 30\n");
    auto t0 = Clock::now();
    auto out = run_process(prog, {}, {}, 1000);
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), Error::Kind::StepFailed);
    EXPECT_EQ(out.error().first(), prog);
    EXPECT_EQ(out.error().second(), "excedeu 1000 ms e foi encerrado");
    EXPECT_GE(elapsed, milliseconds(1000));
    EXPECT_LT(elapsed, milliseconds(1250));
}

TEST_F(ProcessRunner, InputTheChildNeverReadsDoesNotStretchTheLimit) {
    // The limit counts from the start, and feeding the input never blocks the
    // wait: a child that leaves a large input unread is still killed on time.
    ProcessOptions opts;
    opts.stdin_bytes = std::string(4 * 1048576, 'i');
    std::string prog = script("stubborn.sh", "exec sleep 30\n");
    auto t0 = Clock::now();
    auto out = run_process(prog, {}, opts, 500);
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().second(), "excedeu 500 ms e foi encerrado");
    EXPECT_GE(elapsed, milliseconds(500));
    EXPECT_LT(elapsed, milliseconds(750));
}

TEST_F(ProcessRunner, LargeOutputOnBothStreamsIsReturnedWhole) {
    auto out =
        run_process(script("big.sh",
                           "head -c 1048576 /dev/zero | tr '\\0' a\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n"),
                    {}, {}, 20000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, std::string(1048576, 'a'));
    EXPECT_EQ(out->stderr_text, std::string(300000, 'e'));
}

TEST_F(ProcessRunner, ProgramThatCannotStart) {
    const std::string not_started = "não foi possível iniciar: ";
    fs::path missing = dir_.path() / "absent";
    auto out = run_process(missing.string(), {}, {}, 10000);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "passo " + missing.string() + " falhou: " + not_started + os_error_text(2));

    auto by_name = run_process("vexlo-no-such-program", {}, {}, 10000);
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().first(), "vexlo-no-such-program");
    EXPECT_EQ(by_name.error().second(), not_started + os_error_text(2));

    test::write_file(dir_.path() / "not-executable", "#!/bin/sh\n");
    auto denied = run_process((dir_.path() / "not-executable").string(), {}, {}, 10000);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().second(), not_started + os_error_text(13));

    ProcessOptions bad_cwd;
    bad_cwd.cwd = dir_.path() / "no-such-folder";
    auto cwd = run_process(script("fine.sh", "exit 0\n"), {}, bad_cwd, 10000);
    ASSERT_FALSE(cwd);
    EXPECT_EQ(cwd.error().second(), not_started + os_error_text(2));
}

TEST_F(ProcessRunner, StandardInput) {
    // Absent: the null device, so a reader sees the end at once.
    auto none = run_process("cat", {}, {}, 10000);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ(none->stdout_text, "");
    EXPECT_EQ(none->code, 0);

    ProcessOptions given;
    given.stdin_bytes = std::string("linha 1\nlinha 2 sem fim");
    auto echoed = run_process("cat", {}, given, 10000);
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->stdout_text, "linha 1\nlinha 2 sem fim");

    // Present but empty: still a pipe, closed at once.
    given.stdin_bytes = std::string();
    auto empty = run_process("cat", {}, given, 10000);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->stdout_text, "");
}

TEST_F(ProcessRunner, ChildFillingItsOutputBeforeReadingLargeInputDoesNotDeadlock) {
    ProcessOptions opts;
    opts.stdin_bytes = std::string(1048576, 'i');
    auto out = run_process(script("talker.sh", "head -c 1048576 /dev/zero | tr '\\0' o\nwc -c >&2\n"), {}, opts, 20000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text.size(), 1048576u);
    EXPECT_EQ(out->stderr_text.find_first_not_of(' '), out->stderr_text.find("1048576"));
    EXPECT_NE(out->stderr_text.find("1048576"), std::string::npos);
}

TEST_F(ProcessRunner, ChildThatIgnoresItsInputStillSucceeds) {
    // The input pipe breaks when the child exits unread; that is the child's
    // choice, not an error of the run, and must not hurt the launcher.
    ProcessOptions opts;
    opts.stdin_bytes = std::string(4 * 1048576, 'i');
    auto out = run_process(script("deaf.sh", "echo bye\nexit 0\n"), {}, opts, 20000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "bye\n");
    EXPECT_EQ(out->code, 0);
}

TEST_F(ProcessRunner, GrandchildHoldingTheOutputDoesNotHoldTheRun) {
    fs::path pidfile = dir_.path() / "grandchild.pid";
    std::string prog = script("spawner.sh", "sleep 30 &\necho $! > '" + pidfile.string() + "'\necho done\nexit 0\n");
    auto t0 = Clock::now();
    auto out = run_process(prog, {}, {}, 20000);
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);

    std::string grandchild = test::read_file(pidfile);
    while (!grandchild.empty() && grandchild.back() == '\n') grandchild.pop_back();
    if (!grandchild.empty()) (void)run_process("kill", {grandchild}, {}, 5000);

    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "done\n");
    EXPECT_EQ(out->code, 0);
    EXPECT_LT(elapsed, milliseconds(1500));
}

// A program the launcher only asks a question (a fresh download's version)
// runs apart: its own process group, ended whole with it, none of the
// launcher's environment, and a bound on what it may print.
TEST_F(ProcessRunner, AProgramRunApartEndsWithItsGroupAndPrintsLittle) {
    test::ScopedEnv display("DISPLAY", ":77");
    ProcessOptions apart;
    apart.inherit_environment = false;
    apart.own_process_group = true;
    apart.env = {{"PATH", "/usr/bin:/bin"}};
    apart.output_limit = 4096;

    const fs::path pidfile = dir_.path() / "grandchild.pid";
    auto grandchild_pid = [&]() -> uint32_t {
        std::string text = test::read_file(pidfile);
        fs::remove(pidfile);
        return static_cast<uint32_t>(std::stoul(text));
    };
    auto gone = [](uint32_t pid) { return test::wait_until([pid] { return !platform::process_running(pid); }); };
    const std::string spawner =
        script("spawner.sh", "sleep 300 &\necho $! > '" + pidfile.string() + "'\necho \"[$DISPLAY][$PATH]\"\n");
    auto out = run_process(spawner, {}, apart, 20000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "[][/usr/bin:/bin]\n") << "only what it was given";
    EXPECT_TRUE(gone(grandchild_pid())) << "what it started ends with it";

    // Ended at its time limit: the group goes too.
    const std::string stuck = script("stuck.sh", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nexec sleep 300\n");
    auto late = run_process(stuck, {}, apart, 1500);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "passo " + stuck + " falhou: excedeu 1500 ms e foi encerrado");
    EXPECT_TRUE(gone(grandchild_pid()));

    // Printing beyond the bound ends it at once, its group with it.
    const std::string chatty =
        script("chatty.sh", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nexec yes 'vexlo-launcher 2.0.0'\n");
    auto flood = run_process(chatty, {}, apart, 20000);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().text(), "passo " + chatty + " falhou: escreveu mais de 4096 bytes e foi encerrado");
    EXPECT_TRUE(gone(grandchild_pid()));

    // Up to the bound is taken whole, also when the program has ended by then.
    const std::string full = script("full.sh", "head -c 4096 /dev/zero | tr '\\0' x\n");
    auto whole = run_process(full, {}, apart, 20000);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->stdout_text, std::string(4096, 'x'));
    const std::string more = script("more.sh", "head -c 4097 /dev/zero | tr '\\0' x\n");
    auto over = run_process(more, {}, apart, 20000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "passo " + more + " falhou: escreveu mais de 4096 bytes e foi encerrado");
}

TEST_F(ProcessRunner, RunsOnSeveralThreadsShareNothing) {
    // One run is killed at its limit while the others feed and read their own children.
    std::string slow_prog = script("slow.sh", "exec sleep 5\n");
    std::thread slow([&] {
        auto out = run_process(slow_prog, {}, {}, 300);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().second(), "excedeu 300 ms e foi encerrado");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                ProcessOptions opts;
                opts.stdin_bytes = std::string(100000 + t * 1000 + i, static_cast<char>('a' + t));
                auto out = run_process("cat", {}, opts, 10000);
                ASSERT_TRUE(out) << out.error().text();
                EXPECT_EQ(out->stdout_text, *opts.stdin_bytes);
            }
        });
    }
    for (auto& th : threads) th.join();
    slow.join();
}

TEST_F(ProcessRunner, ScriptJustWrittenStartsWhileOtherThreadsSpawn) {
    // Another thread's spawn may briefly hold the new file open for writing in
    // its child-to-be, which makes exec fail with "text file busy".
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int t = 0; t < 3; ++t)
        spinners.emplace_back([&] {
            while (!stop) (void)run_process("true", {}, {}, 5000);
        });
    int failed = 0;
    std::string first_error;
    for (int i = 0; i < 150; ++i) {
        auto out = run_process(script("fresh" + std::to_string(i) + ".sh", "exit 0\n"), {}, {}, 5000);
        if (!out && failed++ == 0) first_error = out.error().text();
    }
    stop = true;
    for (auto& th : spinners) th.join();
    EXPECT_EQ(failed, 0) << first_error;
}

TEST_F(ProcessRunner, EnvironmentAndWorkingFolder) {
    ::setenv("VEXLO_INHERITED", "from launcher", 1);
    ::setenv("VEXLO_REPLACED", "old", 1);
    fs::path work = dir_.path() / "work dir";
    fs::create_directories(work);

    ProcessOptions opts;
    opts.env = {{"VEXLO_REPLACED", "new"}, {"VEXLO_ADDED", "a=b c"}, {"VEXLO_TWICE", "1"}, {"VEXLO_TWICE", "2"}};
    opts.cwd = work;
    auto out = run_process(script("env.sh",
                                  "printf '%s|%s|%s|%s|%s' \"$VEXLO_INHERITED\" \"$VEXLO_REPLACED\" \"$VEXLO_ADDED\" "
                                  "\"$VEXLO_TWICE\" \"$(pwd -P)\"\n"),
                           {}, opts, 10000);
    ::unsetenv("VEXLO_INHERITED");
    ::unsetenv("VEXLO_REPLACED");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "from launcher|new|a=b c|2|" + fs::canonical(work).string());
}

TEST_F(ProcessRunner, NameIsLookedUpInTheChildsPath) {
    fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    test::write_script(bin / "vexlo-tool", "echo tool \"$1\"\n");
    ProcessOptions opts;
    opts.env = {{"PATH", "/nonexistent:" + bin.string() + ":/usr/bin:/bin"}};
    auto out = run_process("vexlo-tool", {"x"}, opts, 10000);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, "tool x\n");
}

TEST_F(ProcessRunner, InvalidUtf8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    auto out = run_process(
        script("bytes.sh",
               "printf 'a\\377b\\303(c\\355\\240\\200d\\360\\237\\230\\200\\342\\202'\nprintf 'x\\300\\257y' >&2\n"),
        {}, {}, 10000);
    ASSERT_TRUE(out) << out.error().text();
    // A lone invalid byte, a lead byte without its follower, an encoded
    // surrogate, a valid four-byte sequence and a sequence cut short by the end.
    EXPECT_EQ(out->stdout_text, "a" + r + "b" + r + "(c" + r + r + r + "d\xF0\x9F\x98\x80" + r);
    // An overlong form is two invalid bytes.
    EXPECT_EQ(out->stderr_text, "x" + r + r + "y");
}

TEST_F(ProcessRunner, LauncherDescriptorsAreNotInherited) {
    // fopen without "e" gives a descriptor without close-on-exec, as careless
    // libraries do; the child must see neither it nor the runner's own pipes.
    fs::path held = dir_.path() / "held-open.txt";
    std::FILE* f = std::fopen(held.c_str(), "w");
    ASSERT_NE(f, nullptr);

    ProcessOptions opts;
    opts.stdin_bytes = std::string("x");
    auto out = run_process("ls", {"-l", "/proc/self/fd/"}, opts, 10000);
    std::fclose(f);
    ASSERT_TRUE(out) << out.error().text();

    std::set<int> fds;
    std::istringstream lines(out->stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        std::string target = line.substr(arrow + 4);
        SCOPED_TRACE(line);
        if (fd > 2) {
            EXPECT_EQ(target.rfind("/proc/", 0), 0u);  // ls's own listing of the folder
        }
        EXPECT_EQ(target.find("held-open"), std::string::npos);
        fds.insert(fd);
    }
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << out->stdout_text;
    EXPECT_LE(fds.size(), 4u) << out->stdout_text;
}

}  // namespace
}  // namespace vexlo
