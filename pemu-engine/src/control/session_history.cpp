// session.history and session.resume_from_history: the agent conversations
// of this machine that no session tracks, and a new session resuming one.

#include <chrono>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/history/history.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/engine/telemetry/session_spawn.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"

namespace pemu::engine::control {

namespace {
using proto::ControlCode;
}  // namespace

proto::HistoryEntry history_entry_to_wire(const history::HistoryEntry& entry) {
    proto::HistoryEntry wire;
    wire.id = entry.id;
    // Any kind other than codex is sent as claude-code, so a new HistoryKind needs its own case
    // here. The id matters beyond display: resuming an entry launches the agent that its kind
    // names.
    wire.kind = proto::AgentKind(entry.kind == history::HistoryKind::codex ? "codex" : "claude-code");
    wire.cwd = entry.cwd;
    wire.title = entry.title;
    wire.transcript_path = entry.transcript_path;
    wire.last_active_at = proto::DateMillis::from_system_time(entry.last_active);
    // Left unset when the scan found no creation time, so a client must not count on it;
    // last_active_at is set for each entry.
    if (entry.created) wire.created_at = proto::DateMillis::from_system_time(*entry.created);
    wire.cwd_exists = entry.cwd_exists;
    return wire;
}

// The conversation ids of known sessions are collected under the lock and handed to the scan as
// the ones to leave out. They are a snapshot: a conversation that gains a session while the scan
// runs can still be listed.
MethodResult session_history(const HandlerContext& server, const proto::EmptyParams&) {
    std::vector<std::string> tracked;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        for (const proto::SessionRecord& record : (*guard)->records()) {
            // A record without a conversation id has nothing to exclude, so it is skipped.
            if (record.agent_session_id) tracked.push_back(*record.agent_session_id);
        }
    }
    const auto& home = server.environment().home;
    if (!home) return fail(ControlCode::internal, "HOME is not set");
    // The stores are read without the registry.
    proto::SessionHistoryResult result;
    for (const history::HistoryEntry& entry : history::scan(platform::utf8::lossy(*home), tracked)) {
        result.entries.push_back(history_entry_to_wire(entry));
    }
    return encode(result);
}

// Works from the entry in the request and does not scan the stores again. One lock covers
// everything from building the spec to encoding the answer; only the first prompt comes after it.
MethodResult session_resume_from_history(const HandlerContext& server,
                                         const proto::ResumeFromHistoryParams& params) {
    const proto::HistoryEntry& entry = params.entry;
    const std::string agent = entry.kind.id;
    const proto::SessionId id = next_session_id();
    // Declared outside the block because it outlives the lock and is passed on to the prompt
    // delivery.
    json::Value answer;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        proto::SessionRecord record = new_record(id, agent, entry.cwd);
        // Set before the spawn, so the stored record has it from the start and the next
        // session.history leaves this conversation out as tracked.
        record.agent_session_id = entry.id;
        record.transcript_path = entry.transcript_path;
        // Without a title in the entry, the title and title source from new_record stay.
        if (entry.title) {
            record.title = *entry.title;
            record.title_source = proto::TitleSource::prompt;
        }
        auto spec = local_conversation_spec(server, registry, id.value, agent, entry.cwd, entry.id,
                                            agent::ConversationKind::resume);
        if (!spec) return std::unexpected(std::move(spec.error()));
        ensure_published_project(server, registry, entry.cwd);
        // Taken after the spec is built, so the recorded spawn time covers the reservation and the
        // spawn but not the preparation.
        const auto started = std::chrono::steady_clock::now();
        if (auto reserved = registry.reserve_launch(id.value, true); !reserved) {
            return std::unexpected(io_control_error(reserved.error()));
        }
        auto spawned = registry.spawn(*spec, record);
        // Ends the reservation whether or not the spawn worked, which is why the result is checked
        // only on the next line.
        registry.end_launch(id.value);
        if (!spawned) return fail(ControlCode::internal, spawned.error().message);
        if (auto stored = registry.record(id.value)) {
            telemetry::record_session_spawn(*stored, telemetry::SpawnMode::history,
                                            std::chrono::steady_clock::now() - started,
                                            registry.other_live_agent(id.value));
        }
        registry.persist();
        if (auto stored = registry.record(id.value)) {
            server.events().publish_encoded("session.updated", *stored, id.value);
        }
        auto stored = registry.record(id.value);
        if (!stored) return fail(ControlCode::internal, "the resumed session vanished");
        auto encoded = encode(*stored);
        // An encoding failure returns here, so no prompt is delivered; the session has already
        // been spawned and persisted by then.
        if (!encoded) return encoded;
        answer = std::move(*encoded);
    }
    // The first prompt is delivered without the registry: it may take long.
    return deliver_spawn_prompt(server, std::move(answer), agent, std::nullopt, params.initial_prompt);
}

}  // namespace pemu::engine::control
