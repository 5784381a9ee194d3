// The saved workspace's records.

#include "pemu/proto/workspace/workspace.hpp"

namespace pemu::proto {

// Title and zoomed pane are written as null when absent, so a reader can see that the tab has
// none. The focused pane has no such flag.
PEMU_RECORD(WorkspaceTab) {
    static const record::RecordDesc d =
        record::Record<WorkspaceTab>("WorkspaceTab")
            .field("id", &WorkspaceTab::id)
            .field("title", &WorkspaceTab::title, record::null_when_absent)
            .field("layout", &WorkspaceTab::layout)
            .field("focusedPane", &WorkspaceTab::focused_pane)
            .field("zoomedPane", &WorkspaceTab::zoomed_pane, record::null_when_absent);
    return d;
}

PEMU_RECORD(WorkspaceRecord) {
    static const record::RecordDesc d =
        record::Record<WorkspaceRecord>("WorkspaceRecord")
            .field("projectId", &WorkspaceRecord::project_id)
            .field("id", &WorkspaceRecord::id)
            .field("name", &WorkspaceRecord::name)
            .field("tabs", &WorkspaceRecord::tabs)
            .field("selectedTab", &WorkspaceRecord::selected_tab, record::null_when_absent);
    return d;
}

// `revision` is the counterpart of `expectedRevision` in WorkspaceMutationParams.
PEMU_RECORD(WorkspaceSnapshot) {
    static const record::RecordDesc d =
        record::Record<WorkspaceSnapshot>("WorkspaceSnapshot")
            .field("schemaVersion", &WorkspaceSnapshot::schema_version)
            .field("revision", &WorkspaceSnapshot::revision)
            .field("workspaces", &WorkspaceSnapshot::workspaces);
    return d;
}

namespace {

// Walks the tree depth first. Panes are the leaves and end the recursion, and a split adds nothing
// itself but passes the same set down to both children.
void collect_sessions(const LayoutNode& node, std::unordered_set<SessionId>& out) {
    if (const LayoutNode::Pane* pane = node.if_pane()) {
        out.insert(pane->session_id);
        return;
    }
    if (const LayoutNode::Split* split = node.if_split()) {
        collect_sessions(*split->first, out);
        collect_sessions(*split->second, out);
    }
}

}  // namespace

// Looks through every tab of every workspace, whether or not it is selected or zoomed. The result
// is a set, so a session shown in two panes counts once, and a snapshot without workspaces gives
// an empty set.
std::unordered_set<SessionId> WorkspaceSnapshot::open_session_ids() const {
    std::unordered_set<SessionId> out;
    for (const WorkspaceRecord& workspace : workspaces) {
        for (const WorkspaceTab& tab : workspace.tabs) collect_sessions(tab.layout, out);
    }
    return out;
}

}  // namespace pemu::proto
