// session.resume: an ended session's program launched again under the same
// id and record. An agent continues its own conversation where it can be
// found, a shell comes back in the folder it was last in.

#include <sys/stat.h>

#include <cstdlib>

#include "pemu/engine/history/history.hpp"
#include "pemu/engine/checkpoint/screen_checkpoint.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/telemetry/resume.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

namespace {

namespace fs = std::filesystem;
using proto::ControlError;
using Case = proto::SessionStatus::Case;

// A local plain shell: the kind "shell" on this machine.
bool plain_shell(const proto::SessionRecord& record) {
    // A shell kind with a command of its own is not plain, and takes the conversation path in
    // session_resume instead of shell_restart_spec.
    return record.kind.id == "shell" && !record.kind.command && !record.host;
}

// The size the session last had: its live screen's, or the one its screen
// checkpoint kept. A side under 2 says nothing usable.
std::optional<std::pair<std::uint16_t, std::uint16_t>> last_size(
    const std::shared_ptr<LiveSession>& live, const SessionSpec& spec) {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    if (live) {
        if (auto session = engine_session(live)) size = session->screen_size();
    } else {
        // With no live session, the checkpoint is found through the log's name: folder "/logs" and
        // id "s1" give "/logs/s1.bin", from which path_for_log derives the checkpoint's path.
        const std::string log = spec.log_folder + "/" + spec.session_id + ".bin";
        if (auto checkpoint = ScreenCheckpoint::load(ScreenCheckpoint::path_for_log(log))) {
            size = std::pair{checkpoint->grid.cols, checkpoint->grid.rows};
        }
    }
    // Both sides must be at least 2: 80 by 1 is refused and 2 by 2 passes. On nothing, the caller
    // leaves the size in its spec alone.
    if (!size || size->first < 2 || size->second < 2) return std::nullopt;
    return size;
}

// The agent started again on the session's host, resuming its
// conversation there. Every SSH step runs without the registry lock.
MethodResult resume_on_host(const HandlerContext& server, const proto::SessionRecord& record) {
    const std::string& id = record.id.value;
    // Built before anything of the last run is touched, so a failure here changes nothing in the
    // registry.
    auto spec = remote_conversation_spec(server, record, id, record.kind.id, agent::ConversationKind::resume);
    if (!spec) return std::unexpected(std::move(spec.error()));
    std::shared_ptr<LiveSession> ended;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // What is left of the last run goes before the new one is installed.
        if (auto live = (*guard)->get(id)) {
            // The caller's record was read under an earlier lock, and another request may have
            // brought the session back since. A session found running is answered as it stands and
            // not started twice.
            const auto current = (*guard)->record(id);
            if (current && current->status.which != Case::exited) {
                return restored_resume_result(server, **guard, id);
            }
            // The shared pointer keeps the old session alive for the stop, which runs after this
            // lock is released.
            ended = std::move(live);
        }
    }
    if (ended) {
        auto status = ended->terminate(std::chrono::milliseconds(500));
        // A failed stop ends the resume here, before a second program is started beside one that
        // may still run.
        if (!status) return std::unexpected(io_control_error(std::move(status.error())));
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        (void)(*guard)->finish_remote_stop(id, ended.get(), *status);
    }
    if (auto spawned = spawn_session_with_intent(server, *spec, std::nullopt, false); !spawned) {
        return std::unexpected(std::move(spawned.error()));
    }
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    (*guard)->update_record(id, [&](proto::SessionRecord& stored) {
        // The record takes the persistence and folder that the launch request really carried.
        // Saving and announcing them is left to restored_resume_result.
        stored.resumability = proto::Resumability::live;
        stored.remote_persistence = spec->remote->request.persistence;
        stored.cwd = spec->remote->request.cwd;
    });
    return restored_resume_result(server, **guard, id);
}

}  // namespace

// Tells what Claude Code can continue on this computer. A conversation found on disk gives
// verified with its id; a recorded id with no conversation found gives unwritten. A remote
// session, another kind of agent, or a missing home or projects folder gives an empty target, so
// that nothing is claimed about conversations that were not looked for.
ResumeTarget claude_resume_target(const proto::SessionRecord& record,
                                  const std::optional<std::string>& home) {
    if (!home || record.host || record.kind.id != "claude-code") return {};
    const fs::path projects = fs::path(*home) / ".claude/projects";
    if (!is_folder(projects.string())) return {};
    std::vector<fs::path> roots{projects};
    // The account's own folder is searched in addition to the one under home. A relative config
    // home is skipped, since it would be resolved against the daemon's working directory.
    if (record.account_profile && fs::path(record.account_profile->config_home).is_absolute()) {
        roots.push_back(fs::path(record.account_profile->config_home) / "projects");
    }
    if (auto found = history::claude_resumable_conversation(roots, record.agent_session_id,
                                                            record.transcript_path)) {
        // session_resume continues the id found here and not the one in the record.
        return {ResumeTarget::Kind::verified, std::move(*found)};
    }
    if (record.agent_session_id) return {ResumeTarget::Kind::unwritten, {}};
    return {};
}

// Builds the launch of a plain shell without starting it. It takes the registry lock itself, so it
// must be called without it, unlike local_conversation_spec, which is handed the held guard.
std::expected<SessionSpec, ControlError> shell_restart_spec(
    const HandlerContext& server, const proto::SessionRecord& record,
    const std::optional<std::string>& cwd_override) {
    platform::EnvPairs base = platform::launch::local_environment();
    Manifests manifests;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // Copied out of the registry so that the manifest can be read after the lock is released.
        manifests = (*guard)->manifests();
    }
    const detect::Manifest* manifest = manifests ? manifests->manifest("shell") : nullptr;
    // The shell's manifest describes a terminal, not an agent program: it
    // may have no agent block, and then its rules are the empty ones, as
    // for a new shell.
    if (manifest == nullptr)
        return fail(proto::ControlCode::not_found, "no manifest for agent \"shell\"");
    const agent::AgentDescriptor descriptor = manifest->agent.value_or(agent::AgentDescriptor{});
    // The override is the last folder the shell was in, already checked by session_resume. Without
    // one, the shell starts in the session's original folder.
    pty::PtySpec pty(local_terminal_argv(server.environment(), server.config_dir()),
                     cwd_override.value_or(record.cwd));
    pty.env = local_terminal_environment(server, record.id.value, descriptor, std::move(base));
    return local_session_spec(server, record.id.value, "shell", descriptor, pty);
}

// The common end of every successful resume, including those that find the program already
// running. The caller must hold the registry lock for the reference it passes. The session leaves
// the archive first, so that the stored, published and returned records all show it unarchived.
MethodResult restored_resume_result(const HandlerContext& server, Registry& registry, std::string_view id) {
    if (auto unarchived = registry.unarchive(id); !unarchived) {
        return std::unexpected(io_control_error(std::move(unarchived.error())));
    }
    registry.persist();
    if (auto record = registry.record(id)) {
        server.events().publish_encoded("session.updated", *record, std::string(id));
    }
    auto record = registry.record(id);
    if (!record) return fail(proto::ControlCode::internal, "the resumed session vanished");
    return encode(*record);
}

// The lock is released and taken again between the steps, so what was read at the start can be out
// of date by the launch. The record and the live session are therefore looked up again before
// respawn, and only that second look decides whether a program is started.
MethodResult session_resume(const HandlerContext& server, const proto::SessionIdParams& request) {
    const std::string id = request.session_id.value;

    proto::SessionRecord record;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        auto found = registry.record(id);
        if (!found) return fail(proto::ControlCode::not_found, id);
        record = std::move(*found);
        // Resuming would replace a program that may still run on the host. session_reconnect is
        // the method that deals with a failed connection.
        if (record.remote_connection &&
            record.remote_connection->state == proto::RemoteConnectionState::failed) {
            return fail(proto::ControlCode::remote_transport_failed,
                        "Remote transport failed; the Agent's last state is preserved.");
        }
        // A program that still runs is left alone.
        if (registry.get(id) && record.status.which != Case::exited) {
            telemetry::record_resume(record, "already_live", std::nullopt);
            return restored_resume_result(server, registry, id);
        }
    }

    const bool shell = plain_shell(record);
    std::optional<std::string> cwd_override;
    // The shell's last folder is used only if it is absolute and still exists; otherwise the
    // session's original folder is tried.
    if (shell && record.terminal_cwd && fs::path(*record.terminal_cwd).is_absolute() &&
        is_folder(*record.terminal_cwd)) {
        cwd_override = record.terminal_cwd;
    }
    // A remote folder cannot be checked from here and is left to the host. A shell with a usable
    // last folder passes even if its original folder is gone.
    if (!record.host && !cwd_override && !is_folder(record.cwd)) {
        telemetry::record_resume(record, "cwd_missing", std::nullopt);
        return fail(
            proto::ControlCode::cwd_missing,
            "the session's folder " + json::to_text(json::Value(record.cwd)) + " no longer exists");
    }

    // The launch.
    std::expected<SessionSpec, ControlError> spec;
    bool refork = false;
    if (record.host) {
        telemetry::record_resume(record, "remote", record.agent_session_id);
        // Remote sessions leave here, so everything below deals with local ones.
        return resume_on_host(server, record);
    } else if (shell) {
        telemetry::record_resume(record, "shell", std::nullopt);
        spec = shell_restart_spec(server, record, cwd_override);
    } else {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const ResumeTarget target = claude_resume_target(record, server.environment().home);
        agent::ConversationKind mode = agent::ConversationKind::resume;
        std::optional<std::string> conversation;
        // A fork stopped before its conversation was written down has
        // nothing of its own to resume: it branches its source again, as
        // it was started, so that it opens with that history.
        const bool own_conversation_unwritten =
            target.kind == ResumeTarget::Kind::unwritten ||
            (target.kind == ResumeTarget::Kind::not_applicable && !record.agent_session_id);
        // With forked_from "a" and no conversation id of its own, the session forks "a" again. A
        // fork whose own conversation was verified goes to the switch and continues that one.
        if (record.forked_from && own_conversation_unwritten) {
            refork = true;
            mode = agent::ConversationKind::fork;
            conversation = record.forked_from;
            telemetry::record_resume(record, "fork_again", conversation);
        } else {
            switch (target.kind) {
                case ResumeTarget::Kind::verified:
                    conversation = target.conversation_id;
                    telemetry::record_resume(record, "resume_verified", conversation);
                    break;
                case ResumeTarget::Kind::unwritten:
                    // The fresh launch reuses the id the agent had been given.
                    mode = agent::ConversationKind::fresh;
                    conversation = record.agent_session_id;
                    telemetry::record_resume(record, "fresh_unwritten", conversation);
                    break;
                case ResumeTarget::Kind::not_applicable:
                    // There is no proof on disk for these, so the recorded id is used as it is.
                    // Without one, the mode stays resume with an empty conversation.
                    conversation = record.agent_session_id;
                    telemetry::record_resume(record, conversation ? "resume" : "no_conversation",
                                             conversation);
                    break;
            }
        }
        spec = local_conversation_spec(server, **guard, id, record.kind.id, record.cwd, conversation,
                                       mode);
    }
    if (!spec) return std::unexpected(std::move(spec.error()));

    // The agent comes back under the account it ran with.
    if (record.account_profile && !record.host) {
        // The account is bound to the spec before respawn, so a failure stops the resume before
        // any program has started.
        if (auto bound = bind_session_account(*record.account_profile, record.kind.id, *spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }

    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    // The lock was free since the first look, so the session may have been removed or resumed by
    // another request. From here it is held until the new program is started and recorded, which
    // keeps two resumes from both launching.
    auto current = registry.record(id);
    if (!current) return fail(proto::ControlCode::not_found, id);
    const std::shared_ptr<LiveSession> live = registry.get(id);
    // The new terminal opens at the size the old one had. Read before the old session is
    // terminated, because a live session is asked for its own screen size.
    if (auto size = last_size(live, *spec)) {
        spec->cols = size->first;
        spec->rows = size->second;
        spec->deferred = false;
    }
    if (live) {
        // Another resume got here first; its program is kept and the spec built above is dropped.
        if (current->status.which != Case::exited) return restored_resume_result(server, registry, id);
        (void)registry.terminate(id, std::chrono::milliseconds(500));
    }
    if (auto started = registry.respawn(*spec); !started)
        return fail(proto::ControlCode::internal, started.error().message);
    registry.update_record(id, [&](proto::SessionRecord& stored) {
        // The new branch reports its own conversation once it is up.
        if (refork) {
            // The old ids belong to the branch that was never written. With them cleared, a stop
            // before the new branch reports its id leads to the same fork again.
            stored.agent_session_id.reset();
            stored.transcript_path.reset();
        }
        // A shell starts with no command running, so the whole entry goes. Other sessions keep the
        // command and lose only its ran_ms.
        if (shell) {
            stored.command_run.reset();
        } else if (stored.command_run) {
            stored.command_run->ran_ms.reset();
        }
    });
    if (shell) {
        registry.update_record(id, [&](proto::SessionRecord& stored) {
            // Without an override the stored folder is cleared, so a last folder that has vanished
            // is not tried again at the next resume.
            stored.terminal_cwd =
                cwd_override ? std::optional<std::string>(platform::utf8::lossy(*cwd_override))
                             : std::nullopt;
        });
    }
    return restored_resume_result(server, registry, id);
}

}  // namespace pemu::engine::control
