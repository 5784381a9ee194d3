// The governor's judgement, apart from the processes it measures: when a
// session counts as quiet, how its last activity is read from its record,
// and which sessions one sweep freezes, for which reason and in which order.

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/engine/governor/governor.hpp"

namespace pemu::engine::governor {
namespace {

using Reason = proto::HibernationReason;
constexpr std::uint64_t GiB = 1ULL << 30;
constexpr double minute = 60'000;
// Sweep time in milliseconds, fixed so that a session's age is a plain subtraction. Values of this
// size are whole numbers that a double holds exactly, so no age drifts across a threshold by
// rounding.
constexpr double now = 1e12;

// ---- quiet periods ----

TEST(GovernorLiveness, QuietNeedsTheSameTreeLittleCpuAndLittleOutput) {
    // The limits in the cases below are worked from the default settings, so a change to the
    // default CPU share or output limit moves their boundaries.
    const GovernorConfig config;
    // The numbers are the sighting time in milliseconds, CPU time in nanoseconds and log size in
    // bytes. A second reading of 5'900'000'000 is therefore 900 ms more CPU within 30'000 ms,
    // exactly 3%, and still quiet.
    const Observation first{{10, 11}, 1'000'000, 5'000'000'000, 4096};
    struct Case {
        const char* name;
        Observation second;  // 30 s after the first unless said otherwise
        bool quiet;
    };
    // 3% of 30 s is 900 ms of CPU; output must stay below 1024 bytes.
    const std::vector<Case> cases = {
        {"nothing happened", {{10, 11}, 1'030'000, 5'000'000'000, 4096}, true},
        {"900 ms of CPU", {{10, 11}, 1'030'000, 5'900'000'000, 4096}, true},
        {"901 ms of CPU", {{10, 11}, 1'030'000, 5'901'000'000, 4096}, false},
        {"1023 bytes out", {{10, 11}, 1'030'000, 5'000'000'000, 4096 + 1023}, true},
        {"1024 bytes out", {{10, 11}, 1'030'000, 5'000'000'000, 4096 + 1024}, false},
        {"a process more", {{10, 11, 12}, 1'030'000, 5'000'000'000, 4096}, false},
        {"a process less", {{10}, 1'030'000, 5'000'000'000, 4096}, false},
        {"CPU went down", {{10, 11}, 1'030'000, 4'000'000'000, 4096}, false},
        {"log went back", {{10, 11}, 1'030'000, 5'000'000'000, 0}, false},
        {"no time passed", {{10, 11}, 1'000'000, 5'000'000'000, 4096}, false},
    };
    for (const auto& c : cases) {
        // A new Liveness for each case, since observe compares with what it kept from the sighting
        // before and all cases use the id "s".
        Liveness liveness;
        EXPECT_FALSE(liveness.observe("s", first, config).quiet) << c.name << ": first sighting";
        const Quietness second = liveness.observe("s", c.second, config);
        EXPECT_EQ(second.quiet, c.quiet) << c.name;
        if (second.quiet) {
            // The period counts from the earlier sighting, 1'000'000, because nothing has happened
            // since then, and not from the one that established the quiet.
            EXPECT_EQ(second.quiet_since_ms, first.at_ms) << c.name;
        }
    }
}

TEST(GovernorLiveness, AQuietPeriodKeepsItsStartUntilSomethingHappens) {
    const GovernorConfig config;
    Liveness liveness;
    const std::vector<std::int32_t> tree{7};
    liveness.observe("s", {tree, 100'000, 0, 0}, config);
    // Ten bytes in 30 s stay below the output limit: quiet means little output, not none.
    EXPECT_EQ(liveness.observe("s", {tree, 130'000, 0, 10}, config).quiet_since_ms, 100'000);
    EXPECT_EQ(liveness.observe("s", {tree, 160'000, 0, 20}, config).quiet_since_ms, 100'000);
    // Output: a new period starts at this sighting, so the next one is quiet
    // since then.
    EXPECT_FALSE(liveness.observe("s", {tree, 190'000, 0, 5000}, config).quiet);
    // The jump from 20 to 5000 bytes ended the old period at 190'000. With no growth after it, the
    // period starts there and not at 100'000.
    EXPECT_EQ(liveness.observe("s", {tree, 220'000, 0, 5000}, config).quiet_since_ms, 190'000);

    // Forgotten (frozen, or no longer governed): it starts afresh.
    liveness.observe("t", {tree, 100'000, 0, 0}, config);
    liveness.forget("s");
    // The counters equal those of the sighting at 220'000, so without the forget this would have
    // been quiet.
    EXPECT_FALSE(liveness.observe("s", {tree, 250'000, 0, 5000}, config).quiet);
    // Keeps "s", which the observe above entered again, and drops "t". The unchanged counters of
    // "t" would otherwise make the last check quiet since 100'000.
    liveness.retain({"s"});
    EXPECT_EQ(liveness.size(), 1u);
    EXPECT_FALSE(liveness.observe("t", {tree, 250'000, 0, 0}, config).quiet);
}

// ---- last activity and the budget ----

TEST(GovernorActivity, LatestOfTheRecordsTimesAndTheQuietStart) {
    // Comparisons with NaN are false, so a plain running maximum could get stuck on it or lose a
    // valid time, depending on the order of its arguments.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double created, updated;
        std::optional<double> turn, seen, quiet;
        double expected;
    };
    const std::vector<Case> cases = {
        {"updated only", 1, 50, {}, {}, {}, 50},
        {"turn is latest", 1, 50, 70, 60, {}, 70},
        {"seen is latest", 1, 50, 20, 90, {}, 90},
        {"quiet start is latest", 1, 50, 70, {}, 100, 100},
        {"quiet start is older", 1, 50, 70, {}, 10, 70},
        {"not a number is passed over", 1, nan, nan, 40, {}, 40},
        {"nothing is a number: creation", 5, nan, nan, nan, {}, 5},
    };
    for (const auto& c : cases) {
        proto::SessionRecord record;
        record.created_at = proto::DateMillis(c.created);
        record.updated_at = proto::DateMillis(c.updated);
        // An absent time stays unset in the record, which is a different input from one that is
        // present but not a number.
        if (c.turn) record.last_turn_completed_at = proto::DateMillis(*c.turn);
        if (c.seen) record.last_seen_at = proto::DateMillis(*c.seen);
        EXPECT_EQ(last_activity(record, c.quiet), c.expected) << c.name;
    }
}

TEST(GovernorActivity, BudgetIsTheShareRoundedDownAndClamped) {
    // 16 GiB is 17'179'869'184 bytes; 0.9 of that is 15'461'882'265.6, and the fraction is
    // dropped.
    EXPECT_EQ(memory_budget(16 * GiB, 0.9), 15'461'882'265u);
    EXPECT_EQ(memory_budget(10, 0.95), 9u);
    EXPECT_EQ(memory_budget(10, -1), 0u);
    // Converting NaN, a negative or an oversized double to an unsigned integer is undefined in
    // C++, so such shares must be caught before the conversion. NaN gives a budget of 0, and a
    // share of 2 ends at the largest value.
    EXPECT_EQ(memory_budget(10, std::nan("")), 0u);
    EXPECT_EQ(memory_budget(std::numeric_limits<std::uint64_t>::max(), 2),
              std::numeric_limits<std::uint64_t>::max());
}

// ---- one sweep's decisions ----

// A quiet idle session nobody watches, inactive for `idle_minutes`.
SessionFacts quiet_idle(std::string id, double idle_minutes, std::uint64_t memory = GiB) {
    // The flags not set here (attached, pinned, listening, hibernated) must default to false, or
    // no session built by this helper could be frozen. For 61 minutes the last activity is now
    // minus 3'660'000 ms.
    SessionFacts facts;
    facts.session = Candidate{std::move(id), {100}, now - idle_minutes * minute, memory};
    facts.idle = true;
    facts.quiet = true;
    return facts;
}

// Stands in for the freezing itself: it records each attempt and answers false for the ids in
// `refused`.
struct Freezes {
    std::vector<std::pair<std::string, Reason>> calls;
    std::set<std::string> refused;
    Freeze freeze() {
        // The callable holds a pointer to this object, so the object must stay in place and
        // outlive the decide call that uses it.
        return [this](const Candidate& c, Reason reason) {
            // Recorded before the answer is known, so refused attempts appear in `calls` as well.
            calls.emplace_back(c.id, reason);
            return !refused.contains(c.id);
        };
    }
};

using Calls = std::vector<std::pair<std::string, Reason>>;

TEST(GovernorDecide, IdleSessionsPastTheThresholdAreFrozenUnlessSomethingKeepsThem) {
    GovernorConfig config;
    // 3600 s is 60 minutes, which the cases of 61 and 59 minutes straddle.
    config.idle_threshold_seconds = 3600;
    // Starts from a session that would be frozen and changes one fact, so a case that stays
    // unfrozen owes it to that fact alone. The parameter is a function pointer, so the edits
    // cannot capture anything.
    const auto kept = [](void (*edit)(SessionFacts&)) {
        SessionFacts facts = quiet_idle("s", 61);
        edit(facts);
        return facts;
    };
    struct Case {
        const char* name;
        SessionFacts facts;
        bool frozen;
    };
    const std::vector<Case> cases = {
        {"61 minutes quiet and idle", quiet_idle("s", 61), true},
        {"59 minutes", quiet_idle("s", 59), false},
        {"attached", kept([](SessionFacts& f) { f.attached = true; }), false},
        {"pinned", kept([](SessionFacts& f) { f.pinned = true; }), false},
        {"listening", kept([](SessionFacts& f) { f.listening = true; }), false},
        {"working", kept([](SessionFacts& f) { f.idle = false; }), false},
        {"not quiet", kept([](SessionFacts& f) { f.quiet = false; }), false},
        {"already frozen", kept([](SessionFacts& f) { f.hibernated = true; }), false},
    };
    for (const auto& c : cases) {
        Freezes freezes;
        // One session of 1 GiB on a 64 GiB machine is far within the budget, so only the idle rule
        // can act.
        decide({c.facts}, 0, 64 * GiB, config, now, freezes.freeze());
        const Calls expected = c.frozen ? Calls{{"s", Reason::idle}} : Calls{};
        EXPECT_EQ(freezes.calls, expected) << c.name;
    }

    // A threshold of 0 turns idle freezing off.
    config.idle_threshold_seconds = 0;
    Freezes off;
    // At 600 minutes this session would be frozen if 0 were taken as a threshold that is passed at
    // once.
    decide({quiet_idle("s", 600)}, 0, 64 * GiB, config, now, off.freeze());
    EXPECT_TRUE(off.calls.empty());
}

TEST(GovernorDecide, HardLimitFreezesOnlyAfterTheMemoryQuietTime) {
    GovernorConfig config;
    config.idle_threshold_seconds = 0;  // only the memory rules
    Freezes freezes;
    // The three sessions take 35 GiB of 1024, so the total causes no pressure and a freeze can
    // only come from a session's own size. "big-29" was active too recently and "small" is too
    // small.
    decide({quiet_idle("big-31", 31, 17 * GiB), quiet_idle("big-29", 29, 17 * GiB),
            quiet_idle("small", 31, GiB)},
           0, 1024 * GiB, config, now, freezes.freeze());
    EXPECT_EQ(freezes.calls, (Calls{{"big-31", Reason::memory_pressure}}));

    // A hard-limit freeze that fails is not tried again in the same sweep.
    Freezes refused;
    refused.refused = {"big-31"};
    // At 31 minutes the session is now past the idle threshold of 60 s too. The single call shows
    // that the hard limit is applied before the idle rule, and that its failure does not pass the
    // session on to that rule.
    config.idle_threshold_seconds = 60;
    decide({quiet_idle("big-31", 31, 17 * GiB)}, 0, 1024 * GiB, config, now, refused.freeze());
    EXPECT_EQ(refused.calls, (Calls{{"big-31", Reason::memory_pressure}}));
}

TEST(GovernorDecide, PressureFreezesOldestFirstUntilTheExcessIsCovered) {
    GovernorConfig config;
    config.idle_threshold_seconds = 0;
    // 10 GiB of physical memory: a budget of 9 GiB. Frozen sessions count
    // towards the total, but only candidates are frozen.
    const std::uint64_t physical = 10 * GiB;
    struct Case {
        const char* name;
        std::vector<SessionFacts> sessions;
        std::uint64_t parked;
        std::set<std::string> refused;
        Calls expected;
    };
    // In the second case 9 GiB live and 2 GiB parked exceed the budget by 2 GiB, which the 3 GiB
    // of "old" cover. When "old" is refused the excess stays 2 GiB, so "mid" follows and "young"
    // is spared. Sessions are listed out of age order, so the order of the calls comes from
    // decide.
    const std::vector<Case> cases = {
        {"within the budget", {quiet_idle("a", 90, 4 * GiB), quiet_idle("b", 60, 4 * GiB)}, 0, {}, {}},
        {"one oldest covers it",
         {quiet_idle("young", 40, 3 * GiB), quiet_idle("old", 90, 3 * GiB), quiet_idle("mid", 60, 3 * GiB)},
         2 * GiB,
         {},
         {{"old", Reason::memory_pressure}}},
        {"a failed freeze covers nothing",
         {quiet_idle("young", 40, 3 * GiB), quiet_idle("old", 90, 3 * GiB), quiet_idle("mid", 60, 3 * GiB)},
         2 * GiB,
         {"old"},
         {{"old", Reason::memory_pressure}, {"mid", Reason::memory_pressure}}},
        {"recently used ones are passed over",
         {quiet_idle("fresh", 10, 6 * GiB), quiet_idle("old", 40, GiB), quiet_idle("older", 50, GiB)},
         3 * GiB,
         {},
         {{"older", Reason::memory_pressure}, {"old", Reason::memory_pressure}}},
        {"no candidate qualifies", {quiet_idle("fresh", 10, 12 * GiB)}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        Freezes freezes;
        freezes.refused = c.refused;
        decide(c.sessions, c.parked, physical, config, now, freezes.freeze());
        EXPECT_EQ(freezes.calls, c.expected) << c.name;
    }
}

TEST(GovernorDecide, IdleFreezesComeFirstAndAFailedOneMayBeTriedForMemory) {
    GovernorConfig config;
    config.idle_threshold_seconds = 3600;
    // With a threshold of 60 minutes, "a" and "c" are due for idling. "b", at 45 minutes, is not,
    // but it has been inactive long enough for the memory rule.
    const std::vector<SessionFacts> sessions = {quiet_idle("a", 120, 5 * GiB), quiet_idle("b", 45, 5 * GiB),
                                                quiet_idle("c", 90, 5 * GiB)};
    Freezes freezes;
    freezes.refused = {"a"};
    decide(sessions, 0, 10 * GiB, config, now, freezes.freeze());
    // Idle: a (refused) and c; then 15 GiB against a 9 GiB budget (c still
    // counts: it was measured this sweep): a again, being the oldest, then
    // b; nobody is left for the last GiB.
    EXPECT_EQ(freezes.calls, (Calls{{"a", Reason::idle},
                                    {"c", Reason::idle},
                                    {"a", Reason::memory_pressure},
                                    {"b", Reason::memory_pressure}}));
}

}  // namespace
}  // namespace pemu::engine::governor
