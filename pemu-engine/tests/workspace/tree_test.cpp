/*
 * Tests the functions that reshape a tab's layout tree, in which panes are leaves and splits have
 * two children, an axis and a fraction. Small trees are built with P, H and V, changed, and
 * compared as whole values, so a wrong id, order or fraction anywhere fails the test. Docking,
 * resizing, pruning and equalizing edit the tree directly and return whether they changed it,
 * while take() hands back the two resulting parts. The repair test works one level up, on a whole
 * snapshot whose selection, focus and zoom no longer match its tabs.
 */
#include "pemu/engine/workspace/tree.hpp"

#include <gtest/gtest.h>

#include "layout_fixture.hpp"

namespace pemu::engine::workspace {
namespace tree_test {
namespace {

using namespace layout_fixture;
using proto::DockEdge;
using proto::LayoutNodeId;
using Ids = std::vector<proto::PaneId>;

TEST(WorkspaceTree, DockPutsTheNewNodeOnItsEdge) {
    // Left and right give a horizontal split, top and bottom a vertical one. Left and top put the
    // new node first, right and bottom put it second.
    const struct {
        DockEdge edge;
        LayoutNode expected;
    } cases[] = {
        {DockEdge::left, H("s", P("n", "new"), P("p", "old"))},
        {DockEdge::right, H("s", P("p", "old"), P("n", "new"))},
        {DockEdge::top, V("s", P("n", "new"), P("p", "old"))},
        {DockEdge::bottom, V("s", P("p", "old"), P("n", "new"))},
    };
    for (const auto& c : cases) {
        // Built anew for each edge, because dock() edits the tree it is given.
        LayoutNode tree = P("p", "old");
        // The last argument becomes the id of the split that dock() creates around the target and
        // the new node.
        EXPECT_TRUE(tree::dock(tree, "p", P("n", "new"), c.edge, "s"));
        EXPECT_EQ(tree, c.expected) << static_cast<int>(c.edge);
    }
    // Deep inside, only the target changes; a subtree is copied whole.
    LayoutNode tree = H("x", P("a", "1"), V("y", P("b", "2"), P("c", "3"), 0.3f), 0.7f);
    // A docked node may itself be a split; it must arrive with its own id and children unchanged.
    const LayoutNode moving = H("m", P("d", "4"), P("e", "5"));
    EXPECT_TRUE(tree::dock(tree, "b", moving, DockEdge::right, "s"));
    // The new split s takes b's place inside y, while the fractions 0.7 and 0.3 of the splits
    // above it stay as they were.
    EXPECT_EQ(tree,
              H("x", P("a", "1"), V("y", H("s", P("b", "2"), moving), P("c", "3"), 0.3f), 0.7f));
    const LayoutNode before = tree;
    // An unknown target gives false, and no half-made split may be left behind.
    EXPECT_FALSE(tree::dock(tree, "zz", P("n", "new"), DockEdge::left, "s2"));
    EXPECT_EQ(tree, before);
}

// When a node is taken, its sibling moves up into the place of their parent split, which
// disappears. Nothing remains when the whole tree is taken, and nothing is taken when the
// reference matches no node.
TEST(WorkspaceTree, TakeClosesTheGap) {
    const LayoutNode tree = H("x", P("a", "1"), V("y", P("b", "2"), P("c", "3"), 0.3f), 0.7f);
    const struct {
        const char* what;
        LayoutNode tree;
        // A reference holds the kind of node as well as its id, so a split reference to "a"
        // doesn't find pane a.
        LayoutNodeId ref;
        std::optional<LayoutNode> remaining;
        std::optional<LayoutNode> taken;
    } cases[] = {
        {"root pane", P("a", "1"), LayoutNodeId::pane("a"), std::nullopt, P("a", "1")},
        {"sibling subtree takes the split's place", tree, LayoutNodeId::pane("a"),
         V("y", P("b", "2"), P("c", "3"), 0.3f), P("a", "1")},
        {"inner pane, outer fraction kept", tree, LayoutNodeId::pane("c"),
         H("x", P("a", "1"), P("b", "2"), 0.7f), P("c", "3")},
        {"split takes its subtree", tree, LayoutNodeId::split("y"), P("a", "1"),
         V("y", P("b", "2"), P("c", "3"), 0.3f)},
        {"split reference never matches a pane", H("x", P("a", "1"), P("b", "2")),
         LayoutNodeId::split("a"), H("x", P("a", "1"), P("b", "2")), std::nullopt},
        {"whole tree by its split", tree, LayoutNodeId::split("x"), std::nullopt, tree},
    };
    for (const auto& c : cases) {
        tree::Taken out = tree::take(c.tree, c.ref);
        EXPECT_EQ(out.remaining, c.remaining) << c.what;
        EXPECT_EQ(out.taken, c.taken) << c.what;
    }
}

TEST(WorkspaceTree, FindSwapAndResize) {
    // The root split and one pane share the id x on purpose, so find() can only tell them apart by
    // kind.
    LayoutNode tree = H("x", P("a", "1"), V("y", P("b", "2"), P("x", "3")));
    ASSERT_NE(tree::find(tree, LayoutNodeId::pane("x")), nullptr);
    EXPECT_NE(tree::find(tree, LayoutNodeId::pane("x"))->if_pane(), nullptr);
    EXPECT_NE(tree::find(tree, LayoutNodeId::split("x"))->if_split(), nullptr);
    EXPECT_EQ(tree::find(tree, LayoutNodeId::split("b")), nullptr);

    // Only the two panes trade places; the splits keep their ids and positions.
    tree::swap(tree, P("a", "1"), P("b", "2"));
    EXPECT_EQ(tree, H("x", P("b", "2"), V("y", P("a", "1"), P("x", "3"))));
    const LayoutNode before = tree;
    // The tree's y holds pane a since the first swap, while the y passed here holds b. The call
    // must leave the tree as it was.
    tree::swap(tree, P("a", "1"), V("y", P("b", "2"), P("x", "3")));
    EXPECT_EQ(tree, before);

    EXPECT_TRUE(tree::resize(tree, "y", 0.25f));
    // The id a belongs to a pane, and only splits have a fraction to set.
    EXPECT_FALSE(tree::resize(tree, "a", 0.25f));
    EXPECT_EQ(tree, H("x", P("b", "2"), V("y", P("a", "1"), P("x", "3"), 0.25f)));
}

TEST(WorkspaceTree, PruneNeverRemovesTheLastPane) {
    // A tab can't be empty, so when every pane shows the session, the last in walk order survives:
    // a and b go, c stays. The result is true if at least one pane was removed, so a single pane
    // gives false.
    const struct {
        const char* what;
        LayoutNode tree;
        bool removed;
        LayoutNode expected;
    } cases[] = {
        {"every pane of the session", H("x", P("a", "s"), V("y", P("b", "o"), P("c", "s"))), true,
         P("b", "o")},
        {"all panes show it: the last one stays",
         H("x", P("a", "s"), V("y", P("b", "s"), P("c", "s"))), true, P("c", "s")},
        {"single pane stays", P("a", "s"), false, P("a", "s")},
        {"not shown", H("x", P("a", "o"), P("b", "o")), false, H("x", P("a", "o"), P("b", "o"))},
    };
    for (const auto& c : cases) {
        LayoutNode tree = c.tree;
        EXPECT_EQ(tree::prune(tree, SessionId{"s"}), c.removed) << c.what;
        EXPECT_EQ(tree, c.expected) << c.what;
    }
}

TEST(WorkspaceTree, EqualizeBalancesAlongEachAxis) {
    LayoutNode same_axis = H("o", H("i", P("a", "1"), P("b", "2"), 0.8f), P("c", "3"), 0.2f);
    EXPECT_TRUE(tree::equalize(same_axis));
    // The inner split runs along the same axis and counts as its two panes, against one for c: 2 /
    // (2 + 1). With the inner split at one half, each pane gets a third of the width.
    EXPECT_FLOAT_EQ(same_axis.if_split()->fraction, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(same_axis.if_split()->first->if_split()->fraction, 0.5f);
    // The tree is already balanced, so a second call reports no change.
    EXPECT_FALSE(tree::equalize(same_axis));

    LayoutNode cross = V("o", H("i", P("a", "1"), P("b", "2"), 0.8f), P("c", "3"), 0.2f);
    EXPECT_TRUE(tree::equalize(cross));
    // Here the inner split runs across the outer one and counts as a single share, so the outer
    // fraction is 1 / (1 + 1).
    EXPECT_FLOAT_EQ(cross.if_split()->fraction, 0.5f);
    EXPECT_FLOAT_EQ(cross.if_split()->first->if_split()->fraction, 0.5f);
}

TEST(WorkspaceTree, RepairRestoresSelectionFocusAndZoom) {
    WorkspaceSnapshot s = sample();
    s.workspaces[0].selected_tab = "gone";
    s.workspaces[0].tabs[0].focused_pane = "gone";
    // Pane b exists but isn't focused. Since the focus is also lost and falls back to the first
    // pane, a, the zoom must move there with it.
    s.workspaces[0].tabs[0].zoomed_pane = "b";
    // This zoom names a pane that doesn't exist, so it is cleared instead of moved.
    s.workspaces[0].tabs[1].zoomed_pane = "gone";
    // A workspace without tabs must have no selected tab, so its old selection has to be dropped.
    s.workspaces[1].tabs.clear();
    tree::repair(s);
    EXPECT_EQ(s.workspaces[0].selected_tab, "t1");
    EXPECT_EQ(s.workspaces[0].tabs[0].focused_pane, "a");
    EXPECT_EQ(s.workspaces[0].tabs[0].zoomed_pane, "a");  // the zoom follows the focus
    EXPECT_EQ(s.workspaces[0].tabs[1].zoomed_pane, std::nullopt);
    EXPECT_EQ(s.workspaces[1].selected_tab, std::nullopt);

    WorkspaceSnapshot kept = sample();
    // t2 is a valid selection though not the first tab, so repair must not reset it to t1.
    kept.workspaces[0].selected_tab = "t2";
    tree::repair(kept);
    EXPECT_EQ(kept.workspaces[0].selected_tab, "t2");
}

TEST(WorkspaceTree, PanesInWalkOrder) {
    // The walk goes depth first, with a split's first child before its second. Other code relies
    // on this order when it picks "the first pane" of a session.
    const LayoutNode tree =
        H("x", V("y", P("a", "1"), P("b", "2")), H("z", P("c", "1"), P("d", "3")));
    EXPECT_EQ(tree::panes(tree), (Ids{"a", "b", "c", "d"}));
    EXPECT_EQ(tree::panes_of(tree, SessionId{"1"}), (Ids{"a", "c"}));
    EXPECT_TRUE(tree::panes_of(tree, SessionId{"9"}).empty());
}

}  // namespace
}  // namespace tree_test
}  // namespace pemu::engine::workspace
