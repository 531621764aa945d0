/*
 * Checks the small helpers the install steps share: the label for the version being replaced, the
 * log line written for each step result, and the cancel flag handed on through hooks. The log test
 * writes through step_log_result and reads the launcher log back with log_lines.
 */
#include "install/install_context.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace vexlo;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

std::vector<std::string> log_lines(const Paths& p) {
    std::vector<std::string> out;
    std::string text = vexlo::test::read_file(p.launcher_log_file());
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Without a final newline nl is npos, and substr then stops at the end of the text.
        std::string line = text.substr(start, nl - start);
        // Drop the time stamp: the message follows the first blank.
        out.push_back(line.substr(line.find(' ') + 1));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(InstallContextTest, FromLabel) {
    InstallPlan plan;
    EXPECT_EQ(from_label(plan), "desconhecida");
    plan.fromVersion = "1.5.2";
    EXPECT_EQ(from_label(plan), "1.5.2");
}

TEST(InstallContextTest, StepLogResultWritesTheLineAndHandsTheResultBack) {
    vexlo::test::TempDataDir data;
    auto paths = Paths::from_env();
    ASSERT_TRUE(paths);

    auto ok = step_log_result(*paths, "swap 1.5.3", Status{});
    EXPECT_TRUE(ok);
    auto cancelled = step_log_result(*paths, "swap 1.5.3", Status(fail(Error::cancelled())));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), Error::Kind::Cancelled);
    // A result that carries a value must come back with that value intact, not just as a success.
    auto path = step_log_result(*paths, "extract 1.5.3", Result<fs::path>(fs::path("/x/y")));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, fs::path("/x/y"));

    // Messages keep their own two leading blanks, since log_lines cuts only through the first
    // blank after the stamp.
    EXPECT_EQ(log_lines(*paths),
              (std::vector<std::string>{"  swap 1.5.3 ok", "  swap 1.5.3 FALHOU: cancelado pelo usuário",
                                        "  extract 1.5.3 ok"}));
}

TEST(InstallContextTest, HooksShareTheContextFlag) {
    InstallContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    // The hooks are taken before the flag is set, so they must share the flag, not copy its value.
    auto hooks = ctx.hooks();
    ctx.cancel->store(true);
    EXPECT_TRUE(is_cancelled(hooks.cancel));
    InstallRun run;
    EXPECT_FALSE(run.swapped);
    EXPECT_FALSE(run.database_touched);
    EXPECT_FALSE(run.backup_id);
}

}  // namespace
