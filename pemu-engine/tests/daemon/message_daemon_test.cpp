// session.deliver_message through the real daemon's socket into a real
// program on a terminal: each message reaches it once, a message without
// submit adds no Enter, and a hibernated session is woken for it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using control::test::quoted;
using control::test::text_of;
using control::test::with_session;

// Checks message delivery in two places: the JSON answers from the daemon's control socket and the
// text on the session's screen. A test starts a shell loop as its program, sends messages with a
// chosen sender, id and submit flag, and waits for the loop's "got-" reply, which shows that the
// program read the line and not just that the daemon accepted it. Messages to one session go into
// the same terminal in order, so the reply to a last message works as a fence before earlier text
// is counted or ruled out.
class MessageDaemon : public control::test::DaemonTest {
  protected:
    MessageDaemon() : DaemonTest("pemu-msg") {}

    // A program that answers each line it reads with "got-<line>".
    std::string spawn_reader(const std::string& extra = "") {
        // The object stays open after argv so that `extra` can add keys; it has to start with a
        // comma, and the brace is closed after it.
        const json::Value record = ok(
            "session.spawn",
            R"({"kind":"generic","cwd":"/","argv":["/bin/sh","-c","echo reader-ready; while read line; do echo got-$line; done"])" +
                extra + "}");
        const std::string id = text_of(member(record, "id"));
        // The shell prints this just before its loop, so a message sent afterwards meets a running
        // program. A failed wait is recorded, but the id is still returned.
        EXPECT_TRUE(screen_shows(id, "reader-ready")) << screen_text(id);
        return id;
    }

    // Hands back the whole answer, refusals included, so a test can look for either "ok" or an
    // error.
    json::Value deliver(const std::string& id, const std::string& message_id,
                        const std::string& text, bool submit, const std::string& sender = "tester") {
        return call("session.deliver_message",
                    with_session(id, ",\"senderID\":" + quoted(sender) + ",\"messageID\":" +
                                         quoted(message_id) + ",\"text\":" + quoted(text) +
                                         ",\"submit\":" + (submit ? "true" : "false")));
    }

    // Needs a successful answer, since "ok" is dereferenced without a check.
    static std::string delivery(const json::Value& answer) {
        return text_of(member(*member(answer, "ok"), "delivery"));
    }
    // A missing flag or one that is not a boolean counts as false, so a first delivery may leave
    // it out.
    static bool duplicate(const json::Value& answer) {
        const json::Value* flag = member(*member(answer, "ok"), "duplicate");
        return flag != nullptr && flag->if_bool() != nullptr && *flag->if_bool();
    }

    // The search resumes one character past each hit, so overlapping hits count too: "aaa" holds
    // "aa" twice.
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(MessageDaemon, AMessageReachesTheProgramOnceHoweverOftenItIsSent) {
    const std::string id = spawn_reader();
    const json::Value first = deliver(id, "m1", "hello", true);
    ASSERT_NE(member(first, "ok"), nullptr) << json::to_text(first);
    EXPECT_EQ(delivery(first), "sent");
    EXPECT_FALSE(duplicate(first));
    const json::Value again = deliver(id, "m1", "hello", true);
    ASSERT_NE(member(again, "ok"), nullptr) << json::to_text(again);
    EXPECT_EQ(delivery(again), "sent");
    EXPECT_TRUE(duplicate(again));
    // Another sender's m1 is another message.
    EXPECT_EQ(delivery(deliver(id, "m1", "later", true, "someone-else")), "sent");
    // This line was typed last, so once its reply shows, a second "hello" would have been answered
    // already and the count below can be trusted.
    ASSERT_TRUE(screen_shows(id, "got-later")) << screen_text(id);
    EXPECT_EQ(count(screen_text(id), "got-hello"), 1U) << screen_text(id);

    // Only submit differs from the first m1. An id is bound to the whole message, so a changed
    // flag is a conflict and not a repeat.
    const json::Value conflict = deliver(id, "m1", "hello", false);
    EXPECT_EQ(error_code(conflict), "message_id_conflict");

    // The receipts are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat((support / "message-receipts-v1.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(MessageDaemon, WithoutSubmitTheTextIsTypedAsItIsWithNoEnter) {
    const std::string id = spawn_reader();
    EXPECT_EQ(delivery(deliver(id, "part-1", "abc", false)), "sent");
    // The Enter of this second part ends the shell's read for both parts.
    EXPECT_EQ(delivery(deliver(id, "part-2", "def", true)), "sent");
    // One line: nothing ended the first part.
    EXPECT_TRUE(screen_shows(id, "got-abcdef")) << screen_text(id);
}

TEST_F(MessageDaemon, AHibernatedSessionIsWokenAndTheMessageArrives) {
    const std::string id = spawn_reader();
    ok("session.hibernate", with_session(id));
    EXPECT_EQ(delivery(deliver(id, "wake-1", "after-sleep", true)), "sent");
    EXPECT_TRUE(screen_shows(id, "got-after-sleep")) << screen_text(id);
    const auto record = listed(id);
    ASSERT_TRUE(record);
    // A record has this key only while its session hibernates, so its absence shows the session is
    // awake again.
    EXPECT_EQ(member(*record, "hibernation"), nullptr) << json::to_text(*record);
}

TEST_F(MessageDaemon, RefusalsComeBeforeAnythingIsWritten) {
    const std::string id = spawn_reader();
    const json::Value unknown = deliver("s_00000000dead", "m1", "x", true);
    EXPECT_EQ(error_code(unknown), "not_found");
    EXPECT_EQ(error_message(unknown), "s_00000000dead");
    const json::Value bad = deliver(id, std::string(257, 'm'), "never", true);
    EXPECT_EQ(error_code(bad), "bad_request");
    EXPECT_EQ(error_message(bad), "invalid message identity");
    // An accepted message after the refused one is the fence: had "never" been typed, it would be
    // on the screen before "got-checked".
    EXPECT_EQ(delivery(deliver(id, "m-ok", "checked", true)), "sent");
    ASSERT_TRUE(screen_shows(id, "got-checked")) << screen_text(id);
    EXPECT_EQ(screen_text(id).find("never"), std::string::npos) << screen_text(id);
}

// A tracked task reaches its assignee's terminal through the same
// delivery, named by the task id its caller can recompute.
TEST_F(MessageDaemon, ASubmittedTaskIsTypedIntoTheAssigneeOnce) {
    // Wide enough for the task's first line on one row.
    const std::string id = spawn_reader(R"(,"initialCols":200,"initialRows":40)");
    // Kept in a variable so that the repeat below is the same request to the byte.
    const std::string submit = R"({"caller_id":"caller-1","request_id":"req-1","session_id":)" +
                               quoted(id) + R"(,"text":"count the files"})";
    const json::Value first = ok("task.submit", submit);
    EXPECT_EQ(json::to_text(*member(first, "ok")), "true") << json::to_text(first);
    const json::Value* task = member(first, "task");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(json::to_text(*member(*task, "revision")), "1");
    // printf '["caller-1","req-1"]' | sha256sum
    const std::string task_id =
        "task_03e268b8f00dcab34381e58c3af74973cd2e1e5e20322143790ba3ac66a8a864";
    EXPECT_EQ(text_of(member(*task, "task_id")), task_id);
    ASSERT_TRUE(screen_shows(id, "got-count the files")) << screen_text(id);
    // The echo of the task's later lines may still come while the program
    // answers its first line, which then starts mid-row and wraps.
    const std::string unwrapped =
        text_of(member(ok("session.read_screen", with_session(id, R"(,"unwrap":true)")), "text"));
    // The text sought is 15 + 69 + 23 = 107 characters long, so on 200 columns it stays on one row
    // only with at most 93 characters before it. Reading unwrapped makes the search independent of
    // that.
    EXPECT_NE(unwrapped.find("got-[Pemu task " + task_id + " from session caller-1]"),
              std::string::npos)
        << unwrapped;

    const json::Value again = ok("task.submit", submit);
    EXPECT_EQ(json::to_text(*member(again, "duplicate")), "true") << json::to_text(again);
    EXPECT_EQ(delivery(deliver(id, "after-task", "marker", true)), "sent");
    ASSERT_TRUE(screen_shows(id, "got-marker")) << screen_text(id);
    // The marker went in after the repeated submit, so a second typing of the task would have been
    // answered by now.
    EXPECT_EQ(count(screen_text(id), "got-count the files"), 1U) << screen_text(id);
}

}  // namespace
}  // namespace pemu::engine
