/*
 * Lets a test program that runs as root start itself again as nobody and take over the exit code
 * of that run. The second run finds that it is not root, so the same entry points do nothing there
 * and the test bodies run in place; this is what ends the recursion.
 */
#include "support/unprivileged.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/child_process.hpp"
#include "platform/self_exe.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {

namespace fs = std::filesystem;

bool running_as_root() {
    // The effective uid is the second number of the "Uid:" line.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            // The start value 1 makes a line that cannot be parsed count as not root. A line with
            // the numbers 1000 and 0 means root, since the second one decides.
            unsigned real = 0, effective = 1;
            fields >> real >> effective;
            return effective == 0;
        }
    }
    return false;
}

int run_self_unprivileged(const std::vector<std::string>& args) {
    auto self = platform::current_exe_path();
    if (!self) {
        std::fprintf(stderr, "unprivileged: cannot find the test program's own path\n");
        return 1;
    }
    TempDir holder("vexlo-unprivileged");
    const fs::path base = holder.path();
    const fs::path prog = base / self->filename();
    const fs::path tmp = base / "tmp";
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // Stays 1 on each path that fails before the child's exit is known, so a run that did not
    // start cannot pass.
    int code = 1;
    try {
        // mkdtemp creates the folder for its owner alone, so nobody could not enter it before
        // this.
        fs::permissions(base, readable);
        fs::copy_file(*self, prog);
        fs::permissions(prog, readable);
        fs::create_directory(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);

        platform::SpawnRequest req;
        req.program = "setpriv";
        req.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", prog.string()};
        req.args.insert(req.args.end(), args.begin(), args.end());
        req.env = {{"TMPDIR", tmp.string()}, {"HOME", tmp.string()}};
        req.stdout_to = platform::ChildStdio::from_descriptor(1);
        req.stderr_to = platform::ChildStdio::from_descriptor(2);
        // The child writes to the same descriptors, so text still buffered here would otherwise
        // appear after its output.
        std::fflush(stdout);
        std::fflush(stderr);
        auto child = platform::spawn_child(req);
        if (!child) {
            std::fprintf(stderr, "unprivileged: cannot start setpriv: %s\n", child.error().message().c_str());
        } else if (auto exit = platform::wait_child(child->pid)) {
            code = exit->code;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unprivileged: %s\n", e.what());
    }
    return code;
}

std::optional<int> rerun_unprivileged_if_root(int argc, char** argv) {
    if (!running_as_root()) return std::nullopt;
    // argv[0] is left out because the path of the copied program takes its place.
    return run_self_unprivileged(std::vector<std::string>(argv + 1, argv + argc));
}

bool ran_current_test_unprivileged() {
    if (!running_as_root()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter names exactly this test, for example "Suite.Name", so the others are not run
    // twice.
    const std::string name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    EXPECT_EQ(run_self_unprivileged({"--gtest_filter=" + name}), 0) << name << " failed when run as nobody";
    return true;
}

}  // namespace vexlo::test
