// The layout tools against the real daemon's workspace store, with real
// shell sessions: what get_layout reports, what each manage_layout action
// changes, and that the replies show the snapshots the daemon returned.
// A scripted peer plays the revision conflicts a busy layout causes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "scripted_peer.hpp"

namespace pemu::mcp {
namespace layout_daemon_test {
namespace {

using namespace std::chrono_literals;

// Gives a value's JSON text, for comparing whole values and for failure messages. It also quotes:
// a string value comes back with its quotation marks, so `text(json::Value(name))` can be spliced
// into a hand-written JSON request as it is. The literals compared with it list their keys
// alphabetically.
std::string text(const json::Value& value) { return json::to_text(value); }

// Gives the empty string when `id` is missing or not a string, so a caller can test for emptiness
// and print the whole reply.
std::string text_at_id(const json::Value& value) {
    const json::Value* id = value.find("id");
    return id != nullptr && id->is_string() ? id->as_string() : std::string();
}

// A missing key records a failure but doesn't stop the test, so nested lookups such as
// `at(at(reply, "tab"), "tab_id")` can be written in one line. The returned reference points into
// `value`, which has to outlive it.
const json::Value& at(const json::Value& value, std::string_view key) {
    // Static, because the function returns a reference and a local fallback would be gone by the
    // time the caller looked at it.
    static const json::Value missing;
    const json::Value* found = value.find(key);
    EXPECT_NE(found, nullptr) << key << " in " << text(value);
    return found != nullptr ? *found : missing;
}

// A tab view without what a running shell may change at any moment (its
// title and status), so that two reads of one layout compare equal.
json::Value shape(json::Value view) {
    // `view` is taken by value, so the erasing below works on a copy and the caller's reply stays
    // whole.
    if (json::Object* object = view.if_object()) {
        // A member named `session_id` marks the object for one session's pane. An object without
        // it keeps its title and status, so a difference there still fails the comparison.
        if (object->contains("session_id")) {
            object->erase("title");
            object->erase("status");
        }
        // Goes down through nested objects, which is how both halves of a split are reached.
        // Arrays are returned unchanged. Only the mapped values are replaced here, never the keys,
        // so the loop's iteration stays valid.
        for (auto& [key, member] : *object) member = shape(std::move(member));
    }
    return view;
}

// Helpers that return a value record a failure and hand back an empty result, while the void ones
// use ASSERT, which leaves just the helper: the calling test goes on after it. Edits made through
// `mutate` and `dock` bypass the layout tools, so a test can build its starting layout without
// relying on what it is about to check.
class LayoutTools : public LiveDaemon {
  protected:
    static std::uint64_t revision() {
        auto snapshot = bridge().workspace_snapshot();
        // The message is evaluated only when the check fails, which is when `error()` exists. The
        // same holds for the other checks that stream an error.
        EXPECT_TRUE(snapshot) << snapshot.error();
        return snapshot ? snapshot->revision : 0;
    }

    // One edit sent as a client of the daemon would, outside the tools.
    static proto::WorkspaceSnapshot mutate(const std::string& mutation) {
        // The revision is read just before the edit, since the daemon takes an edit against the
        // revision it names. There is no retry, so nothing else may edit the layout between the
        // two requests.
        const json::Value answer =
            ok("workspace.mutate", "{\"expectedRevision\":" + std::to_string(revision()) +
                                       ",\"mutation\":" + mutation + "}");
        // The daemon answers an edit with the whole new snapshot, so callers can look up new ids
        // in it without another read.
        auto snapshot = record::read_value<proto::WorkspaceSnapshot>(answer);
        EXPECT_TRUE(snapshot) << text(answer);
        return snapshot ? std::move(*snapshot) : proto::WorkspaceSnapshot();
    }

    // A new workspace whose selected tab shows `session`; the tab's id.
    static std::string workspace_showing(const std::string& session) {
        // Naming the workspace after the session keeps names distinct within a test and lets later
        // checks expect `"ws-" + session`.
        const std::string name = "ws-" + session;
        const proto::WorkspaceSnapshot made =
            mutate(R"({"type":"createWorkspace","name":)" + text(json::Value(name)) + "}");
        std::string id;
        // The request carries no id for the new workspace, so the one in the snapshot is found by
        // its name.
        for (const auto& workspace : made.workspaces) {
            if (workspace.name == name) id = workspace.id;
        }
        EXPECT_FALSE(id.empty());
        // `select` is true so that the tab becomes the workspace's selected one, which
        // GetLayoutReadsWithoutACaller relies on. The new tab's id is then found by locating the
        // session in the returned snapshot.
        const proto::WorkspaceSnapshot shown = mutate(
            R"({"type":"createTab","workspaceId":)" + text(json::Value(id)) + R"(,"sessionId":)" +
            text(json::Value(session)) + R"(,"select":true,"title":null})");
        auto placed = layout::locate(shown, session);
        EXPECT_TRUE(placed) << placed.error();
        return placed ? placed->tab : std::string();
    }

    // `session` shown on the right of `beside`'s pane.
    static void dock(const std::string& session, const std::string& beside) {
        // Reads the layout anew, because a split is addressed by tab and pane id and the caller
        // knows just the session.
        auto current = bridge().workspace_snapshot();
        ASSERT_TRUE(current) << current.error();
        auto target = layout::locate(*current, beside);
        ASSERT_TRUE(target) << target.error();
        // The edge is given from the target's point of view: `right` puts the new pane in the
        // second half of a side-by-side split.
        mutate(R"({"type":"splitPane","tabId":)" + text(json::Value(target->tab)) +
               R"(,"target":)" + text(json::Value(target->pane)) + R"(,"sessionId":)" +
               text(json::Value(session)) + R"(,"edge":"right"})");
    }

    // The reply's tab view against the daemon's own snapshot read now.
    static void expect_daemon_shows(const json::Value& reply) {
        // Holds only while no other edit lands between the reply and this read, so call it
        // straight after the action it checks.
        auto now = bridge().workspace_snapshot();
        ASSERT_TRUE(now) << now.error();
        auto sessions = bridge().sessions();
        ASSERT_TRUE(sessions) << sessions.error();
        EXPECT_EQ(at(reply, "revision"), json::Value(now->revision));
        const json::Value& tab = at(reply, "tab");
        // A reply whose tab is null, as after closing a tab's last pane, can't be checked with
        // this helper.
        ASSERT_TRUE(tab.is_object()) << text(reply);
        // The expected view is built by the same `tab_view` from a fresh snapshot and session
        // list. This proves that the reply is current, not that the view itself is right; the
        // tests check single fields for that.
        const json::Value daemon_view =
            layout::tab_view(*now, at(tab, "tab_id").as_string(), *sessions);
        EXPECT_EQ(text(shape(tab)), text(shape(daemon_view)));
    }
};

// The caller shown beside another session: zoom, unzoom, then a split
// downwards, each reply as the daemon's snapshot shows it.
TEST_F(LayoutTools, ZoomUnzoomAndSplitFollowTheDaemon) {
    const std::string caller = spawn_shell();
    const std::string other = spawn_shell();
    const std::string tab_id = workspace_showing(caller);
    dock(other, caller);
    const Bridge tools = bridge(caller);

    // No `session_id` is given, so the action falls on the calling session, as `zoomed_session`
    // shows below.
    auto zoomed = tools.call("manage_layout", *json::parse(R"({"action":"zoom"})"));
    ASSERT_TRUE(zoomed) << zoomed.error();
    expect_daemon_shows(*zoomed);
    EXPECT_EQ(at(*zoomed, "ok"), json::Value(true));
    EXPECT_EQ(at(at(*zoomed, "tab"), "zoomed_session"), json::Value(caller));
    EXPECT_EQ(at(at(*zoomed, "tab"), "tab_id"), json::Value(tab_id));
    // Zooming adds no note to its reply; closing a pane does.
    EXPECT_EQ(zoomed->find("note"), nullptr);

    auto unzoomed = tools.call("manage_layout", *json::parse(R"({"action":"unzoom"})"));
    ASSERT_TRUE(unzoomed) << unzoomed.error();
    expect_daemon_shows(*unzoomed);
    // The key must be there with a null value. If it were left out, `at` would record a failure.
    EXPECT_EQ(at(at(*unzoomed, "tab"), "zoomed_session"), json::Value(nullptr));
    EXPECT_GT(at(*unzoomed, "revision").as_number().u64(),
              at(*zoomed, "revision").as_number().u64());

    // Nothing is zoomed now; unzoom still sends its edit.
    auto again = tools.call("manage_layout", *json::parse(R"({"action":"unzoom"})"));
    ASSERT_TRUE(again) << again.error();
    // A revision that has grown is the evidence that an edit was sent, since the layout looks the
    // same before and after.
    EXPECT_GT(at(*again, "revision").as_number().u64(),
              at(*unzoomed, "revision").as_number().u64());

    // `other` is already in this tab, so the split moves its pane instead of adding one. No
    // `beside_session_id` is given, and the pane lands next to the caller's.
    auto split = tools.call(
        "manage_layout",
        json::Object{{"action", "split"}, {"session_id", json::Value(other)}, {"split", "down"}});
    ASSERT_TRUE(split) << split.error();
    expect_daemon_shows(*split);
    const json::Value& view = at(*split, "tab");
    EXPECT_EQ(at(view, "tab_id"), json::Value(tab_id));
    // Still two panes, not three: the old side-by-side split is gone and a stacked one has taken
    // its place, with the caller on top as `first` and the moved session below as `second`.
    EXPECT_EQ(at(view, "pane_count"), json::Value(2));
    EXPECT_EQ(at(at(view, "layout"), "split"), json::Value("stacked"));
    EXPECT_EQ(at(at(at(view, "layout"), "first"), "session_id"), json::Value(caller));
    EXPECT_EQ(at(at(at(view, "layout"), "second"), "session_id"), json::Value(other));
    // The kind comes from the session list passed to the view; a pane in the snapshot carries just
    // its session id.
    EXPECT_EQ(at(at(at(view, "layout"), "second"), "kind"), json::Value("shell"));

    // focus and equalize report the same tab.
    for (const char* action : {"focus", "equalize"}) {
        auto done = tools.call(
            "manage_layout", json::Object{{"action", action}, {"session_id", json::Value(other)}});
        ASSERT_TRUE(done) << action << ": " << done.error();
        expect_daemon_shows(*done);
        EXPECT_EQ(at(at(*done, "tab"), "tab_id"), json::Value(tab_id)) << action;
    }
    auto focused = bridge().get_layout(json::Object{{"session_id", json::Value(other)}});
    ASSERT_TRUE(focused) << focused.error();
    // Read after both actions, so it also shows that equalizing left the focus where the focus
    // action had put it.
    EXPECT_EQ(at(at(*focused, "tabs").as_array().at(0), "focused_session"), json::Value(other));
}

TEST_F(LayoutTools, GetLayoutReadsWithoutACaller) {
    const std::string shown = spawn_shell();
    const std::string hidden = spawn_shell();
    const std::string tab_id = workspace_showing(shown);

    // A running session that no tab shows is an ordinary answer, not an error: `placed` is false
    // and `tabs` is empty.
    auto nowhere = bridge().get_layout(json::Object{{"session_id", json::Value(hidden)}});
    ASSERT_TRUE(nowhere) << nowhere.error();
    EXPECT_EQ(text(*nowhere), R"({"placed":false,"session_id":")" + hidden + R"(","tabs":[]})");

    // An unknown session is simply not shown.
    auto unknown = bridge().call("get_layout", json::Object{{"session_id", "s_nobody"}});
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(at(*unknown, "placed"), json::Value(false));

    // With neither a calling session nor a `session_id` there is nothing to look up, so this one
    // is an error.
    const auto anonymous = bridge().call("get_layout", json::Object{});
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error(), "session_id is required outside a Pemu session");

    // The caller's own layout by default, one view per tab.
    auto own = bridge(shown).call("get_layout", json::Object{});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(at(*own, "placed"), json::Value(true));
    // A reference into `own`, which therefore has to stay alive for the checks below. The size is
    // asserted first because `tabs[0]` needs an element.
    const json::Array& tabs = at(*own, "tabs").as_array();
    ASSERT_EQ(tabs.size(), 1u);
    EXPECT_EQ(at(tabs[0], "tab_id"), json::Value(tab_id));
    EXPECT_EQ(at(tabs[0], "selected"), json::Value(true));
    EXPECT_EQ(at(tabs[0], "workspace"), json::Value("ws-" + shown));
    EXPECT_EQ(at(tabs[0], "sessions"), json::Value(json::Array{json::Value(shown)}));
}

TEST_F(LayoutTools, UnsplitGivesTheSessionItsOwnTab) {
    const std::string caller = spawn_shell();
    const std::string other = spawn_shell();
    const std::string tab_id = workspace_showing(caller);
    const Bridge tools = bridge(caller);

    // Alone in its tab: refused before any edit is sent.
    const std::uint64_t before = revision();
    const auto alone = tools.call("manage_layout", json::Object{{"action", "unsplit"}});
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), caller + " is already alone in its tab");
    EXPECT_EQ(revision(), before);

    dock(other, caller);
    auto unsplit = tools.call(
        "manage_layout", json::Object{{"action", "unsplit"}, {"session_id", json::Value(other)}});
    ASSERT_TRUE(unsplit) << unsplit.error();
    expect_daemon_shows(*unsplit);
    const json::Value& view = at(*unsplit, "tab");
    // The session gets a tab with a new id, but in the same workspace and without being selected,
    // so the view of someone looking at the old tab doesn't jump.
    EXPECT_NE(at(view, "tab_id"), json::Value(tab_id));
    EXPECT_EQ(at(view, "sessions"), json::Value(json::Array{json::Value(other)}));
    EXPECT_EQ(at(view, "workspace"), json::Value("ws-" + caller));
    EXPECT_EQ(at(view, "selected"), json::Value(false)) << "the new tab stays behind";
    // The dock, then the two edits of unsplit.
    EXPECT_EQ(at(*unsplit, "revision"), json::Value(before + 3));

    // The tab that was left keeps the caller's pane and is back to a single one.
    auto left = bridge().get_layout(json::Object{{"session_id", json::Value(caller)}});
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(at(at(*left, "tabs").as_array().at(0), "pane_count"), json::Value(1));
}

TEST_F(LayoutTools, ClosingAPaneKeepsTheSession) {
    const std::string caller = spawn_shell();
    const std::string other = spawn_shell();
    const std::string tab_id = workspace_showing(caller);
    dock(other, caller);
    const Bridge tools = bridge(caller);

    auto closed = tools.call("manage_layout",
                             json::Object{{"action", "close"}, {"session_id", json::Value(other)}});
    ASSERT_TRUE(closed) << closed.error();
    expect_daemon_shows(*closed);
    EXPECT_EQ(at(*closed, "note"), json::Value("the pane closed; the session keeps running"));
    EXPECT_EQ(at(at(*closed, "tab"), "tab_id"), json::Value(tab_id));
    EXPECT_EQ(at(at(*closed, "tab"), "pane_count"), json::Value(1));
    // The list is read again after the close, so the session is looked up in the daemon's present
    // state and not in the reply.
    auto sessions = bridge().sessions();
    ASSERT_TRUE(sessions) << sessions.error();
    auto still = find_session(*sessions, other);
    ASSERT_TRUE(still) << still.error();
    // Being listed is not enough, as an exited session has a status of its own; it must still be
    // running.
    EXPECT_NE(status_name((*still)->status), "exited");

    // The last pane of a tab takes the tab with it: the reply has no tab.
    auto last = tools.call("manage_layout", json::Object{{"action", "close"}});
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(at(*last, "tab"), json::Value(nullptr));
    // With no tab in the reply, `expect_daemon_shows` can't be used, so the revision is compared
    // directly.
    EXPECT_EQ(at(*last, "revision"), json::Value(revision()));

    // Shown nowhere now: every action names the session.
    const auto gone = tools.call("manage_layout", json::Object{{"action", "zoom"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), layout::not_shown_text(caller));
}

TEST_F(LayoutTools, RefusalsChangeNothing) {
    const std::string parent = spawn_shell();
    // The three sessions differ in how they are related and where they are shown: `child` belongs
    // to `parent`, `hidden` is unrelated to `child`, and just `parent` gets a tab. The expected
    // refusals follow from this.
    const std::string child = spawn_shell(parent);
    const std::string hidden = spawn_shell();
    workspace_showing(parent);
    const std::uint64_t before = revision();
    const std::string tail =
        "; arrange your own pane, your children's, or (root agents) sessions in your project";

    // An empty `caller` stands for a request from outside any session.
    struct Case {
        std::optional<std::string> caller;
        json::Value arguments;
        std::string failure;
    };
    // In the second case both the moved and the target session fall back to the caller, so `child`
    // would be split beside itself. In the fourth, `hidden` is both unrelated and not shown, and
    // the denial is reported: permission is judged before placement. The fifth asks for the same
    // target as `parent`, which is allowed to, and so gets as far as the "not shown" text.
    const Case cases[] = {
        {std::nullopt, json::Object{{"action", "zoom"}, {"session_id", json::Value(parent)}},
         std::string(caller_required_text)},
        {child, json::Object{{"action", "split"}},
         "split moves session_id beside beside_session_id; name two different sessions"},
        {child, json::Object{{"action", "zoom"}, {"session_id", json::Value(parent)}},
         "layout denied: " + parent + " is parent" + tail},
        {child, json::Object{{"action", "split"}, {"beside_session_id", json::Value(hidden)}},
         "layout denied: " + hidden + " is unrelated" + tail + ", or split beside your parent"},
        {parent,
         json::Object{{"action", "split"},
                      {"session_id", json::Value(child)},
                      {"beside_session_id", json::Value(hidden)}},
         layout::not_shown_text(hidden)},
        {parent, json::Object{{"action", "focus"}, {"session_id", "s_nobody"}},
         "no such session: s_nobody"},
    };
    for (const Case& c : cases) {
        const auto refused = bridge(c.caller).call("manage_layout", c.arguments);
        ASSERT_FALSE(refused) << text(c.arguments);
        EXPECT_EQ(refused.error(), c.failure) << text(c.arguments);
    }
    // Words the catalogue's schema lets through to nobody reach the
    // handler only when it is called directly.
    const auto odd = bridge(parent).manage_layout(json::Object{{"action", "shrink"}});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(),
              "action must be split, unsplit, close, focus, zoom, unzoom, or equalize, not shrink");
    const auto sideways = bridge(parent).manage_layout(
        json::Object{{"action", "split"}, {"session_id", json::Value(child)}, {"split", "up-ish"}});
    ASSERT_FALSE(sideways);
    EXPECT_EQ(sideways.error(), "split must be right, down, left, or up, not up-ish");
    // One check covers all the refusals above, since `before` was read ahead of the first of them.
    EXPECT_EQ(revision(), before);

    // A child may dock itself beside its parent: a new pane, on the left.
    auto docked =
        bridge(child).call("manage_layout", json::Object{{"action", "split"},
                                                         {"beside_session_id", json::Value(parent)},
                                                         {"split", "left"}});
    ASSERT_TRUE(docked) << docked.error();
    expect_daemon_shows(*docked);
    // The `sessions` list follows the layout from left to right, so the child docked on the left
    // comes before its parent.
    EXPECT_EQ(at(at(*docked, "tab"), "sessions"),
              json::Value(json::Array{json::Value(child), json::Value(parent)}));
}

TEST_F(LayoutTools, SpawnedLayoutSaysWhereTheSessionLanded) {
    const std::string beside = spawn_shell();
    const std::string docked = spawn_shell();
    const std::string loose = spawn_shell();
    const std::string tab_id = workspace_showing(beside);
    // Leaves the three sessions in different states: `beside` and `docked` share a tab, while
    // `loose` runs without being shown.
    dock(docked, beside);

    EXPECT_EQ(
        text(bridge().spawned_layout(docked, beside)),
        R"({"beside_session_id":")" + beside + R"(","placed":true,"tab_id":")" + tab_id + R"("})");
    // A session that runs but isn't shown gets a note with the ways this can happen and how to
    // place it later; `beside_session_id` and `tab_id` are left out.
    EXPECT_EQ(text(bridge().spawned_layout(loose, beside)),
              R"({"note":"the session started but was not docked (the tab already has 8 panes, )"
              R"(or the target pane moved); place it with manage_layout split","placed":false})");
    // Without a session id there is nothing to place, so the report has no note either.
    EXPECT_EQ(text(bridge().spawned_layout(std::nullopt, beside)), R"({"placed":false})");
    Bridge unreachable = bridge();
    // A socket path with no daemon behind it makes the snapshot read fail. The failure becomes a
    // note in the report, not an error, though `docked` is in fact shown.
    unreachable.socket_path = support_ / "no-such.sock";
    EXPECT_EQ(text(unreachable.spawned_layout(docked, beside)),
              R"({"note":"the layout could not be read","placed":false})");
}

// The split of a tab view that holds `session`'s pane as one of its two
// halves; null when no split does.
json::Value split_holding(const json::Value& node, const std::string& session) {
    // A node without a `split` key is a single pane and ends the recursion.
    if (node.find("split") == nullptr) return json::Value(nullptr);
    for (const char* half : {"first", "second"}) {
        const json::Value& child = at(node, half);
        // Looks with `find` first, because `at` would record a failure for a half that is itself a
        // split and has no `session_id`.
        if (child.find("session_id") != nullptr &&
            at(child, "session_id") == json::Value(session)) {
            return node;
        }
        // The first half is searched to its full depth before the second is looked at. The result
        // is the innermost split around the pane, whose other half is what the session was docked
        // beside.
        json::Value deeper = split_holding(child, session);
        if (!deeper.is_null()) return deeper;
    }
    return json::Value(nullptr);
}

// New sessions docked beside a shown one on each side: the reply's layout
// report and the daemon's own tab agree on where each pane landed.
TEST_F(LayoutTools, SpawnedSessionsDockBesideTheNamedPane) {
    const std::string caller = spawn_shell();
    const std::string tab_id = workspace_showing(caller);
    const Bridge tools = bridge(caller);

    // Each case gives the spawn's placement arguments and what the resulting split must look like;
    // `extra` is laid over the common arguments in the loop.
    struct Case {
        json::Value extra;  // the placement arguments
        std::string beside;
        std::string arrangement;  // "side_by_side" or "stacked"
        bool new_first;           // the new pane is the first (left or top) half
    };
    // Ids of the spawned sessions, oldest first. `check` adds to it, so a later case can dock
    // beside the session an earlier one started.
    std::vector<std::string> spawned;
    // Worked out when called, since the ids don't exist yet while the table of cases is being
    // written.
    const auto newest = [&] { return spawned.empty() ? caller : spawned.back(); };
    // A failed ASSERT in here returns from the lambda, not from the test.
    const auto check = [&](const json::Value& reply, const std::string& beside,
                           const std::string& arrangement, bool new_first) {
        // A tracked spawn names its session in the receipt, a plain one in
        // its record.
        const json::Value* receipt = reply.find("spawn_receipt");
        const std::string fresh =
            receipt != nullptr ? at(*receipt, "session_id").as_string() : text_at_id(reply);
        ASSERT_FALSE(fresh.empty()) << text(reply);
        spawned.push_back(fresh);
        // Compares the whole object, so an added `note`, the sign of a failed docking, would fail
        // it too.
        EXPECT_EQ(at(reply, "layout"),
                  json::Value(json::Object{{"beside_session_id", json::Value(beside)},
                                           {"placed", json::Value(true)},
                                           {"tab_id", json::Value(tab_id)}}))
            << text(reply);
        auto now = bridge().workspace_snapshot();
        ASSERT_TRUE(now) << now.error();
        // An empty session list is enough here, because just the arrangement and the session ids
        // are compared.
        const json::Value view = layout::tab_view(*now, tab_id, {});
        // Looks for the split directly around the new pane. Deeper nesting elsewhere in the tab
        // doesn't matter, so the check works however many panes came before.
        const json::Value split = split_holding(at(view, "layout"), fresh);
        ASSERT_TRUE(split.is_object()) << text(view);
        EXPECT_EQ(at(split, "split"), json::Value(arrangement)) << text(view);
        // The new pane and its neighbour must be the two halves of that same split. With `left` or
        // `up` the new one is `first`, with `right` or `down` it is `second`.
        EXPECT_EQ(at(at(split, new_first ? "first" : "second"), "session_id"), json::Value(fresh))
            << text(view);
        EXPECT_EQ(at(at(split, new_first ? "second" : "first"), "session_id"), json::Value(beside))
            << text(view);
    };

    // beside_session_id alone docks on the right; split alone docks beside
    // the caller; each later spawn docks beside the one before it.
    const Case cases[] = {
        {json::Object{{"beside_session_id", json::Value(caller)}}, caller, "side_by_side", false},
        {json::Object{{"split", "left"}}, caller, "side_by_side", true},
        {json::Object{{"split", "down"}, {"beside_session_id", "@newest"}}, "", "stacked", false},
        {json::Object{{"split", "up"}, {"beside_session_id", "@newest"}}, "", "stacked", true},
    };
    // Calling the spawned sessions A to D, the tab grows like this: A goes right of the caller, B
    // left of the caller, C below B, D above C. With the personal spawn at the end it holds six
    // panes, under the eight at which the docking note calls a tab full.
    for (const Case& c : cases) {
        json::Object arguments{{"kind", "shell"}, {"cwd", "/"}};
        std::string beside = c.beside;
        for (const auto& [key, value] : c.extra.as_object()) {
            // `@newest` is a marker of this test and never reaches the tool: it is replaced by the
            // id of the latest spawn, which is also the expected neighbour.
            if (value == json::Value("@newest")) {
                beside = newest();
                arguments.insert_or_assign(key, json::Value(beside));
            } else {
                arguments.insert_or_assign(key, value);
            }
        }
        SCOPED_TRACE(text(json::Value(arguments)));
        auto reply = tools.call("spawn_agent", json::Value(arguments));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(at(*reply, "ok"), json::Value(true)) << text(*reply);
        check(*reply, beside, c.arrangement, c.new_first);
    }

    // A person's own spawn is placed the same way, without a policy check,
    // and its plain record gains the report.
    auto personal = bridge().spawn_session(json::Object{{"kind", "shell"},
                                                        {"cwd", "/"},
                                                        {"split", "right"},
                                                        {"beside_session_id", json::Value(caller)}},
                                           std::nullopt);
    ASSERT_TRUE(personal) << personal.error();
    // Without a calling session there is no receipt, so `check` takes the new session's id from
    // the record's own `id`.
    EXPECT_EQ(personal->find("spawn_receipt"), nullptr);
    check(*personal, caller, "side_by_side", false);
}

// A placement that cannot be made is refused before the launch: no session
// starts and the layout does not change.
TEST_F(LayoutTools, RefusedPlacementsLaunchNothing) {
    const std::string parent = spawn_shell();
    const std::string child = spawn_shell(parent);
    const std::string stranger = spawn_shell();
    const std::string hidden = spawn_shell();
    // `child` and `stranger` are both shown beside `parent`, so the denial for `stranger` can't
    // come from a missing pane; `hidden` is left unshown for the opposite reason.
    workspace_showing(parent);
    dock(child, parent);
    dock(stranger, parent);
    // Read after the setup edits, so that any later change of the revision comes from a spawn that
    // should have been refused.
    const std::uint64_t revision_before = revision();
    auto listed_before = bridge().sessions();
    ASSERT_TRUE(listed_before) << listed_before.error();

    struct Case {
        std::optional<std::string> caller;
        json::Value arguments;
        std::string failure;
    };
    // The ending that offers a split beside the parent belongs to denials about the target pane;
    // RefusalsChangeNothing shows a denied zoom without it.
    const std::string tail =
        "; arrange your own pane, your children's, or (root agents) sessions in your project, or "
        "split beside your parent";
    // No cwd in the first two: the placement is judged before it is read.
    const Case cases[] = {
        {parent, json::Object{{"kind", "shell"}, {"split", "sideways"}},
         "split must be right, down, left, or up, not sideways"},
        {parent, json::Object{{"kind", "shell"}, {"beside_session_id", json::Value(hidden)}},
         layout::not_shown_text(hidden)},
        {parent,
         json::Object{{"kind", "shell"},
                      {"cwd", "/"},
                      {"beside_session_id", json::Value(hidden)},
                      {"split", "down"}},
         layout::not_shown_text(hidden)},
        {child,
         json::Object{
             {"kind", "shell"}, {"cwd", "/"}, {"beside_session_id", json::Value(stranger)}},
         "layout denied: " + stranger + " is unrelated" + tail},
        {std::nullopt, json::Object{{"kind", "shell"}, {"cwd", "/"}, {"split", "right"}},
         "split needs beside_session_id outside a Pemu session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.arguments));
        // Straight to the spawn core: the tool's schema would refuse a bad
        // side before the core saw it.
        const auto refused = bridge(c.caller).spawn_session(c.arguments, c.caller);
        // The reply is dereferenced only if the spawn went through, which is when there is a value
        // to print.
        ASSERT_FALSE(refused) << text(*refused);
        EXPECT_EQ(refused.error(), c.failure);
    }
    // The same refusals through the tool.
    const auto denied = bridge(child).call(
        "spawn_agent",
        json::Object{
            {"kind", "shell"}, {"cwd", "/"}, {"beside_session_id", json::Value(stranger)}});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "layout denied: " + stranger + " is unrelated" + tail);
    const auto nowhere = bridge(parent).call(
        "spawn_agent",
        json::Object{{"kind", "shell"}, {"cwd", "/"}, {"beside_session_id", json::Value(hidden)}});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), layout::not_shown_text(hidden));

    auto listed_after = bridge().sessions();
    ASSERT_TRUE(listed_after) << listed_after.error();
    // Counts every session the daemon lists, so a shell that was started and then left undocked
    // would be noticed even though the layout revision hadn't moved.
    EXPECT_EQ(listed_after->size(), listed_before->size());
    EXPECT_EQ(revision(), revision_before);
}

// The acceptance path of a person checking the server by hand.
TEST_F(LayoutTools, ProbeAnswersGetLayout) {
    const std::string hidden = spawn_shell();
    // The session variable is removed so that the probe has no calling session, even when the
    // tests themselves run inside one. The socket variable points it at this test's daemon.
    const std::string handle = "env -u PEMUTAL_SESSION_ID PEMUTAL_SOCKET=" + socket_ + " " +
                               pemu::test::binary_dir() + "/pemutal-mcp/probe/mcp-probe handle";
    const auto answered = pemu::test::run_with_input(
        handle, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_layout",)"
                R"("arguments":{"session_id":")" +
                    hidden + R"("}}})");
    ASSERT_EQ(answered.status, 0);
    const std::string reply = R"({"placed":false,"session_id":")" + hidden + R"(","tabs":[]})";
    // The same reply appears twice: as `text` it is a JSON string, so it is quoted and escaped
    // once more, and as `structuredContent` it is the plain object. The comparison is exact,
    // including key order and the newline at the end.
    EXPECT_EQ(answered.out, R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":)" +
                                text(json::Value(reply)) + R"(,"type":"text"}],"isError":false,)" +
                                R"("structuredContent":)" + reply + "}}\n");
}

// --- Revision conflicts from a scripted daemon -----------------------------

std::string ok_line(const std::string& request, const std::string& result) {
    // Repeats the request's id so that the client can match the answer. `result` must already be
    // JSON text, as it is inserted unchanged.
    return "{\"id\":" + std::to_string(request_id(request)) + ",\"ok\":" + result + "}\n";
}

// Plays `conflicts` refused edits before an accepted one, one connection
// per request as the bridge makes them; records the edits it was sent.
struct ConflictingDaemon {
    // `connections` has to cover each request the bridge will make: an attempt at an edit takes
    // two, one to read the snapshot and one to send the edit. `edits` belongs to the test and must
    // outlive this object.
    ConflictingDaemon(int conflicts, int connections, std::vector<std::string>& edits)
        : peer(
              [this, conflicts, &edits](platform::UniqueFd& conn) {
                  const std::string hello = read_request(conn);
                  send(conn, ok_line(hello, R"({"proto":1,"engineKind":")" +
                                                std::string(proto::engine_kind) + "\"}"));
                  const std::string line = read_request(conn);
                  auto request = json::parse(line);
                  // The method is kept as JSON text, which is why the comparison below includes
                  // the quotation marks.
                  const std::string method = request ? text(at(*request, "method")) : "";
                  if (method == "\"workspace.snapshot\"") {
                      // Each read reports a different revision: 10, 20, then 30. The revision
                      // named in an edit thus tells which read it was built from.
                      ++reads;
                      send(conn, ok_line(line, snapshot(10 * reads)));
                  } else if (static_cast<int>(edits.size()) < conflicts) {
                      // The number of edits is compared before this one is added. With two
                      // conflicts, the edits arriving at counts 0 and 1 are refused and the one at
                      // count 2 is accepted.
                      edits.push_back(text(at(*request, "params")));
                      send(conn, "{\"id\":" + std::to_string(request_id(line)) +
                                     ",\"err\":{\"code\":\"workspace_revision_conflict\","
                                     "\"message\":\"the layout changed\"}}\n");
                  } else {
                      edits.push_back(text(at(*request, "params")));
                      // 99 can't be mistaken for one of the reads, so a caller that gets it has
                      // the snapshot of the accepted edit.
                      send(conn, ok_line(line, snapshot(99)));
                  }
                  drain(conn);
              },
              connections) {}

    // The smallest layout an edit can work on: one workspace with one tab, whose single pane `p`
    // shows `s_1`.
    static std::string snapshot(int revision) {
        return R"({"schemaVersion":1,"revision":)" + std::to_string(revision) +
               R"(,"workspaces":[{"id":"w","name":"W","selectedTab":"t","tabs":[{"id":"t",)"
               R"("title":null,"layout":{"type":"pane","id":"p","sessionId":"s_1"},)"
               R"("focusedPane":"p","zoomedPane":null}]}]})";
    }

    // Declared before `peer`, so it is initialised before the peer's handler can use it and
    // destroyed after the peer is.
    std::atomic<int> reads{0};
    ScriptedPeer peer;
};

TEST(LayoutRetry, TwoConflictsThenSuccessReportsTheThirdSnapshot) {
    std::vector<std::string> edits;
    {
        // Two refused edits and one accepted make three attempts of two requests each, hence six
        // connections.
        ConflictingDaemon daemon(2, 6, edits);
        Bridge bridge;
        bridge.socket_path = daemon.peer.path();
        bridge.caller = "s_1";
        int built = 0;
        // The builder is called again for each attempt with the snapshot just read, so ids are
        // looked up in the current layout and not carried over from a refused one.
        auto applied = bridge.mutate_layout([&](const proto::WorkspaceSnapshot& current) {
            ++built;
            auto shown = layout::locate(current, "s_1");
            return std::expected<proto::WorkspaceMutation, std::string>(proto::WorkspaceMutation{
                proto::WorkspaceMutation::FocusPane{shown->tab, shown->pane}});
        });
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(applied->revision, 99u);
        EXPECT_EQ(built, 3);
    }
    // Each edit names the revision it was built from and the calling agent.
    ASSERT_EQ(edits.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // For `i` = 0, 1, 2 the expected revisions are 10, 20 and 30, so each retry read the
        // layout again before sending. `actor` is the bridge's `caller`.
        EXPECT_EQ(edits[i], R"({"actor":"s_1","expectedRevision":)" + std::to_string(10 * (i + 1)) +
                                R"(,"mutation":{"paneId":"p","tabId":"t","type":"focusPane"}})");
    }
}

TEST(LayoutRetry, AThirdConflictIsReportedAsItCame) {
    std::vector<std::string> edits;
    // Six connections again, now with all three edits refused: the third conflict ends the
    // retries, and the caller gets the daemon's code and message joined by a colon.
    ConflictingDaemon daemon(3, 6, edits);
    Bridge bridge;
    bridge.socket_path = daemon.peer.path();
    auto applied = bridge.mutate_layout([](const proto::WorkspaceSnapshot&) {
        return std::expected<proto::WorkspaceMutation, std::string>(
            proto::WorkspaceMutation{proto::WorkspaceMutation::EqualizeTab{"t"}});
    });
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "workspace_revision_conflict: the layout changed");
}

// A builder's refusal is final: nothing is sent, nothing retried.
TEST(LayoutRetry, ABuilderRefusalSendsNoEdit) {
    std::vector<std::string> edits;
    int built = 0;
    {
        // One connection is enough: the snapshot is read for the builder, and its refusal ends the
        // call before an edit is sent.
        ConflictingDaemon daemon(0, 1, edits);
        Bridge bridge;
        bridge.socket_path = daemon.peer.path();
        auto applied =
            bridge.mutate_layout([&](const proto::WorkspaceSnapshot&)
                                     -> std::expected<proto::WorkspaceMutation, std::string> {
                ++built;
                return std::unexpected(std::string("tab vanished"));
            });
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), "tab vanished");
    }
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(edits.empty());
}

}  // namespace
}  // namespace layout_daemon_test
}  // namespace pemu::mcp

namespace pemu::mcp {
namespace layout_daemon_test {
namespace {

// One canned answer per connection, after the hello; records the methods
// it was asked.
class CannedDaemon {
  public:
    // The peer is built last, as it is declared last, so `answers_` and `next_` are ready when its
    // handler runs. The number of connections is taken from the member, because the parameter of
    // nearly the same name has already been moved from.
    explicit CannedDaemon(std::vector<std::string> answers, std::vector<std::string>& methods)
        : answers_(std::move(answers)),
          peer_(
              [this, &methods](platform::UniqueFd& conn) {
                  const std::string hello = read_request(conn);
                  send(conn, ok_line(hello, R"({"proto":1,"engineKind":")" +
                                                std::string(proto::engine_kind) + "\"}"));
                  const std::string line = read_request(conn);
                  auto request = json::parse(line);
                  methods.push_back(request ? at(*request, "method").as_string() : "");
                  // An answer is the rest of the reply after the id, either an `"ok":` or an
                  // `"err":` member. There are as many connections as answers, so the index stays
                  // in range.
                  send(conn, "{\"id\":" + std::to_string(request_id(line)) + "," +
                                 answers_[next_++] + "}\n");
                  drain(conn);
              },
              static_cast<int>(answers_.size())) {}
    std::string path() const { return peer_.path(); }

  private:
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
    ScriptedPeer peer_;
};

// The second step of unsplit fails: the pane stays removed, nothing else
// is sent, and the sentence says where the session can be found.
TEST(LayoutRetry, UnsplitWhoseNewTabFailsKeepsTheFirstEdit) {
    // The answer to `session.list`, which `manage_layout` asks for first. Both sessions have to be
    // in it for the action to get as far as the layout.
    proto::SessionListResult listed;
    for (const char* id : {"s_1", "s_2"}) {
        proto::SessionRecord record;
        record.id.value = id;
        record.kind = proto::AgentKind("shell");
        record.status = proto::SessionStatus::idle();
        listed.sessions.push_back(record);
    }
    // Revision 4 shows `s_1` and `s_2` side by side; revision 5 below is the same tab once the
    // pane of `s_2` has been removed.
    const std::string split =
        R"({"schemaVersion":1,"revision":4,"workspaces":[{"id":"w","name":"W","selectedTab":"t",)"
        R"("tabs":[{"id":"t","title":null,"layout":{"type":"split","id":"x","axis":"horizontal",)"
        R"("fraction":0.5,"first":{"type":"pane","id":"p1","sessionId":"s_1"},"second":)"
        R"({"type":"pane","id":"p2","sessionId":"s_2"}},"focusedPane":"p1","zoomedPane":null}]}]})";
    const std::string alone =
        R"({"schemaVersion":1,"revision":5,"workspaces":[{"id":"w","name":"W","selectedTab":"t",)"
        R"("tabs":[{"id":"t","title":null,"layout":{"type":"pane","id":"p1","sessionId":"s_1"},)"
        R"("focusedPane":"p1","zoomedPane":null}]}]})";
    std::vector<std::string> methods;
    {
        // The answers in the order they are used: the session list, the split layout, the result
        // of removing the pane, the layout read again for the second edit, and the refusal to
        // create the tab.
        CannedDaemon daemon(
            {"\"ok\":" + record::write_text(listed), "\"ok\":" + split, "\"ok\":" + alone,
             "\"ok\":" + alone, R"("err":{"code":"invalid_workspace","message":"no room"})"},
            methods);
        Bridge bridge;
        bridge.socket_path = daemon.path();
        bridge.caller = "s_1";
        const auto answer =
            bridge.manage_layout(json::Object{{"action", "unsplit"}, {"session_id", "s_2"}});
        ASSERT_FALSE(answer);
        // The daemon's code and message are kept inside the sentence, so the reason isn't lost
        // behind the advice.
        EXPECT_EQ(answer.error(),
                  "s_2 left the split but could not get its own tab (invalid_workspace: no room); "
                  "it keeps running and opens again from the sidebar");
    }
    // Nothing follows the refused edit: unlike a revision conflict, this error isn't retried, and
    // no edit is sent to put the pane back.
    EXPECT_EQ(methods,
              (std::vector<std::string>{"session.list", "workspace.snapshot", "workspace.mutate",
                                        "workspace.snapshot", "workspace.mutate"}));
}

}  // namespace
}  // namespace layout_daemon_test
}  // namespace pemu::mcp
