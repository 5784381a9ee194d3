#pragma once
// The script events: the fixed names scripts can wait for and handle.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::script::events {

struct EventInfo {
  std::string_view name;
  std::string_view description;
};

// In the order pemu.on's error lists them.
inline constexpr std::array<EventInfo, 12> known = {{
    {"session.created", "A session appeared: {session, kind}."},
    {"session.status", "A session's status changed: {session, kind, from, to}."},
    {"session.exited", "A session's process ended: {session, kind, code, signal, reason}."},
    {"session.title", "A session's title changed: {session, kind, from, to}."},
    {"session.removed", "A session was closed: {id, reason}."},
    {"session.cwd", "A shell's live working directory changed: {session, kind, from, to}."},
    {"session.program", "A shell's foreground program changed (to is nil back at the prompt): {session, kind, from, to}."},
    {"session.bell", "A program rang the terminal bell: {session_id}."},
    {"session.notification", "A program posted a notification: {session_id, title, body}."},
    {"workspace.updated", "Workspaces, tabs or splits changed: the new snapshot."},
    {"schedule.updated", "A schedule changed or ran: {id}."},
    {"focus", "The window's selected session changed (in the app only): {session}."},
}};

constexpr bool is_known(std::string_view name) {
  for (const auto& e : known)
    if (e.name == name) return true;
  return false;
}

// The facts of one session that scripts watch.
struct Seen {
  std::string title;
  std::optional<std::string> cwd;
  std::optional<std::string> program;
  std::string_view status = "unknown";
  friend bool operator==(const Seen&, const Seen&) = default;
};

// One script event: its name and payload.
struct ScriptEvent {
  std::string name;
  json::Value payload;
  friend bool operator==(const ScriptEvent&, const ScriptEvent&) = default;
};

// "starting", "working", "needs_input", "idle", "exited" or "unknown".
std::string_view status_kind(const json::Value& record);
// The agent kind's manifest id; empty when missing or unreadable.
std::string kind_id(const json::Value& record);
Seen seen(const json::Value& record);

// Turns the daemon's coarse events into script events, remembering per
// session what scripts watch.
class Deriver {
 public:
  void seed(const json::Array& sessions);
  std::vector<ScriptEvent> derive(std::string_view daemon_event, json::Value params);
  std::vector<ScriptEvent> updated(const json::Value& record);

 private:
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace pemu::script::events
