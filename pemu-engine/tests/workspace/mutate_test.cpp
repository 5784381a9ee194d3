/*
 * Checks how workspace edits change a snapshot, and which edits are refused with which code and
 * message. Tests build a snapshot from the layout fixture, wrap one mutation kind and pass both
 * through a shared helper that works on its own copy and hands back either the edited snapshot or
 * the first error. Two tables cover the one-step edits, one for refusals and one for effects;
 * separate tests cover the pane limit, opening a project's agent and dropping tabs whose session
 * is gone. The tests share just the constant session set and message texts, so they can run in any
 * order.
 */
#include <limits>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "layout_fixture.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {
namespace mutate_test {
namespace {

using namespace layout_fixture;
using M = proto::WorkspaceMutation;
using proto::DockEdge;
using proto::LayoutNodeId;
using Ids = std::vector<proto::PaneId>;

// s5 is known but shown nowhere in sample(), so a case can add it and tell the new pane from the
// old ones. Ids left out on purpose, such as zz and gone, stand for unavailable sessions.
const SessionSet known{SessionId{"s1"}, SessionId{"s2"}, SessionId{"s3"}, SessionId{"s4"},
                       SessionId{"s5"}};

// Compared for equality with the error's message, so a change of wording in the engine has to be
// made here too.
constexpr std::string_view not_found = "workspace, tab, pane, or divider no longer exists";
constexpr std::string_view no_session = "the session is absent from the Engine inventory";

// What the store does with an edit: mutate, reclaim, repair, validate.
Outcome<WorkspaceSnapshot> edit(WorkspaceSnapshot s, const M& m,
                                const std::optional<ProjectAgentInventory>& inventory = {}) {
    // The mutation edits the by-value copy in place. A refusal returns at once and the copy is
    // discarded, so the caller's snapshot stays as it was.
    if (auto ok = mutate(s, m, known, inventory); !ok) return std::unexpected(ok.error());
    // Runs before the repair because dropping tabs can leave a selection naming a tab that is
    // gone; validation comes last so that it judges the final state.
    reclaim_unavailable_tabs(s.workspaces, known);
    tree::repair(s);
    if (auto ok = validate(s); !ok) return std::unexpected(ok.error());
    return s;
}

// Keeps the tab order, so one comparison checks both which tabs are present and where a move put
// them.
std::vector<std::string> tab_ids(const proto::WorkspaceRecord& w) {
    std::vector<std::string> out;
    for (const auto& t : w.tabs) out.push_back(t.id);
    return out;
}

// Taking the kind by value lets the table entries pass temporaries and have them moved into the
// mutation.
M m(auto kind) { return M{std::move(kind)}; }

// Several entries carry two faults at once to pin the order of the checks: session zz with
// workspace nowhere must report the session, and fraction 0.95 with tab nowhere must report the
// fraction. The destination entries use the first index that is too large. With two tabs in w1, a
// tab from w2 may go to 0 to 2, so 3 fails, while t1 itself may go to 0 or 1, so 2 fails.
TEST(WorkspaceMutate, RefusalsTable) {
    const struct {
        const char* what;
        M mutation;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {"createTab for an unknown session beats a missing workspace",
         m(M::CreateTab{true, "nowhere", SessionId{"zz"}, {}}), "workspace_session_unavailable",
         no_session},
        {"splitPane for an unknown session beats a missing tab",
         m(M::SplitPane{"nowhere", "a", SessionId{"zz"}, DockEdge::left}),
         "workspace_session_unavailable", no_session},
        {"createTab into a missing workspace",
         m(M::CreateTab{true, "nowhere", SessionId{"s1"}, {}}), "workspace_target_not_found",
         not_found},
        {"splitPane beside a pane of another tab",
         m(M::SplitPane{"t1", "c", SessionId{"s5"}, DockEdge::left}), "workspace_target_not_found",
         not_found},
        {"createWorkspace with a blank name", m(M::CreateWorkspace{" \t"}), "invalid_workspace",
         "names must contain 1\u2013256 printable bytes"},
        {"renameWorkspace: the name is checked first", m(M::RenameWorkspace{"nowhere", ""}),
         "invalid_workspace", "names must contain 1\u2013256 printable bytes"},
        {"removeWorkspace missing", m(M::RemoveWorkspace{"t1"}), "workspace_target_not_found",
         not_found},
        {"moveWorkspace to the count", m(M::MoveWorkspace{"w1", 2}), "invalid_workspace",
         "workspace destination is out of range"},
        {"moveTab past the count", m(M::MoveTab{"t3", "w1", 3}), "invalid_workspace",
         "tab destination is out of range"},
        {"moveTab within its workspace counts without it", m(M::MoveTab{"t1", "w1", 2}),
         "invalid_workspace", "tab destination is out of range"},
        {"selectTab of another workspace", m(M::SelectTab{"w1", "t3"}),
         "workspace_target_not_found", not_found},
        {"removePane missing", m(M::RemovePane{"t1", "c"}), "workspace_target_not_found",
         not_found},
        {"resizeSplit: fraction before lookup", m(M::ResizeSplit{"nowhere", "x", 0.95f}),
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"resizeSplit to an infinity", m(M::ResizeSplit{"t1", "x", std::numeric_limits<float>::infinity()}),
         "invalid_workspace", "split fraction must be between 0.1 and 0.9"},
        {"resizeSplit of a pane id", m(M::ResizeSplit{"t1", "a", 0.5f}),
         "workspace_target_not_found", not_found},
        {"focusPane missing", m(M::FocusPane{"t1", "d"}), "workspace_target_not_found", not_found},
        {"zoomPane missing", m(M::ZoomPane{"t1", "d"}), "workspace_target_not_found", not_found},
        {"equalizeTab missing", m(M::EqualizeTab{"w1"}), "workspace_target_not_found", not_found},
        {"breakPane of an only pane", m(M::BreakPane{"t2", "c"}), "invalid_workspace",
         "a tab's only pane is already its own tab"},
        {"moveNode of a split onto its own pane",
         m(M::MoveNode{"t1", LayoutNodeId::split("x"), "t1", "b", DockEdge::left}),
         "invalid_workspace", "cannot dock a subtree into itself"},
        {"moveNode of a pane beside itself",
         m(M::MoveNode{"t1", LayoutNodeId::pane("a"), "t1", "a", DockEdge::left}),
         "invalid_workspace", "cannot dock a subtree into itself"},
        {"moveNode onto a pane not in the destination",
         m(M::MoveNode{"t1", LayoutNodeId::pane("a"), "t3", "c", DockEdge::left}),
         "workspace_target_not_found", not_found},
        {"swapPanes with a missing second", m(M::SwapPanes{"t1", "a", "t3", "c"}),
         "workspace_target_not_found", not_found},
        {"openProjectAgent for an unknown session", m(M::OpenProjectAgent{SessionId{"zz"}, {}}),
         "workspace_session_unavailable", no_session},
        {"openProjectAgent without an inventory", m(M::OpenProjectAgent{SessionId{"s1"}, {}}),
         "workspace_project_unavailable", "the agent project is absent from the Engine inventory"},
        {"a bad tab title is the validation's", m(M::RenameTab{"t1", std::string("a\nb")}),
         "invalid_workspace", "names must contain 1\u2013256 printable bytes"},
    };
    for (const auto& c : cases) {
        // A fresh sample for each case keeps one edit from showing up in the next.
        auto out = edit(sample(), c.mutation);
        // Has to be fatal, since reading error() from a result that holds a value is undefined. It
        // also ends the whole table at the first edit that is wrongly accepted.
        ASSERT_FALSE(out.has_value()) << c.what;
        EXPECT_EQ(out.error().code, c.code) << c.what;
        EXPECT_EQ(out.error().message, c.message) << c.what;
    }
}

// Each entry may first adjust the sample, then applies one mutation and inspects the result. New
// tabs and panes get generated ids, so the checks find them by position instead of by name.
TEST(WorkspaceMutate, EffectsTable) {
    using Check = std::function<void(const WorkspaceSnapshot&)>;
    const struct {
        const char* what;
        // Left empty when the plain sample will do; the loop tests for that before calling.
        std::function<void(WorkspaceSnapshot&)> setup;
        M mutation;
        Check check;
    } cases[] = {
        {"createWorkspace appends an empty one",
         {},
         m(M::CreateWorkspace{"  New  "}),
         [](const auto& s) {
             ASSERT_EQ(s.workspaces.size(), 3u);
             // The surrounding spaces survive: a name is refused for being blank, but an accepted
             // one is stored untrimmed.
             EXPECT_EQ(s.workspaces[2].name, "  New  ");
             // rfind with position 0 can match only at the start, so this is a prefix test; the
             // rest of the id is left open.
             EXPECT_EQ(s.workspaces[2].id.rfind("workspace_", 0), 0u);
             EXPECT_TRUE(s.workspaces[2].tabs.empty());
             EXPECT_EQ(s.workspaces[2].selected_tab, std::nullopt);
         }},
        {"moveWorkspace to the last index",
         {},
         m(M::MoveWorkspace{"w1", 1}),
         [](const auto& s) { EXPECT_EQ(s.workspaces[1].id, "w1"); }},
        {"createTab unselected keeps the selection",
         {},
         m(M::CreateTab{false, "w1", SessionId{"s5"}, "T"}),
         [](const auto& s) {
             EXPECT_EQ(s.workspaces[0].tabs.size(), 3u);
             // The false flag leaves t1 selected, although the new tab is appended at index 2.
             EXPECT_EQ(s.workspaces[0].selected_tab, "t1");
             EXPECT_EQ(s.workspaces[0].tabs[2].title, "T");
         }},
        {"createTab unselected into an empty workspace selects it",
         [](auto& s) {
             s.workspaces[1].tabs.clear();
             // Cleared together with the tabs, or the selection would still name t3, which no
             // longer exists.
             s.workspaces[1].selected_tab.reset();
         },
         m(M::CreateTab{false, "w2", SessionId{"s5"}, {}}),
         [](const auto& s) {
             // The mutation asked for no selection, but a workspace's first tab becomes selected
             // regardless.
             EXPECT_EQ(s.workspaces[1].selected_tab, s.workspaces[1].tabs[0].id);
         }},
        {"moveTab to the count appends",
         {},
         m(M::MoveTab{"t3", "w1", 2}),
         [](const auto& s) {
             EXPECT_EQ(tab_ids(s.workspaces[0]), (std::vector<std::string>{"t1", "t2", "t3"}));
             // Moving away its only tab leaves w2 in place, empty and with nothing selected.
             EXPECT_EQ(s.workspaces[1].selected_tab, std::nullopt);
         }},
        {"moveTab within its workspace",
         {},
         m(M::MoveTab{"t1", "w1", 1}),
         [](const auto& s) {
             // The destination is counted after t1 is taken out: the list is then just t2, and
             // inserting at 1 gives t2, t1.
             EXPECT_EQ(tab_ids(s.workspaces[0]), (std::vector<std::string>{"t2", "t1"}));
         }},
        {"removePane of an only pane removes the selected tab",
         [](auto& s) { s.workspaces[0].selected_tab = "t2"; }, m(M::RemovePane{"t2", "c"}),
         [](const auto& s) {
             EXPECT_EQ(tab_ids(s.workspaces[0]), (std::vector<std::string>{"t1"}));
             // The selected t2 went away with its only pane, so the selection falls back to the
             // remaining tab.
             EXPECT_EQ(s.workspaces[0].selected_tab, "t1");
         }},
        {"removePane of the last tab leaves no selection",
         {},
         m(M::RemovePane{"t3", "d"}),
         [](const auto& s) { EXPECT_EQ(s.workspaces[1].selected_tab, std::nullopt); }},
        {"removePane closes the gap and moves the focus",
         {},
         m(M::RemovePane{"t1", "a"}),
         [](const auto& s) {
             // Split x disappears along with pane a, and its other child becomes the root of the
             // layout.
             EXPECT_EQ(s.workspaces[0].tabs[0].layout, P("b", "s2"));
             EXPECT_EQ(s.workspaces[0].tabs[0].focused_pane, "b");
         }},
        {"breakPane puts the pane in a new selected tab right after",
         {},
         m(M::BreakPane{"t1", "b"}),
         [](const auto& s) {
             const auto& w = s.workspaces[0];
             ASSERT_EQ(w.tabs.size(), 3u);
             EXPECT_EQ(w.tabs[0].layout, P("a", "s1"));
             EXPECT_EQ(w.tabs[1].layout, P("b", "s2"));
             EXPECT_EQ(w.tabs[1].focused_pane, "b");
             // t2 moves from index 1 to 2, because the new tab goes directly behind t1 and not at
             // the end.
             EXPECT_EQ(w.tabs[2].id, "t2");
             EXPECT_EQ(w.selected_tab, w.tabs[1].id);
         }},
        {"splitPane in a zoomed tab moves focus and zoom to the new pane",
         [](auto& s) { s.workspaces[0].tabs[0].zoomed_pane = "a"; },
         m(M::SplitPane{"t1", "b", SessionId{"s5"}, DockEdge::bottom}),
         [](const auto& s) {
             const auto& t = s.workspaces[0].tabs[0];
             const Ids ids = tree::panes(t.layout);
             ASSERT_EQ(ids.size(), 3u);
             // Panes are listed first child before second. Docking at the bottom of b puts the new
             // pane after it, so the order is a, b, new and index 2 is the new one.
             EXPECT_EQ(t.focused_pane, ids[2]);
             EXPECT_EQ(t.zoomed_pane, ids[2]);
         }},
        {"zoomPane without a pane keeps the focus",
         [](auto& s) { s.workspaces[0].tabs[0].zoomed_pane = "a"; },
         m(M::ZoomPane{"t1", std::nullopt}),
         [](const auto& s) {
             EXPECT_EQ(s.workspaces[0].tabs[0].zoomed_pane, std::nullopt);
             EXPECT_EQ(s.workspaces[0].tabs[0].focused_pane, "a");
         }},
        {"zoomPane with a pane focuses it",
         {},
         m(M::ZoomPane{"t1", "b"}),
         [](const auto& s) {
             EXPECT_EQ(s.workspaces[0].tabs[0].zoomed_pane, "b");
             EXPECT_EQ(s.workspaces[0].tabs[0].focused_pane, "b");
         }},
        {"resizeSplit to exactly 0.9",
         {},
         m(M::ResizeSplit{"t1", "x", 0.9f}),
         [](const auto& s) {
             // The upper bound is inclusive, and the value is stored unchanged, so exact float
             // comparison works here.
             EXPECT_EQ(s.workspaces[0].tabs[0].layout.if_split()->fraction, 0.9f);
         }},
        {"swapPanes across tabs moves panes with their sessions",
         {},
         m(M::SwapPanes{"t1", "a", "t3", "d"}),
         [](const auto& s) {
             // Split x keeps its place and only the panes trade positions. Focus stays with the
             // position: t1 was focused on a and now is on d, and t3 the other way round.
             EXPECT_EQ(s.workspaces[0].tabs[0].layout, H("x", P("d", "s4"), P("b", "s2")));
             EXPECT_EQ(s.workspaces[0].tabs[0].focused_pane, "d");
             EXPECT_EQ(s.workspaces[1].tabs[0].layout, P("a", "s1"));
             EXPECT_EQ(s.workspaces[1].tabs[0].focused_pane, "a");
         }},
        {"moveNode of a root into another tab removes the source",
         [](auto& s) { s.workspaces[1].tabs[0].zoomed_pane = "d"; },
         m(M::MoveNode{"t1", LayoutNodeId::split("x"), "t3", "d", DockEdge::left}),
         [](const auto& s) {
             // Moving the root split takes the whole layout of t1, so the tab itself is removed
             // and w1 selects t2 instead.
             EXPECT_EQ(tab_ids(s.workspaces[0]), (std::vector<std::string>{"t2"}));
             EXPECT_EQ(s.workspaces[0].selected_tab, "t2");
             const auto& t = s.workspaces[1].tabs[0];
             EXPECT_EQ(tree::panes(t.layout), (Ids{"a", "b", "d"}));
             EXPECT_EQ(t.focused_pane, "a");
             // The old zoom on d is dropped because focus went to a, one of the panes that just
             // arrived.
             EXPECT_EQ(t.zoomed_pane, std::nullopt);
         }},
        {"equalizeTab that changes nothing is still accepted",
         {},
         m(M::EqualizeTab{"t1"}),
         [](const auto& s) {
             EXPECT_EQ(s.workspaces[0].tabs[0].layout.if_split()->fraction, 0.5f);
         }},
    };
    for (const auto& c : cases) {
        WorkspaceSnapshot s = sample();
        // Calling an empty std::function throws std::bad_function_call, hence the test.
        if (c.setup) c.setup(s);
        // Passes a copy, so s still holds the state before the edit for the revision comparison
        // below.
        auto out = edit(s, c.mutation);
        ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().text();
        // A failure inside the check lambda would otherwise not say which entry it belongs to. A
        // fatal assertion there leaves only the lambda, and the loop carries on.
        SCOPED_TRACE(c.what);
        c.check(*out);
        EXPECT_EQ(out->revision, s.revision);  // the store's to raise
    }
}

TEST(WorkspaceMutate, NinthPaneIsRefusedByValidation) {
    WorkspaceSnapshot s = sample();
    // chain(7) yields eight panes, np0 to np7, so one more split makes nine. np0 hangs directly
    // below the root, so splitting it does not deepen the tree, whose deepest pane stays seven
    // levels down.
    s.workspaces[1].tabs[0] = T("t3", chain(7), "np0");
    auto out = edit(s, m(M::SplitPane{"t3", "np0", SessionId{"s5"}, DockEdge::left}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "invalid pane count, focus, or zoom target");
}

// Describes project p1 as prepared for one agent. Sessions s1, s2 and s5 belong to p1, while s3
// and s4 belong to p2; in the sample, w1 therefore mixes both projects and w2 holds only p2.
ProjectAgentInventory inventory_for(std::string agent, std::string project_name = "Proj") {
    ProjectAgentInventory inv;
    inv.project = proto::Project{proto::ProjectId{"p1"}, "/r", std::move(project_name), {}, {}};
    inv.agent = SessionId{std::move(agent)};
    for (const char* s : {"s1", "s2", "s5"})
        inv.session_projects[SessionId{s}] = proto::ProjectId{"p1"};
    inv.session_projects[SessionId{"s3"}] = proto::ProjectId{"p2"};
    inv.session_projects[SessionId{"s4"}] = proto::ProjectId{"p2"};
    return inv;
}

TEST(WorkspaceMutate, OpenProjectAgent) {
    // Bound workspace showing the agent unfocused: only focus and selection move.
    {
        WorkspaceSnapshot s = sample();
        s.workspaces[0].project_id = proto::ProjectId{"p1"};
        // Starts with the wrong tab selected, and with focus and zoom on pane a, while the agent
        // s2 sits in pane b of t1. The edit has to correct all three.
        s.workspaces[0].selected_tab = "t2";
        s.workspaces[0].tabs[0].zoomed_pane = "a";
        auto out = edit(s, m(M::OpenProjectAgent{SessionId{"s2"}, {}}), inventory_for("s2"));
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(out->workspaces[0].selected_tab, "t1");
        EXPECT_EQ(out->workspaces[0].tabs[0].focused_pane, "b");
        EXPECT_EQ(out->workspaces[0].tabs[0].zoomed_pane, std::nullopt);
        // Unchanged counts show that the existing pane was reused and nothing was created.
        EXPECT_EQ(out->workspaces.size(), 2u);
        EXPECT_EQ(out->workspaces[0].tabs.size(), 2u);
    }
    // One unbound lookalike is bound.
    {
        WorkspaceSnapshot s = sample();
        s.workspaces.push_back(W("w3", {T("t4", P("e", "s5"), "e")}));
        auto out = edit(s, m(M::OpenProjectAgent{SessionId{"s5"}, {}}), inventory_for("s5"));
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(out->workspaces[2].project_id, proto::ProjectId{"p1"});
        EXPECT_EQ(out->workspaces.size(), 3u);
    }
    // Two lookalikes: neither is bound; a new workspace named after the
    // project gets a tab for the agent.
    {
        WorkspaceSnapshot s = sample();
        s.workspaces.push_back(W("w3", {T("t4", P("e", "s5"), "e")}));
        s.workspaces.push_back(W("w4", {T("t5", P("f", "s5"), "f")}));
        auto out = edit(s, m(M::OpenProjectAgent{SessionId{"s5"}, {}}), inventory_for("s5"));
        ASSERT_TRUE(out.has_value()) << out.error().text();
        // Four workspaces existed before, so a fifth must have been made; the check is fatal
        // because index 4 is read next.
        ASSERT_EQ(out->workspaces.size(), 5u);
        const auto& made = out->workspaces[4];
        EXPECT_EQ(made.name, "Proj");
        EXPECT_EQ(made.project_id, proto::ProjectId{"p1"});
        ASSERT_EQ(made.tabs.size(), 1u);
        EXPECT_EQ(made.tabs[0].layout.if_pane()->session_id, SessionId{"s5"});
        EXPECT_EQ(made.selected_tab, made.tabs[0].id);
        EXPECT_FALSE(out->workspaces[2].project_id.has_value());
    }
    // The preferred workspace wins when it shows the agent.
    {
        WorkspaceSnapshot s = sample();
        s.workspaces[0].project_id = proto::ProjectId{"p1"};
        // The agent s1 is now shown twice, in w1, which is bound to the project, and in w2, which
        // the mutation names as preferred. Selecting t9 proves that the preference beats the
        // binding.
        s.workspaces[1].tabs.push_back(T("t9", P("g", "s1"), "g"));
        auto out = edit(s, m(M::OpenProjectAgent{SessionId{"s1"}, "w2"}), inventory_for("s1"));
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(out->workspaces[1].selected_tab, "t9");
    }
    // A project name that is no valid workspace name, when one is needed.
    for (std::string bad : {std::string(), std::string(257, 'n')}) {
        auto out =
            edit(sample(), m(M::OpenProjectAgent{SessionId{"s5"}, {}}), inventory_for("s5", bad));
        // No sample workspace shows s5, so a new one would have to take the project's name. The
        // empty name is below the minimum of 1 byte, and 257 bytes is one above the maximum of
        // 256.
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, "names must contain 1\u2013256 printable bytes");
    }
    // An inventory prepared for another agent.
    auto other = edit(sample(), m(M::OpenProjectAgent{SessionId{"s1"}, {}}), inventory_for("s2"));
    // The mutation opens s1 but the inventory names s2 as its agent, which is refused with the
    // same code as having no inventory at all.
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code, "workspace_project_unavailable");
}

TEST(WorkspaceMutate, ReclaimDropsOnlyTabsOfGoneSessionsPastTheBudget) {
    // Spreads 256 one-pane tabs over three workspaces in turn. The first `gone` of them use a
    // session outside the known set, so with 3 gone each workspace begins with one such tab.
    const auto build = [](std::size_t gone) {
        WorkspaceSnapshot s;
        for (int w = 0; w < 3; ++w) s.workspaces.push_back(W("w" + std::to_string(w), {}));
        for (std::size_t i = 0; i < 256; ++i) {
            const std::string n = std::to_string(i);
            auto& w = s.workspaces[i % 3];
            w.tabs.push_back(T("t" + n, P("p" + n, i < gone ? "gone" : "s1"), "p" + n));
            // Needed because the workspaces were built without tabs and so have no selection yet.
            w.selected_tab = w.tabs.front().id;
        }
        return s;
    };
    auto reclaimed = edit(build(3), m(M::CreateTab{true, "w0", SessionId{"s1"}, {}}));
    ASSERT_TRUE(reclaimed.has_value()) << reclaimed.error().text();
    std::size_t tabs = 0;
    for (const auto& w : reclaimed->workspaces) tabs += w.tabs.size();
    // The new tab makes 257, one over the budget. All three unavailable tabs are then dropped, not
    // just the one that would bring it back to 256, which leaves 254.
    EXPECT_EQ(tabs, 254u);

    // With every session known there is nothing to drop, so the 257th tab is refused.
    auto full = edit(build(0), m(M::CreateTab{true, "w0", SessionId{"s1"}, {}}));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, "workspace_limit_reached");

    // Under the budget nothing is dropped.
    WorkspaceSnapshot s = sample();
    // The empty set makes every session in the sample unavailable, yet its three tabs are far
    // below the budget and must stay untouched.
    reclaim_unavailable_tabs(s.workspaces, {});
    EXPECT_EQ(s, sample());
}

}  // namespace
}  // namespace mutate_test
}  // namespace pemu::engine::workspace
