#pragma once
// One edit of the saved workspace layout, sent with `workspace.mutate`
// together with the revision it was computed against; the store applies it
// only while that revision is still current. The readers check the shape
// only: ids, names, indexes and fractions are the store's to validate.
// Removing a placement never stops the session it shows.
//
// Edits travel tagged by "type" (anywhere among the keys, or first in the
// array form); an absent optional string is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/workspace/layout.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct WorkspaceMutation {
    struct OpenProjectAgent {
        SessionId session_id;
        std::optional<WorkspaceId> preferred_workspace;
        friend bool operator==(const OpenProjectAgent&, const OpenProjectAgent&) = default;
    };
    struct CreateWorkspace {
        std::string name;
        friend bool operator==(const CreateWorkspace&, const CreateWorkspace&) = default;
    };
    struct RenameWorkspace {
        WorkspaceId workspace_id;
        std::string name;
        friend bool operator==(const RenameWorkspace&, const RenameWorkspace&) = default;
    };
    struct RemoveWorkspace {
        WorkspaceId workspace_id;
        friend bool operator==(const RemoveWorkspace&, const RemoveWorkspace&) = default;
    };
    struct MoveWorkspace {
        WorkspaceId workspace_id;
        std::uint64_t index = 0;
        friend bool operator==(const MoveWorkspace&, const MoveWorkspace&) = default;
    };
    struct CreateTab {
        bool select = true;  // declared first: the array form starts with it
        WorkspaceId workspace_id;
        SessionId session_id;
        std::optional<std::string> title;
        friend bool operator==(const CreateTab&, const CreateTab&) = default;
    };
    struct RenameTab {
        TabId tab_id;
        std::optional<std::string> title;
        friend bool operator==(const RenameTab&, const RenameTab&) = default;
    };
    struct RemoveTab {
        TabId tab_id;
        friend bool operator==(const RemoveTab&, const RemoveTab&) = default;
    };
    struct MoveTab {
        TabId tab_id;
        WorkspaceId workspace_id;
        std::uint64_t index = 0;
        friend bool operator==(const MoveTab&, const MoveTab&) = default;
    };
    struct SelectTab {
        WorkspaceId workspace_id;
        TabId tab_id;
        friend bool operator==(const SelectTab&, const SelectTab&) = default;
    };
    struct SplitPane {
        TabId tab_id;
        PaneId target;
        SessionId session_id;
        DockEdge edge = DockEdge::left;
        friend bool operator==(const SplitPane&, const SplitPane&) = default;
    };
    struct RemovePane {
        TabId tab_id;
        PaneId pane_id;
        friend bool operator==(const RemovePane&, const RemovePane&) = default;
    };
    struct MoveNode {
        TabId source_tab;
        LayoutNodeId node;
        TabId destination_tab;  // may be `source_tab`
        PaneId target;
        DockEdge edge = DockEdge::left;
        friend bool operator==(const MoveNode&, const MoveNode&) = default;
    };
    struct SwapPanes {
        TabId first_tab;
        PaneId first;
        TabId second_tab;
        PaneId second;
        friend bool operator==(const SwapPanes&, const SwapPanes&) = default;
    };
    struct ResizeSplit {
        TabId tab_id;
        SplitId split_id;
        float fraction = 0.5f;
        friend bool operator==(const ResizeSplit&, const ResizeSplit&) = default;
    };
    struct FocusPane {
        TabId tab_id;
        PaneId pane_id;
        friend bool operator==(const FocusPane&, const FocusPane&) = default;
    };
    struct ZoomPane {
        TabId tab_id;
        std::optional<PaneId> pane_id;  // none ends the tab's zoom
        friend bool operator==(const ZoomPane&, const ZoomPane&) = default;
    };
    struct EqualizeTab {
        TabId tab_id;
        friend bool operator==(const EqualizeTab&, const EqualizeTab&) = default;
    };
    struct BreakPane {
        TabId tab_id;
        PaneId pane_id;
        friend bool operator==(const BreakPane&, const BreakPane&) = default;
    };

    std::variant<OpenProjectAgent, CreateWorkspace, RenameWorkspace, RemoveWorkspace,
                 MoveWorkspace, CreateTab, RenameTab, RemoveTab, MoveTab, SelectTab, SplitPane,
                 RemovePane, MoveNode, SwapPanes, ResizeSplit, FocusPane, ZoomPane, EqualizeTab,
                 BreakPane>
        value;

    friend bool operator==(const WorkspaceMutation&, const WorkspaceMutation&) = default;
};
PEMU_RECORD(WorkspaceMutation::OpenProjectAgent);
PEMU_RECORD(WorkspaceMutation::CreateWorkspace);
PEMU_RECORD(WorkspaceMutation::RenameWorkspace);
PEMU_RECORD(WorkspaceMutation::RemoveWorkspace);
PEMU_RECORD(WorkspaceMutation::MoveWorkspace);
PEMU_RECORD(WorkspaceMutation::CreateTab);
PEMU_RECORD(WorkspaceMutation::RenameTab);
PEMU_RECORD(WorkspaceMutation::RemoveTab);
PEMU_RECORD(WorkspaceMutation::MoveTab);
PEMU_RECORD(WorkspaceMutation::SelectTab);
PEMU_RECORD(WorkspaceMutation::SplitPane);
PEMU_RECORD(WorkspaceMutation::RemovePane);
PEMU_RECORD(WorkspaceMutation::MoveNode);
PEMU_RECORD(WorkspaceMutation::SwapPanes);
PEMU_RECORD(WorkspaceMutation::ResizeSplit);
PEMU_RECORD(WorkspaceMutation::FocusPane);
PEMU_RECORD(WorkspaceMutation::ZoomPane);
PEMU_RECORD(WorkspaceMutation::EqualizeTab);
PEMU_RECORD(WorkspaceMutation::BreakPane);
PEMU_CODEC(WorkspaceMutation);

// Unknown keys are skipped: the MCP bridge adds "actor" beside these.
struct WorkspaceMutationParams {
    std::uint64_t expected_revision = 0;
    WorkspaceMutation mutation;
    friend bool operator==(const WorkspaceMutationParams&, const WorkspaceMutationParams&) = default;
};
PEMU_RECORD(WorkspaceMutationParams);

}  // namespace pemu::proto
