#pragma once
// Operations on one tab's split-pane tree, and the tidying of selection,
// focus and zoom over a whole layout after an edit. Pure tree surgery: no
// I/O, no locks, no identities made here (callers pass them in) and no
// limits checked (the store validates the result of every edit).
//
// Every walk is depth first, a split before its children and the first
// child before the second. A tree is never empty: an operation that would
// remove the last pane says so instead.

#include <cstdlib>
#include <source_location>
#include <optional>
#include <utility>
#include <vector>

#include "pemu/platform/fatal.hpp"
#include "pemu/proto/workspace/layout.hpp"
#include "pemu/proto/workspace/workspace.hpp"

namespace pemu::engine::workspace::tree {

using proto::DockEdge;
using proto::LayoutNode;
using proto::LayoutNodeId;
using proto::PaneId;
using proto::SessionId;
using proto::SplitId;

// A split's child. A split always owns both children; only a moved-from
// child is empty, and reaching one is a broken invariant of the caller's
// tree: it is recorded at the caller's place and under its name (out of
// line, so that the fatal-error hook can leave this frame out).
__attribute__((noinline, noipa)) inline LayoutNode& node_of(
    proto::LayoutChild& child, std::source_location where = std::source_location::current()) {
    LayoutNode* node = child.operator->();
    if (node == nullptr) {
        platform::fatal_error_for(
            where, platform::reporter_address(
                       static_cast<LayoutNode& (*)(proto::LayoutChild&, std::source_location)>(&node_of)));
    }
    return *node;
}
__attribute__((noinline, noipa)) inline const LayoutNode& node_of(
    const proto::LayoutChild& child, std::source_location where = std::source_location::current()) {
    const LayoutNode* node = child.operator->();
    if (node == nullptr) {
        platform::fatal_error_for(
            where, platform::reporter_address(
                       static_cast<const LayoutNode& (*)(const proto::LayoutChild&, std::source_location)>(
                           &node_of)));
    }
    return *node;
}

// Every pane identity in walk order.
std::vector<PaneId> panes(const LayoutNode& tree);
// The panes showing `session`, in walk order.
std::vector<PaneId> panes_of(const LayoutNode& tree, const SessionId& session);

// The first node of the reference's kind with its id; a pane reference
// never matches a split and the other way round.
LayoutNode* find(LayoutNode& tree, const LayoutNodeId& ref);
const LayoutNode* find(const LayoutNode& tree, const LayoutNodeId& ref);

// Replaces the first pane `target` by an even split of it and a copy of
// `node`: left and top put the new node first, right and bottom second.
// False, and nothing changed, when the tree has no such pane.
bool dock(LayoutNode& tree, const PaneId& target, const LayoutNode& node, DockEdge edge,
          const SplitId& split_id);

// The tree without the named node (none when it was the whole tree) and
// the node taken (none when there was no match). A split left with one
// child gives way to that child; surviving fractions stay as they were.
struct Taken {
    std::optional<LayoutNode> remaining;
    std::optional<LayoutNode> taken;
};
Taken take(LayoutNode tree, const LayoutNodeId& ref);

// Panes with `a`'s id become copies of `b` and the other way round; nothing
// happens when either is a split.
void swap(LayoutNode& tree, const LayoutNode& a, const LayoutNode& b);

// Removes the panes that show `session`, never the tree's last pane; true
// when at least one went.
bool prune(LayoutNode& tree, const SessionId& session);

// Sets the fraction of the first split with that id, as given.
bool resize(LayoutNode& tree, const SplitId& split_id, float fraction);

// Gives every split its balanced fraction; true when one moved by more
// than the single-precision epsilon.
bool equalize(LayoutNode& tree);

// Restores each workspace's selected tab and each tab's focus and zoom:
// a selection that names no own tab falls to the first tab (none without
// tabs), a lost focus to the first pane, a zoom follows the focus or goes
// with its pane.
void repair(proto::WorkspaceSnapshot& snapshot);

}  // namespace pemu::engine::workspace::tree
