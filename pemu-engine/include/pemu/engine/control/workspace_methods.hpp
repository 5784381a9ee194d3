#pragma once
// The control server's side of the saved workspace layout: the methods
// `workspace.snapshot` and `workspace.mutate`, and the layout follow-ups of
// spawning, removing and start-up. The store is always called with the
// registry's lock released; every caller that gets a new layout back
// publishes "workspace.updated" {"revision": N}.

#include <optional>
#include <string>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/workspace/store.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"

namespace pemu::engine::control {

// The store over the registry's own state file; none for a registry
// without one.
std::optional<workspace::WorkspaceStore> workspace_store(const HandlerContext& server);

MethodResult workspace_snapshot(const HandlerContext& server);
MethodResult workspace_mutate(const HandlerContext& server,
                              const proto::WorkspaceMutationParams& params);

// After a spawn: docks the new session where its placement says. Never
// fails the spawn.
void place_spawned_session(const HandlerContext& server, const proto::SessionId& session,
                           const std::optional<proto::SessionId>& parent,
                           const proto::SpawnPane& placement);
// After a removal: takes the session's panes out of the layout.
void prune_removed_session(const HandlerContext& server, const proto::SessionId& session);
// Once at start-up: docks the live shell sessions below their parents'
// panes, newest first; publishes nothing.
void adopt_pane_shells(const HandlerContext& server);

}  // namespace pemu::engine::control
