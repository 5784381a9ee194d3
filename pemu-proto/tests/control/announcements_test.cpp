/*
 * Checks how a control request becomes an agent-action event and how that event is written as
 * JSON. One table sends method and parameter pairs through `announcement`, a second test asks
 * `announces` about bare method names, and a third compares the written text of events. The two
 * functions are pinned apart on purpose of their results: `session.spawn_tracked` can yield an
 * event from `announcement`, yet `announces` is expected to say no to it. The last test also ties
 * the action names to the numeric order of `AgentAction`, so reordering the enum makes it fail.
 */
#include "pemu/proto/control/announcements.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace announcements_test {
namespace {

using pemu::proto::AgentAction;
using pemu::proto::AgentActionEvent;
using pemu::proto::announcement;
using pemu::proto::announces;

struct Case {
    const char* method;
    const char* params;  // JSON text; nullptr for absent parameters
    // `std::nullopt` means the request yields no event, either because the method has none or
    // because its parameters name no usable sender.
    std::optional<AgentActionEvent> expected;
};

// Leaving `command` out gives an absent command, which the comparison in the table tells apart
// from an empty string.
AgentActionEvent ev(const char* sender, AgentAction action,
                    std::optional<std::string> command = {}) {
    return AgentActionEvent{sender, action, std::move(command)};
}

// For most methods the sender is `actor`, which must be a non-empty string: a missing, empty or
// numeric one gives no event. `session.spawn_tracked` takes `senderID` instead and ignores
// `actor`. A spawn is a `new_note` only when `kind` is exactly the string "note"; "Note" or an
// object holding a `note` key falls back to `new_tab`.
TEST(AgentActions, Announcement) {
    // For `workspace.mutate` the event depends on the mutation's `type`, and an unlisted or
    // non-string type gives none. `zoomPane` also looks at `paneId`: "p1" gives `zoom_pane`, while
    // null or a missing key gives `unzoom_pane`. For `app.perform` a bad or missing `action` still
    // announces, just without a command, so `"action":3` yields `app_action` alone.
    const Case cases[] = {
        {"session.kill", R"({"sessionID":"s_1","actor":"s_2"})",
         ev("s_2", AgentAction::stop_agent)},
        {"session.kill", R"({"sessionID":"s_1"})", std::nullopt},
        {"session.kill", R"({"sessionID":"s_1","actor":""})", std::nullopt},
        {"session.kill", R"({"sessionID":"s_1","actor":7})", std::nullopt},
        {"session.kill", nullptr, std::nullopt},
        {"session.kill", R"(["actor","s_2"])", std::nullopt},
        {"session.spawn", R"({"actor":"a","kind":"note"})", ev("a", AgentAction::new_note)},
        {"session.spawn", R"({"actor":"a","kind":"codex"})", ev("a", AgentAction::new_tab)},
        {"session.spawn", R"({"actor":"a","kind":{"note":{}}})", ev("a", AgentAction::new_tab)},
        {"session.spawn", R"({"actor":"a","kind":"Note"})", ev("a", AgentAction::new_tab)},
        {"session.spawn_tracked", R"({"senderID":"s_2","spawn":{"kind":"note"}})",
         ev("s_2", AgentAction::new_note)},
        {"session.spawn_tracked", R"({"senderID":"s_2","kind":"note"})",
         ev("s_2", AgentAction::new_note)},
        // "spawn" present wins, whatever its type.
        {"session.spawn_tracked", R"({"senderID":"s_2","spawn":5,"kind":"note"})",
         ev("s_2", AgentAction::new_tab)},
        {"session.spawn_tracked", R"({"actor":"s_2","spawn":{"kind":"note"}})", std::nullopt},
        {"session.fork", R"({"actor":"a"})", ev("a", AgentAction::new_tab)},
        {"session.wake", R"({"actor":"a"})", ev("a", AgentAction::wake_agent)},
        {"session.reveal", R"({"actor":"a"})", ev("a", AgentAction::show_tab)},
        {"session.resume", R"({"actor":"a"})", ev("a", AgentAction::resume_agent)},
        {"session.hibernate", R"({"actor":"a"})", ev("a", AgentAction::sleep_agent)},
        {"session.open_api_request", R"({"actor":"a"})", ev("a", AgentAction::open_api_request)},
        {"app.perform", R"({"actor":"a","action":"x"})", ev("a", AgentAction::app_action, "x")},
        {"app.perform", R"({"actor":"a","action":3})", ev("a", AgentAction::app_action)},
        {"app.perform", R"({"actor":"a"})", ev("a", AgentAction::app_action)},
        {"session.list", R"({"actor":"a"})", std::nullopt},
        {"Session.kill", R"({"actor":"a"})", std::nullopt},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"zoomPane","paneId":"p1"}})",
         ev("a", AgentAction::zoom_pane)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"zoomPane","paneId":null}})",
         ev("a", AgentAction::unzoom_pane)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"zoomPane"}})",
         ev("a", AgentAction::unzoom_pane)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"breakPane"}})", std::nullopt},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":7}})", std::nullopt},
        {"workspace.mutate", R"({"actor":"a"})", std::nullopt},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"selectTab"}})",
         ev("a", AgentAction::show_tab)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"moveNode"}})",
         ev("a", AgentAction::move_pane)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"equalizeTab"}})",
         ev("a", AgentAction::equalize_panes)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"moveWorkspace"}})",
         ev("a", AgentAction::change_workspaces)},
        {"workspace.mutate", R"({"actor":"a","mutation":{"type":"openProjectAgent"}})",
         ev("a", AgentAction::new_tab)},
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so the trace tells which one failed. The
        // conditional is needed because appending a null `const char*` to a `std::string` is
        // undefined.
        SCOPED_TRACE(std::string(c.method) + " " + (c.params ? c.params : "(absent)"));
        // Declared outside the `if` so the parsed value is still alive when its address is passed
        // to `announcement` below.
        std::optional<pemu::json::Value> params;
        if (c.params) {
            auto parsed = pemu::json::parse(c.params);
            // Row text that does not parse ends the whole test here, before the result is
            // dereferenced on the next line.
            ASSERT_TRUE(parsed);
            params = std::move(*parsed);
        }
        // Absent parameters go in as a null pointer, a different input from a JSON null or an
        // empty object. The pointer is taken from inside the optional, so it is formed only when a
        // value was parsed.
        EXPECT_EQ(announcement(c.method, params ? &*params : nullptr), c.expected);
    }
}

// `announces` sees just the method name, so it can't tell whether a given request will produce an
// event: `session.kill` passes here although the table above has `session.kill` rows with no
// event.
TEST(AgentActions, AnnouncingMethods) {
    for (const char* m : {"app.perform", "session.fork", "session.kill", "session.wake",
                          "session.spawn", "session.reveal", "session.resume", "workspace.mutate",
                          "session.hibernate", "session.open_api_request"}) {
        EXPECT_TRUE(announces(m)) << m;
    }
    // The match is exact: a capital letter, a trailing space or an empty name is refused.
    for (const char* m :
         {"session.spawn_tracked", "Session.kill", "session.kill ", "", "session.list"}) {
        EXPECT_FALSE(announces(m)) << m;
    }
}

}  // namespace
}  // namespace announcements_test

namespace announcements_test {
namespace {

// The sender is written under the key `sessionID`, and `command` is left out of the object when
// absent rather than written as null.
TEST(AgentActions, EventWrittenAsTheEventParameters) {
    using pemu::proto::AgentAction;
    const AgentActionEvent plain{"s_2", AgentAction::show_tab, std::nullopt};
    EXPECT_EQ(pemu::record::write_text(plain), R"({"sessionID":"s_2","action":"show_tab"})");
    const AgentActionEvent app{"s_2", AgentAction::app_action, "toggleSidebar"};
    EXPECT_EQ(pemu::record::write_text(app),
              R"({"sessionID":"s_2","action":"app_action","command":"toggleSidebar"})");
    // The counting writer has to give the exact byte length of the text, here with the optional
    // field present.
    EXPECT_EQ(pemu::record::write_count(app), pemu::record::write_text(app).size());
    // The wire names in declaration order.
    const char* names[] = {"new_tab",          "new_note",   "close_tab",   "show_tab",
                           "rename_tab",       "move_tab",   "split_pane",  "move_pane",
                           "close_pane",       "focus_pane", "zoom_pane",   "unzoom_pane",
                           "equalize_panes",   "swap_panes", "resize_pane", "change_workspaces",
                           "open_api_request", "stop_agent", "sleep_agent", "wake_agent",
                           "resume_agent",     "app_action"};
    // Adding or removing an action without updating the list stops the build here, before the loop
    // can pair names with the wrong values.
    static_assert(std::size(names) == pemu::proto::agent_action_count);
    // The index is cast straight to the enum, so this relies on the values running from 0 without
    // gaps. `app_action` is written without a command too, which is why one expected text fits
    // each name.
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const AgentActionEvent e{"s", static_cast<AgentAction>(i), std::nullopt};
        EXPECT_EQ(pemu::record::write_text(e),
                  std::string(R"({"sessionID":"s","action":")") + names[i] + "\"}");
    }
}

}  // namespace
}  // namespace announcements_test
