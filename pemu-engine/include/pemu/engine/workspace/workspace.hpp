#pragma once
// The workspace area: the desktop app's saved window layout (workspaces,
// their tabs, each tab's split-pane tree), what makes one valid, the edits
// clients send, and where new sessions land in it. Everything here is pure
// and works on a snapshot the caller holds; the store (store.hpp) runs it
// under the state file's lock and writes the result.
//
// Every failure is a `ControlError` that reaches the client unchanged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/proto/workspace/workspace.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"

namespace pemu::engine::workspace {

template <class T>
using Outcome = platform::Expected<T, proto::ControlError>;

using IdSet = std::unordered_set<std::string>;
using SessionSet = std::unordered_set<proto::SessionId>;

// Limits of a valid snapshot, all inclusive.
inline constexpr std::size_t max_workspaces = 64;
inline constexpr std::size_t max_tabs = 256;  // over all workspaces together
inline constexpr std::size_t max_panes_per_tab = 8;
inline constexpr std::uint32_t max_depth = 7;
inline constexpr std::size_t max_identity_bytes = 128;
inline constexpr std::size_t max_name_bytes = 256;
inline constexpr float min_fraction = 0.1f;
inline constexpr float max_fraction = 0.9f;

// The errors clients branch on, built in one place each.
namespace errors {
proto::ControlError corrupt();              // invalid_workspace, unreadable section
proto::ControlError not_found();            // workspace_target_not_found
proto::ControlError session_unavailable();  // workspace_session_unavailable
proto::ControlError project_unavailable();  // workspace_project_unavailable
proto::ControlError bad_name();
proto::ControlError bad_fraction();
proto::ControlError storage_unavailable();  // workspace_storage_unavailable
proto::ControlError revision_conflict(std::uint64_t expected, std::uint64_t current);
proto::ControlError revision_exhausted();
}  // namespace errors

// --- validation -------------------------------------------------------------

// The stored text as a valid snapshot; absent text is the empty layout.
Outcome<proto::WorkspaceSnapshot> decode(const std::optional<std::string>& text);
// Every limit and invariant, first failure reported; changes nothing.
Outcome<void> validate(const proto::WorkspaceSnapshot& snapshot);
Outcome<void> validate_node(const proto::LayoutNode& node, std::uint32_t depth, IdSet& seen);
// Checks one identity and adds it to `seen`; a repeat fails.
Outcome<void> identity(std::string_view id, IdSet& seen);
// A workspace name or tab title: 1 to 256 bytes, not only white space, no
// control characters.
Outcome<void> name(std::string_view text);
bool fraction_in_range(float fraction);

// "<prefix>_" and 32 lower-case hexadecimal digits of fresh random bytes.
Outcome<std::string> new_id(std::string_view prefix);

// The first workspace, or the first tab in any workspace, with the id.
Outcome<proto::WorkspaceRecord*> workspace(std::vector<proto::WorkspaceRecord>& workspaces,
                                           std::string_view id);
Outcome<proto::WorkspaceTab*> tab(std::vector<proto::WorkspaceRecord>& workspaces,
                                  std::string_view id);

// --- placement and project agents -------------------------------------------

// What the control server knows about the agent of an "openProjectAgent"
// edit, gathered under the registry's lock.
struct ProjectAgentInventory {
    proto::Project project;
    proto::SessionId agent;
    std::map<proto::SessionId, proto::ProjectId> session_projects;
};

// Docks a new session's pane below its parent's or beside a named pane;
// false when nothing was done (already shown, detached, no parent pane, a
// full tab, a target not in the tab). Errors only for a "beside" tab that
// does not exist and for a failure to make an identity.
Outcome<bool> place(proto::WorkspaceSnapshot& snapshot, const proto::SessionId& session,
                    const std::optional<proto::SessionId>& parent,
                    const proto::SpawnPane& placement);

// The pane of the tab showing `session`: the focused one when it does, else
// the first in walk order.
std::optional<proto::PaneId> matching_pane(const proto::WorkspaceTab& tab,
                                           const proto::SessionId& session);
// Brings a pane of the agent to the front of the workspace.
bool select_agent(proto::WorkspaceRecord& workspace, const proto::SessionId& agent);
bool belongs_to_project(const proto::LayoutNode& tree, const ProjectAgentInventory& inventory);
Outcome<void> open_project_agent(std::vector<proto::WorkspaceRecord>& workspaces,
                                 const proto::SessionId& agent,
                                 const std::optional<proto::WorkspaceId>& preferred,
                                 const ProjectAgentInventory& inventory);

// Past the tab budget, drops every tab that shows no available session.
bool available(const proto::LayoutNode& tree, const SessionSet& sessions);
void reclaim_unavailable_tabs(std::vector<proto::WorkspaceRecord>& workspaces,
                              const SessionSet& sessions);

// --- edits ------------------------------------------------------------------

// Removes and returns the first tab with the id.
Outcome<proto::WorkspaceTab> remove_tab(std::vector<proto::WorkspaceRecord>& workspaces,
                                        std::string_view id);
Outcome<void> require_pane(const proto::WorkspaceTab& tab, const proto::PaneId& pane);

// Applies one edit in place, making its checks in order. Leaves the
// revision, the limits and the tidying of selection, focus and zoom to the
// store's transaction; on failure the caller discards the snapshot.
Outcome<void> mutate(proto::WorkspaceSnapshot& snapshot, const proto::WorkspaceMutation& mutation,
                     const SessionSet& sessions,
                     const std::optional<ProjectAgentInventory>& inventory);

}  // namespace pemu::engine::workspace
