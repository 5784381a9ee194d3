// What a session's program signals through its terminal reaches the event
// stream of the real daemon: bells, clipboard writes and desktop
// notifications, each reported once; the title it sets and its exit, as
// updates of its record.

#include <gtest/gtest.h>

#include <functional>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine::control::test {
namespace {

class TerminalEvents : public DaemonTest {
  protected:
    TerminalEvents() : DaemonTest("pemu-signals") {}
};

TEST_F(TerminalEvents, BellsClipboardWritesAndNotificationsBecomeEvents) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
    control::test::Client events(socket);
    subscribe(events, {"session.bell", "session.clipboard", "session.notification"});
    // Two bells in one go are one event; "aGVsbG8=" is "hello".
    type(id, R"(printf '\a\a\033]52;c;aGVsbG8=\a\033]777;notify;Build;finished\a\033]777;notify;Tests;passed\a')");

    std::vector<json::Value> seen;
    while (seen.size() < 4) {
        auto event = next_event(events, [](const json::Value&) { return true; });
        if (!event) break;
        seen.push_back(*event);
    }
    ASSERT_EQ(seen.size(), 4u);
    // A bell raised while the watcher passes may land a pass after the rest.
    const auto of_kind = [&](const std::string& name) {
        std::vector<json::Value> found;
        for (const auto& event : seen) {
            if (text_of(member(event, "event")) == name) found.push_back(*member(event, "params"));
        }
        return found;
    };
    const auto bells = of_kind("session.bell");
    const auto clipboards = of_kind("session.clipboard");
    const auto notifications = of_kind("session.notification");
    ASSERT_EQ(bells.size(), 1u);
    ASSERT_EQ(clipboards.size(), 1u);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(bells[0], json::Value(json::Object{{"sessionId", json::Value(id)}}));
    const json::Value& clipboard = clipboards[0];
    EXPECT_EQ(text_of(member(clipboard, "sessionId")), id);
    EXPECT_EQ(text_of(member(clipboard, "text")), "hello");
    EXPECT_NE(member(clipboard, "sessionCreatedAt"), nullptr);
    EXPECT_NE(member(clipboard, "occurredAt"), nullptr);
    const json::Value& first = notifications[0];
    const json::Value& second = notifications[1];
    EXPECT_EQ(text_of(member(first, "title")), "Build");
    EXPECT_EQ(text_of(member(first, "body")), "finished");
    EXPECT_EQ(text_of(member(second, "title")), "Tests");
    EXPECT_EQ(text_of(member(second, "body")), "passed");
    // "osc-<ns>-<counter>": the counters of one pass follow each other.
    const std::string a = text_of(member(first, "id"));
    const std::string b = text_of(member(second, "id"));
    ASSERT_TRUE(a.starts_with("osc-") && b.starts_with("osc-")) << a << " " << b;
    EXPECT_EQ(std::stoull(b.substr(b.rfind('-') + 1)), std::stoull(a.substr(a.rfind('-') + 1)) + 1);

    // Nothing more is reported for what was reported once.
    type(id, "echo QUIET");
    ASSERT_TRUE(screen_shows(id, "\nQUIET"));
    EXPECT_FALSE(events.read_line(std::chrono::seconds(1)));
}

// Nothing but the program's own output changes the record here: the title
// it sets and its exit reach subscribers as updates of its record, in that
// order.
TEST_F(TerminalEvents, TheProgramsTitleAndExitBecomeRecordUpdates) {
    control::test::Client events(socket);
    subscribe(events, "session.updated");
    const std::string id = text_of(member(
        ok("session.spawn",
           R"({"kind":"generic","cwd":"/","argv":["sh","-c","printf '\\033]0;build-%s\\007' 42; read x; exit 3"]})"),
        "id"));
    const auto of_session = [&](const std::function<bool(const json::Value&)>& wanted) {
        return next_event(events, [&](const json::Value& event) {
            const json::Value& record = *member(event, "params");
            return text_of(member(record, "id")) == id && wanted(record);
        });
    };
    auto titled =
        of_session([](const json::Value& r) { return text_of(member(r, "title")) == "build-42"; });
    ASSERT_TRUE(titled.has_value()) << screen_text(id);
    EXPECT_EQ(json::to_text(*member(*member(*titled, "params"), "titleSource")), "5");

    type(id, "go");
    auto ended = of_session([](const json::Value& r) {
        return json::to_text(*member(r, "status")).find("exited") != std::string::npos;
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(json::to_text(*member(*member(*ended, "params"), "status")).find("3"),
              std::string::npos)
        << json::to_text(*member(*ended, "params"));
}

// One pass that sees a title, a bell, a notification and a clipboard write
// publishes the bell first, then the session's record, then its clipboard
// and notification: clients apply the record before what follows from it.
TEST_F(TerminalEvents, OnePassPublishesBellThenRecordThenItsSignals) {
    control::test::Client events(socket);
    subscribe(events, {"session.bell", "session.updated", "session.clipboard", "session.notification"});
    // bash prints it all in one write, a second after the session settled.
    const std::string id = text_of(member(
        ok("session.spawn",
           R"({"kind":"generic","cwd":"/","argv":["bash","-c","sleep 1; printf '\\033]0;ordered\\a\\a\\033]9;done here\\a\\033]52;c;aGVsbG8=\\a'; read x"]})"),
        "id"));

    std::vector<std::string> order;
    std::string seen;
    while (order.size() < 40) {
        auto event = next_event(events, [](const json::Value&) { return true; });
        if (!event) break;
        const json::Value* params = member(*event, "params");
        const std::string name = text_of(member(*event, "event"));
        if (name == "session.updated" && text_of(member(*params, "id")) != id) continue;
        order.push_back(name);
        seen += json::to_text(*event) + "\n";
        if (name == "session.notification") break;
    }
    ASSERT_GE(order.size(), 4u) << seen;
    const std::vector<std::string> tail(order.end() - 4, order.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"session.bell", "session.updated", "session.clipboard",
                                              "session.notification"}))
        << seen;
}

}  // namespace
}  // namespace pemu::engine::control::test
