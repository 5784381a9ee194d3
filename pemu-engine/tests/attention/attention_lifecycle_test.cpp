/*
 * Checks how reports from an agent session become attention events, and how those events and the
 * ids already seen survive in a SQLite file. A report reaches `observe` as flags, an identity and
 * a reducer outcome; the tests then look at the returned bool, the state in memory and, through a
 * second connection, the stored rows. Stores that cannot be used or stop working turn persistence
 * off, which suppresses alerts, while a lifecycle built without a store works from memory.
 * Sequence numbers link the two sides: `native_requests` maps a request id to the sequence of its
 * event.
 */
#include "pemu/engine/attention/attention_lifecycle.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/no_randomness.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

using proto::AttentionKind;
using proto::DateMillis;
using proto::NeedsInputDetail;
using proto::SessionStatus;

// Two calls with the same summary give equal details, which the test for repeated questions relies
// on.
NeedsInputDetail permission(std::string summary = "Allow Bash?") {
    NeedsInputDetail d;
    d.kind = proto::NeedsInputKind::permission;
    d.source = proto::NeedsInputSource::claude_permission_hook;
    d.summary = std::move(summary);
    return d;
}

// The status and the detail both say permission, as for a blocking question that is now on show.
ReducerOutcome needs_input() {
    ReducerOutcome o;
    o.status = SessionStatus::needs_input(proto::NeedsInputKind::permission);
    o.detail = permission();
    return o;
}

// Leaves the detail and the turn flags at their defaults, so a test sees the effect of the status
// alone.
ReducerOutcome status(SessionStatus s) {
    ReducerOutcome o;
    o.status = std::move(s);
    return o;
}

SignalIdentity request(std::string id) {
    SignalIdentity i;
    i.request = std::move(id);
    return i;
}

std::size_t open_requests(const proto::AttentionState& s) {
    std::size_t n = 0;
    // Adds a bool as 0 or 1. Queued, non-blocking requests count too.
    for (const auto& e : s.events) n += e.kind == AttentionKind::request && !e.resolved;
    return n;
}

// Runs the command line tool, so what it sees is what is really in the file. The query sits in
// shell single quotes, which keep `$.version` from being expanded, and so it must not contain
// single quotes itself; SQL strings are written with double quotes. Error output is merged in, so
// an empty result also means that a statement succeeded.
std::string sql(const std::string& db, const std::string& query) {
    auto run = test::run_shell("sqlite3 '" + db + "' '" + query + "' 2>&1");
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
}

class AttentionStore : public ::testing::Test {
protected:
    // Must be declared before `db`, whose initializer uses it.
    test::TempDir dir{"attention"};
    std::string db = dir / "s1.attention.sqlite";
};

TEST_F(AttentionStore, OpenCreatesAnOwnerOnlyStoreOfVersionOne) {
    // With an empty umask the 0600 below can come only from the code that creates the file.
    test::Umask open_mask(0);
    auto life = AttentionLifecycle::open(db);
    EXPECT_TRUE(life.persist());
    EXPECT_TRUE(life.has_storage());
    EXPECT_EQ(test::mode_of(db) & 0777, 0600u);
    EXPECT_EQ(sql(db, "PRAGMA user_version"), "1");

    life.start_incarnation();
    EXPECT_EQ(life.state().epoch.size(), 32u);
    EXPECT_EQ(life.state().epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Read while the lifecycle is still open, so `start_incarnation` must already have committed
    // the state.
    EXPECT_EQ(sql(db, "SELECT json_extract(body, \"$.version\") FROM state"), "1");
    EXPECT_EQ(sql(db, "SELECT json_extract(body, \"$.epoch\") FROM state"), life.state().epoch);
}

TEST_F(AttentionStore, AFolderNameWithUriCharactersStaysAPath) {
    // Taken as a SQLite URI, the `?` would start parameters and `mode=ro` would ask for a
    // read-only file, `#` would start a fragment and `%20` would become a space. The write below
    // and the row found under the literal path show that none of this happens.
    const std::string odd = dir / "a?mode=ro#x%20";
    std::filesystem::create_directory(odd);
    const std::string path = odd + "/s.attention.sqlite";
    auto life = AttentionLifecycle::open(path);
    ASSERT_TRUE(life.has_storage());
    EXPECT_TRUE(life.observe({}, request("r1"), needs_input(), DateMillis(1)));
    EXPECT_EQ(sql(path, "SELECT id FROM identity"), "r1");
}

TEST_F(AttentionStore, UnusableStoresRunWithoutStorageAndSaySo) {
    struct Case {
        const char* name;
        std::string setup;  // run through sqlite3 on a fresh store
    };
    const std::string big(1'048'577, 'x');
    // Each setup spoils one thing the loader has to check: the schema version, the version inside
    // the state, its JSON syntax, and its size, here one byte over 1 MiB.
    const Case cases[] = {
        {"newer database", "PRAGMA user_version=2"},
        {"newer state", "UPDATE state SET body = json_set(body, \"$.version\", 2)"},
        {"unreadable state", "UPDATE state SET body = \"{not json\""},
        {"oversized state", "UPDATE state SET body = printf(\"%.*c\", 1048577, \"x\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db);
        {
            // The inner scope closes the store before the tool edits it, and `start_incarnation`
            // writes the state row that the UPDATE statements need.
            auto life = AttentionLifecycle::open(db);
            life.start_incarnation();
        }
        ASSERT_EQ(sql(db, c.setup), "");
        ::testing::internal::CaptureStderr();
        auto life = AttentionLifecycle::open(db);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "pemu: attention storage unavailable; session alerts suppressed\n");
        EXPECT_FALSE(life.persist());
        EXPECT_FALSE(life.has_storage());
        EXPECT_EQ(life.state().sequence, 0u);
        // A store that failed to open is not replaced by memory: the observation is refused and no
        // event appears. This differs from a default-constructed lifecycle, which does record.
        EXPECT_FALSE(life.observe({}, request("r1"), needs_input(), DateMillis(1)));
        EXPECT_TRUE(life.state().events.empty());
    }
}

TEST_F(AttentionStore, ADuplicateReportIsAppliedOnceAlsoAfterARestart) {
    {
        auto life = AttentionLifecycle::open(db);
        life.start_incarnation();
        const auto id = request("toolu_1");
        ASSERT_FALSE(life.duplicate(id));
        EXPECT_TRUE(life.observe({}, id, needs_input(), DateMillis(10)));
        EXPECT_TRUE(life.duplicate(id));
        EXPECT_EQ(open_requests(life.state()), 1u);
    }
    // Everything checked below has to come from the file, since the first lifecycle is gone.
    auto life = AttentionLifecycle::open(db);  // the daemon restarted and adopts the session
    EXPECT_TRUE(life.duplicate(request("toolu_1")));
    EXPECT_FALSE(life.duplicate(request("toolu_2")));
    EXPECT_EQ(open_requests(life.state()), 1u);
    // The request was the first event, so its id is bound to sequence 1.
    EXPECT_EQ(life.state().native_requests.at("toolu_1"), 1u);
    EXPECT_EQ(life.state().observed_at, DateMillis(10));

    // A new incarnation keeps the ids it has seen.
    life.start_incarnation();
    // Events belong to one incarnation and are cleared, but seen ids stay, so a report delivered
    // again after the change is still recognised.
    EXPECT_TRUE(life.duplicate(request("toolu_1")));
    EXPECT_TRUE(life.state().events.empty());
}

TEST_F(AttentionStore, AFailedDuplicateCheckDoesNotSwallowTheReport) {
    auto life = AttentionLifecycle::open(db);
    ASSERT_TRUE(life.observe({}, request("r1"), needs_input(), DateMillis(1)));
    // Makes the id lookup fail while the lifecycle is open. `duplicate` must then answer false,
    // because true would make the caller drop a report that was never recorded.
    ASSERT_EQ(sql(db, "DROP TABLE identity"), "");
    // Carries two ids, so two lookups could fail and print the message twice.
    SignalIdentity both = request("r2");
    both.completion = "c2";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(life.duplicate(both));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "pemu: attention persistence unavailable; session alerts suppressed\n")
        << "said once, however many ids failed";
    EXPECT_FALSE(life.persist());
}

TEST(AttentionMemory, NoRandomSourceIsFatal) {
    EXPECT_DEATH(
        {
            if (!test::deny_random_source()) std::_Exit(2);
            AttentionLifecycle life;
        },
        "OS randomness for attention identity");
}

TEST(AttentionMemory, WithoutStorageSeenIdsAreKeptInMemory) {
    AttentionLifecycle life;
    SignalIdentity id;
    id.completion = "c1";
    EXPECT_FALSE(life.duplicate(id));
    EXPECT_TRUE(life.observe({.turn_ended = true}, id, status(SessionStatus::idle()), DateMillis(1)));
    EXPECT_TRUE(life.duplicate(id));
    // Combines a completion id already seen with a request id that is new.
    SignalIdentity both = id;
    both.request = "fresh";
    EXPECT_TRUE(life.duplicate(both)) << "any seen id makes the signal a duplicate";
}

TEST_F(AttentionStore, EachChangingObservationIsOneTransaction) {
    auto life = AttentionLifecycle::open(db);
    life.start_incarnation();
    // SQLite's `data_version` changes on a connection when a different connection commits, so this
    // second connection can tell whether the lifecycle wrote anything.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    const auto data_version = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(other, "PRAGMA data_version", -1, &st, nullptr);
        sqlite3_step(st);
        const auto v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    const auto v0 = data_version();
    // Nothing to record: nothing is written.
    EXPECT_FALSE(life.observe({}, {}, ReducerOutcome{}, DateMillis(1)));
    EXPECT_EQ(data_version(), v0);
    EXPECT_TRUE(life.observe({}, request("r1"), needs_input(), DateMillis(2)));
    EXPECT_NE(data_version(), v0);

    // Another writer holds the file: the whole observation is rolled back.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    SignalIdentity both = request("r2");
    both.tool = ToolIdentity{"t2", "Bash"};
    ::testing::internal::CaptureStderr();
    // Still returns true: the observation changed the state, and only saving it failed. That
    // failure is what turns persistence off.
    EXPECT_TRUE(life.observe({}, both, needs_input(), DateMillis(3)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "pemu: attention persistence unavailable; session alerts suppressed\n");
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_FALSE(life.persist());
    // Neither the request `r2` nor the tool `t2` may be left behind. One of them alone would mean
    // that ids were stored outside the transaction, and the report would later pass for a
    // duplicate.
    EXPECT_EQ(sql(db, "SELECT kind || \":\" || id FROM identity ORDER BY kind"), "request:r1");
    // The stored state still ends at the first request, in step with the id table.
    EXPECT_EQ(sql(db, "SELECT json_extract(body, \"$.sequence\") FROM state"), "1");
    // Once off, it stays off.
    EXPECT_FALSE(life.observe({}, request("r3"), needs_input(), DateMillis(4)));
}

TEST(AttentionMemory, CorrelateTakesTheOnlyActiveToolOfThatName) {
    AttentionLifecycle life;
    SignalIdentity pre;
    pre.tool = ToolIdentity{"toolu_a", "Bash"};
    ASSERT_TRUE(life.observe({.tool_activity = true}, pre, status(SessionStatus::working()), DateMillis(1)));

    SignalIdentity hook;
    // The hook brings a tool name but no id. Exactly one Bash call is active, so its id is
    // borrowed as the request id.
    life.correlate_request(hook, std::string("Bash"));
    EXPECT_EQ(hook.request, "toolu_a");
    SignalIdentity other;
    life.correlate_request(other, std::string("Edit"));
    EXPECT_FALSE(other.request);
    SignalIdentity has_id = request("own");
    // An id that came with the report wins over the correlated one.
    life.correlate_request(has_id, std::string("Bash"));
    EXPECT_EQ(has_id.request, "own");

    // With two Bash calls active the name no longer identifies one, and the request id stays empty
    // rather than being a guess.
    pre.tool = ToolIdentity{"toolu_b", "Bash"};
    ASSERT_TRUE(life.observe({.tool_activity = true}, pre, ReducerOutcome{}, DateMillis(2)));
    SignalIdentity ambiguous;
    life.correlate_request(ambiguous, std::string("Bash"));
    EXPECT_FALSE(ambiguous.request);
}

TEST(AttentionMemory, OpenRequestsAreNeverTrimmed) {
    AttentionLifecycle life;
    for (int i = 0; i < 200; ++i) life.append(AttentionKind::request, permission(), DateMillis(i));
    // `append` returns the new event's sequence. All 201 events are open requests, so the list
    // grows past its usual 200.
    EXPECT_EQ(life.append(AttentionKind::request, permission(), DateMillis(200)), 201u);
    EXPECT_EQ(life.state().events.size(), 201u);

    // Resolved or non-request events are the ones that go, oldest first.
    AttentionLifecycle mixed;
    mixed.append(AttentionKind::request, permission(), DateMillis(0));
    for (int i = 1; i < 200; ++i) mixed.append(AttentionKind::completion, std::nullopt, DateMillis(i));
    // This is event 201, so one has to go. Sequence 1 is an open request and stays; sequence 2,
    // the oldest completion, is dropped, which puts sequence 3 in second place.
    mixed.append(AttentionKind::failure, std::nullopt, DateMillis(200));
    ASSERT_EQ(mixed.state().events.size(), 200u);
    EXPECT_EQ(mixed.state().events.front().sequence, 1u);
    EXPECT_EQ(mixed.state().events[1].sequence, 3u);
    EXPECT_EQ(mixed.state().events.back().kind, AttentionKind::failure);
}

TEST(AttentionMemory, APromptResolvesOpenRequestsAndStartsATurn) {
    AttentionLifecycle life;
    ASSERT_TRUE(life.observe({}, request("r1"), needs_input(), DateMillis(1)));
    SignalIdentity no_id;
    ASSERT_EQ(open_requests(life.state()), 1u);
    const auto turn = life.state().turn;
    // The prompt names no request, yet it settles the open one: answering the agent answers
    // whatever it asked. It also raises the turn by one.
    EXPECT_TRUE(life.observe({.prompt_submitted = true}, no_id, status(SessionStatus::working()), DateMillis(2)));
    EXPECT_EQ(open_requests(life.state()), 0u);
    EXPECT_EQ(life.state().turn, turn + 1);
    EXPECT_TRUE(life.state().working);
    EXPECT_TRUE(life.state().native_requests.empty()) << "bindings of resolved requests are dropped";
}

TEST(AttentionMemory, ExitsRecordAFailureUnlessClean) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> code;
        std::optional<std::int32_t> signal;
        bool failure;
    };
    // Code 0 is the only clean exit here. A missing code counts as a failure, as does a signal.
    const Case cases[] = {
        {"code 0", 0, std::nullopt, false},
        {"code 1", 1, std::nullopt, true},
        {"signal", std::nullopt, 9, true},
        {"no code", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttentionLifecycle life;
        ASSERT_TRUE(life.observe({}, {}, status(SessionStatus::working()), DateMillis(1)));
        // Leaves a request open, so each case also shows that an exit resolves it. After the clean
        // exit this request is still the last event.
        ASSERT_TRUE(life.observe({}, request("r"), needs_input(), DateMillis(2)));
        proto::ExitInfo exit;
        exit.reason = c.signal ? proto::ExitReason::signaled : proto::ExitReason::exited;
        exit.code = c.code;
        exit.signal = c.signal;
        EXPECT_TRUE(life.observe({}, {}, status(SessionStatus::exited(exit)), DateMillis(3)));
        EXPECT_FALSE(life.state().working);
        EXPECT_EQ(open_requests(life.state()), 0u);
        EXPECT_EQ(life.state().events.back().kind == AttentionKind::failure, c.failure);
    }
}

TEST(AttentionMemory, ATurnEndsWithOneCompletion) {
    AttentionLifecycle life;
    ASSERT_TRUE(life.observe({}, {}, status(SessionStatus::working()), DateMillis(1)));
    // Going from not working to working starts a turn, so the first one is number 1.
    EXPECT_EQ(life.state().turn, 1u);
    ReducerOutcome done = status(SessionStatus::idle());
    done.turn_completed = true;
    EXPECT_TRUE(life.observe({.turn_ended = true}, {}, done, DateMillis(2)));
    ASSERT_EQ(life.state().events.size(), 1u);
    EXPECT_EQ(life.state().events[0].kind, AttentionKind::completion);
    EXPECT_EQ(life.state().events[0].turn, 1u);
    EXPECT_FALSE(life.state().working);
    // A second report of the same turn's end adds nothing.
    ReducerOutcome again;
    again.turn_completed = true;
    EXPECT_FALSE(life.observe({.turn_ended = true}, {}, again, DateMillis(3)));
    EXPECT_EQ(life.state().events.size(), 1u);

    // The next turn resolves the completion; a failed turn ends with a failure.
    ASSERT_TRUE(life.observe({}, {}, status(SessionStatus::working()), DateMillis(4)));
    EXPECT_TRUE(life.state().events[0].resolved);
    ReducerOutcome failed = status(SessionStatus::idle());
    // Both flags are set, and the failure takes the place of the completion instead of being added
    // to it.
    failed.turn_completed = failed.turn_failed = true;
    EXPECT_TRUE(life.observe({}, {}, failed, DateMillis(5)));
    EXPECT_EQ(life.state().events.back().kind, AttentionKind::failure);
    // The working status observed just before began turn 2.
    EXPECT_EQ(life.state().events.back().turn, 2u);
}

TEST(AttentionMemory, AScreenTurnEndWaitsWhileARequestIsOpen) {
    AttentionLifecycle life;
    ASSERT_TRUE(life.observe({}, {}, status(SessionStatus::working()), DateMillis(1)));
    ASSERT_TRUE(life.observe({}, {}, needs_input(), DateMillis(2)));
    ReducerOutcome done = status(SessionStatus::idle());
    done.turn_completed = true;
    // Carries no `turn_ended` flag and no id, so the idle status alone must not settle the open
    // request.
    life.observe({}, {}, done, DateMillis(3));
    EXPECT_EQ(open_requests(life.state()), 1u) << "the question is still on show";
    // A submit lets the same outcome close the turn.
    EXPECT_TRUE(life.observe({.submit = true}, {}, done, DateMillis(4)));
    EXPECT_EQ(open_requests(life.state()), 0u);
    EXPECT_EQ(life.state().events.back().kind, AttentionKind::completion);
}

TEST(AttentionMemory, AQueuedQuestionIsANonBlockingRequest) {
    AttentionLifecycle life;
    ReducerOutcome queued = status(SessionStatus::working());
    // The agent keeps working and the outcome has no detail, so the lifecycle has to supply the
    // summary, source and risk hint checked below.
    EXPECT_TRUE(life.observe({.queued_question = true}, {}, queued, DateMillis(1)));
    ASSERT_EQ(life.state().events.size(), 1u);
    // Used only up to the next `observe`, which may change the list; the later checks index the
    // events again.
    const auto& e = life.state().events[0];
    EXPECT_EQ(e.kind, AttentionKind::request);
    EXPECT_FALSE(e.blocking);
    ASSERT_TRUE(e.detail);
    EXPECT_EQ(e.detail->summary, "Question queued; agent is still working");
    EXPECT_EQ(e.detail->source, proto::NeedsInputSource::screen_scrape);
    EXPECT_EQ(e.detail->risk_hint, proto::RiskHint::neutral);
    // A real question makes the open requests blocking again.
    EXPECT_TRUE(life.observe({}, request("r"), needs_input(), DateMillis(2)));
    EXPECT_TRUE(life.state().events[0].blocking);
    EXPECT_EQ(life.state().native_requests.at("r"), 1u);
}

TEST(AttentionMemory, AResolutionResolvesItsBoundRequest) {
    AttentionLifecycle life;
    ASSERT_TRUE(life.observe({}, request("toolu_9"), needs_input(), DateMillis(1)));
    SignalIdentity post;
    // Matches the id the request was opened with, so that event is resolved and its binding
    // removed, although the outcome itself is empty.
    post.resolution = "toolu_9";
    EXPECT_TRUE(life.observe({.tool_activity = true}, post, ReducerOutcome{}, DateMillis(2)));
    EXPECT_EQ(open_requests(life.state()), 0u);
    EXPECT_TRUE(life.state().native_requests.empty());
}

TEST(AttentionMemory, SubagentsAndRepeatsChangeNothing) {
    AttentionLifecycle life;
    // The subagent flag outweighs the rest: even a new request with its own id leaves no event.
    EXPECT_FALSE(life.observe({.from_subagent = true}, request("r"), needs_input(), DateMillis(1)));
    EXPECT_TRUE(life.state().events.empty());
    ASSERT_TRUE(life.observe({}, {}, needs_input(), DateMillis(2)));
    ReducerOutcome same;
    // Equal to the detail from `needs_input()`, and the outcome has no status, so nothing differs
    // from the question already recorded.
    same.detail = permission();
    EXPECT_FALSE(life.observe({}, {}, same, DateMillis(3))) << "the question already on show";
    EXPECT_EQ(life.state().events.size(), 1u);
}

}  // namespace
}  // namespace pemu::engine
