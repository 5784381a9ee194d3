// Without a display nobody can be typing at it: there is no idle time, and
// waits for a typing pause end at once.

#include "pemu/platform/keyboard_idle.hpp"

#include <gtest/gtest.h>

#include "pemu/test/environment.hpp"

namespace pemu::platform {
namespace {

TEST(KeyboardIdle, WithoutADisplayThereIsNoIdleTime) {
    const pemu::test::EnvVar no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(keyboard_idle_seconds().has_value());
    EXPECT_FALSE(keyboard_idle_seconds().has_value());  // and the answer is kept
}

}  // namespace
}  // namespace pemu::platform
