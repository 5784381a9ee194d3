/*
 * Checks that place() docks a new session's pane into the right tab, or leaves the snapshot alone.
 * Each table row edits a copy of the fixture's sample, calls place() on it and names the tab that
 * should receive the pane, with an empty name for no docking. landed() then searches the edited
 * snapshot for the new session, and rules common to every docking are checked before the row's own
 * check runs. A separate test covers the one request here that yields an error instead of a plain
 * false.
 */
#include <gtest/gtest.h>

#include <functional>

#include "layout_fixture.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {
namespace place_test {
namespace {

using namespace layout_fixture;
using proto::DockEdge;
using proto::SpawnPane;
using Ids = std::vector<proto::PaneId>;

const SpawnPane below{SpawnPane::BelowParent{}};
SpawnPane beside(std::string tab, std::string target, DockEdge edge) {
    return SpawnPane{SpawnPane::Beside{std::move(tab), std::move(target), edge}};
}

// Where the new session's pane went: (tab id, the tab's layout) or nothing.
struct Landing {
    // Stays empty when no tab shows the session.
    std::string tab;
    // Points into the snapshot given to landed(), so it is valid only while that snapshot lives
    // and its workspace and tab vectors are not changed.
    const WorkspaceTab* where = nullptr;
};
Landing landed(const WorkspaceSnapshot& s, const SessionId& session) {
    // The search stops at the first tab that shows the session, so a second tab showing it would
    // go unnoticed here.
    for (const auto& w : s.workspaces)
        for (const auto& t : w.tabs)
            if (!tree::panes_of(t.layout, session).empty()) return {t.id, &t};
    return {};
}

TEST(WorkspacePlace, PlacementTable) {
    const SessionId fresh{"new"};
    const struct {
        const char* what;
        std::function<void(WorkspaceSnapshot&)> setup;
        std::optional<std::string> parent;
        SpawnPane placement;
        std::string tab;  // empty: not docked
        // Optional extra check on the receiving tab; an empty function means the common checks are
        // enough.
        std::function<void(const WorkspaceTab&)> check;
    } cases[] = {
        {"below the parent, a vertical split with the new pane second",
         {},
         "s2",
         below,
         "t1",
         [](const WorkspaceTab& t) {
             // Pane b was the root's second child, so docking under it puts a new split in exactly
             // that position, with b as its first child.
             const auto* split = t.layout.if_split()->second->if_split();
             ASSERT_NE(split, nullptr);
             EXPECT_EQ(split->axis, proto::LayoutAxis::vertical);
             EXPECT_EQ(split->fraction, 0.5f);
             EXPECT_EQ(*split->first, P("b", "s2"));
             // The new pane's id is made during placement and can't be written into the table, so
             // it is read back from the tree and compared with the focus.
             EXPECT_EQ(t.focused_pane, split->second->if_pane()->id);
         }},
        {"the parent's tab that is selected wins",
         [](WorkspaceSnapshot& s) {
             // Session s1 is now shown in both t1 and t4. Selecting t4 here and t2 in the first
             // workspace makes t4 the only candidate that is also selected, so it beats t1
             // although t1 comes first.
             s.workspaces[1].tabs.push_back(T("t4", P("e", "s1"), "e"));
             s.workspaces[1].selected_tab = "t4";
             s.workspaces[0].selected_tab = "t2";
         },
         "s1",
         below,
         "t4",
         {}},
        {"the first candidate when none is selected",
         [](WorkspaceSnapshot& s) {
             // Session s1 again has two tabs, but t4 is added without being selected and the first
             // workspace moves to t2. With no selected candidate, workspace and tab order decides,
             // which gives t1.
             s.workspaces[1].tabs.push_back(T("t4", P("e", "s1"), "e"));
             s.workspaces[0].selected_tab = "t2";
         },
         "s1",
         below,
         "t1",
         {}},
        {"a parent shown twice in a tab: the first pane in order",
         [](WorkspaceSnapshot& s) {
             // Session s2 has panes b and c2, and the focus is on c2. The new pane must still go
             // under b, because walk order decides and not focus.
             s.workspaces[0].tabs[0] =
                 T("t1", H("x", V("y", P("a", "s1"), P("b", "s2")), P("c2", "s2")), "c2");
         },
         "s2", below, "t1",
         [](const WorkspaceTab& t) {
             // The panes walk as a, b, new, c2 afterwards, so the new one sits at index 2,
             // directly after b.
             EXPECT_EQ(tree::panes(t.layout)[1], "b");
             EXPECT_EQ(tree::panes(t.layout)[3], "c2");
             EXPECT_EQ(tree::panes_of(t.layout, SessionId{"new"}), Ids{t.focused_pane});
             EXPECT_EQ(tree::panes(t.layout).size(), 4u);
         }},
        {"a zoom is cleared and the selection stays",
         [](WorkspaceSnapshot& s) {
             // The zoom has to go because docking moves the focus to the new pane, and validate()
             // refuses a zoom on a pane other than the focused one.
             s.workspaces[0].tabs[0].zoomed_pane = "a";
             s.workspaces[0].selected_tab = "t2";
         },
         "s1", below, "t1", [](const WorkspaceTab& t) { EXPECT_EQ(t.zoomed_pane, std::nullopt); }},
        {"beside a named pane",
         {},
         std::nullopt,
         beside("t3", "d", DockEdge::left),
         "t3",
         [](const WorkspaceTab& t) {
             // A left edge means a horizontal split with the new pane first, which pushes d into
             // second place.
             EXPECT_EQ(t.layout.if_split()->axis, proto::LayoutAxis::horizontal);
             EXPECT_EQ(*t.layout.if_split()->second, P("d", "s4"));
         }},
        {"seventh pane gets an eighth",
         [](WorkspaceSnapshot& s) { s.workspaces[1].tabs[0] = T("t3", chain(6), "np0"); },
         "s",
         below,
         "t3",
         {}},
        {"a full tab takes none",
         [](WorkspaceSnapshot& s) { s.workspaces[1].tabs[0] = T("t3", chain(7), "np0"); },
         "s",
         below,
         "",
         {}},
        {"detached", {}, "s1", SpawnPane{SpawnPane::Detached{}}, "", {}},
        {"below without a parent", {}, std::nullopt, below, "", {}},
        {"below a parent without a pane", {}, "s9", below, "", {}},
        {"beside a pane not in the tab",
         {},
         std::nullopt,
         beside("t3", "a", DockEdge::left),
         "",
         {}},
        {"already shown",
         [](WorkspaceSnapshot& s) { s.workspaces[0].tabs[1] = T("t2", P("c", "new"), "c"); },
         "s1",
         below,
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkspaceSnapshot s = sample();
        if (c.setup) c.setup(s);
        // Copied after the setup, so later comparisons show only what place() changed.
        const WorkspaceSnapshot before = s;
        std::optional<SessionId> parent;
        if (c.parent) parent = SessionId{*c.parent};
        // place() edits s directly. "Not docked" is a successful result holding false, which keeps
        // it apart from a real error.
        auto docked = place(s, fresh, parent, c.placement);
        ASSERT_TRUE(docked.has_value()) << docked.error().text();
        EXPECT_EQ(*docked, !c.tab.empty());
        if (c.tab.empty()) {
            EXPECT_EQ(s, before);
            continue;
        }
        const Landing where = landed(s, fresh);
        EXPECT_EQ(where.tab, c.tab);
        ASSERT_NE(where.where, nullptr);
        // Comparing whole lists proves two things at once: the session has exactly one pane in the
        // tab, and that pane has the focus.
        EXPECT_EQ(tree::panes_of(where.where->layout, fresh), Ids{where.where->focused_pane});
        // Docking must not switch any workspace to another tab, even when the pane lands in a tab
        // that isn't selected.
        for (std::size_t i = 0; i < s.workspaces.size(); ++i) {
            EXPECT_EQ(s.workspaces[i].selected_tab, before.workspaces[i].selected_tab);
        }
        // The result must still satisfy the snapshot rules; a tab grown from seven panes to eight
        // is exactly at the limit.
        EXPECT_TRUE(validate(s).has_value());
        if (c.check) c.check(*where.where);
    }
}

// A missing tab is an error, whereas a missing pane inside an existing tab is only "not docked",
// as the table above shows.
TEST(WorkspacePlace, BesideAMissingTabIsAnError) {
    WorkspaceSnapshot s = sample();
    auto out = place(s, SessionId{"new"}, std::nullopt, beside("nowhere", "a", DockEdge::left));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, "workspace_target_not_found");
}

}  // namespace
}  // namespace place_test
}  // namespace pemu::engine::workspace
