#pragma once

// The per-session recovery folder: "recovery.json" (how to start the agent
// again), "last-activity.json" (the agent's last hook report) and
// "completed-run.json" (which completed run the session's terminal artifact
// belongs to), each written with the atomic private write.

#include <optional>

namespace pemu::json {
class Value;
}

namespace pemu::proto {

// From a Claude Code hook payload: true when background work goes on after
// the turn ("background_tasks" holding a running task, or any
// "session_crons"), false when none does, nothing when the payload says
// nothing about it.
std::optional<bool> claude_pending_work(const json::Value& payload);

}  // namespace pemu::proto
