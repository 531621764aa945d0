/*
 * Tests the named cancel flags that let one part of the program stop an operation running in
 * another. A test registers a flag directly on the shared CancelFlags and triggers it through the
 * AppHandle, which works because the fixture hands the app that same object. CancelRegistration is
 * the scope guard whose end removes the entry, after which a trigger answers with an error.
 */
#include "install/cancel_flags.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace vexlo;

namespace {

using namespace vexlo::install;

using namespace vexlo::core;

class CancelFlagsTest : public ::testing::Test {
protected:
    CancelFlagsTest() { app.manage(flags); }
    AppHandle app;
    std::shared_ptr<CancelFlags> flags = std::make_shared<CancelFlags>();
};

TEST_F(CancelFlagsTest, TriggerSetsTheRegisteredFlagAndTwiceIsHarmless) {
    auto flag = register_cancel_flag(*flags, "vexlo-edge");
    EXPECT_FALSE(is_cancelled(flag));
    EXPECT_TRUE(trigger_cancel_flag(app, "vexlo-edge"));
    EXPECT_TRUE(is_cancelled(flag));
    EXPECT_TRUE(trigger_cancel_flag(app, "vexlo-edge"));
    EXPECT_TRUE(is_cancelled(flag));
}

TEST_F(CancelFlagsTest, NothingRunningIsAnError) {
    auto r = trigger_cancel_flag(app, "vexlo-edge");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::Error::Kind::Failed);
    EXPECT_EQ(r.error().text(), "nenhuma instalação de vexlo-edge em andamento");
}

TEST_F(CancelFlagsTest, SecondRegistrationReplacesTheFirstAndEitherEndRemovesTheEntry) {
    std::optional<CancelRegistration> first_reg;
    first_reg.emplace(app, "vexlo-edge");
    auto first = register_cancel_flag(*flags, "vexlo-edge");
    auto second = register_cancel_flag(*flags, "vexlo-edge");
    {
        CancelRegistration second_reg(app, "vexlo-edge");
        EXPECT_TRUE(trigger_cancel_flag(app, "vexlo-edge"));
        EXPECT_FALSE(is_cancelled(first));
        EXPECT_TRUE(is_cancelled(second));
        // Entries are keyed by name alone, so ending the first guard also drops the second
        // operation's flag. From here a trigger fails although second_reg is alive, and its later
        // destructor finds nothing to remove.
        first_reg.reset();  // the first operation ends while the second still runs
        EXPECT_EQ(trigger_cancel_flag(app, "vexlo-edge").error().text(),
                  "nenhuma instalação de vexlo-edge em andamento");
    }
    EXPECT_TRUE(flags->flags.empty());
}

TEST_F(CancelFlagsTest, RegistrationIsReleasedWhenTheBodyUnwinds) {
    auto flag = register_cancel_flag(*flags, "vexlo-connect");
    try {
        // Unwinding destroys reg before the handler is entered, so the entry is already gone when
        // the trigger below runs.
        CancelRegistration reg(app, "vexlo-connect");
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(trigger_cancel_flag(app, "vexlo-connect"));
    // The operation's own reference outlives the map entry.
    EXPECT_FALSE(is_cancelled(flag));
}

TEST_F(CancelFlagsTest, FlagsOfOtherPlatformsAreUntouched) {
    auto a = register_cancel_flag(*flags, "a");
    auto b = register_cancel_flag(*flags, "b");
    EXPECT_TRUE(trigger_cancel_flag(app, "a"));
    EXPECT_TRUE(is_cancelled(a));
    EXPECT_FALSE(is_cancelled(b));
}

}  // namespace
