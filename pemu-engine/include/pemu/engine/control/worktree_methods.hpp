#pragma once
// The worktree and project methods of the control server: a repository's
// worktrees listed, created and removed on this machine, projects added,
// one session's branch integrated into another session's checkout, a
// stopped session moved to another worktree and a session's working diff
// read. The git work is the git area's; these handlers read the params,
// check the sessions, publish what changed and answer.

#include <expected>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::control {

MethodResult worktree_list(const HandlerContext& server, const proto::WorktreeListParams& params);
MethodResult worktree_create(const HandlerContext& server,
                             const proto::WorktreeCreateParams& params);
MethodResult worktree_remove(const HandlerContext& server,
                             const proto::WorktreeRemoveParams& params);
MethodResult project_add(const HandlerContext& server, const proto::ProjectAddParams& params);
MethodResult worktree_integrate(const HandlerContext& server,
                                const proto::WorktreeIntegrateParams& params);
MethodResult session_reparent_worktree(const HandlerContext& server,
                                       const proto::SessionReparentWorktreeParams& params);
MethodResult session_read_diff(const HandlerContext& server,
                               const proto::SessionReadDiffParams& params);
// The worktree-health methods (worktree_health_methods.cpp).
MethodResult worktree_scan(const HandlerContext& server, const proto::WorktreeScanParams& params);
MethodResult worktree_overview(const HandlerContext& server);
MethodResult worktree_cleanup(const HandlerContext& server,
                              const proto::WorktreeCleanupParams& params);

// A copy of the session's record, live view folded in; `not_found` with the
// id as message when there is none.
std::expected<proto::SessionRecord, proto::ControlError> record_for(const SharedRegistry& registry,
                                                                    std::string_view id);

// Whether a local record works in `folder`: its worktree (else its working
// folder) is that folder or lies inside it, compared by whole components
// after resolving links where the path still exists.
bool local_session_uses_worktree(const proto::SessionRecord& record, const std::string& folder);

}  // namespace pemu::engine::control
