#pragma once
// The workspace store: the only writer of the `workspaceState` and
// `workspacePaneShells` sections of `state.json`. It keeps no copy of the
// layout: every read decodes the section anew and every change is one
// durable transaction under the state file's exclusive lock (the lock the
// registry's own persisting takes too) that decodes, applies exactly one
// change, repairs, validates, raises the revision by one and writes, or
// writes nothing at all. Never run it with the registry's lock held.

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/engine/registry/state_file.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {

inline constexpr std::string_view layout_section = "workspaceState";
inline constexpr std::string_view adoption_marker_section = "workspacePaneShells";

class WorkspaceStore {
  public:
    // The change of one transaction: refuses, or says whether it changed
    // the layout.
    using Change = std::function<Outcome<bool>(proto::WorkspaceSnapshot&)>;

    // Every way a transaction can end.
    struct Done {
        proto::WorkspaceSnapshot snapshot;
        bool changed = false;
    };
    struct NotRun {};  // the file could not be prepared, or the write failed
    using Result = std::variant<NotRun, proto::ControlError, Done>;

    explicit WorkspaceStore(JsonStateFile state_file) : state_file_(std::move(state_file)) {}

    // The current layout, read without the lock.
    Outcome<proto::WorkspaceSnapshot> snapshot() const;
    // One client edit at the revision it was computed against.
    Outcome<proto::WorkspaceSnapshot> apply_with_project_agent(
        const proto::WorkspaceMutationParams& params, const SessionSet& sessions,
        const std::optional<ProjectAgentInventory>& inventory) const;
    // These three never fail: a refusal or a storage failure is "nothing".
    std::optional<proto::WorkspaceSnapshot> place_spawned(
        const proto::SessionId& session, const std::optional<proto::SessionId>& parent,
        const proto::SpawnPane& placement) const;
    std::optional<proto::WorkspaceSnapshot> prune_session(const proto::SessionId& session) const;
    // Once per state file: docks each shell below its parent's pane (one
    // shell per parent, first in the caller's order that docks).
    std::optional<proto::WorkspaceSnapshot> adopt_pane_shells(
        const std::vector<std::pair<proto::SessionId, proto::SessionId>>& pairs) const;

    Result transact(const Change& change) const;

  private:
    JsonStateFile state_file_;
};

}  // namespace pemu::engine::workspace
