// How often refused attach requests are reported: once a minute per session,
// with the count kept quiet in between, and old sessions forgotten when the
// log grows large.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pemu/engine/attach/attach_hub.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;
using Clock = RejectionLog::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(RejectionLog, TenRefusalsInAMinuteAreReportedOnceThenWithTheirCount) {
    RejectionLog log;
    EXPECT_EQ(log.decide("s_a", t0), std::optional<std::uint64_t>(0));
    for (int i = 1; i < 10; ++i) {
        EXPECT_EQ(log.decide("s_a", t0 + std::chrono::seconds(i * 5)), std::nullopt) << i;
    }
    // Another session has a window of its own.
    EXPECT_EQ(log.decide("s_b", t0 + 30s), std::optional<std::uint64_t>(0));
    // 59.999 s is still inside the window; at 60 s the next is reported.
    EXPECT_EQ(log.decide("s_a", t0 + 60s - 1ms), std::nullopt);
    EXPECT_EQ(log.decide("s_a", t0 + 60s), std::optional<std::uint64_t>(10));
    // The new window starts at that report, with nothing suppressed.
    EXPECT_EQ(log.decide("s_a", t0 + 119s), std::nullopt);
    EXPECT_EQ(log.decide("s_a", t0 + 120s), std::optional<std::uint64_t>(1));
}

TEST(RejectionLog, AFullLogForgetsOnlyTheSessionsWhoseWindowEnded) {
    RejectionLog log;
    for (int i = 0; i < 200; ++i) log.decide("s_old" + std::to_string(i), t0);
    for (int i = 0; i < 56; ++i) log.decide("s_new" + std::to_string(i), t0 + 30s);
    ASSERT_EQ(log.size(), 256u);

    // A known session never prunes.
    EXPECT_EQ(log.decide("s_new0", t0 + 61s), std::nullopt);
    EXPECT_EQ(log.size(), 256u);

    // A new one does: the 200 windows of t0 ended, the 56 of t0 + 30 s not.
    EXPECT_EQ(log.decide("s_late", t0 + 61s), std::optional<std::uint64_t>(0));
    EXPECT_EQ(log.size(), 57u);
    // A forgotten session starts over with nothing suppressed.
    EXPECT_EQ(log.decide("s_old0", t0 + 62s), std::optional<std::uint64_t>(0));
    // A kept one still counts its window.
    EXPECT_EQ(log.decide("s_new1", t0 + 62s), std::nullopt);
}

}  // namespace
}  // namespace pemu::engine
