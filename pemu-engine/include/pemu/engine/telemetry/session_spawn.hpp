#pragma once
// The telemetry event of a spawned session: "session.spawn" with what the
// new record is (agent, conversation, host, project digest, worktree,
// parent, account, prompt) and how long the spawn took.

#include <chrono>
#include <cstdint>

#include "pemu/proto/session/session_record.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::telemetry {

// "fresh" for a new conversation, "history" when the spawn resumes one
// from the agent's history.
enum class SpawnMode : std::uint8_t { fresh, history };

// The event's 11 fields, in their order: "session", "agent", "mode",
// "conv", "host", "project", "worktree", "parent", "account", "prompt",
// "ms". Absent texts are null; the folder is only ever a digest.
::pemu::telemetry::Fields session_spawn_fields(const proto::SessionRecord& record, SpawnMode mode,
                                               std::chrono::nanoseconds elapsed);

// Records "session.spawn" at info, and for an agent session the first-use
// milestones it reaches (`other_live_agent`: another agent session was live
// then); nothing while telemetry is off.
void record_session_spawn(const proto::SessionRecord& record, SpawnMode mode,
                          std::chrono::nanoseconds elapsed, bool other_live_agent);

}  // namespace pemu::engine::telemetry
