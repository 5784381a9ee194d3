// worktree.list, worktree.create, worktree.remove, project.add,
// worktree.integrate, session.reparent_worktree and session.read_diff.
// Git runs with no lock held, except where a check and a rewrite of the
// registry must see one state (the reparent's checks and rewrite).

#include "pemu/engine/control/worktree_methods.hpp"

#include <filesystem>

#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/git/diff.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/engine/git/integrate.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/worktree_health/worktree_health.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/proto/session/companions.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;

std::unexpected<ControlError> refuse(ControlCode code, std::string message) {
    return std::unexpected(ControlError(code, std::move(message)));
}

// Gives paths one spelling before they are compared: the canonical form when the path resolves,
// otherwise the text as it came. A record whose folder no longer resolves can therefore still be
// compared instead of failing the call.
std::string resolved_or_written(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    return canonical ? std::move(*canonical) : path;
}

}  // namespace

// Turns git's porcelain listing into wire values. One entry that fails to encode fails the whole
// call, so a caller never receives a list with entries silently left out; a listing without
// entries gives an empty array.
MethodResult worktree_list(const HandlerContext&, const proto::WorktreeListParams& params) {
    auto listed = git::run({"worktree", "list", "--porcelain"}, params.repo_path);
    if (!listed) return std::unexpected(io_control_error(std::move(listed.error())));
    json::Array worktrees;
    for (const git::WorktreeInfo& info : git::parse_porcelain(*listed)) {
        auto written = encode(git::to_wire(info));
        if (!written) return std::unexpected(std::move(written.error()));
        worktrees.push_back(std::move(*written));
    }
    return json::Value(std::move(worktrees));
}

// Creates the worktree through git without touching the registry. The answer is encoded before the
// event is published, so listeners are not told of a worktree whose caller got an error.
MethodResult worktree_create(const HandlerContext& server,
                             const proto::WorktreeCreateParams& params) {
    auto created = git::create_worktree(params.repo_path, params.branch, params.base);
    if (!created) return std::unexpected(io_control_error(std::move(created.error())));
    auto answer = encode(git::to_wire(*created));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A worktree without a branch still sends the branch key, with an empty JSON value, so the
    // event has the same keys in both cases.
    server.events().publish(
        "worktree.created",
        json::Object{{"branch", created->branch ? json::Value(*created->branch) : json::Value()},
                     {"path", json::Value(created->path)},
                     {"repoPath", json::Value(params.repo_path)}},
        std::nullopt);
    return answer;
}

// The event follows a successful removal and carries both paths exactly as the caller wrote them,
// not resolved, so a listener that matches on path must allow for other spellings of the same
// folder.
MethodResult worktree_remove(const HandlerContext& server,
                             const proto::WorktreeRemoveParams& params) {
    if (auto removed = git::remove_worktree(params.repo_path, params.worktree_path, params.force);
        !removed) {
        return std::unexpected(io_control_error(std::move(removed.error())));
    }
    server.events().publish("worktree.removed",
                            json::Object{{"path", json::Value(params.worktree_path)},
                                         {"repoPath", json::Value(params.repo_path)}},
                            std::nullopt);
    return json::Value(json::Object{});
}

// One guard covers both the change and the persist, so no other holder of the lock can alter the
// registry between the two.
MethodResult project_add(const HandlerContext& server, const proto::ProjectAddParams& params) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    json::Value project = registry.ensure_session_project(params.root, std::nullopt);
    registry.persist();
    return project;
}

// Finds a session by id and hands its record out by value; the lock is released on return. Callers
// can then run git without blocking the registry, but what they hold is a snapshot that may age.
// An unknown id gives not_found with the id as its message.
std::expected<proto::SessionRecord, ControlError> record_for(const SharedRegistry& registry,
                                                             std::string_view id) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    for (proto::SessionRecord& record : (*guard)->records()) {
        if (record.id.value == id) return std::move(record);
    }
    return refuse(ControlCode::not_found, std::string(id));
}

// Takes the two records under two separate locks and starts git after both are released. The
// source and target must be local and share a project, because both working folders are passed to
// git on this machine. The source's branch is then integrated into the target's checkout.
MethodResult worktree_integrate(const HandlerContext& server,
                                const proto::WorktreeIntegrateParams& params) {
    auto source = record_for(server.registry(), params.source_session_id.value);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = record_for(server.registry(), params.target_session_id.value);
    if (!target) return std::unexpected(std::move(target.error()));
    if (source->host || target->host) {
        return refuse(ControlCode::bad_request, "integration is available for local sessions only");
    }
    if (source->project_id != target->project_id) {
        return refuse(ControlCode::bad_request,
                      "source and target sessions belong to different projects");
    }
    // The checkout's current branch; a detached HEAD names none, so the
    // branch the record remembers is taken instead of a bare commit.
    std::optional<std::string> branch;
    // With -q, git fails quietly on a detached HEAD. That case, an empty answer and any other
    // failure of the command all leave the branch unset, so the remembered one is tried next.
    if (auto named = git::user_git({"symbolic-ref", "--short", "-q", "HEAD"}, source->cwd);
        named && !named->empty()) {
        branch = std::move(*named);
    }
    if (!branch) branch = source->git_branch;
    if (!branch)
        return refuse(ControlCode::bad_request, "the source session is not on a named branch");
    auto result =
        git::integrate(target->cwd, source->cwd, *branch, params.strategy, params.message);
    if (!result) return std::unexpected(io_control_error(std::move(result.error())));
    return encode(*result);
}

// Tells whether a local session occupies the folder through its recorded worktree or its working
// folder. Both count, since they can differ: with worktree /w/a and working folder /w/b/src, the
// folder /w/b fails the first test and matches the second. Remote sessions never match, as their
// paths belong to another machine.
bool local_session_uses_worktree(const proto::SessionRecord& record, const std::string& folder) {
    if (record.host) return false;
    const std::string& candidate = record.worktree_path ? *record.worktree_path : record.cwd;
    if (worktree_health::path_within(resolved_or_written(candidate), folder)) return true;
    // Without a worktree path the working folder was already the candidate above, so the second
    // test is needed just for records that have one.
    return record.worktree_path &&
           worktree_health::path_within(resolved_or_written(record.cwd), folder);
}

// Moves a stopped session to another worktree of the same project. Paths are resolved and git is
// asked first, without the lock, since these steps need no registry state. From the lock onwards
// each check and the rewrite see one registry state, so no session can claim the worktree between
// the check and the move.
MethodResult session_reparent_worktree(const HandlerContext& server,
                                       const proto::SessionReparentWorktreeParams& params) {
    auto root = platform::canonical_path(params.project_root);
    if (!root)
        return refuse(ControlCode::bad_request,
                      "project root is unavailable: " + root.error().message);
    auto target = platform::canonical_path(params.worktree_path);
    if (!target)
        return refuse(ControlCode::bad_request,
                      "worktree is unavailable: " + target.error().message);
    auto listed = git::run({"worktree", "list", "--porcelain"}, *root);
    if (!listed) {
        return refuse(ControlCode::bad_request,
                      "could not inspect project worktrees: " + listed.error().message);
    }
    std::optional<git::WorktreeInfo> found;
    for (git::WorktreeInfo& info : git::parse_porcelain(*listed)) {
        // The match is exact text against the canonical target, so a folder inside a worktree is
        // refused; the caller must name the worktree's own root.
        if (info.path == *target) found = std::move(info);
    }
    if (!found)
        return refuse(ControlCode::bad_request, "the target is not a worktree of this project");

    // This guard must live to the end of the function. Released earlier, it would let another
    // session start in the target after the ownership check had passed.
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    const std::string& id = params.session_id.value;
    auto record = registry.record(id);
    if (!record) return refuse(ControlCode::not_found, id);
    if (record->host)
        return refuse(ControlCode::bad_request,
                      "remote sessions cannot move into a local worktree");
    // A session that has not exited may still be working in its old folder, so the record is not
    // moved under it. The next check adds that it must be able to resume, or the move would serve
    // nothing.
    if (record->status.which != proto::SessionStatus::Case::exited) {
        return refuse(ControlCode::bad_request,
                      "stop or archive the session before moving it to another worktree");
    }
    if (record->resumability != proto::Resumability::resumable) {
        return refuse(ControlCode::bad_request,
                      "this session cannot resume after moving to another worktree");
    }
    if (session_project_id(params.project_root, std::nullopt) != record->project_id) {
        return refuse(ControlCode::bad_request, "the target belongs to a different project");
    }
    // Being anywhere inside the target counts as attached, so a session whose working folder is a
    // subfolder of it is refused too.
    if (local_session_uses_worktree(*record, *target)) {
        return refuse(ControlCode::bad_request, "the session is already attached to this worktree");
    }
    // Exited sessions do not hold a worktree, so several of them may point at the same one. The
    // moving session is skipped because its own case was settled just above.
    for (const proto::SessionRecord& other : registry.records()) {
        if (other.id.value == id || other.status.which == proto::SessionStatus::Case::exited)
            continue;
        if (local_session_uses_worktree(other, *target)) {
            return refuse(ControlCode::bad_request,
                          "another live session already owns this worktree");
        }
    }
    // The record gets the canonical path and the branch git reported for it, not values from the
    // caller. The update is published while the lock is still held, so it describes the state just
    // written.
    auto moved = registry.reparent_worktree(id, *target, found->branch);
    if (!moved) return refuse(ControlCode::internal, std::move(moved.error().message));
    publish_session_updated(server, registry, id);
    return encode(*moved);
}

// Copies the working folder and host out under the lock, then releases it before any diff runs, so
// a slow repository or host does not hold up the registry. The presence of a host decides between
// the remote and the local path.
MethodResult session_read_diff(const HandlerContext& server,
                               const proto::SessionReadDiffParams& params) {
    std::string cwd;
    std::optional<std::string> host;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto record = (*guard)->record(params.session_id.value);
        if (!record) return refuse(ControlCode::not_found, params.session_id.value);
        cwd = std::move(record->cwd);
        host = std::move(record->host);
    }
    if (host) {
        // The same script runs on the host, so a remote checkout reads as a
        // local one would.
        const auto& remote = server.remote_manager();
        // Both the remote manager and the host entry must be available before the script can run;
        // each has its own error, and neither falls back to a local diff, which would read the
        // wrong machine's folder.
        if (!remote) return std::unexpected(remote_transport_unavailable());
        auto entry = resolve_host(server, *host);
        if (!entry) return std::unexpected(std::move(entry.error()));
        HostScripts scripts(*remote);
        auto diff = git::working_diff_remote(scripts, *entry, cwd, params.base);
        if (!diff) return std::unexpected(io_control_error(std::move(diff.error())));
        return encode(*diff);
    }
    auto diff = git::working_diff(cwd, params.base);
    if (!diff) return std::unexpected(io_control_error(std::move(diff.error())));
    return encode(*diff);
}

}  // namespace pemu::engine::control
