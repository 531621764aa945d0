// Where the running program's file lives. Starting that file again after it
// was replaced is the launcher's own update, tested with the updater
// (tests/helpers/self_updating_program.cpp).
#include <gtest/gtest.h>

#include "platform/self_exe.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(SelfExe, IsThisTestProgramsFile) {
    auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(fs::equivalent(*exe, fs::path(VEXLO_TEST_BIN_DIR) / "platform_test_self_exe")) << *exe;
}

}  // namespace
}  // namespace vexlo::platform
