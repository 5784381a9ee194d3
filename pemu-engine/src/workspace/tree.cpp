/*
 * Reads and reshapes a tab's layout, a binary tree whose leaves are panes and whose inner nodes
 * are splits with two children. The recursive helpers at the top visit the first child before the
 * second, and the public functions build on them, so pane lists come out in that order. Lookups
 * return a pointer into the caller's tree; edits change that tree in place, except `take`, which
 * consumes its argument and hands back the pieces. `repair` works one level higher, on a whole
 * snapshot, and brings selection, focus and zoom back in line with the tabs and panes that exist.
 */
#include "pemu/engine/workspace/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pemu::engine::workspace::tree {

namespace {

using Pane = LayoutNode::Pane;
using Split = LayoutNode::Split;

template <class Visit>
void walk_panes(const LayoutNode& node, const Visit& visit) {
    if (const Pane* pane = node.if_pane()) {
        visit(*pane);
        return;
    }
    const Split& split = std::get<Split>(node.value);
    walk_panes(node_of(split.first), visit);
    walk_panes(node_of(split.second), visit);
}

// Templated on the node type so that one search serves both the const and the mutable `find`. Pane
// ids and split ids are compared only with a reference of their own kind, so a pane and a split
// that share the same text are not confused.
template <class Node>
Node* find_in(Node& node, const LayoutNodeId& ref) {
    if (auto* pane = std::get_if<Pane>(&node.value)) {
        return ref.is_pane() && pane->id == ref.id() ? &node : nullptr;
    }
    auto& split = std::get<Split>(node.value);
    if (!ref.is_pane() && split.id == ref.id()) return &node;
    if (Node* hit = find_in(node_of(split.first), ref)) return hit;
    return find_in(node_of(split.second), ref);
}

// Tests this one node without descending; `take` does the descending itself.
bool matches(const LayoutNode& node, const LayoutNodeId& ref) {
    if (const Pane* pane = node.if_pane()) return ref.is_pane() && pane->id == ref.id();
    return !ref.is_pane() && std::get<Split>(node.value).id == ref.id();
}

// The callback gets the whole node as well as its split, because `balanced_fraction` is asked of
// the node. A split is visited before its children.
template <class Visit>
void walk_splits(LayoutNode& node, const Visit& visit) {
    auto* split = std::get_if<Split>(&node.value);
    if (split == nullptr) return;
    visit(node, *split);
    walk_splits(node_of(split->first), visit);
    walk_splits(node_of(split->second), visit);
}

bool contains(const std::vector<PaneId>& ids, const PaneId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<PaneId> panes(const LayoutNode& tree) {
    std::vector<PaneId> out;
    walk_panes(tree, [&](const Pane& pane) { out.push_back(pane.id); });
    return out;
}

// Several panes may show the same session, and each contributes its id. An empty result means that
// the session is not shown in this tree.
std::vector<PaneId> panes_of(const LayoutNode& tree, const SessionId& session) {
    std::vector<PaneId> out;
    walk_panes(tree, [&](const Pane& pane) {
        if (pane.session_id == session) out.push_back(pane.id);
    });
    return out;
}

LayoutNode* find(LayoutNode& tree, const LayoutNodeId& ref) { return find_in(tree, ref); }
const LayoutNode* find(const LayoutNode& tree, const LayoutNodeId& ref) {
    return find_in(tree, ref);
}

// Replaces the target pane with a split that holds the old pane and the new node at half the space
// each. Docking at the right edge, for example, gives a horizontal axis with the old pane first
// and `node` second; the top edge gives a vertical axis with `node` first.
bool dock(LayoutNode& tree, const PaneId& target, const LayoutNode& node, DockEdge edge,
          const SplitId& split_id) {
    LayoutNode* spot = find(tree, LayoutNodeId::pane(target));
    if (spot == nullptr) return false;
    const bool across = edge == DockEdge::left || edge == DockEdge::right;
    const bool new_first = edge == DockEdge::left || edge == DockEdge::top;
    // The pane is moved out before its slot is overwritten. The slot keeps its place in the
    // parent, so nothing above it needs an update.
    LayoutNode old = std::move(*spot);
    const proto::LayoutAxis axis =
        across ? proto::LayoutAxis::horizontal : proto::LayoutAxis::vertical;
    *spot = new_first ? LayoutNode::split(split_id, axis, 0.5f, node, std::move(old))
                      : LayoutNode::split(split_id, axis, 0.5f, std::move(old), node);
    return true;
}

// Works on its own copy of the tree, so the caller's tree changes only if the result is assigned
// back. `remaining` is empty when the referenced node was the whole tree, and `taken` is empty
// when nothing matched.
Taken take(LayoutNode tree, const LayoutNodeId& ref) {
    if (matches(tree, ref)) return {std::nullopt, std::move(tree)};
    auto* split = std::get_if<Split>(&tree.value);
    if (split == nullptr) return {std::move(tree), std::nullopt};
    Taken first = take(std::move(node_of(split->first)), ref);
    Taken second = take(std::move(node_of(split->second)), ref);
    Taken out;
    out.taken = first.taken ? std::move(first.taken) : std::move(second.taken);
    // A split that loses one side is replaced by the other side. Taking b from s1(a, s2(b, c))
    // turns s2 into c and yields s1(a, c).
    if (!first.remaining) {
        out.remaining = std::move(second.remaining);
    } else if (!second.remaining) {
        out.remaining = std::move(first.remaining);
    } else {
        // Both sides survived, so the children moved out above are put back and the split keeps
        // its id, axis and fraction.
        node_of(split->first) = std::move(*first.remaining);
        node_of(split->second) = std::move(*second.remaining);
        out.remaining = std::move(tree);
    }
    return out;
}

// Exchanges the complete pane contents, id and session together, while the splits and their
// fractions stay where they are. Nothing happens unless both nodes are panes.
void swap(LayoutNode& tree, const LayoutNode& a, const LayoutNode& b) {
    const Pane* pa = a.if_pane();
    const Pane* pb = b.if_pane();
    if (pa == nullptr || pb == nullptr) return;
    // Copies first: `a` or `b` may point into this very tree.
    const Pane first = *pa;
    const Pane second = *pb;
    const auto visit = [&](auto& self, LayoutNode& node) -> void {
        if (auto* pane = std::get_if<Pane>(&node.value)) {
            // One pass with exclusive branches visits each leaf once, so a leaf that has just been
            // overwritten is not swapped back.
            if (pane->id == first.id) {
                *pane = second;
            } else if (pane->id == second.id) {
                *pane = first;
            }
            return;
        }
        auto& split = std::get<Split>(node.value);
        self(self, node_of(split.first));
        self(self, node_of(split.second));
    };
    visit(visit, tree);
}

// Removes the session's panes one by one and lists them anew each time, since a removal reshapes
// the tree. A tree cannot become empty: if two panes both show the session, the first goes, the
// second stays, and the result is true.
bool prune(LayoutNode& tree, const SessionId& session) {
    bool removed = false;
    for (;;) {
        const std::vector<PaneId> showing = panes_of(tree, session);
        if (showing.empty()) return removed;
        // Passes a copy, so that `tree` is still whole when the pane turns out to be the last one
        // and the loop gives up.
        Taken taken = take(tree, LayoutNodeId::pane(showing.front()));
        if (!taken.remaining) return removed;
        tree = std::move(*taken.remaining);
        removed = true;
    }
}

// Stores the fraction as given; the allowed range is enforced by `validate_node`, not here.
bool resize(LayoutNode& tree, const SplitId& split_id, float fraction) {
    LayoutNode* node = find(tree, LayoutNodeId::split(split_id));
    if (node == nullptr) return false;
    std::get<Split>(node->value).fraction = fraction;
    return true;
}

bool equalize(LayoutNode& tree) {
    bool changed = false;
    walk_splits(tree, [&](LayoutNode& node, Split& split) {
        const float balanced = node.balanced_fraction().value_or(split.fraction);
        // A difference within float epsilon is still stored but not reported as a change.
        if (std::fabs(balanced - split.fraction) > std::numeric_limits<float>::epsilon()) {
            changed = true;
        }
        split.fraction = balanced;
    });
    return changed;
}

// Restores the links that `validate` demands: a selected tab inside its own workspace, a focused
// pane inside its tab, and a zoom that equals the focus. The first tab or first pane is the
// fallback.
void repair(proto::WorkspaceSnapshot& snapshot) {
    for (proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        if (workspace.tabs.empty()) {
            workspace.selected_tab.reset();
        } else {
            const bool own =
                workspace.selected_tab && std::any_of(workspace.tabs.begin(), workspace.tabs.end(),
                                                      [&](const proto::WorkspaceTab& tab) {
                                                          return tab.id == *workspace.selected_tab;
                                                      });
            if (!own) workspace.selected_tab = workspace.tabs.front().id;
        }
        for (proto::WorkspaceTab& tab : workspace.tabs) {
            const std::vector<PaneId> ids = panes(tab.layout);
            // Focus is settled before zoom, because a zoom that survives is pointed at the focused
            // pane. If the zoomed pane is gone, the zoom ends instead of jumping to another pane.
            if (!contains(ids, tab.focused_pane) && !ids.empty()) tab.focused_pane = ids.front();
            if (tab.zoomed_pane) {
                if (contains(ids, *tab.zoomed_pane)) {
                    tab.zoomed_pane = tab.focused_pane;
                } else {
                    tab.zoomed_pane.reset();
                }
            }
        }
    }
}

}  // namespace pemu::engine::workspace::tree
