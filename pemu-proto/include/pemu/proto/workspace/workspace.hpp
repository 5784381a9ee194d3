#pragma once
// The saved window layout of the desktop app: workspaces in display order,
// each with its tabs, each tab with one split-pane tree. The readers check
// the shape only; the workspace store checks ids, counts and references
// after reading.
//
// Written as `state.json`'s "workspaceState" text and as the answer of
// `workspace.snapshot`: an absent `selectedTab`, `title` or `zoomedPane` is
// written as null, an absent `projectId` is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/workspace/layout.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct WorkspaceTab {
    TabId id;
    std::optional<std::string> title;
    LayoutNode layout;
    PaneId focused_pane;
    std::optional<PaneId> zoomed_pane;

    friend bool operator==(const WorkspaceTab&, const WorkspaceTab&) = default;
};
PEMU_RECORD(WorkspaceTab);

struct WorkspaceRecord {
    std::optional<ProjectId> project_id;
    WorkspaceId id;
    std::string name;
    std::vector<WorkspaceTab> tabs;
    std::optional<TabId> selected_tab;

    friend bool operator==(const WorkspaceRecord&, const WorkspaceRecord&) = default;
};
PEMU_RECORD(WorkspaceRecord);

struct WorkspaceSnapshot {
    std::uint32_t schema_version = 1;
    std::uint64_t revision = 0;  // the change counter that edits compare
    std::vector<WorkspaceRecord> workspaces;

    // Every session some pane of some tab shows, each once.
    std::unordered_set<SessionId> open_session_ids() const;

    friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};
PEMU_RECORD(WorkspaceSnapshot);

}  // namespace pemu::proto
