// Facts of the machine, asked afresh on each call. The reading of the mount
// table's text is tested where the free space is chosen
// (tests/core/test_hex_and_machine_info.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/proc.hpp"
#include "platform/system_info.hpp"
#include "support/temp_dir.hpp"

namespace vexlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemInfo, TheMachineAnswersEveryQuestion) {
    EXPECT_GT(total_memory_bytes(), std::uint64_t{16} << 20);
    auto cpus = logical_cpu_count();
    ASSERT_TRUE(cpus);
    EXPECT_GE(*cpus, 1u);
    auto release = read_os_release();
    ASSERT_TRUE(release);
    EXPECT_NE(release->find("ID="), std::string::npos) << *release;
    auto name = host_name();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(self_process_id(), current_process_id());
}

TEST(SystemInfo, MountPointsAreAbsoluteAndHoldTheRoot) {
    const auto points = mount_points();
    ASSERT_FALSE(points.empty());
    EXPECT_NE(std::find(points.begin(), points.end(), fs::path("/")), points.end());
    for (const auto& p : points) EXPECT_TRUE(p.is_absolute()) << p;
}

TEST(SystemInfo, FreeBytesOfAFolderOrNoneWhenItIsMissing) {
    test::TempDir t;
    auto free = filesystem_free_bytes(t.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(filesystem_free_bytes(t.path() / "missing"));
}

}  // namespace
}  // namespace vexlo::platform
