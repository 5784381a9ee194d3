// session.continue_with_account: a Claude Code session's conversation
// continued under another saved account. The transcript is copied twice:
// once before the agent is stopped, so that whatever can be refused is
// refused with nothing changed, and once after, so that what the agent
// wrote while stopping is included. The dispatcher holds the session's
// claim and a share of the account gate for the whole call.

#include <filesystem>

#include "account_support.hpp"
#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/control/account_handoff.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/accounts/accounts.hpp"

namespace pemu::engine::control {

namespace {

namespace fs = std::filesystem;
namespace handoff = account_handoff;
using account_support::expand_home;
using account_support::same_path;
using proto::ControlCode;
using proto::ControlError;

std::unexpected<ControlError> refuse(ControlCode code, std::string_view message) {
    return std::unexpected(ControlError(code, std::string(message)));
}

constexpr std::string_view gone_text = "Session no longer exists";
constexpr std::string_view choose_text = "Choose a saved Claude account profile";
constexpr std::string_view changed_text = "Session changed while preparing the account handoff. Try again.";

// Compares just the fields the handoff was planned from. A change in anything else, such as the
// status, does not make it start over.
bool unchanged(const proto::SessionRecord& a, const proto::SessionRecord& b) {
    return a.kind == b.kind && a.cwd == b.cwd && a.host == b.host && a.agent_session_id == b.agent_session_id &&
           a.account_profile == b.account_profile;
}

// The record again under the lock: gone, or changed since it was read.
std::expected<proto::SessionRecord, ControlError> recheck(Registry& registry, const proto::SessionRecord& first) {
    // Called twice, before the stop and again after the transcript is installed, since slow work
    // ran without the lock before both. On success the caller gets the current record, so newer
    // values in the other fields are kept.
    auto now = registry.record(first.id.value);
    if (!now) return refuse(ControlCode::not_found, gone_text);
    if (!unchanged(*now, first)) return refuse(ControlCode::bad_request, changed_text);
    return std::move(*now);
}

// Keeps the error code and wraps the message, so the user learns both why it failed and that the
// agent is no longer running.
ControlError after_stop(ControlError error) {
    error.message = "Claude was stopped, but the account handoff could not finish: " + error.message +
                    ". Your saved conversation is intact; check the session's account and resume when ready.";
    return error;
}

}  // namespace

MethodResult session_continue_account(const HandlerContext& s, const proto::ContinueAccountParams& params) {
    const std::string id = params.session_id.value;
    proto::SessionRecord record;
    {
        // The lock lasts just long enough to copy the record. Everything up to the recheck works
        // from this copy, which may go stale in the meantime.
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto found = (*guard)->record(id);
        if (!found) return refuse(ControlCode::not_found, gone_text);
        record = std::move(*found);
    }
    // Both have to fit: a claude-code session that currently has another agent in the foreground
    // is refused, while one with no foreground agent recorded passes.
    if (record.kind.id != "claude-code" || (record.foreground_agent && record.foreground_agent->id != "claude-code")) {
        return refuse(ControlCode::bad_request, "Continue with another account currently supports Claude Code conversations");
    }
    // The id becomes part of the transcript locations below, so one that is not a plain path
    // component is refused before any path is built.
    if (!record.agent_session_id || !handoff::safe_component(*record.agent_session_id)) {
        return refuse(ControlCode::bad_request, "Claude has not saved a resumable conversation yet");
    }
    const std::string conversation = *record.agent_session_id;
    if (params.account_profile_id.empty()) return refuse(ControlCode::bad_request, choose_text);
    std::optional<proto::AgentAccountProfile> profile;
    {
        auto store = s.accounts().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        // An error and an empty result are different here: the error is passed on as it is, while
        // an empty result asks the user to choose a profile.
        auto resolved = (*store)->resolve(params.account_profile_id, "claude-code", record.host);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        profile = std::move(*resolved);
    }
    if (!profile) return refuse(ControlCode::bad_request, choose_text);
    std::optional<proto::HostEntry> host;
    if (record.host) {
        auto found = resolve_host(s, *record.host);
        if (!found) return std::unexpected(std::move(found.error()));
        host = std::move(*found);
    }

    // Starts as an error only because it needs some value; both branches assign it before it is
    // read.
    std::expected<SessionSpec, ControlError> spec = std::unexpected(ControlError{});
    if (host) {
        // The launch on the host comes bound to the profile it is given,
        // its folder made there.
        proto::SessionRecord next = record;
        // Set on a copy. The first record must stay as it was read, because recheck compares the
        // current one against it.
        next.account_profile = *profile;
        spec = remote_conversation_spec(s, next, id, "claude-code", agent::ConversationKind::resume);
        if (!spec) return std::unexpected(std::move(spec.error()));
    } else {
        {
            // Building the local launch reads the registry and needs the lock. The account is
            // bound after the lock is released, and that step alters the launch in place.
            auto guard = s.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            spec = local_conversation_spec(s, **guard, id, "claude-code", record.cwd, conversation,
                                           agent::ConversationKind::resume);
        }
        if (!spec) return std::unexpected(std::move(spec.error()));
        if (auto bound = bind_session_account(*profile, "claude-code", *spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    std::optional<std::string> home;
    // Taken from the launch's own environment, so for a remote session this is the home on that
    // host and not the engine's. If HOME appears twice, the last one counts.
    for (const auto& [name, value] : spec->env) {
        if (name == "HOME") home = value;
    }
    if (!home) return refuse(ControlCode::bad_request, "Execution host did not report its home directory");

    // A session without a profile uses the default folder: with HOME=/home/dev that is
    // /home/dev/.claude.
    const fs::path source_home = record.account_profile ? expand_home(record.account_profile->config_home, *home)
                                                        : fs::path(*home) / ".claude";
    const fs::path destination_home = expand_home(profile->config_home, *home);
    // With one folder on both sides the transcript would be installed over itself, and nothing
    // would change for the user.
    if (same_path(source_home, destination_home)) {
        return refuse(ControlCode::bad_request, "This profile uses the same account directory. Choose a different account.");
    }
    auto source = handoff::Location::source(source_home, record, conversation);
    if (!source) return std::unexpected(std::move(source.error()));
    // The folder name comes from the session's working directory, which stays the same, so only
    // the account's home differs from one side to the other.
    auto destination =
        handoff::Location::make(destination_home, proto::claude_project_slug(record.cwd), conversation);
    if (!destination) return std::unexpected(std::move(destination.error()));

    std::optional<HostScripts> scripts;
    // As constructed it has no host. For a remote session it holds pointers to host and scripts,
    // so both must outlive it and must not be reassigned afterwards.
    handoff::Storage storage;
    if (host && s.remote_manager()) {
        scripts.emplace(*s.remote_manager());
        storage = handoff::Storage{&*host, &*scripts};
    }

    // Everything that can be refused is refused before the agent stops.
    auto read_source = [&]() -> std::expected<std::string, ControlError> {
        // Two layers of result: the outer error means the read itself failed, an empty inner value
        // means there is no transcript yet. Content that does not validate for this conversation
        // is refused as well, before or after the stop.
        auto bytes = storage.read(*source);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (!*bytes) return refuse(ControlCode::bad_request, handoff::not_saved_text);
        if (auto valid = handoff::validate_transcript(**bytes, conversation); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        return std::move(**bytes);
    };
    {
        // This pass only reads. The bytes serve to check that the destination can take them and
        // are then dropped, because the agent may still add to the file.
        auto first = read_source();
        if (!first) return std::unexpected(std::move(first.error()));
        auto existing = storage.read(*destination);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (auto fits = handoff::compatible_destination(*existing, *first); !fits) {
            return std::unexpected(std::move(fits.error()));
        }
    }
    {
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        // Files, and perhaps a remote host, were read without the lock, so the session may have
        // been closed or moved to another account meanwhile.
        if (auto same = recheck(registry, record); !same) return std::unexpected(std::move(same.error()));
        for (const auto& other : registry.records()) {
            // A conflict needs the same host, the same conversation and the same account folder.
            // The session itself is left out, as it would otherwise match when its profile already
            // names that folder.
            if (other.id == record.id || other.host != record.host || other.agent_session_id != record.agent_session_id) {
                continue;
            }
            if (!other.account_profile || other.account_profile->config_home != profile->config_home) continue;
            // A matching record alone does no harm. Only one that is live and has not exited could
            // write to the same transcript at the same time.
            if (registry.is_live(other.id.value) && other.status.which != proto::SessionStatus::Case::exited) {
                return refuse(ControlCode::bad_request,
                              "Another session is using this conversation in the destination account. Stop it first.");
            }
        }
        // Saving now shows that the registry can be written while the agent is still running. If
        // it cannot, the call ends with nothing stopped.
        if (auto persisted = registry.persist_now(); !persisted) {
            return std::unexpected(io_control_error(std::move(persisted.error())));
        }
    }

    // The point of no return.
    if (auto stopped = terminate_session_unlocked(s, id, std::chrono::seconds(3)); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    {
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // The stop is saved and announced on its own, so disk and clients show the session as
        // stopped even when the handoff fails after this.
        if (auto persisted = (*guard)->persist_now(); !persisted) {
            return std::unexpected(io_control_error(std::move(persisted.error())));
        }
        if (auto now = (*guard)->record(id)) s.events().publish_encoded("session.updated", *now, id);
    }

    // The session announced and, when it started, persisted and answered.
    auto announce = [&](Registry& registry, std::expected<void, ControlError> started) -> MethodResult {
        // Published even when the start failed, because by then the record already names the new
        // account and clients should see that. Only a successful start is saved again and answered
        // with the record.
        if (auto now = registry.record(id)) s.events().publish_encoded("session.updated", *now, id);
        if (!started) return std::unexpected(std::move(started.error()));
        if (auto persisted = registry.persist_now(); !persisted) {
            return std::unexpected(io_control_error(std::move(persisted.error())));
        }
        auto answer = registry.record(id);
        if (!answer) return refuse(ControlCode::internal, "Continued session vanished");
        return encode(*answer);
    };
    // Called on the spot, so every early return inside it passes through the one place below that
    // adds the after_stop message.
    auto finished = [&]() -> MethodResult {
        // Read afresh and not reused from the first pass. If the agent wrote ten more lines while
        // stopping, they are in these bytes and were not in the earlier ones.
        auto bytes = read_source();
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Installed before the record changes, so the record does not point to a transcript that
        // is not there. A failure here leaves the session on its old account.
        if (auto installed = storage.install(*destination, *bytes); !installed) {
            return std::unexpected(std::move(installed.error()));
        }
        {
            auto guard = s.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            Registry& registry = **guard;
            auto current = recheck(registry, record);
            if (!current) return std::unexpected(std::move(current.error()));
            // A second copy, so that current still holds the old state for the rollback below.
            proto::SessionRecord moved = *current;
            moved.account_profile = *profile;
            // The record stores text while a path may hold bytes that are not valid UTF-8, hence
            // the lossy conversion.
            moved.transcript_path = platform::utf8::lossy(destination->path().string());
            // Both described the run that was just stopped and would be wrong for the continued
            // one.
            moved.needs_input.reset();
            moved.hibernation.reset();
            if (spec->remote) moved.remote_persistence = spec->remote->request.persistence;
            registry.insert_record(moved);
            if (auto persisted = registry.persist_now(); !persisted) {
                // Puts the old record back in memory, so that after a failed save the session is
                // not shown under an account the disk does not know.
                registry.insert_record(std::move(*current));
                return std::unexpected(io_control_error(std::move(persisted.error())));
            }
            if (!spec->remote) {
                std::expected<void, ControlError> started;
                // Runs under the same guard as the record change, so no other request sees the new
                // account before the start has been tried. A failed start does not roll the record
                // back: it keeps the new account, ready to resume.
                if (auto respawned = registry.respawn(*spec); !respawned) {
                    started = std::unexpected(io_control_error(std::move(respawned.error())));
                }
                return announce(registry, std::move(started));
            }
        }
        // The start on the host waits for SSH, so it runs without the lock.
        auto started = spawn_session_with_intent(s, *spec, std::nullopt, false);
        // Taken again because announce reads the registry, and saves it when the start succeeded.
        // The record may have changed during the start, so announce looks it up by id.
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        return announce(**guard, std::move(started));
    }();
    // Reached only after the stop, so the added text that Claude was stopped holds for each error
    // wrapped here. The refusals further up return their errors without it.
    if (!finished) return std::unexpected(after_stop(std::move(finished.error())));
    return finished;
}

}  // namespace pemu::engine::control
