#pragma once
// The pane layout as agents see it: where a session is shown, how a tab is
// split, and the edits that move, split, close, focus or zoom panes named by
// their sessions. These helpers work on one in-memory snapshot and never
// talk to the daemon; the Bridge fetches snapshots and sends the edits.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/workspace/layout.hpp"
#include "pemu/proto/workspace/workspace.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"

namespace pemu::mcp {

// Where one pane that shows a given session sits.
struct Placement {
    proto::WorkspaceId workspace;
    proto::TabId tab;
    proto::PaneId pane;

    friend bool operator==(const Placement&, const Placement&) = default;
};

namespace layout {

// The sentence for a session that no tab shows.
std::string not_shown_text(std::string_view session_id);

// Every pane that shows the session: panes of selected tabs first, each
// group in workspace, tab and pane order.
std::vector<Placement> placements(const proto::WorkspaceSnapshot& snapshot,
                                  std::string_view session_id);
// The first placement, or the "not shown in any tab" sentence.
std::expected<Placement, std::string> locate(const proto::WorkspaceSnapshot& snapshot,
                                             std::string_view session_id);
// Appends the ids of the panes of the tree that show the session, in pane
// order (first before second, depth first).
void panes_of(const proto::LayoutNode& node, std::string_view session_id,
              std::vector<proto::PaneId>& out);
std::size_t pane_count(const proto::LayoutNode& node);
// The session of the first pane with that id.
std::optional<proto::SessionId> pane_session(const proto::LayoutNode& node,
                                             std::string_view pane_id);

// The view of one tab for agents, or null when no workspace has that tab.
json::Value tab_view(const proto::WorkspaceSnapshot& snapshot, std::string_view tab_id,
                     const std::vector<proto::SessionRecord>& sessions);
// The view of one node of `tab`'s tree; appends each pane's session id to
// `shown` as it passes the pane.
json::Value view_node(const proto::LayoutNode& node, const proto::WorkspaceTab& tab,
                      const std::vector<proto::SessionRecord>& sessions,
                      std::vector<std::string>& shown);

// The edit that shows `session_id` on `edge` of `beside_id`'s pane: a move
// of a pane that already shows it (one in the beside session's tab first),
// else a new pane.
std::expected<proto::WorkspaceMutation, std::string> split_mutation(
    const proto::WorkspaceSnapshot& snapshot, std::string_view session_id,
    std::string_view beside_id, proto::DockEdge edge);
// "right", "down", "left", "up".
std::expected<proto::DockEdge, std::string> edge(std::string_view side);

}  // namespace layout
}  // namespace pemu::mcp
