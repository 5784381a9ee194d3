// The scheduler's shared state without a daemon: sleep detection against
// the two clocks, the pending map a reload builds, lateness reasons, the
// wake-ups wanted from pending wake schedules, and when the wake helper is
// asked at all.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "pemu/engine/control/scheduler.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control {
namespace {

// Places a time of day on one fixed date, 7 January 2030, in UTC whatever the local zone.
// Milliseconds are added after the conversion, as tm holds whole seconds.
std::int64_t utc(int hour, int minute, int second, int ms) {
    std::tm at{};
    at.tm_year = 2030 - 1900;
    at.tm_mon = 0;
    at.tm_mday = 7;
    at.tm_hour = hour;
    at.tm_min = minute;
    at.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&at)) * 1000 + ms;
}

// A scheduler whose clocks the test sets.
struct Clocks {
    // Held by shared pointer because clock() copies the pointers into its functions: a test can
    // set the time after the scheduler is built, and the values live as long as the scheduler
    // reads them.
    std::shared_ptr<std::int64_t> wall = std::make_shared<std::int64_t>(0);
    std::shared_ptr<std::int64_t> monotonic = std::make_shared<std::int64_t>(0);
    SchedulerClock clock() const {
        return {[w = wall] { return *w; }, [m = monotonic] { return *m; }};
    }
};

// The default socket path does not exist, so a request to the wake helper fails instead of
// reaching a real one. Set the wall clock before calling this if the start time matters to the
// test.
std::shared_ptr<Scheduler> make_scheduler(const Clocks& clocks, std::string socket = "/nonexistent/wake.sock") {
    wake::PowerConfig power;
    power.socket = std::move(socket);
    return std::make_shared<Scheduler>(power, clocks.clock());
}

TEST(SleepDetection, OnlyAWallClockMoreThanTwentySecondsAheadIsASleep) {
    // What counts is the wall step minus the monotonic step, and it must be above 20,000 ms:
    // 50,000 - 29,999 = 20,001 is a sleep, 50,000 - 30,000 = 20,000 is not.
    const struct {
        std::int64_t wall_step;
        std::int64_t monotonic_step;
        bool slept;
    } cases[] = {
        {1'000, 1'000, false},
        {20'000, 0, false},
        {20'001, 0, true},
        {50'000, 29'999, true},
        {50'000, 30'000, false},
        {-60'000, 0, false},  // a clock set back is no sleep
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wall_step);
        const std::int64_t wall = 1'700'000'000'000;
        const auto gap = detect_sleep(wall, 500, wall + c.wall_step, 500 + c.monotonic_step);
        EXPECT_EQ(gap.has_value(), c.slept);
        if (gap) {
            // The time the monotonic clock did count is put before the sleep. With steps of 50,000
            // and 29,999 the sleep runs from wall + 29,999 to wall + 50,000.
            EXPECT_EQ(gap->first, wall + c.monotonic_step);
            EXPECT_EQ(gap->second, wall + c.wall_step);
        }
    }
}

// Without next_due the record keeps its due time unset, which is how the tests make a schedule
// that has nothing to wait for.
proto::ScheduleRecord record(const std::string& id, proto::ScheduleWhen when,
                             std::optional<double> next_due, bool enabled = true) {
    proto::ScheduleRecord r;
    r.id = id;
    r.spec.title = id;
    r.spec.when = std::move(when);
    r.spec.enabled = enabled;
    if (next_due) r.next_due = proto::DateMillis(*next_due);
    return r;
}

TEST(SchedulerState, RefreshKeepsEnabledTimedSchedulesAndCountsFileTriggers) {
    Clocks clocks;
    auto scheduler = make_scheduler(clocks);
    auto wakes = record("wakes", {proto::ScheduleWhen::Once{proto::DateMillis(9000.0)}}, 9000.5);
    wakes.spec.wake_mac = true;
    auto awake = record("awake", {proto::ScheduleWhen::Cron{"* * * * *"}}, 7000.0);
    awake.spec.keep_awake = true;
    scheduler->refresh({
        record("cron", {proto::ScheduleWhen::Cron{"0 * * * *"}}, 5000.0),
        record("off", {proto::ScheduleWhen::Cron{"0 * * * *"}}, 5000.0, false),
        record("files", {proto::ScheduleWhen::Files{"/tmp", std::nullopt, false}}, std::nullopt),
        record("no-due", {proto::ScheduleWhen::Cron{"0 * * * *"}}, std::nullopt),
        wakes,
        awake,
    });
    // Four are counted: cron, files, wakes and awake. The disabled one and the one without a due
    // time are left out. The file trigger counts but has no time, so pending holds one fewer.
    EXPECT_EQ(scheduler->scheduled_count.load(), 4u);
    // Unlike the atomic count above, the state is shared with other threads and is read under its
    // mutex.
    std::lock_guard lock(scheduler->state_mutex);
    EXPECT_TRUE(scheduler->state.loaded);
    ASSERT_EQ(scheduler->state.pending.size(), 3u);
    EXPECT_EQ(scheduler->state.pending.at("cron").due, 5000);
    EXPECT_FALSE(scheduler->state.pending.at("cron").keep_awake);
    // The stored 9000.5 is cut to whole milliseconds.
    EXPECT_EQ(scheduler->state.pending.at("wakes").due, 9000);
    // The record sets just wake_mac, so keep_awake follows from it; a schedule that wakes the
    // machine also keeps it awake. The reverse does not hold, as the awake entry shows.
    EXPECT_TRUE(scheduler->state.pending.at("wakes").keep_awake);
    EXPECT_TRUE(scheduler->state.pending.at("wakes").wake_mac);
    EXPECT_TRUE(scheduler->state.pending.at("awake").keep_awake);
    EXPECT_FALSE(scheduler->state.pending.at("awake").wake_mac);
}

TEST(SchedulerState, APokeWithoutAFileThreadStillMarksTheMapAndWakesTheWaiter) {
    Clocks clocks;
    auto scheduler = make_scheduler(clocks);
    bool woke = false;
    std::thread waiter([&] {
        // The predicate makes the order of the two threads unimportant: if poke runs first, dirty
        // is already set and the wait returns at once. The 60 seconds only bound a failing test.
        std::unique_lock lock(scheduler->state_mutex);
        woke = scheduler->changed.wait_for(lock, std::chrono::seconds(60),
                                           [&] { return scheduler->state.dirty; });
    });
    scheduler->poke();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(SchedulerState, LatenessIsNotRunningBeforeTheStartAndAsleepInsideTheLastSleep) {
    Clocks clocks;
    *clocks.wall = 100'000;
    auto scheduler = make_scheduler(clocks);
    // The scheduler was made when the wall clock read 100,000, so anything due before that fell in
    // a time when it was not running.
    EXPECT_EQ(scheduler->late_reason(99'999), proto::LateReason::not_running);
    EXPECT_EQ(scheduler->late_reason(150'000), std::nullopt);
    scheduler->sleep_gap = std::make_pair(std::int64_t{140'000}, std::int64_t{160'000});
    // Both ends of the sleep belong to it, so 140,000 and 160,000 are asleep and 160,001 has no
    // reason.
    EXPECT_EQ(scheduler->late_reason(140'000), proto::LateReason::asleep);
    EXPECT_EQ(scheduler->late_reason(160'000), proto::LateReason::asleep);
    EXPECT_EQ(scheduler->late_reason(160'001), std::nullopt);
}

// Builds pending entries that have both keep_awake and wake_mac set. The ids s0, s1 and so on keep
// equal due times as separate entries, so folding duplicates is left to wanted_wakes.
std::map<std::string, Pending> wake_entries(std::initializer_list<std::int64_t> dues) {
    std::map<std::string, Pending> out;
    int n = 0;
    for (auto due : dues) out["s" + std::to_string(n++)] = Pending{due, true, true};
    return out;
}

TEST(WakeSync, EachWakeScheduleAsksForAWakeTwoMinutesAheadOnAWholeSecond) {
    const std::int64_t now = utc(9, 0, 0, 0);
    // 10:00:30.500 less two minutes is 09:58:30.500, and the half second is cut off, so the wake
    // comes slightly early and not late.
    EXPECT_EQ(wanted_wakes(wake_entries({utc(10, 0, 30, 500)}), {}, now),
              (std::vector<std::int64_t>{utc(9, 58, 30, 0)}));
    // Not a wake schedule: nothing.
    std::map<std::string, Pending> plain{{"p", Pending{utc(10, 0, 0, 0), true, false}}};
    EXPECT_TRUE(wanted_wakes(plain, {}, now).empty());
    // 36 days ahead is beyond the helper's reach; duplicates fold.
    const std::int64_t day = 86'400'000;
    // 10:00:00.000 and 10:00:00.400 differ as due times but both become 09:58:00 once cut to the
    // second, and one wake serves both.
    EXPECT_EQ(wanted_wakes(wake_entries({now + 36 * day, utc(10, 0, 0, 0), utc(10, 0, 0, 400)}), {}, now),
              (std::vector<std::int64_t>{utc(9, 58, 0, 0)}));
}

TEST(WakeSync, AWakeWithinAMinuteIsKeptOnlyWhenAlreadySet) {
    const std::int64_t now = utc(9, 0, 0, 0);
    const std::int64_t due = now + 150'000;  // wake-up 30 s from now
    // The second argument lists wakes already set. This one would come 150 - 120 = 30 s from now,
    // too close to ask for anew, so it appears in the result only if that list already has it.
    EXPECT_TRUE(wanted_wakes(wake_entries({due}), {}, now).empty());
    EXPECT_EQ(wanted_wakes(wake_entries({due}), {now + 30'000}, now),
              (std::vector<std::int64_t>{now + 30'000}));
}

TEST(WakeSync, AtMostTheSixtyFourEarliestWakesAreAskedFor) {
    const std::int64_t now = utc(9, 0, 0, 0);
    std::map<std::string, Pending> pending;
    // The map orders ids as text, with s10 before s2, so its order is not the order of due times.
    // Taking the first 64 entries as they come would drop the wrong one; the times have to be
    // sorted before the cut.
    for (int i = 0; i < 65; ++i) {
        pending["s" + std::to_string(i)] = Pending{now + 3'600'000 + i * 60'000, true, true};
    }
    const auto wanted = wanted_wakes(pending, {}, now);
    ASSERT_EQ(wanted.size(), 64u);
    EXPECT_EQ(wanted.front(), now + 3'600'000 - 120'000);
    // The last one kept is i = 63; i = 64, the latest, is dropped.
    EXPECT_EQ(wanted.back(), now + 3'600'000 + 63 * 60'000 - 120'000);
}

TEST(WakeSync, TheHelperIsNotAskedUntilAWakeIsWanted) {
    Clocks clocks;
    *clocks.wall = utc(9, 0, 0, 0);
    auto scheduler = make_scheduler(clocks);
    scheduler->refresh({record("cron", {proto::ScheduleWhen::Cron{"0 * * * *"}}, static_cast<double>(utc(10, 0, 0, 0)))});
    // The cron schedule is pending but does not wake the machine, so this call must leave no
    // request in flight and no retry to make.
    scheduler->sync_wakes(*clocks.wall);
    EXPECT_FALSE(scheduler->wakes_used.load());
    EXPECT_FALSE(scheduler->wake_retry_needed());
    {
        std::lock_guard lock(scheduler->wake_sync_mutex);
        EXPECT_FALSE(scheduler->wake_sync.in_flight);
    }
    // A wake schedule: the helper (missing here) is asked, and the failure
    // is kept until a later success.
    auto wakes = record("wakes", {proto::ScheduleWhen::Cron{"0 * * * *"}}, static_cast<double>(utc(10, 0, 0, 0)));
    wakes.spec.wake_mac = true;
    scheduler->refresh({wakes});
    scheduler->sync_wakes(*clocks.wall);
    // wakes_used is already set when sync_wakes returns, while the request itself finishes later
    // on another thread. That is why the next check has to wait for in_flight to clear before it
    // looks at the result.
    EXPECT_TRUE(scheduler->wakes_used.load());
    // The lock is held only to look: the wake-sync thread takes it to finish.
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            std::lock_guard lock(scheduler->wake_sync_mutex);
            return !scheduler->wake_sync.in_flight;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(scheduler->wake_retry_needed());
    std::lock_guard lock(scheduler->wake_error_mutex);
    ASSERT_TRUE(scheduler->wake_error);
    // Only the beginning is compared, because the reason in brackets can differ from system to
    // system.
    EXPECT_TRUE(scheduler->wake_error->starts_with("the wake helper isn't available ("))
        << *scheduler->wake_error;
}

TEST(WakeSync, AWakeIsAttributedWhenTheMachineCameBackWithinAMinuteOfIt) {
    Clocks clocks;
    auto scheduler = make_scheduler(clocks);
    const std::int64_t wake = utc(10, 0, 0, 0);
    // Set directly, as if the helper had accepted the wake, so no helper is needed here.
    scheduler->wake_sync.confirmed = {wake};
    const struct {
        std::int64_t to;
        std::int64_t asked;
        bool yes;
    } cases[] = {
        {utc(10, 0, 40, 0), utc(10, 0, 40, 0), true},
        {utc(10, 1, 1, 0), utc(10, 1, 1, 0), false},
        {utc(10, 0, 40, 0), utc(10, 11, 40, 0), false},
    };
    for (const auto& c : cases) {
        scheduler->sleep_gap = std::make_pair(utc(9, 30, 0, 0), c.to);
        const auto w = scheduler->wake_started(c.asked);
        EXPECT_EQ(w.has_value(), c.yes);
        if (w) {
            EXPECT_EQ(*w, wake);
        }
    }
}

}  // namespace
}  // namespace pemu::engine::control
