// Hook reports: parameters, the fast path, the queue behind a busy registry
// and the order in which reports reach the records.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include <fstream>

#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/voice.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"

namespace pemu::engine::control::test {
namespace {

// The strings are spliced in unescaped, so callers must pass text without quotes or backslashes.
// `session` names the engine's record, while `conversation` travels as the payload's own
// session_id; the tests check that the second ends up in the record named by the first.
std::string claude_report(std::string_view event, std::string_view session,
                          std::string_view conversation) {
    return R"({"kind":"claude-hook","pemutalSessionID":")" + std::string(session) + R"(","event":")" +
           std::string(event) + R"(","payload":{"session_id":")" + std::string(conversation) + R"("}})";
}
// A Stop can still bind a conversation to a record that has none: the held registry test below
// sees "conv-1" arrive this way.
std::string stop_report(std::string_view session, std::string_view conversation) {
    return claude_report("Stop", session, conversation);
}
// Each names a new conversation, which only a session start may bind.
std::string start_report(std::string_view session, std::string_view conversation) {
    return claude_report("SessionStart", session, conversation);
}

// Calls the dispatcher directly on the test's thread, with no bound socket and no accept loop, so
// a handler that waits for the registry blocks the test itself.
class ControlHook : public ::testing::Test {
protected:
    void SetUp() override {
        registry = make_registry();
        server = SharedServer(ControlServer::create(registry, root.path() / "daemon.sock").value());
        // Reports find their record by this id, so it must match the one in the test strings. Its
        // kind does not filter reports: a codex-notify report is applied to it below.
        proto::SessionRecord r;
        r.id.value = "s_000000000001";
        r.kind = proto::AgentKind("claude");
        registry->lock()->insert(r);
    }
    // The parse result is dereferenced unchecked, so even parameters meant to be refused must be
    // well-formed JSON.
    MethodResult report(std::string_view params) { return server->dispatch("hook.report", *json::parse(params)); }
    std::optional<std::string> conversation() {
        // The temporary guard lives until the end of the return statement, so the id is copied out
        // under the lock. Calling this while a RegistryHolder is alive on the same thread would
        // wait for a release that cannot come.
        return registry->lock()->record("s_000000000001")->agent_session_id;
    }
    // The conversation ids of the "session.updated" events a stream got.
    static std::vector<std::string> updates(EventStream& stream, std::size_t n) {
        // Other events are skipped and do not count towards `n`. Each wait is limited to ten
        // seconds and the first empty one ends the loop, so a lost update shows as a shorter list
        // and not as a hang.
        std::vector<std::string> out;
        while (out.size() < n) {
            auto event = stream.recv(std::chrono::seconds(10));
            if (!event) break;
            if (event->name != "session.updated") continue;
            auto v = json::parse(*event->payload);
            out.push_back(v->as_object().at("agentSessionID").as_string());
        }
        return out;
    }

    // Declared first and so destroyed last: the folder outlives the server whose socket path lies
    // in it.
    pemu::test::TempDir root{"pemu-control-hook"};
    SharedRegistry registry;
    SharedServer server;
};

TEST_F(ControlHook, ParamsAreCheckedAndReportsWithoutASessionIgnored) {
    // An empty object lacks both fields, yet the message names `kind`: it is checked before
    // `payload`.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({})", "missing field `kind`"},
        {R"({"kind":"claude-hook"})", "missing field `payload`"},
        {R"({"kind":3,"payload":{}})", "invalid type: integer `3`, expected a string"},
    };
    for (const auto& [params, message] : refused) {
        auto r = report(params);
        ASSERT_FALSE(r.has_value()) << params;
        EXPECT_EQ(r.error(),
                  proto::ControlError(proto::ControlCode::bad_request, std::string(message)));
    }
    // In order: no session, no event, an unknown kind, and a Codex payload of another type. The
    // answer is the same empty object as for an applied report, so only the unchanged record shows
    // that nothing happened.
    const std::string_view ignored[] = {
        R"({"kind":"claude-hook","event":"Stop","payload":{"session_id":"c"}})",
        R"({"kind":"claude-hook","pemutalSessionID":"s_000000000001","payload":{"session_id":"c"}})",
        R"({"kind":"other","pemutalSessionID":"s_000000000001","event":"Stop","payload":{"session_id":"c"}})",
        R"({"kind":"codex-notify","pemutalSessionID":"s_000000000001","event":"Stop","payload":{"type":"other"}})",
    };
    for (auto params : ignored) {
        auto r = report(params);
        ASSERT_TRUE(r.has_value()) << params;
        EXPECT_EQ(*r, json::Value(json::Object{}));
    }
    EXPECT_EQ(conversation(), std::nullopt);
    // A Codex turn end applies, whatever `event` says.
    EXPECT_TRUE(report(R"({"kind":"codex-notify","pemutalSessionID":"s_000000000001","event":"Stop",)"
                       R"("payload":{"type":"agent-turn-complete","thread-id":"t1"}})").has_value());
    // The id comes from the payload's thread-id, not from session_id as in a Claude report.
    EXPECT_EQ(conversation(), "t1");
}

TEST_F(ControlHook, AStopWhileTheRegistryIsHeldIsAnsweredAtOnceAndAppliedAfter) {
    pemu::test::TempDir state("pemu-control-telemetry");
    // Telemetry has to run before the report for its numbers to be kept. The drain that follows
    // throws away what was counted earlier in this process, so the counter checked at the end
    // belongs to this report alone.
    ASSERT_TRUE(pemu::telemetry::init(pemu::telemetry::ProcessKind::engine, state.path().string()));
    (void)pemu::telemetry::metrics::drain();
    auto stream = server->events().subscribe(std::nullopt, Filter());
    {
        // The constructor returns once its thread has the lock, so the report below is certain to
        // find the registry busy.
        RegistryHolder held(registry);
        // Only the end of this block frees the lock, so a handler that waited for it would never
        // return here.
        auto answer = report(stop_report("s_000000000001", "conv-1"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, json::Value(json::Object{}));
        EXPECT_EQ(HandlerContext(*server).hook_queue().pending(), 1U);
        // Gives the applier time to take the report too early. It still counts as pending while
        // the applier waits for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(HandlerContext(*server).hook_queue().pending(), 1U);  // still waiting for the lock
    }
    EXPECT_TRUE(pemu::test::eventually([&] { return conversation() == "conv-1"; }));
    EXPECT_EQ(updates(stream, 1), std::vector<std::string>{"conv-1"});
    // Polled, because the applier works on its own thread and nothing above waits for its count to
    // drop.
    EXPECT_TRUE(pemu::test::eventually([&] { return HandlerContext(*server).hook_queue().pending() == 0; }));
    EXPECT_TRUE(registry->lock()->dirty());

    auto drained = pemu::telemetry::metrics::drain();
    ASSERT_TRUE(drained.has_value());
    const std::string counters = pemu::telemetry::to_json(drained->first);
    const std::string timings = pemu::telemetry::to_json(drained->second);
    EXPECT_NE(counters.find(R"("hook.queued":1)"), std::string::npos) << counters;
    // Only the count is matched; the measured times after it differ from run to run.
    EXPECT_NE(timings.find(R"("hook.apply_wait":{"n":1)"), std::string::npos) << timings;
}

TEST_F(ControlHook, ReportsApplyInTheOrderTheyWereSubmitted) {
    auto stream = server->events().subscribe(std::nullopt, Filter());
    std::vector<std::string> expected;
    // Fast path first, then a queue that builds up behind a held registry;
    // while it is not empty, later reports queue behind it even when the
    // lock is free.
    for (int i = 0; i < 3; ++i) {
        expected.push_back("fast-" + std::to_string(i));
        ASSERT_TRUE(report(start_report("s_000000000001", expected.back())).has_value());
    }
    {
        RegistryHolder held(registry);
        for (int i = 0; i < 50; ++i) {
            expected.push_back("queued-" + std::to_string(i));
            ASSERT_TRUE(report(start_report("s_000000000001", expected.back())).has_value());
        }
    }
    // The holder's thread has just been joined, so the applier may be anywhere in the 50 queued
    // reports. A report that took the free lock directly now would overtake them.
    for (int i = 0; i < 50; ++i) {
        expected.push_back("after-" + std::to_string(i));
        ASSERT_TRUE(report(start_report("s_000000000001", expected.back())).has_value());
    }
    // The sequence is 3 + 50 + 50 = 103 ids and is compared whole, so a lost, doubled or
    // overtaking report shows.
    EXPECT_EQ(updates(stream, expected.size()), expected);
}

TEST_F(ControlHook, WithoutAnApplierReportsAreAppliedInline) {
    HandlerContext(*server).hook_queue().refuse_applier_for_test();
    auto stream = server->events().subscribe(std::nullopt, Filter());
    {
        // The report waits for the lock on the inline fallback: the holder
        // lets go shortly.
        RegistryHolder held(registry);
        // The report blocks this thread, so another one has to let go of the lock. It uses `held`
        // by reference and must be joined before the block ends; the holder's destructor then
        // finds nothing left to join.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held.release();
        });
        ASSERT_TRUE(report(start_report("s_000000000001", "inline-1")).has_value());
        releaser.join();
    }
    // Read without polling: inline means applied before the report returned.
    EXPECT_EQ(conversation(), "inline-1");
    ASSERT_TRUE(report(start_report("s_000000000001", "inline-2")).has_value());
    EXPECT_EQ(updates(stream, 2), (std::vector<std::string>{"inline-1", "inline-2"}));
}

TEST_F(ControlHook, APoisonedRegistryIsAnErrorAndTheReportDropped) {
    poison(registry);
    // The second round shows that a failed report does not clear the poisoned state.
    for (int i = 0; i < 2; ++i) {
        auto r = report(stop_report("s_000000000001", "lost"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  proto::ControlError(proto::ControlCode::internal, "engine state is poisoned"));
    }
}

TEST_F(ControlHook, PromptsAskForASpokenSummaryOnlyWhenTheTurnIsReadAloud) {
    const std::string prompt =
        R"({"kind":"claude-hook","pemutalSessionID":"s_000000000001","event":"UserPromptSubmit",)"
        R"("payload":{"session_id":"c","prompt":"hi"}})";
    pemu::test::TempDir home("pemu-control-home");
    pemu::test::EnvVar env("HOME", home.path().string());
    pemu::test::EnvVar app("PEMUTAL_APP_SUPPORT", std::optional<std::string>());
    // A server takes its home folder from the environment it was made with.
    server = SharedServer(ControlServer::create(registry, root.path() / "daemon.sock").value());
    EXPECT_EQ(*report(prompt), json::Value(json::Object{}));  // no preferences

    const auto prefs = proto::paths::prefs_file(home.path());
    std::filesystem::create_directories(prefs.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the next report. The same server answers differently after each rewrite, so
    // preferences are read again for each prompt.
    std::ofstream(prefs) << R"({"talkWithAgent":true,"talkExceptions":["s_000000000001"]})";
    EXPECT_EQ(*report(prompt), json::Value(json::Object{}));  // an exception to the default
    std::ofstream(prefs) << R"({"talkWithAgent":true})";
    auto spoken = report(prompt);
    ASSERT_TRUE(spoken.has_value());
    EXPECT_EQ(*spoken, json::Value(json::Object{{"additionalContext", json::Value(read_aloud_text())}}));
    // Pins the length in bytes: an edit to the text has to change this number too.
    EXPECT_EQ(read_aloud_text().size(), 641U);

    std::ofstream(prefs) << "not json";
    EXPECT_EQ(*report(prompt), json::Value(json::Object{}));
    // The preferences are still unreadable here, so the flag alone brings the summary request.
    HandlerContext(*server).set_phone_reader(true);
    EXPECT_EQ(*report(prompt), *spoken);
    // Only prompts carry it.
    EXPECT_EQ(*report(stop_report("s_000000000001", "c")), json::Value(json::Object{}));
}

TEST(ControlReadAloud, ThePreferencesRule) {
    struct Case {
        std::string_view prefs;
        bool aloud;
    };
    // `talkWithAgent` must be the boolean true and a muted session is never read. Otherwise an
    // exception flips the default, which is true unless `talkReadsByDefault` is the boolean false.
    // With the value 1 the default stays true, so listing s_1 turns reading off.
    const Case cases[] = {
        {R"({"talkWithAgent":true})", true},
        {R"({"talkWithAgent":false})", false},
        {R"({"talkWithAgent":"yes"})", false},
        {R"({})", false},
        {R"({"talkWithAgent":true,"talkReadsByDefault":false})", false},
        {R"({"talkWithAgent":true,"talkReadsByDefault":false,"talkExceptions":["s_1"]})", true},
        {R"({"talkWithAgent":true,"talkReadsByDefault":1,"talkExceptions":["s_1"]})", false},
        {R"({"talkWithAgent":true,"talkExceptions":["s_2"]})", true},
        {R"({"talkWithAgent":true,"mutedNotificationSessions":["s_1"]})", false},
        {R"({"talkWithAgent":true,"talkReadsByDefault":false,"talkExceptions":["s_1"],"mutedNotificationSessions":["s_1"]})", false},
        {"[", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proto::voice::reads_session_aloud(c.prefs, "s_1"), c.aloud) << c.prefs;
}

TEST(ControlReadAloud, TalkIsOnOnlyWithTalkWithAgentTrue) {
    // Unlike the rule above, the default and the muted sessions play no part. An array around a
    // matching object does not count as preferences.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"talkWithAgent":true,"talkReadsByDefault":false})", true},
        {R"({"talkWithAgent":true,"mutedNotificationSessions":["s_1"]})", true},
        {R"({"talkWithAgent":"yes"})", false},
        {R"([{"talkWithAgent":true}])", false},
        {"", false},
        {"{", false},
    };
    for (const auto& [prefs, on] : cases) EXPECT_EQ(proto::voice::talk_with_agent_enabled(prefs), on) << prefs;
}

}  // namespace
}  // namespace pemu::engine::control::test
