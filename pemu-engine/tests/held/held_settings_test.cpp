// The held pump's settings from the environment, and its thread name.

#include <gtest/gtest.h>

#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/holder/launch_wait.hpp"

namespace pemu::engine {
namespace {

// 262144 is both the floor and the fallback: unset, empty, malformed, negative and too small
// values all end there. Large values stop at 33554432, and digits too long for 64 bits land on
// that cap as well, not on the fallback.
TEST(HeldSettings, ReplayBudget) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    for (const Case c : {Case{nullptr, 262'144}, Case{"", 262'144}, Case{"1", 262'144}, Case{"+", 262'144},
                         Case{"abc", 262'144}, Case{"12ab", 262'144}, Case{"-5", 262'144},
                         Case{"300000", 300'000}, Case{"+300000", 300'000},
                         Case{"100000000", 33'554'432}, Case{"99999999999999999999999", 33'554'432}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(parse_replay_budget(c.value), c.expected);
    }
}

// Unlike the replay budget, a number below the floor is raised to 1048576, even -5, while digits
// that overflow fall back to 33554432 just as unreadable text does.
TEST(HeldSettings, HolderLogCapacity) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    for (const Case c : {Case{nullptr, 33'554'432}, Case{"", 33'554'432}, Case{"abc", 33'554'432},
                         Case{"+", 33'554'432}, Case{"-", 33'554'432}, Case{"-5", 1'048'576},
                         Case{"1", 1'048'576}, Case{"1048577", 1'048'577}, Case{"+2000000", 2'000'000},
                         Case{"99999999999999999999", 33'554'432}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(parse_holder_log_capacity(c.value), c.expected);
    }
}

// An age of 30 s still counts and 31 s no longer does. An input stamped later than now (1000
// against 900) is recent too; a bare unsigned subtraction would wrap to a huge age there.
TEST(HeldSettings, InputIsRecentForThirtyOneSeconds) {
    struct Case {
        std::uint64_t input;
        std::uint64_t now;
        bool recent;
    };
    for (const Case c : {Case{0, 1000, false}, Case{1000, 1000, true}, Case{1000, 1030, true},
                         Case{1000, 1031, false}, Case{1000, 900, true}}) {
        SCOPED_TRACE(std::to_string(c.input) + " " + std::to_string(c.now));
        EXPECT_EQ(held_input_recent(c.input, c.now), c.recent);
    }
}

// Linux holds 15 bytes of a thread name plus the closing null. The prefix takes 13 of them, so two
// bytes of the id remain.
TEST(HeldSettings, ThreadNameIsCutToFifteenBytes) {
    EXPECT_EQ(held_thread_name("s_0123456789ab"), "pemu-session-s_");
    EXPECT_EQ(held_thread_name("x"), "pemu-session-x");
}

}  // namespace
}  // namespace pemu::engine
