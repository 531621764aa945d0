/*
 * Checks how app ids are entered into maintenance, counted and released. Entering an id returns a
 * guard, and the id stays listed until its last guard is gone; an exclusive entry is refused while
 * the id has a holder. A pause is separate from the guards and makes ids nobody entered count as
 * listed. Copies of a Maintenance share one state.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "supervise/maintenance.hpp"

namespace vexlo {
namespace {

using namespace vexlo::supervise;

TEST(Maintenance, GuardHoldsTheAppUntilReleased) {
    Maintenance m;
    EXPECT_FALSE(maintenance_contains(m, "vexlo-edge"));
    {
        auto guard = maintenance_enter(m, "vexlo-edge");
        EXPECT_EQ(guard.name(), "vexlo-edge");
        EXPECT_TRUE(maintenance_contains(m, "vexlo-edge"));
        EXPECT_FALSE(maintenance_contains(m, "vexlo-menu"));
    }
    EXPECT_FALSE(maintenance_contains(m, "vexlo-edge"));
}

TEST(Maintenance, CopiesShareTheSetAndTheFlag) {
    Maintenance m;
    Maintenance copy = m;
    auto guard = maintenance_enter(copy, "vexlo-menu");
    EXPECT_TRUE(maintenance_contains(m, "vexlo-menu"));
    maintenance_pause(m);
    EXPECT_TRUE(maintenance_contains(copy, "vexlo-anything"));
}

TEST(Maintenance, EntriesAreCountedSoTheFirstReleaseKeepsTheSecond) {
    Maintenance m;
    // Held in an optional so that reset can release it while the second guard lives: the count
    // goes from 2 to 1, not to 0.
    auto first = std::make_optional(maintenance_enter(m, "vexlo-edge"));
    auto second = maintenance_enter(m, "vexlo-edge");
    first.reset();
    EXPECT_TRUE(maintenance_contains(m, "vexlo-edge")) << "the second holder still works on it";
}

TEST(Maintenance, SecondInstallOfTheSameAppIsRefused) {
    Maintenance m;
    auto install = maintenance_enter_exclusive(m, "vexlo-edge");
    ASSERT_TRUE(install);
    auto again = maintenance_enter_exclusive(m, "vexlo-edge");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "já existe uma instalação de vexlo-edge em andamento");
    EXPECT_TRUE(maintenance_enter_exclusive(m, "vexlo-postgres")) << "another id is free";

    // A plain entry (e.g. a repair) also blocks an install.
    auto repair = maintenance_enter(m, "vexlo-menu");
    EXPECT_FALSE(maintenance_enter_exclusive(m, "vexlo-menu"));

    // Assigning an error to the Result destroys the guard it held, and that releases the id.
    install = core::fail_with("released");
    EXPECT_FALSE(maintenance_contains(m, "vexlo-edge"));
    EXPECT_TRUE(maintenance_enter_exclusive(m, "vexlo-edge")) << "free again once the first install ended";
}

TEST(Maintenance, MovedGuardReleasesOnce) {
    Maintenance m;
    auto a = maintenance_enter(m, "vexlo-edge");
    // The count is now 2. Guard c brings it to 1 when the block ends; a release by a or b as well
    // would bring it to 0 and drop the id.
    auto keep = maintenance_enter(m, "vexlo-edge");
    {
        MaintenanceGuard b = std::move(a);
        MaintenanceGuard c = std::move(b);
    }
    EXPECT_TRUE(maintenance_contains(m, "vexlo-edge")) << "a moved-from guard must not release again";
}

// A guard released during the pause must not end it.
TEST(Maintenance, PauseCoversEveryAppAndStays) {
    Maintenance m;
    maintenance_pause(m);
    EXPECT_TRUE(maintenance_contains(m, "vexlo-edge"));
    { auto g = maintenance_enter(m, "vexlo-edge"); }
    EXPECT_TRUE(maintenance_contains(m, "vexlo-edge"));
}

TEST(Maintenance, ConcurrentEntriesBalance) {
    Maintenance m;
    std::vector<std::thread> threads;
    // 8 threads make 1000 entries each; a lost update among those 8000 could leave the id listed
    // after the joins.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&m] {
            for (int i = 0; i < 1000; ++i) {
                auto g = maintenance_enter(m, "vexlo-edge");
                (void)maintenance_contains(m, "vexlo-edge");
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(maintenance_contains(m, "vexlo-edge"));
}

}  // namespace
}  // namespace vexlo
