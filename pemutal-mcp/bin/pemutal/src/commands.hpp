#pragma once
// The routines the command table runs, one per top-level command that this
// tool has so far; the rest go to `later`.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/pemutal/cli.hpp"

namespace pemu::pemutal::commands {

// A command whose work has not landed: "{word} is not built yet".
Outcome later(std::string_view word, Args rest);
// The overview, a blank line and the verbs section.
Outcome full_help(std::string_view word, Args rest);
Outcome version(std::string_view word, Args rest);
Outcome hook(std::string_view word, Args rest);
Outcome notify(std::string_view word, Args rest);
Outcome activity(std::string_view word, Args rest);
Outcome forward(std::string_view word, Args rest);
Outcome wait(std::string_view word, Args rest);
Outcome send_key(std::string_view word, Args rest);
Outcome kill(std::string_view word, Args rest);
Outcome whoami(std::string_view word, Args rest);
// Worktrees through the daemon and a session's artifacts (worktree.cpp).
Outcome worktree(std::string_view word, Args rest);
Outcome artifacts(std::string_view word, Args rest);
// Lua scripts against the daemon, and the app's key bindings (lua.cpp).
Outcome script(std::string_view word, Args rest);
Outcome keymap(std::string_view word, Args rest);

}  // namespace pemu::pemutal::commands

namespace pemu::pemutal {

// The help text the command line asks for, or none.
std::optional<std::string> help_for(Args words);
// The daemon's hello reply, through the tool's bridge (3 s).
std::expected<json::Value, CliError> engine_hello();

// Writes the record of the agent's last hook activity when
// PEMUTAL_SESSION_RECOVERY_DIR names an absolute folder; never fails.
void persist_hook_activity(std::string_view kind, const std::optional<std::string>& event,
                           const json::Value& payload);
// The hook JSON as the daemon gets it: tool output and most tool input
// removed.
json::Value trim_hook_payload(std::string_view event, json::Value payload);

}  // namespace pemu::pemutal
