// session.fork: a new session beside an existing one, in the same folder,
// whose agent branches the source's conversation. The source is only read.

#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"

namespace pemu::engine::control {

namespace {
using proto::ControlCode;
// The fork beside a session on its host: the launch is prepared over SSH
// without the registry lock, and the new record names the same host.
MethodResult fork_on_host(const HandlerContext& server, const proto::SessionForkParams& params,
                          const proto::SessionRecord& source, const proto::AgentKind& agent,
                          const proto::SessionId& id) {
    auto spec = remote_conversation_spec(server, source, id.value, agent.id, agent::ConversationKind::fork);
    if (!spec) return std::unexpected(std::move(spec.error()));
    // A reference into the spec, read again after the spawn to publish the project, so the spec
    // must not be moved from before then. The folder is the one in the prepared launch request,
    // not source.cwd.
    const std::string& cwd = spec->remote->request.cwd;
    proto::SessionRecord record = new_record(id, agent.id, cwd);
    // new_record is given only the agent's id; the whole kind replaces it so that fields such as
    // command are carried over too.
    record.kind = agent;
    record.host = source.host;
    record.project_id = session_project_id(cwd, source.host);
    record.remote_persistence = spec->remote->request.persistence;
    record.worktree_path = source.worktree_path;
    record.git_branch = source.git_branch;
    record.parent = params.parent ? *params.parent : source.id;
    // The prefix is added without looking at the old title: "Build" gives "Fork of Build", and
    // forking that gives "Fork of Fork of Build".
    record.title = "Fork of " + source.title;
    record.title_source = proto::TitleSource::kept;
    if (auto spawned = spawn_session_with_intent(server, *spec, record, false); !spawned) {
        return std::unexpected(std::move(spawned.error()));
    }
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    ensure_published_project(server, registry, cwd, source.host);
    registry.persist();
    // The lock was free between the spawn and here, so the record is read back instead of assumed.
    // The event and the answer both use this stored copy, not the local one.
    auto stored = registry.record(id.value);
    if (!stored) return fail(ControlCode::internal, "the forked session vanished");
    server.events().publish_encoded("session.updated", *stored, id.value);
    return encode(*stored);
}

}  // namespace

// The source's record is copied out under a short lock and all later steps use that copy, so a
// change to the source meanwhile does not reach the fork. A local fork then takes the lock twice
// more, once to build the launch and once to spawn; each block must release it before the next
// step takes it.
MethodResult session_fork(const HandlerContext& server, const proto::SessionForkParams& params) {
    proto::SessionRecord source;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto found = (*guard)->record(params.session_id.value);
        if (!found) return fail(ControlCode::not_found, params.session_id.value);
        source = std::move(*found);
    }
    // A plain shell forks as a shell, whatever ran in its foreground.
    const bool plain_shell = source.kind.id == "shell" && !source.kind.command;
    // A shell record with a command and claude-code in its foreground forks as claude-code; a
    // shell without a command stays a shell even then. With no foreground agent the source's own
    // kind is used.
    const proto::AgentKind agent =
        !plain_shell && source.foreground_agent ? *source.foreground_agent : source.kind;
    const proto::SessionId id = next_session_id();

    if (source.host) return fork_on_host(server, params, source, agent, id);
    std::expected<SessionSpec, proto::ControlError> spec;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // Building the spec reads the registry, so it happens under the lock. The result is
        // declared outside the block and checked once the lock is gone.
        spec = local_conversation_spec(server, **guard, id.value, agent.id, source.cwd,
                                       source.agent_session_id, agent::ConversationKind::fork);
    }
    if (!spec) return std::unexpected(std::move(spec.error()));
    // The fork runs under the account its source ran with.
    if (source.account_profile) {
        // Must come before the spawn, which uses this spec. A failure here ends the fork before
        // any launch is reserved.
        if (auto bound = bind_session_account(*source.account_profile, agent.id, *spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }

    proto::SessionRecord record = new_record(id, agent.id, source.cwd);
    record.kind = agent;
    record.account_profile = source.account_profile;
    record.project_id = source.project_id;
    record.worktree_path = source.worktree_path;
    record.git_branch = source.git_branch;
    record.parent = params.parent ? *params.parent : source.id;
    record.host = source.host;
    record.title = "Fork of " + source.title;
    record.title_source = proto::TitleSource::kept;
    // This is the source's conversation id, while parent holds a session id. It stays empty when
    // the source has no conversation id.
    record.forked_from = source.agent_session_id;

    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    if (auto reserved = registry.reserve_launch(id.value, true); !reserved) {
        return std::unexpected(io_control_error(reserved.error()));
    }
    auto spawned = registry.spawn(*spec, record);
    // The reservation is ended before the spawn's result is checked, so success and failure both
    // release it. A return placed between reserve_launch and this call would leave it held.
    registry.end_launch(id.value);
    if (!spawned) return std::unexpected(io_control_error(spawned.error()));
    ensure_published_project(server, registry, source.cwd);
    // Reached only after a successful spawn. The registry is persisted before the event goes out,
    // and the lock is held through both.
    registry.persist();
    if (auto stored = registry.record(id.value)) {
        server.events().publish_encoded("session.updated", *stored, id.value);
    }
    auto stored = registry.record(id.value);
    if (!stored) return fail(ControlCode::internal, "the forked session vanished");
    return encode(*stored);
}

}  // namespace pemu::engine::control
