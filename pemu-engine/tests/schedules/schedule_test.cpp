/*
 * Pins down the timing rules of schedules: cron text is parsed into bit sets and flags, next_after
 * steps from one instant to the next match, first_due gives a new schedule its first time, and
 * evaluate decides what a check at a given moment makes of a due time. Instants are milliseconds
 * since the epoch, and expected values are built in UTC, apart from the zone under test. Tests
 * that depend on local time hold a Zone for their whole body, since matching follows the process's
 * TZ setting. Expected error texts are compared whole, so rewording a message breaks these tests.
 */
#include "pemu/engine/schedules/schedule.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pemu/test/environment.hpp"

namespace pemu::engine::schedule {
namespace {

using proto::ScheduleOutcome;
using proto::ScheduleWhen;

// The daemon reads cron in its own local zone; each test names the zone it means.
class Zone {
  public:
    // The C library keeps its own copy of the zone, so changing TZ has no dependable effect until
    // tzset reads it again.
    explicit Zone(const char* tz) : var_("TZ", std::string(tz)) { ::tzset(); }

  private:
    // Destroyed after var_ has put the old zone back.
    struct Reread {
        ~Reread() { ::tzset(); }
    } reread_;
    // Must stay declared after reread_. Members are destroyed in reverse order, so this one
    // restores TZ first and reread_ then makes the C library read the restored value.
    test::EnvVar var_;
};

// Takes the month as 1-12 and the full year. timegm ignores TZ, so the result is the same whatever
// Zone the test holds.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return static_cast<std::int64_t>(::timegm(&t)) * 1000;
}

// Lists the set bits from lo to hi, both included. hi may be at most 63, the last bit of the set;
// asking for more than the field's range also shows up stray bits above it.
std::vector<int> bits(std::uint64_t set, int lo, int hi) {
    std::vector<int> out;
    for (int i = lo; i <= hi; ++i) {
        if ((set >> i & 1U) != 0) out.push_back(i);
    }
    return out;
}

TEST(CronParse, RefusesWithTheExactMessages) {
    struct Case {
        const char* expr;
        const char* message;
    };
    // A null message means the text must parse. A range is split at its first hyphen, so `-5` has
    // an empty lower bound and `1-2-3` has the upper bound `2-3`. `mon-sun` is refused like `5-1`,
    // because sun counts as 0 and the range runs backwards. 4294967296 is 2^32 and is no longer
    // read as a number, while 4294967295, one less, still passes as a step.
    const Case cases[] = {
        {"60 * * * *", "`60` is outside 0-59"},
        {"5-1 * * * *", "`5-1` is outside 0-59"},
        {"* * * * mon-sun", "`mon-sun` is outside 0-7"},
        {"*/0 * * * *", "bad step in `*/0`"},
        {"*/ * * * *", "bad step in `*/`"},
        {"*/x * * * *", "bad step in `*/x`"},
        {"1,,2 * * * *", "`` is not a number or name"},
        {"* * * *", "cron needs five fields (minute hour day month weekday), got 4"},
        {"* * * * * *", "cron needs five fields (minute hour day month weekday), got 6"},
        {"   ", "cron needs five fields (minute hour day month weekday), got 0"},
        {"* 24 * * *", "`24` is outside 0-23"},
        {"* * 0 * *", "`0` is outside 1-31"},
        {"* * * 13 *", "`13` is outside 1-12"},
        {"* * * january *", "`january` is not a number or name"},
        {"-5 * * * *", "`` is not a number or name"},
        {"1-2-3 * * * *", "`2-3` is not a number or name"},
        {"- * * * *", "`` is not a number or name"},
        {"* * * jan *", nullptr},
        {"+5 * * * *", nullptr},
        {"+ * * * *", "`+` is not a number or name"},
        {"4294967296 * * * *", "`4294967296` is not a number or name"},
        {"5/4294967295 * * * *", nullptr},
        {"* * * * 8", "`8` is outside 0-7"},
        {"* * * * 3/-1", "bad step in `3/-1`"},
    };
    for (const auto& c : cases) {
        auto parsed = Cron::parse(c.expr);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a parse that succeeded.
            EXPECT_TRUE(parsed.has_value()) << c.expr << ": " << parsed.error();
        } else {
            // Has to be an ASSERT: the next line reads error(), which exists only when parsing
            // failed.
            ASSERT_FALSE(parsed.has_value()) << c.expr;
            EXPECT_EQ(parsed.error(), c.message) << c.expr;
        }
    }
}

TEST(CronParse, FieldSetsNamesStepsAndFlags) {
    auto quarter = Cron::parse("*/15 * * * *");
    ASSERT_TRUE(quarter);
    EXPECT_EQ(bits(quarter->minutes, 0, 63), (std::vector<int>{0, 15, 30, 45}));

    // A single start value with a step runs on to the end of the field: 5, 25, 45, and 65 would be
    // past 59.
    auto offset = Cron::parse("5/20 * * * *");
    ASSERT_TRUE(offset);
    EXPECT_EQ(bits(offset->minutes, 0, 63), (std::vector<int>{5, 25, 45}));

    // Names match in either case, and a month sits at the bit of its own number, so January is bit
    // 1 and bit 0 stays clear.
    auto months = Cron::parse("* * * jan,JUL *");
    ASSERT_TRUE(months);
    EXPECT_EQ(bits(months->months, 0, 15), (std::vector<int>{1, 7}));

    // 7 is Sunday too; the set never keeps bit 7.
    auto sunday7 = Cron::parse("0 9 * * 7");
    auto sunday0 = Cron::parse("0 9 * * 0");
    auto sun = Cron::parse("0 9 * * Sun");
    ASSERT_TRUE(sunday7 && sunday0 && sun);
    // The value 1 is bit 0 alone: the 7 has been folded into Sunday's bit.
    EXPECT_EQ(sunday7->weekdays, 1);
    EXPECT_EQ(*sunday7, *sunday0);
    EXPECT_EQ(*sun, *sunday0);
    auto all_week = Cron::parse("* * * * 0-7");
    ASSERT_TRUE(all_week);
    // 0x7F is bits 0 to 6. The range 0-7 names Sunday twice and still gives seven days.
    EXPECT_EQ(all_week->weekdays, 0x7F);

    EXPECT_EQ(*Cron::parse("0 9 * * 1-5"), *Cron::parse("0 9 * * mon-fri"));

    // Only a leading "*" leaves a day field unrestricted.
    struct Flags {
        const char* expr;
        bool day;
        bool weekday;
    };
    for (const auto& f : {Flags{"* * * * *", false, false}, Flags{"* * */2 * 1", false, true},
                          Flags{"* * *,5 * *", false, false}, Flags{"* * 1,15 * 1", true, true},
                          Flags{"* * 1-31 * 0-7", true, true}}) {
        auto c = Cron::parse(f.expr);
        ASSERT_TRUE(c) << f.expr;
        EXPECT_EQ(c->day_restricted, f.day) << f.expr;
        EXPECT_EQ(c->weekday_restricted, f.weekday) << f.expr;
    }

    // Any Unicode white space separates fields.
    auto spaced = Cron::parse("\u00a00\u20039\t*\n*\u30001 ");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(*spaced, *Cron::parse("0 9 * * 1"));
}

TEST(CronNext, UtcOccurrences) {
    Zone zone("UTC");
    struct Case {
        const char* expr;
        std::int64_t from;
        std::vector<std::int64_t> expected;
    };
    // The last two rows show why rounding down matters. -60001 / 60000 floors to minute -2, so the
    // next minute is -1, or -60000 ms; rounding toward zero would start from minute -1 and give 0.
    // The 29 February row needs a search that reaches more than two years ahead, and the 31st row
    // one that passes over February and April.
    const Case cases[] = {
        // Strictly after: an instant on a matching minute gives the next one.
        {"* * * * *",
         utc_ms(2026, 1, 1, 10, 0),
         {utc_ms(2026, 1, 1, 10, 1), utc_ms(2026, 1, 1, 10, 2)}},
        {"* * * * *", utc_ms(2026, 1, 1, 10, 0) + 59'999, {utc_ms(2026, 1, 1, 10, 1)}},
        {"0 9 * * 1-5",
         utc_ms(2026, 12, 18, 9, 0),  // a Friday
         {utc_ms(2026, 12, 21, 9, 0), utc_ms(2026, 12, 22, 9, 0)}},
        {"0 9 * * 7",
         utc_ms(2026, 12, 17, 0, 0),
         {utc_ms(2026, 12, 20, 9, 0), utc_ms(2026, 12, 27, 9, 0)}},
        // Both day fields restricted: the 1st, the 15th and every Monday.
        {"0 0 1,15 * 1",
         utc_ms(2026, 6, 1, 0, 0),
         {utc_ms(2026, 6, 8, 0, 0), utc_ms(2026, 6, 15, 0, 0), utc_ms(2026, 6, 22, 0, 0),
          utc_ms(2026, 6, 29, 0, 0), utc_ms(2026, 7, 1, 0, 0)}},
        // Day field begins with "*": odd days that are Mondays.
        {"0 0 */2 * 1",
         utc_ms(2026, 6, 1, 0, 0),
         {utc_ms(2026, 6, 15, 0, 0), utc_ms(2026, 6, 29, 0, 0), utc_ms(2026, 7, 13, 0, 0)}},
        {"30 23 31 * *",
         utc_ms(2026, 1, 31, 23, 30),
         {utc_ms(2026, 3, 31, 23, 30), utc_ms(2026, 5, 31, 23, 30)}},
        {"0 0 29 2 *", utc_ms(2026, 1, 1, 0, 0), {utc_ms(2028, 2, 29, 0, 0)}},
        {"* * * jan,JUL *", utc_ms(2026, 1, 31, 23, 59), {utc_ms(2026, 7, 1, 0, 0)}},
        {"5/20 * * * *",
         utc_ms(2026, 1, 1, 10, 0),
         {utc_ms(2026, 1, 1, 10, 5), utc_ms(2026, 1, 1, 10, 25), utc_ms(2026, 1, 1, 10, 45),
          utc_ms(2026, 1, 1, 11, 5)}},
        // Before the epoch the minute is found by floor division.
        {"* * * * *", -1, {0}},
        {"* * * * *", -60'001, {-60'000}},
    };
    for (const auto& c : cases) {
        auto cron = Cron::parse(c.expr);
        ASSERT_TRUE(cron) << c.expr;
        std::int64_t t = c.from;
        for (auto want : c.expected) {
            auto got = cron->next_after(t);
            ASSERT_TRUE(got) << c.expr;
            EXPECT_EQ(*got, want) << c.expr << " after " << t;
            // Feeding the result back in tests strictness at every step: a next_after that
            // returned its own argument would stall here and miss the second expected time.
            t = *got;
        }
    }
}

TEST(CronNext, NeverOccurringAndOutOfRangeInstantsGiveNothing) {
    Zone zone("UTC");
    auto never = Cron::parse("0 0 31 2 *");
    ASSERT_TRUE(never);
    // 31 February parses, since each field is in range by itself, so the search has to give up by
    // itself instead of running on.
    EXPECT_FALSE(never->next_after(utc_ms(2026, 1, 1, 0, 0)));
    auto first =
        first_due(ScheduleWhen{ScheduleWhen::Cron{"0 0 31 2 *"}}, utc_ms(2026, 1, 1, 0, 0));
    ASSERT_FALSE(first);
    // first_due turns the empty result into an error that quotes the expression.
    EXPECT_EQ(first.error(), "`0 0 31 2 *` never occurs");
    auto every = Cron::parse("* * * * *");
    ASSERT_TRUE(every);
    // No minute after the largest instant can be represented, so the answer is empty rather than a
    // wrapped number.
    EXPECT_FALSE(every->next_after(std::numeric_limits<std::int64_t>::max()));
}

TEST(CronNext, DaylightSavingRepeatsAndSkipsMinutes) {
    Zone zone("America/New_York");
    // 2026-11-01: 01:00-01:59 happens twice (EDT, then EST).
    auto repeated = Cron::parse("30 1 * * *");
    ASSERT_TRUE(repeated);
    // New York is four hours behind UTC in summer time and five in standard time, so the same
    // 01:30 on the wall is two instants an hour apart.
    const std::int64_t first = utc_ms(2026, 11, 1, 5, 30);   // 01:30 EDT
    const std::int64_t second = utc_ms(2026, 11, 1, 6, 30);  // 01:30 EST
    EXPECT_EQ(repeated->next_after(utc_ms(2026, 11, 1, 4, 0)), first);
    // Both passes of the repeated hour count, so a daily schedule at 01:30 comes due twice on this
    // day.
    EXPECT_EQ(repeated->next_after(first), second);
    EXPECT_EQ(repeated->next_after(second), utc_ms(2026, 11, 2, 6, 30));

    // 2026-03-08: 02:00-02:59 never happens.
    auto skipped = Cron::parse("30 2 * * *");
    ASSERT_TRUE(skipped);
    // The search starts at midnight EST. 02:30 is missing on the 8th and is not moved to a nearby
    // time; the next one is 02:30 EDT on the 9th, which is 06:30 UTC.
    EXPECT_EQ(skipped->next_after(utc_ms(2026, 3, 8, 5, 0)), utc_ms(2026, 3, 9, 6, 30));
    auto midnight = Cron::parse("0 0 * * *");
    ASSERT_TRUE(midnight);
    // The start is itself a local midnight and is passed over. The next midnight is 23 hours
    // later, because the day loses an hour.
    EXPECT_EQ(midnight->next_after(utc_ms(2026, 3, 8, 5, 0)), utc_ms(2026, 3, 9, 4, 0));
}

TEST(FirstDue, ByTriggerKind) {
    Zone zone("UTC");
    const std::int64_t now = utc_ms(2026, 1, 1, 10, 0);
    EXPECT_EQ(first_due(ScheduleWhen{ScheduleWhen::Cron{"15 10 * * *"}}, now).value(),
              utc_ms(2026, 1, 1, 10, 15));
    auto bad = first_due(ScheduleWhen{ScheduleWhen::Cron{"61 * * * *"}}, now);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "`61` is outside 0-59");
    // A once time is taken as it is, even in the past; the store refuses that.
    EXPECT_EQ(first_due(ScheduleWhen{ScheduleWhen::Once{proto::DateMillis(1234.9)}}, now).value(),
              1234);
    // The outer value() says the trigger is valid; the empty optional inside says it has no due
    // time, as files and not the clock set it off.
    EXPECT_EQ(
        first_due(ScheduleWhen{ScheduleWhen::Files{"/tmp", std::nullopt, false}}, now).value(),
        std::nullopt);
    // The pattern is checked here even though no time comes of it, so a bad one is reported when
    // the first due time is asked for.
    auto bad_glob = first_due(ScheduleWhen{ScheduleWhen::Files{"/tmp", "a{b", false}}, now);
    ASSERT_FALSE(bad_glob);
    EXPECT_EQ(bad_glob.error(), "the file pattern has an unmatched {");
}

// Fractions are cut toward zero, so -1.9 gives -1 and not -2. NaN and values beyond the 64-bit
// range need their own handling, because converting them with a plain cast is undefined in C++.
TEST(Instant, TruncatesSaturatesAndZeroesNan) {
    EXPECT_EQ(instant_of(proto::DateMillis(1.9)), 1);
    EXPECT_EQ(instant_of(proto::DateMillis(-1.9)), -1);
    EXPECT_EQ(instant_of(proto::DateMillis(1e300)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(instant_of(proto::DateMillis(-1e300)), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(instant_of(proto::DateMillis(std::nan(""))), 0);
}

TEST(Evaluate, DueTimesCollapseAndLateness) {
    Zone zone("UTC");
    const ScheduleWhen every{ScheduleWhen::Cron{"* * * * *"}};
    const std::int64_t ten = utc_ms(2026, 1, 1, 10, 0);

    // One millisecond before the due time there is nothing to do yet; at the due time itself there
    // is.
    EXPECT_FALSE(evaluate(every, ten + 1, ten, 0));
    auto at_now = evaluate(every, ten, ten, 0);
    ASSERT_TRUE(at_now);
    // The fields are next, due, collapsed and outcome, in that order.
    EXPECT_EQ(*at_now, (Evaluation{ten + 60'000, ten, 0, ScheduleOutcome::on_time}));

    // Due at 10:00, checked at 10:03: stands for 10:03 with three folded in.
    auto three = evaluate(every, ten, ten + 180'000, 0);
    ASSERT_TRUE(three);
    // Lateness is measured from the occurrence it stands for, 10:03, and not from the first one at
    // 10:00. That is zero here, so the run is on time even with a window of 0.
    EXPECT_EQ(*three, (Evaluation{ten + 240'000, ten + 180'000, 3, ScheduleOutcome::on_time}));

    const ScheduleWhen daily{ScheduleWhen::Cron{"0 10 * * *"}};
    struct Late {
        std::int64_t lateness;
        std::int64_t window;
        ScheduleOutcome outcome;
    };
    // Up to 90,000 ms counts as on time whatever the window. Beyond that the window decides, with
    // its end included: 3,600,000 is still late for a window of that size and 3,600,001 is missed.
    // A window of -1 sets no limit, so the same lateness stays late.
    for (const auto& l :
         {Late{90'000, 0, ScheduleOutcome::on_time}, Late{90'001, 60'000, ScheduleOutcome::missed},
          Late{90'001, 0, ScheduleOutcome::missed}, Late{90'001, 100'000, ScheduleOutcome::late},
          Late{3'600'000, 3'600'000, ScheduleOutcome::late},
          Late{3'600'001, 3'600'000, ScheduleOutcome::missed},
          Late{3'600'001, -1, ScheduleOutcome::late}}) {
        auto e = evaluate(daily, ten, ten + l.lateness, l.window);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->outcome, l.outcome) << l.lateness << " window " << l.window;
        EXPECT_EQ(e->due, ten);
        EXPECT_EQ(e->next, utc_ms(2026, 1, 2, 10, 0));
    }

    const ScheduleWhen once{ScheduleWhen::Once{proto::DateMillis(static_cast<double>(ten))}};
    auto fired = evaluate(once, ten, ten + 200'000, 100'000);
    ASSERT_TRUE(fired);
    // 200 s is past both the 90 s of grace and the 100 s window. A once schedule has no next time,
    // even when its run was missed.
    EXPECT_EQ(*fired, (Evaluation{std::nullopt, ten, 0, ScheduleOutcome::missed}));

    EXPECT_FALSE(
        evaluate(ScheduleWhen{ScheduleWhen::Files{"/tmp", std::nullopt, true}}, ten, ten + 1, 0));

    auto broken = evaluate(ScheduleWhen{ScheduleWhen::Cron{"nope"}}, ten, ten + 5, 0);
    ASSERT_TRUE(broken);
    // A cron text that no longer parses gives a failed result for the stored due time, with no
    // next time to wait for.
    EXPECT_EQ(*broken, (Evaluation{std::nullopt, ten, 0, ScheduleOutcome::failed}));
}

TEST(Evaluate, CollapseIsCappedAndTheLatestOccurrenceFoundBackwards) {
    Zone zone("UTC");
    const std::int64_t start = utc_ms(2026, 1, 1, 0, 0);
    // Half a year of minutes lies far beyond the cap.
    const std::int64_t now = utc_ms(2026, 7, 1, 12, 34) + 20'000;
    auto e = evaluate(ScheduleWhen{ScheduleWhen::Cron{"* * * * *"}}, start, now, 0);
    ASSERT_TRUE(e);
    // The span holds 181 days and 754 minutes, or 261,394 occurrences after the first, so the
    // count stops at the cap. due must still be the latest minute and not the one where counting
    // stopped.
    EXPECT_EQ(e->collapsed, max_collapsed);
    EXPECT_EQ(e->due, utc_ms(2026, 7, 1, 12, 34));
    EXPECT_EQ(e->next, utc_ms(2026, 7, 1, 12, 35));
    EXPECT_EQ(e->outcome, ScheduleOutcome::on_time);

    // The backward scan crosses days that do not match.
    auto weekly =
        evaluate(ScheduleWhen{ScheduleWhen::Cron{"*/1 * * * 1"}}, utc_ms(2024, 1, 1, 0, 0), now, 0);
    ASSERT_TRUE(weekly);
    EXPECT_EQ(weekly->collapsed, max_collapsed);
    // now is a Wednesday, so the scan goes back through Wednesday and Tuesday first. The result is
    // more than a day old, which makes it missed with a window of 0.
    EXPECT_EQ(weekly->due, utc_ms(2026, 6, 29, 23, 59));  // the last minute of the last Monday
    EXPECT_EQ(weekly->next, utc_ms(2026, 7, 6, 0, 0));
    EXPECT_EQ(weekly->outcome, ScheduleOutcome::missed);

    // Exactly at the cap no fallback is needed.
    auto exact = evaluate(ScheduleWhen{ScheduleWhen::Cron{"* * * * *"}}, start,
                          start + 100'000LL * 60'000, 0);
    ASSERT_TRUE(exact);
    // The count leaves out the occurrence the run stands for: start and the 100,000 minutes after
    // it are 100,001 occurrences, of which 100,000 are folded in.
    EXPECT_EQ(exact->collapsed, max_collapsed);
    EXPECT_EQ(exact->due, start + 100'000LL * 60'000);
}

}  // namespace
}  // namespace pemu::engine::schedule
