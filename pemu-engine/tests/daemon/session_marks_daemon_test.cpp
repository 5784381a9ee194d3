// Renaming and marking sessions through the real daemon's socket: the
// user's titles, the agent's naming rules and the user's preference that
// stops them, the read marks, the reveal request and the terminal's title.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace session_marks_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using pemu::test::DaemonRun;

using control::test::quoted;
using control::test::text_of;
using control::test::with_session;

// Drives the title, read-marker, reveal and terminal-title requests over the daemon's socket, then
// checks their effect from a second side: the listed record or an event sent to a subscriber.
// Title changes come from the user, from the agent, or from the agent on the user's behalf, and
// earlier renames decide how later ones on the same session are answered. Steps within a test
// therefore depend on their order, and a fresh session is spawned where an earlier title would get
// in the way.
class SessionMarksDaemon : public control::test::DaemonTest {
  protected:
    SessionMarksDaemon() : DaemonTest("pemu-sm") {}

    // The record as session.list shows it; null when it is not listed.
    json::Value listed_record(const std::string& id) { return listed(id).value_or(json::Value()); }

    // An empty `by` is left out of the request altogether, which is how the user's own rename is
    // sent. With "agent" the extra fields become ,"title":"x","by":"agent".
    json::Value rename(const std::string& id, const std::string& title,
                       const std::string& by = "") {
        std::string rest = ",\"title\":" + quoted(title);
        if (!by.empty()) rest += ",\"by\":" + quoted(by);
        return call("session.rename", with_session(id, rest));
    }

    // Replaces the whole preferences file. The temporary stream is closed at the end of the
    // statement, so the text is written out before the next request is sent. The daemon is already
    // running and is not restarted, so it has to notice the change itself.
    void prefer_agent_naming(bool on) {
        std::ofstream(support / "prefs.json")
            << "{\"agentsNameSessions\":" << (on ? "true" : "false") << "}";
    }
};

// Builds the complete expected answer for an equality check. The reason key is omitted when empty,
// so an applied rename that came back with a reason would fail the comparison.
json::Value agent_result(bool applied, const std::string& title, const std::string& reason = "") {
    json::Object object{{"applied", json::Value(applied)}, {"title", json::Value(title)}};
    if (!reason.empty()) object.emplace("reason", json::Value(reason));
    return json::Value(std::move(object));
}

TEST_F(SessionMarksDaemon, UserRenameStoresTheTitleAsTypedAndTellsSubscribers) {
    const std::string id = spawn_shell();
    control::test::Client subscriber(socket);
    // Subscribed before the rename, so its event cannot be missed.
    subscribe(subscriber, "session.updated");

    // Leading, doubled and trailing spaces must all survive, unlike in the names an agent
    // proposes.
    const std::string title = "  Fix the  login page ";
    EXPECT_EQ(json::to_text(*member(rename(id, title), "ok")), "{}");
    const json::Value record = listed_record(id);
    EXPECT_EQ(text_of(member(record, "title")), title);
    EXPECT_EQ(json::to_text(*member(record, "titleSource")), "4");

    // Other updates of the session may arrive first; the predicate skips them until one carries
    // the new title.
    auto event = next_event(subscriber, [&](const json::Value& e) {
        return text_of(member(*member(e, "params"), "title")) == title;
    });
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(text_of(member(*member(*event, "params"), "id")), id);
}

TEST_F(SessionMarksDaemon, AgentNamesFollowTheNamingRules) {
    const std::string id = spawn_shell();
    struct Case {
        std::string title;
        std::string by;
        std::optional<json::Value> result;  // none: refused with `refusal`
        std::string refusal = {};
    };
    // The order matters, as all cases act on one session. "Fix Login Redirect" is stored as
    // "fix-login-redirect"; "fix login redirect" then reduces to the same name and is reported as
    // unchanged. The agentForUser case only loses its outer spaces and makes the title the user's,
    // which is why the last case is turned down. Hyphens separate words too:
    // "one-two-three-four-five" counts as five, over the limit of four.
    const Case cases[] = {
        {"Claude", "agent", std::nullopt, "name the task, not the agent or the session"},
        {"new session", "agent", std::nullopt, "name the task, not the agent or the session"},
        {"one-two-three-four-five", "agent", std::nullopt, "use at most 4 words"},
        {"!!! ???", "agent", std::nullopt, "the name has no letters or digits"},
        {std::string(60, 'a'), "agent", std::nullopt, "the name is too long; use 2-4 short words"},
        {"Fix Login Redirect", "agent", agent_result(true, "fix-login-redirect")},
        {"fix login redirect", "agent", agent_result(false, "fix-login-redirect", "unchanged")},
        // Asked for by the user through the agent: the user's wording.
        {"  Release notes, v2 ", "agentForUser", agent_result(true, "Release notes, v2")},
        // Now the user's name stands against the agent's own choice.
        {"tidy imports", "agent", agent_result(false, "Release notes, v2", "userNamed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " by " + c.by);
        const json::Value answer = rename(id, c.title, c.by);
        if (c.result) {
            const json::Value* result = member(answer, "ok");
            ASSERT_NE(result, nullptr) << json::to_text(answer);
            EXPECT_EQ(*result, *c.result);
            // Holds for names that were not applied as well, because the answer then carries the
            // title the session already has.
            EXPECT_EQ(text_of(member(listed_record(id), "title")), text_of(member(*c.result, "title")));
        } else {
            EXPECT_EQ(error_code(answer), "bad_request");
            EXPECT_EQ(error_message(answer), c.refusal);
        }
    }
    // The user's own rename is not the agent's to undo.
    ASSERT_NE(member(rename(id, "mine"), "ok"), nullptr);
    EXPECT_EQ(*member(rename(id, "other-task", "agent"), "ok"),
              agent_result(false, "mine", "userNamed"));
}

TEST_F(SessionMarksDaemon, TheUsersPreferenceStopsOnlyTheAgentsOwnNames) {
    const std::string id = spawn_shell();
    const std::string before = text_of(member(listed_record(id), "title"));
    prefer_agent_naming(false);
    // Whatever is proposed, even a name the rules would refuse.
    for (const std::string title : {"fix-login-redirect", "Claude"}) {
        SCOPED_TRACE(title);
        // Even "Claude" gets an ok answer with applied false here, where the naming rules would
        // give bad_request, so the preference is consulted before the rules.
        EXPECT_EQ(*member(rename(id, title, "agent"), "ok"),
                  agent_result(false, before, "namingOff"));
    }
    EXPECT_EQ(text_of(member(listed_record(id), "title")), before);
    EXPECT_EQ(*member(rename(id, "For the user", "agentForUser"), "ok"),
              agent_result(true, "For the user"));

    prefer_agent_naming(true);
    // A new session is needed: the first now has a title given for the user, which would turn the
    // agent's name down even with the preference on.
    const std::string other = spawn_shell();
    EXPECT_EQ(*member(rename(other, "fix-login-redirect", "agent"), "ok"),
              agent_result(true, "fix-login-redirect"));
}

TEST_F(SessionMarksDaemon, MarksMoveTheReadMarker) {
    const std::string id = spawn_shell();
    // A new session has no read marker at all, so the key is missing rather than null.
    EXPECT_EQ(member(listed_record(id), "lastSeenAt"), nullptr);
    EXPECT_EQ(json::to_text(*member(call("session.mark_seen", with_session(id)), "ok")), "{}");
    const json::Value after_seen = listed_record(id);  // kept: `seen` points into it
    const json::Value* seen = member(after_seen, "lastSeenAt");
    ASSERT_NE(seen, nullptr);
    const std::string seen_at = json::to_text(*seen);

    // No finished turn yet: nothing to be unread about.
    EXPECT_EQ(json::to_text(*member(call("session.mark_unread", with_session(id)), "ok")), "{}");
    const json::Value after_unread = listed_record(id);
    const json::Value* still = member(after_unread, "lastSeenAt");
    ASSERT_NE(still, nullptr);
    // Marking unread succeeds but must leave the earlier marker exactly as it was, neither cleared
    // nor moved.
    EXPECT_EQ(json::to_text(*still), seen_at);
}

TEST_F(SessionMarksDaemon, RevealAsksTheClientsToShowTheSession) {
    const std::string id = spawn_shell();
    control::test::Client subscriber(socket);
    subscribe(subscriber, "session.reveal");
    EXPECT_EQ(json::to_text(*member(call("session.reveal", with_session(id)), "ok")), "{}");
    // Any event is accepted because only session.reveal was subscribed to; the checks below then
    // confirm its name and that its params hold nothing but the session id.
    auto event = next_event(subscriber, [](const json::Value&) { return true; });
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*member(*event, "event"), json::Value("session.reveal"));
    EXPECT_EQ(*member(*event, "params"), json::Value(json::Object{{"sessionID", json::Value(id)}}));
}

TEST_F(SessionMarksDaemon, TerminalTitleIsWhatTheProgramLastSet) {
    // A program that never sets a title leaves none.
    const std::string quiet = text_of(
        member(ok("session.spawn", R"({"kind":"generic","cwd":"/","argv":["sleep","600"]})"), "id"));
    // The title key must be present with a null value, since the whole object is compared.
    EXPECT_EQ(ok("session.terminal_title", with_session(quiet)),
              json::Value(json::Object{{"sessionID", json::Value(quiet)},
                                       {"title", json::Value(nullptr)}}));

    const std::string id = spawn_shell();
    // The text contains )" after the arithmetic, which would end a plain raw string, hence the js
    // delimiter. JSON turns \\033 and \\007 into \033 and \007, which printf expands to ESC and
    // BEL around the title sequence. The shell computes 6*7, so "build-42" shows that the
    // command's output was read, not its typed text.
    ok("session.send_text",
       with_session(id, R"js(,"text":"printf '\\033]0;build-%s\\007' $((6*7))","submit":true)js"));
    const auto title = [&] {
        return text_of(member(ok("session.terminal_title", with_session(id)), "title"));
    };
    EXPECT_TRUE(pemu::test::eventually([&] { return title() == "build-42"; }, 60s)) << title();
}

TEST_F(SessionMarksDaemon, UnknownSessionsAreNotFound) {
    const std::string unknown = "s_000000000000";
    const std::pair<std::string, std::string> requests[] = {
        {"session.rename", with_session(unknown, R"(,"title":"x")")},
        {"session.rename", with_session(unknown, R"(,"title":"fix-it","by":"agent")")},
        {"session.rename", with_session(unknown, R"(,"title":"x","by":"agentForUser")")},
        {"session.mark_seen", with_session(unknown)},
        {"session.mark_unread", with_session(unknown)},
        {"session.reveal", with_session(unknown)},
    };
    for (const auto& [method, params] : requests) {
        SCOPED_TRACE(method + " " + params);
        const json::Value answer = call(method, params);
        EXPECT_EQ(error_code(answer), "not_found");
        EXPECT_EQ(error_message(answer), "no session " + unknown);
    }
    // This request names an unknown session by the bare id, without the "no session " prefix the
    // others use.
    const json::Value title = call("session.terminal_title", with_session(unknown));
    EXPECT_EQ(error_code(title), "not_found");
    EXPECT_EQ(error_message(title), unknown);
    // Both the session and `by` are wrong here, and bad_request is expected: the value of `by` is
    // checked before the session is looked up.
    const json::Value bad = call("session.rename", with_session(unknown, R"(,"title":"x","by":"bot")"));
    EXPECT_EQ(error_code(bad), "bad_request");
}

}  // namespace
}  // namespace session_marks_daemon_test
}  // namespace pemu::engine
