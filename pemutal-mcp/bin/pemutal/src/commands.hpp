#pragma once
// The routines the command table runs, one per top-level command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/process/process_facts.hpp"

namespace pemu::pemutal::commands {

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
// Scripted sessions (script.cpp).
Outcome new_session(std::string_view word, Args rest);
Outcome run(std::string_view word, Args rest);
Outcome capture(std::string_view word, Args rest);
// The layout verbs and the layout by ids.
Outcome split(std::string_view word, Args rest);
Outcome focus(std::string_view word, Args rest);
Outcome zoom(std::string_view word, Args rest);
Outcome move_pane(std::string_view word, Args rest);
Outcome swap(std::string_view word, Args rest);
Outcome resize(std::string_view word, Args rest);
Outcome organization(std::string_view word, Args rest);
Outcome ports(std::string_view word, Args rest);
// The installation check and the MCP commands (doctor.cpp).
Outcome doctor(std::string_view word, Args rest);
Outcome mcp_tools(std::string_view word, Args rest);
Outcome mcp_call(std::string_view word, Args rest);
Outcome mcp_stdio(std::string_view word, Args rest);
// The notes folder (notes.cpp).
Outcome note(std::string_view word, Args rest);
// Shell completion (completion.cpp).
Outcome completion(std::string_view word, Args rest);
Outcome complete(std::string_view word, Args rest);

}  // namespace pemu::pemutal::commands

namespace pemu::pemutal::organization {

// The words of a workspace, tab or pane command: positionals, the expected
// revision when given, and whether --json was given.
struct Command {
    std::vector<std::string> positionals;
    std::optional<std::uint64_t> revision;
    bool json = false;
};
std::expected<Command, CliError> parse(Args args);
Outcome run(std::string_view word, Args rest);

}  // namespace pemu::pemutal::organization

namespace pemu::pemutal {

// The process report of `session process`: nine lines.
std::string format_process_info(const proto::SessionProcessInfo& info);
Outcome session_process(Args args);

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
