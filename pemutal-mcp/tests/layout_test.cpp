// The layout helpers on literal snapshots: which placement of a session
// comes first, how a tab reads for an agent, and which edit a split builds.

#include "pemu/mcp/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {
namespace layout_test {
namespace {

using proto::LayoutAxis;
using proto::LayoutNode;
using proto::SessionId;
using proto::WorkspaceMutation;

// Both arguments are plain strings, so the order matters: the pane's own id comes first, then the
// id of the session it shows. Two panes may carry the same session, as "p3" and "p4" do in the
// fixture.
LayoutNode pane(std::string id, std::string session) {
    return LayoutNode::pane(std::move(id), SessionId{std::move(session)});
}
// The order of the children is significant: the tree helpers visit `first` before `second`, so
// swapping them changes the expected placements and session lists.
LayoutNode split(std::string id, LayoutAxis axis, float fraction, LayoutNode first,
                 LayoutNode second) {
    return LayoutNode::split(std::move(id), axis, fraction, std::move(first), std::move(second));
}
// The parameter order differs from the field order of WorkspaceTab: the title is the second field
// but the last parameter here, so that the tests can omit it. Nothing checks that `focused` or
// `zoomed` name a pane in `layout`; some tests pass ids that are not in the tree on purpose.
proto::WorkspaceTab tab(std::string id, LayoutNode layout, std::string focused,
                        std::optional<std::string> zoomed = std::nullopt,
                        std::optional<std::string> title = std::nullopt) {
    return proto::WorkspaceTab{std::move(id), std::move(title), std::move(layout),
                               std::move(focused), std::move(zoomed)};
}
// `selected` has no default, so each caller states whether a tab is selected; std::nullopt means
// none is.
proto::WorkspaceRecord workspace(std::string id, std::string name,
                                 std::vector<proto::WorkspaceTab> tabs,
                                 std::optional<std::string> selected) {
    proto::WorkspaceRecord record;
    record.id = std::move(id);
    record.name = std::move(name);
    record.tabs = std::move(tabs);
    record.selected_tab = std::move(selected);
    return record;
}

// Sets just the id, kind, title and status; the other fields of the record keep their defaults.
proto::SessionRecord session(std::string id, std::string kind, std::string title,
                             proto::SessionStatus status) {
    proto::SessionRecord record;
    record.id.value = std::move(id);
    record.kind = proto::AgentKind(std::move(kind));
    record.title = std::move(title);
    record.status = std::move(status);
    return record;
}

// Three workspaces: "a" shows in an unselected tab of the first and in the
// selected tab of the second; "b" shows twice in one tab; the third has no
// selected tab, a focused pane that is not in its tree and a zoomed pane.
proto::WorkspaceSnapshot fixture() {
    proto::WorkspaceSnapshot snapshot;
    snapshot.revision = 7;
    // 0.125 is exact in binary, so rounding it to two decimals is a true tie: half away from zero
    // gives 0.13, where half to even would give 0.12. Another fraction such as 0.13 would not test
    // the rounding rule.
    snapshot.workspaces.push_back(workspace(
        "w1", "Main",
        {tab("t1", pane("p1", "c"), "p1"),
         tab("t2",
             split("x", LayoutAxis::horizontal, 0.125f, pane("p2", "a"),
                   split("y", LayoutAxis::vertical, 0.5f, pane("p3", "b"), pane("p4", "b"))),
             "p3", std::nullopt, "Work")},
        "t1"));
    // The selected tab is the second one, so an implementation that took the first tab of a
    // workspace for the selected one would fail.
    snapshot.workspaces.push_back(workspace(
        "w2", "Side", {tab("t3", pane("p5", "d"), "p5"), tab("t4", pane("p6", "a"), "p6")}, "t4"));
    snapshot.workspaces.push_back(workspace(
        "w3", "Loose",
        {tab("t5", split("z", LayoutAxis::vertical, 0.3333f, pane("p7", "e"), pane("p8", "f")),
             "gone", "p8")},
        std::nullopt));
    return snapshot;
}

// The expected lists are compared in order. For "a", w1/t2 comes earlier in the collection, but w1
// selects t1 while w2 selects t4, so w2/t4/p6 moves ahead of w1/t2/p2. For "b", both panes are in
// the same tab and follow tree order.
TEST(LayoutPlacements, SelectedTabsComeFirstThenCollectionOrder) {
    const proto::WorkspaceSnapshot snapshot = fixture();
    struct Case {
        const char* session;
        std::vector<Placement> expected;
    };
    const Case cases[] = {
        {"a", {{"w2", "t4", "p6"}, {"w1", "t2", "p2"}}},
        {"b", {{"w1", "t2", "p3"}, {"w1", "t2", "p4"}}},
        {"c", {{"w1", "t1", "p1"}}},
        // A workspace without a selected tab counts none of its tabs selected.
        {"e", {{"w3", "t5", "p7"}}},
        {"nobody", {}},
    };
    // One table covers both helpers: `locate` must return the front of what `placements` lists, or
    // an error when that list is empty.
    for (const Case& c : cases) {
        EXPECT_EQ(layout::placements(snapshot, c.session), c.expected) << c.session;
        const auto located = layout::locate(snapshot, c.session);
        if (c.expected.empty()) {
            // ASSERT rather than EXPECT, because the next check reads the error, which exists just
            // when the call failed. The message below spells out "nobody", so another case with an
            // empty list would need its own text.
            ASSERT_FALSE(located);
            EXPECT_EQ(located.error(),
                      "session nobody is not shown in any tab; open it in Pemu first, or move it "
                      "beside a shown session with manage_layout split");
        } else {
            ASSERT_TRUE(located) << located.error();
            EXPECT_EQ(*located, c.expected.front());
        }
    }
}

TEST(LayoutPlacements, TreeHelpersWalkFirstBeforeSecond) {
    const proto::WorkspaceSnapshot snapshot = fixture();
    // This is tab t2, the nested tree: split x holds p2 and split y, which holds p3 and p4. The
    // reference stays valid because the snapshot outlives it.
    const LayoutNode& tree = snapshot.workspaces[0].tabs[1].layout;
    // The list starts with an entry to show that `panes_of` appends to it and does not clear it.
    std::vector<proto::PaneId> panes{"kept"};
    layout::panes_of(tree, "b", panes);
    EXPECT_EQ(panes, (std::vector<proto::PaneId>{"kept", "p3", "p4"}));
    // Just the leaves count: three panes, without the two splits x and y.
    EXPECT_EQ(layout::pane_count(tree), 3u);
    EXPECT_EQ(layout::pane_count(snapshot.workspaces[0].tabs[0].layout), 1u);
    EXPECT_EQ(layout::pane_session(tree, "p4"), SessionId{"b"});
    EXPECT_EQ(layout::pane_session(tree, "x"), std::nullopt) << "a split is not a pane";
    EXPECT_EQ(layout::pane_session(tree, "p9"), std::nullopt);
}

TEST(LayoutViews, TabViewTable) {
    const proto::WorkspaceSnapshot snapshot = fixture();
    // Session "f" is left out on purpose, so that its pane in t5 has a null kind, status and
    // title.
    const std::vector<proto::SessionRecord> sessions = {
        session("a", "claude-code", "Alpha",
                proto::SessionStatus::needs_input(proto::NeedsInputKind::question)),
        session("b", "shell", "Beta", proto::SessionStatus::working()),
        session("e", "codex", "Echo", proto::SessionStatus::idle()),
    };
    struct Case {
        const char* tab;
        const char* view;
    };
    // The views are compared as whole texts, with the keys in alphabetical order, so a key added
    // to the view or renamed changes each expected object here. A horizontal split reads
    // "side_by_side" and a vertical one "stacked". An unknown tab id such as t9 gives a JSON null,
    // not an error.
    const Case cases[] = {
        // A session shown twice is listed twice; the fraction is rounded half
        // away from zero; the title is the tab's own.
        {"t2",
         R"({"focused_session":"b","layout":{"first":{"focused":false,"kind":"claude-code",)"
         R"("session_id":"a","status":"needsInput","title":"Alpha","zoomed":false},)"
         R"("fraction":0.13,"second":{"first":{"focused":true,"kind":"shell","session_id":"b",)"
         R"("status":"working","title":"Beta","zoomed":false},"fraction":0.5,"second":)"
         R"({"focused":false,"kind":"shell","session_id":"b","status":"working","title":"Beta",)"
         R"("zoomed":false},"split":"stacked"},"split":"side_by_side"},"pane_count":3,)"
         R"("selected":false,"sessions":["a","b","b"],"tab_id":"t2","title":"Work",)"
         R"("workspace":"Main","zoomed_session":null})"},
        // A focused pane that is not in the tree, a zoomed pane, a session
        // missing from the list, a workspace without a selected tab.
        {"t5",
         R"({"focused_session":null,"layout":{"first":{"focused":false,"kind":"codex",)"
         R"("session_id":"e","status":"idle","title":"Echo","zoomed":false},"fraction":0.33,)"
         R"("second":{"focused":false,"kind":null,"session_id":"f","status":null,"title":null,)"
         R"("zoomed":true},"split":"stacked"},"pane_count":2,"selected":false,)"
         R"("sessions":["e","f"],"tab_id":"t5","title":null,"workspace":"Loose",)"
         R"("zoomed_session":"f"})"},
        {"t4", R"({"focused_session":"a","layout":{"focused":true,"kind":"claude-code",)"
               R"("session_id":"a","status":"needsInput","title":"Alpha","zoomed":false},)"
               R"("pane_count":1,"selected":true,"sessions":["a"],"tab_id":"t4","title":null,)"
               R"("workspace":"Side","zoomed_session":null})"},
        {"t9", "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_text(layout::tab_view(snapshot, c.tab, sessions)), c.view) << c.tab;
    }
}

TEST(LayoutViews, ZoomedPaneThatIsNotInTheTreeShowsNoSession) {
    proto::WorkspaceSnapshot snapshot;
    // The focused pane "p" exists and just the zoomed id "elsewhere" matches nothing, which
    // isolates the zoom lookup.
    snapshot.workspaces.push_back(
        workspace("w", "W", {tab("t", pane("p", "s"), "p", "elsewhere")}, "t"));
    const json::Value view = layout::tab_view(snapshot, "t", {});
    EXPECT_EQ(json::to_text(*view.find("zoomed_session")), "null");
    // With a single pane the layout is the pane object itself, so its `zoomed` flag sits directly
    // under "layout".
    EXPECT_EQ(json::to_text(*view.find("layout")->find("zoomed")), "false");
}

TEST(LayoutEdits, SideWords) {
    struct Case {
        const char* side;
        // std::nullopt marks a word that must be refused.
        std::optional<proto::DockEdge> edge;
    };
    // The accepted words are directions, not edge names: "down" maps to bottom and "up" to top,
    // while "top" itself is refused. Matching is case-sensitive, so "Right" fails too.
    const Case cases[] = {
        {"right", proto::DockEdge::right},
        {"down", proto::DockEdge::bottom},
        {"left", proto::DockEdge::left},
        {"up", proto::DockEdge::top},
        {"Right", std::nullopt},
        {"top", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto edge = layout::edge(c.side);
        if (c.edge) {
            ASSERT_TRUE(edge) << c.side;
            EXPECT_EQ(*edge, *c.edge) << c.side;
        } else {
            ASSERT_FALSE(edge) << c.side;
            // The refused word is echoed unchanged at the end; for the empty word the message ends
            // with "not " and its space.
            EXPECT_EQ(edge.error(),
                      std::string("split must be right, down, left, or up, not ") + c.side);
        }
    }
}

TEST(LayoutEdits, SplitMutationTable) {
    const proto::WorkspaceSnapshot snapshot = fixture();
    using Move = WorkspaceMutation::MoveNode;
    using Split = WorkspaceMutation::SplitPane;
    struct Case {
        const char* session;
        const char* beside;
        proto::DockEdge edge;
        WorkspaceMutation expected;
    };
    // The target is the first placement of the beside session: "b" gives t2/p3, "c" gives t1/p1
    // and "d" gives t3/p5, although t3 is not the selected tab. A move names the source tab and
    // node, then the target tab and pane; a split names the target first, then the session to
    // show.
    const Case cases[] = {
        // "a" is shown in t4 (first placement) and in t2, beside "b"'s tab:
        // the pane in the beside session's tab is the one that moves.
        {"a",
         "b",
         proto::DockEdge::top,
         {Move{"t2", proto::LayoutNodeId::pane("p2"), "t2", "p3", proto::DockEdge::top}}},
        // No pane of "a" in "c"'s tab: its first placement moves over.
        {"a",
         "c",
         proto::DockEdge::right,
         {Move{"t4", proto::LayoutNodeId::pane("p6"), "t1", "p1", proto::DockEdge::right}}},
        // A session shown nowhere gets a new pane.
        {"new",
         "d",
         proto::DockEdge::bottom,
         {Split{"t3", "p5", SessionId{"new"}, proto::DockEdge::bottom}}},
    };
    for (const Case& c : cases) {
        const auto built = layout::split_mutation(snapshot, c.session, c.beside, c.edge);
        ASSERT_TRUE(built) << built.error();
        // The mutations are compared in their written form, which covers the kind of edit as well
        // as its fields and prints readably on a mismatch.
        EXPECT_EQ(record::write_text(*built), record::write_text(c.expected))
            << c.session << " beside " << c.beside;
    }
    // "a" is shown, so the failure comes from the beside session alone: without a pane to dock
    // against no edit can be built, and the error names "ghost", not "a".
    const auto nowhere = layout::split_mutation(snapshot, "a", "ghost", proto::DockEdge::left);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), layout::not_shown_text("ghost"));
}

}  // namespace
}  // namespace layout_test
}  // namespace pemu::mcp
