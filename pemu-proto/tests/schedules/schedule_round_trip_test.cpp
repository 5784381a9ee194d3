// Generated schedules, written, read back and written again.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pemu/proto/schedules/schedules.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace {

// Builds random schedule values from one engine. Each draw advances the shared state, so adding or
// moving a draw changes the values that come after it.
class Gen {
 public:
    explicit Gen(unsigned seed) : engine_(seed) {}

    bool coin() { return rng_() % 2 == 0; }
    // Zero and the maximum come up often on purpose of coverage, and large values matter because a
    // double holds whole numbers exactly only up to 2^53.
    std::uint64_t u64() {
        switch (rng_() % 3) {
            case 0: return 0;
            case 1: return std::numeric_limits<std::uint64_t>::max();
            default: return (std::uint64_t{rng_()} << 32) | rng_();
        }
    }
    // A quarter is exact in a double of this size, so the fractional date can be compared without
    // rounding.
    DateMillis date() {
        switch (rng_() % 3) {
            case 0: return DateMillis(0);
            case 1: return DateMillis(1.7e12 + static_cast<double>(rng_() % 1000000));
            default: return DateMillis(1.7e12 + 0.25);
        }
    }
    std::string text() {
        // Each piece is a complete UTF-8 sequence, so joining them cannot produce broken text.
        // Several of them need escaping in JSON.
        static const char* const pieces[] = {"a", "\"", "\\", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "/"};
        std::string s;
        for (unsigned n = rng_() % 5; n > 0; --n) s += pieces[rng_() % 8];
        return s;
    }
    // The argument is drawn before the coin, so a dropped value still uses up its share of the
    // random stream.
    template <class T>
    std::optional<T> maybe(T v) { return coin() ? std::optional<T>(std::move(v)) : std::nullopt; }

    ScheduleWhen when() {
        switch (rng_() % 3) {
            case 0: return ScheduleWhen{ScheduleWhen::Once{date()}};
            case 1: return ScheduleWhen{ScheduleWhen::Cron{text()}};
            default: return ScheduleWhen{ScheduleWhen::Files{text(), maybe(text()), coin()}};
        }
    }
    ScheduleSpec spec() {
        SessionSpawnParams spawn;
        spawn.kind = AgentKind("claude");
        spawn.cwd = text();
        spawn.initial_prompt = maybe(text());
        spawn.title = maybe(text());
        return ScheduleSpec{text(), when(), spawn, u64(), coin(), coin(), coin()};
    }
    ScheduleRun run() {
        ScheduleRun r;
        r.due_at = date();
        r.fired_at = date();
        // The modulus must not exceed the number of outcomes, or the cast yields a value with no
        // name to write.
        r.outcome = static_cast<ScheduleOutcome>(rng_() % 5);
        if (coin()) r.late_reason = static_cast<LateReason>(rng_() % 2);
        r.collapsed = coin() ? 0 : rng_();
        r.session_id = maybe(SessionId{text()});
        r.error = maybe(text());
        for (unsigned n = rng_() % 3; n > 0; --n) r.files.push_back(text());
        return r;
    }
    ScheduleRecord record() {
        ScheduleRecord r{text(), spec(), date(), u64(), maybe(date()), {}};
        for (unsigned n = rng_() % 3; n > 0; --n) r.runs.push_back(run());
        return r;
    }

 private:
    // The engine's result type may be wider than 32 bits, though its values are not. The cast lets
    // callers use them as 32-bit numbers.
    std::uint32_t rng_() { return static_cast<std::uint32_t>(engine_()); }
    std::mt19937 engine_;
};

// Nested parts are also checked on their own, so a failure can be narrowed down to the type that
// caused it.
TEST(ScheduleRoundTrip, GeneratedRecordsWriteBackByteForByte) {
    Gen g(44);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const ScheduleRecord r = g.record();
        table::expect_round_trip(r);
        table::expect_round_trip(r.spec);
        table::expect_round_trip(r.spec.when);
        for (const ScheduleRun& run : r.runs) table::expect_round_trip(run);
        table::expect_round_trip(ScheduledRunInfo{r.id, r.spec.title, g.date(), g.coin(), g.coin()});
        table::expect_round_trip(ScheduleListResult{{r, r}, g.maybe(g.text())});
    }
}

}  // namespace
}  // namespace pemu::proto
