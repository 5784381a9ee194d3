/*
 * Checks the bridge where no daemon answers: who is stamped on a request, how failures read, which
 * agent kinds are offered, and what is refused early. Where a test needs a bridge that can reach
 * nothing, its socket path names a file absent from a fresh temporary directory. An attempt to
 * connect then fails with a text starting "daemon socket: ", so any other text shows that the
 * bridge refused the call before the connection mattered.
 */
#include "pemu/mcp/bridge.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace {

using namespace std::chrono_literals;

TEST(Bridge, ActorIsStampedOnAgentActionsOnly) {
    Bridge bridge;
    bridge.caller = "s_caller";
    struct Case {
        std::string method;
        std::string params;
        std::string sent;
    };
    // An actor already in the parameters is overwritten, so s_other becomes s_caller. Methods that
    // announce no agent action pass unchanged, and so do parameters that are not an object, since
    // an array or null has no place for a member.
    const Case cases[] = {
        {"session.spawn", R"({"kind":"shell"})", R"({"actor":"s_caller","kind":"shell"})"},
        {"workspace.mutate", R"({"actor":"s_other"})", R"({"actor":"s_caller"})"},
        {"session.open_api_request", "{}", R"({"actor":"s_caller"})"},
        {"session.list", "{}", "{}"},
        {"hook.report", R"({"kind":"claude-hook"})", R"({"kind":"claude-hook"})"},
        {"session.kill", "[1]", "[1]"},
        {"session.kill", "null", "null"},
    };
    for (const Case& c : cases) {
        auto params = json::parse(c.params);
        ASSERT_TRUE(params);
        EXPECT_EQ(json::to_text(bridge.stamp_actor(c.method, *params)), c.sent) << c.method;
    }
    // With no caller set there is nothing to stamp, even on a method that would otherwise carry an
    // actor.
    Bridge anonymous;
    EXPECT_EQ(json::to_text(anonymous.stamp_actor("session.spawn", json::Value(json::Object{}))),
              "{}");
    int announced = 0;
    for (const std::string_view method :
         {"app.perform", "session.fork", "session.kill", "session.wake", "session.spawn",
          "session.reveal", "session.resume", "workspace.mutate", "session.hibernate",
          "session.open_api_request", "session.remove", "session.spawn_tracked"}) {
        announced += announces_agent_action(method) ? 1 : 0;
    }
    // Twelve names are tried and ten must count. The sum does not tell which two are left out, so
    // a changed total has to be traced name by name.
    EXPECT_EQ(announced, 10);
}

TEST(Bridge, FailuresReadAsSentences) {
    EXPECT_EQ(render_failure(ControlFailure::timed_out()), "daemon request timed out");
    EXPECT_EQ(render_failure(ControlFailure::cancelled()), "request cancelled");
    EXPECT_EQ(render_failure(ControlFailure::text("plain")), "plain");
    EXPECT_EQ(
        render_failure(ControlFailure{ControlFailure::Kind::Remote,
                                      {},
                                      {},
                                      proto::ControlError(proto::ControlCode::busy, "try later")}),
        "busy: try later");
    // Just the prefix is compared, because the rest comes from the operating system's error.
    const auto io =
        render_failure(ControlFailure::from_os(platform::Error::from_errno(ENOENT, "connect")));
    EXPECT_TRUE(io.starts_with("daemon socket: ")) << io;
}

TEST(Bridge, MissingSocketAndCancellationFailBeforeAnyRequest) {
    const pemu::test::TempDir dir("pemu-bridge");
    Bridge bridge;
    bridge.socket_path = dir.path() / "missing.sock";
    auto missing = bridge.request("hello", json::Value(json::Object{}), 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("daemon socket: ")) << missing.error();

    // The socket is still missing, so this text shows that cancellation wins over the connection
    // error.
    bridge.cancellation.cancel();
    auto cancelled = bridge.request("hello", json::Value(json::Object{}), 5s);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "request cancelled");

    // A new bridge is needed because the first one stays cancelled. The longest duration cannot be
    // added to a positive clock reading without overflow, and it is refused as a timeout although
    // the socket is missing too.
    Bridge forever;
    forever.socket_path = bridge.socket_path;
    auto invalid =
        forever.request("hello", json::Value(json::Object{}), std::chrono::nanoseconds::max());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid request timeout");
}

}  // namespace
}  // namespace pemu::mcp

namespace pemu::mcp {
namespace {

TEST(Bridge, OfferedKindsComeFromTheReadinessReply) {
    struct Case {
        const char* reply;
        const char* kinds;  // joined by commas, or the reading failure
    };
    // The result is sorted and always holds shell, even for an empty list. generic is dropped and
    // claude-code is offered as claude, so codex, claude-code, codex, aider and claude shrink to
    // "aider,claude,codex,shell". Case counts: Shell and shell stay two entries, capitals first.
    const Case cases[] = {
        {R"({"agents":[]})", "shell"},
        {R"({"agents":[{"kind":"shell","binary":"b"},{"kind":"generic","binary":"b"}]})", "shell"},
        {R"({"agents":[{"kind":"claude-code","binary":"b"},{"kind":"codex","binary":"b"},{"kind":"generic","binary":"b"},)"
         R"({"kind":"shell","binary":"b"}]})",
         "claude,codex,shell"},
        {R"({"agents":[{"kind":"codex","binary":"b"},{"kind":"claude-code","binary":"b","show_in_quick_create":true},)"
         R"({"kind":"codex","binary":"b"},{"kind":"aider","binary":"b"},{"kind":"claude","binary":"b"}]})",
         "aider,claude,codex,shell"},
        // A short label names the agent; two equal labels are offered once;
        // an empty label falls back to the kind.
        {R"({"agents":[{"kind":"open-code","binary":"b","descriptor":{"id":"open-code","displayName":"OpenCode",)"
         R"("shortLabel":"oc"}},{"kind":"other","binary":"b","descriptor":{"id":"other","displayName":"O",)"
         R"("shortLabel":"oc"}},{"kind":"claude-code","binary":"b","descriptor":{"id":"claude-code",)"
         R"("displayName":"Claude Code","shortLabel":""}}]})",
         "claude,oc,shell"},
        {R"({"agents":[{"kind":"Shell","binary":"b"}]})", "Shell,shell"},
        {R"({})", "invalid agent.readiness response: missing field `agents`"},
        {R"({"agents":[{"path":"/bin/x"}]})",
         "invalid agent.readiness response: missing field `kind`"},
    };
    for (const Case& c : cases) {
        auto reply = json::parse(c.reply);
        ASSERT_TRUE(reply) << c.reply;
        auto readiness = record::read_value<proto::AgentReadinessResult>(*reply);
        std::string text;
        if (readiness) {
            for (const std::string& kind : offered_kinds(*readiness)) {
                text += (text.empty() ? "" : ",") + kind;
            }
        } else {
            // The prefix is added here by the test; the row checks the reader's own text after it.
            text = "invalid agent.readiness response: " + readiness.error().display();
        }
        EXPECT_EQ(text, c.kinds) << c.reply;
    }
}

// Without a daemon, a call whose arguments do not fit its tool is refused
// with the check's text before any connection is tried.
TEST(Bridge, CallChecksArgumentsFirst) {
    const pemu::test::TempDir dir("pemu-bridge-call");
    Bridge bridge;
    bridge.socket_path = dir.path() / "missing.sock";
    const auto refused = bridge.call("speak", json::Value(json::Object{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "missing required argument: text");
    // Tool names are matched with their case, so Speak is not speak.
    const auto unknown = bridge.call("Speak", json::Value(json::Object{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown or unavailable tool: Speak");
    // Listing the tools does need the daemon, so the same bridge now reports the socket.
    const auto listed = bridge.tool_definitions();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("daemon socket: ")) << listed.error();
}

}  // namespace
}  // namespace pemu::mcp
