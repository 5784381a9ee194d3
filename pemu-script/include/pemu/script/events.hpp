#pragma once
// The script events: the fixed names scripts can wait for and handle.
#include <array>
#include <string_view>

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

}  // namespace pemu::script::events
