// Where the running program's file lives. Starting that file again after it
// was replaced is the launcher's own update, tested with the updater
// (tests/helpers/self_updating_program.cpp); the children that a restart in
// place carries over are taken over by the new start.
#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/file.hpp"
#include "platform/self_exe.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(SelfExe, IsThisTestProgramsFile) {
    auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::equivalent(*exe, fs::path(VEXLO_TEST_BIN_DIR) / "platform_test_self_exe")) << *exe;
}

TEST(SelfExe, TheNewStartTakesOverTheChildrenOfTheProgramItReplaced) {
    test::TempDir dir("vexlo-restart-children");
    const fs::path output = dir.path() / "output.txt";
    SpawnRequest request;
    request.program = (fs::path(VEXLO_TEST_BIN_DIR) / "restarting_program").string();
    request.args = {dir.path().string()};
    request.stdout_to = ChildStdio::append_to(output);
    request.stderr_to = ChildStdio::same_as_stdout();
    auto child = spawn_child(request);
    ASSERT_TRUE(child);
    auto exit = wait_child(child->pid);
    ASSERT_TRUE(exit);
    const std::string said = read_file(output, 1 << 16).value_or("");
    EXPECT_TRUE(fs::exists(dir.path() / "restarted")) << said;
    EXPECT_EQ(exit->code, 0) << said;
    EXPECT_EQ(said, "reaped\n");
}

}  // namespace
}  // namespace vexlo::platform
