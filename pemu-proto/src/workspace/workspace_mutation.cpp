// The edits of `workspace.mutate` and their parameters.

#include "pemu/proto/workspace/workspace_mutation.hpp"

#include "pemu/record/tagged.hpp"

namespace pemu::proto {

namespace {
using M = WorkspaceMutation;

// The two move edits pass this codec by hand for their `index` instead of leaving the choice to
// the member's type, so both positions are read and written as the same integer kind.
const record::Codec& index_codec() { return record::int_codec(record::IntKind::usize); }
}  // namespace

PEMU_RECORD(WorkspaceMutation::OpenProjectAgent) {
    using R = M::OpenProjectAgent;
    // `preferredWorkspace` joins two flags: a message without the key still reads and takes the
    // default, and an absent value is written as null. A sender with no preference can send the
    // session id alone.
    static const record::RecordDesc d =
        record::Record<R>("WorkspaceMutation::OpenProjectAgent")
            .variant()
            .description(
                "Open an existing agent in its project layout without launching a process.")
            .field("sessionId", &R::session_id)
            .field("preferredWorkspace", &R::preferred_workspace,
                   record::defaulted | record::null_when_absent)
            .describe("Preserve a currently viewed layout when it already contains the agent.");
    return d;
}

// A WorkspaceRecord also has an id, a project id and tabs. None of them is in this message, so
// whoever applies the edit has to supply them.
PEMU_RECORD(WorkspaceMutation::CreateWorkspace) {
    using R = M::CreateWorkspace;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::CreateWorkspace")
                                            .variant()
                                            .field("name", &R::name);
    return d;
}

// The name has no absent flag, unlike the title in RenameTab, which can be null.
PEMU_RECORD(WorkspaceMutation::RenameWorkspace) {
    using R = M::RenameWorkspace;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::RenameWorkspace")
                                            .variant()
                                            .field("workspaceId", &R::workspace_id)
                                            .field("name", &R::name);
    return d;
}

// Names the workspace alone and does not list its tabs. The text on the WorkspaceMutation codec
// below says what becomes of the sessions they show.
PEMU_RECORD(WorkspaceMutation::RemoveWorkspace) {
    using R = M::RemoveWorkspace;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::RemoveWorkspace")
                                            .variant()
                                            .field("workspaceId", &R::workspace_id);
    return d;
}

PEMU_RECORD(WorkspaceMutation::MoveWorkspace) {
    using R = M::MoveWorkspace;
    // The index is the new position and goes through index_codec(), as in MoveTab.
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::MoveWorkspace")
                                            .variant()
                                            .field("workspaceId", &R::workspace_id)
                                            .field("index", &R::index, index_codec());
    return d;
}

PEMU_RECORD(WorkspaceMutation::CreateTab) {
    using R = M::CreateTab;
    // `select` is defaulted, so a message that leaves it out still reads. The title follows the
    // rule of WorkspaceTab, where null stands for a tab without one.
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::CreateTab")
                                            .variant()
                                            .field("select", &R::select, record::defaulted)
                                            .field("workspaceId", &R::workspace_id)
                                            .field("sessionId", &R::session_id)
                                            .field("title", &R::title, record::null_when_absent);
    return d;
}

// A null title lets the message express a tab without a title, the same state WorkspaceTab can
// store.
PEMU_RECORD(WorkspaceMutation::RenameTab) {
    using R = M::RenameTab;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::RenameTab")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("title", &R::title, record::null_when_absent);
    return d;
}

// The tab is named without its workspace, as in the pane edits below, so a tab id has to identify
// its tab across all workspaces by itself.
PEMU_RECORD(WorkspaceMutation::RemoveTab) {
    using R = M::RemoveTab;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::RemoveTab")
                                            .variant()
                                            .field("tabId", &R::tab_id);
    return d;
}

// Carries a workspace id although the tab id already finds the tab, which leaves room for a move
// into another workspace as well as within one.
PEMU_RECORD(WorkspaceMutation::MoveTab) {
    using R = M::MoveTab;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::MoveTab")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("workspaceId", &R::workspace_id)
                                            .field("index", &R::index, index_codec());
    return d;
}

// Each WorkspaceRecord keeps its own `selectedTab`, so the edit says which workspace's selection
// it sets.
PEMU_RECORD(WorkspaceMutation::SelectTab) {
    using R = M::SelectTab;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::SelectTab")
                                            .variant()
                                            .field("workspaceId", &R::workspace_id)
                                            .field("tabId", &R::tab_id);
    return d;
}

// The message holds neither an axis nor a fraction: `edge` alone tells where the session's pane
// goes relative to `target`. A DockEdge covers both facts, since left and right differ from top
// and bottom in axis, and from each other in order.
PEMU_RECORD(WorkspaceMutation::SplitPane) {
    using R = M::SplitPane;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::SplitPane")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("target", &R::target)
                                            .field("sessionId", &R::session_id)
                                            .field("edge", &R::edge);
    return d;
}

PEMU_RECORD(WorkspaceMutation::RemovePane) {
    using R = M::RemovePane;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::RemovePane")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("paneId", &R::pane_id);
    return d;
}

// Source and destination tabs are separate fields, so one edit can express a move inside a tab,
// with both the same, or between two tabs. As in SplitPane, the landing place is a target plus an
// edge.
PEMU_RECORD(WorkspaceMutation::MoveNode) {
    using R = M::MoveNode;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::MoveNode")
                                            .variant()
                                            .field("sourceTab", &R::source_tab)
                                            .field("node", &R::node)
                                            .field("destinationTab", &R::destination_tab)
                                            .field("target", &R::target)
                                            .field("edge", &R::edge);
    return d;
}

// Each pane comes with its own tab, so the two may be in different tabs. No target or edge is
// needed, because each pane's place is given by the other.
PEMU_RECORD(WorkspaceMutation::SwapPanes) {
    using R = M::SwapPanes;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::SwapPanes")
                                            .variant()
                                            .field("firstTab", &R::first_tab)
                                            .field("first", &R::first)
                                            .field("secondTab", &R::second_tab)
                                            .field("second", &R::second);
    return d;
}

// Addresses one split by its id. The fraction is the first child's share, the same measure
// LayoutNode::balanced_fraction() returns, so 0.25 gives the first child a quarter.
PEMU_RECORD(WorkspaceMutation::ResizeSplit) {
    using R = M::ResizeSplit;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::ResizeSplit")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("splitId", &R::split_id)
                                            .field("fraction", &R::fraction);
    return d;
}

// The pane id has no absent flag, in line with `focusedPane` in WorkspaceTab.
PEMU_RECORD(WorkspaceMutation::FocusPane) {
    using R = M::FocusPane;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::FocusPane")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("paneId", &R::pane_id);
    return d;
}

// Unlike FocusPane, the pane may be null here, matching a WorkspaceTab whose `zoomedPane` is null.
// One edit can therefore express both a zoomed pane and none.
PEMU_RECORD(WorkspaceMutation::ZoomPane) {
    using R = M::ZoomPane;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::ZoomPane")
                                            .variant()
                                            .field("tabId", &R::tab_id)
                                            .field("paneId", &R::pane_id, record::null_when_absent);
    return d;
}

// Carries no fractions, since they follow from the tree: LayoutNode::balanced_fraction() gives
// each split its share. A row of three panes gets 1/3 at the outer split and 1/2 at the inner one.
PEMU_RECORD(WorkspaceMutation::EqualizeTab) {
    using R = M::EqualizeTab;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::EqualizeTab")
                                            .variant()
                                            .description(
                                                "Give every pane of the tab an equal share of its row or column.\n"
                                                "Additive: an Engine without it rejects the unknown variant.")
                                            .field("tabId", &R::tab_id);
    return d;
}

// The sender gives neither an id nor a position for the new tab. The position follows from the
// source tab, as the description says.
PEMU_RECORD(WorkspaceMutation::BreakPane) {
    using R = M::BreakPane;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutation::BreakPane")
                                            .variant()
                                            .description(
                                                "Lift one pane out of a multi-pane tab into a tab of its own, placed\n"
                                                "right after the source tab in the same workspace and selected. The\n"
                                                "pane keeps its id, so the session it shows keeps running untouched.\n"
                                                "Additive: an Engine without it rejects the unknown variant.")
                                            .field("tabId", &R::tab_id)
                                            .field("paneId", &R::pane_id);
    return d;
}

// Ties the edits above into one tagged value. The tag names are matched to the alternatives of
// `value` by position, so a new edit needs its record, its alternative and its tag, the last two
// at the same place in their lists. A swapped pair of tags would read one edit as another.
PEMU_CODEC(WorkspaceMutation) {
    // The tag stands beside the edit's own fields, as in `{"type":"removeTab","tabId":…}`. The
    // text passed to `named` describes the union as a whole, while single edits carry theirs in
    // their own records.
    static const record::Codec& c = record::internally_tagged<WorkspaceMutation>(
        "WorkspaceMutation", "type",
        {"openProjectAgent", "createWorkspace", "renameWorkspace", "removeWorkspace",
         "moveWorkspace", "createTab", "renameTab", "removeTab", "moveTab", "selectTab",
         "splitPane", "removePane", "moveNode", "swapPanes", "resizeSplit", "focusPane",
         "zoomPane", "equalizeTab", "breakPane"},
        &WorkspaceMutation::value)
        .named("A candidate edit is validated and persisted under one Engine file lock.\n"
               "Removing a placement never removes or terminates its referenced session.");
    return c;
}

// Pairs an edit with the snapshot revision the sender worked from, so the receiver can compare it
// with the current one. The edit sits under its own key and keeps its tag inside, as in
// `{"expectedRevision":7,"mutation":{"type":"equalizeTab","tabId":…}}`.
PEMU_RECORD(WorkspaceMutationParams) {
    using R = WorkspaceMutationParams;
    static const record::RecordDesc d = record::Record<R>("WorkspaceMutationParams")
                                            .field("expectedRevision", &R::expected_revision)
                                            .field("mutation", &R::mutation);
    return d;
}

}  // namespace pemu::proto
