// The environment overrides of the launcher's trust anchors: taken by the
// build the tests run (configured with VEXLO_TEST_OVERRIDES), ignored by the
// switch as a shipped build compiles it.
#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "core/trust_overrides.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::test {
namespace {

using namespace vexlo::core;

const std::vector<std::pair<std::string, std::string>> kOverrides{
    {"VEXLO_UPDATE_PUBLIC_KEY", "dW50cnVzdGVk"},        {"VEXLO_RELEASE_PUBLIC_KEY", "RWQoutrachave"},
    {"VEXLO_CLOUD_BASE_URL", "http://127.0.0.1:9"},     {"VEXLO_CRASH_PUBLIC_KEY", "00000000000000000000000000000000"},
    {"VEXLO_UPDATE_TARGET_EXE", "/tmp/outro-programa"},
};

TEST(TrustOverrides, OnlyATestBuildTakesThem) {
    ASSERT_TRUE(test_overrides_honoured()) << "the tests need a build configured with -DVEXLO_TEST_OVERRIDES=ON";
    std::vector<std::string> names;
    std::string shipped_wants;
    for (const auto& [name, value] : kOverrides) {
        SCOPED_TRACE(name);
        ScopedEnv set(name, value);
        EXPECT_EQ(test_override(name.c_str()), value);
        ScopedEnv empty(name, "");
        EXPECT_EQ(test_override(name.c_str()), std::nullopt);
        names.push_back(name);
        shipped_wants += name + "=-\n";
    }
    ProcessOptions options;
    options.env = kOverrides;
    auto shipped = run_process((fs::path(VEXLO_TEST_BIN_DIR) / "trust_override_probe").string(), names, options, 30000);
    ASSERT_TRUE(shipped.has_value()) << shipped.error().text();
    EXPECT_EQ(shipped->stdout_text, shipped_wants);
}

}  // namespace
}  // namespace vexlo::test
