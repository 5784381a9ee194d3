// The command table's content. Order is what help, the cheat sheet and
// completion show. Each array is named after the command it belongs to.

#include <array>
#include <string_view>

#include "commands.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/command_table.hpp"

namespace pemu::pemutal::spec {

namespace {

using sv = std::string_view;
using P = Positional;

constexpr sv edges[] = {"right", "left", "up", "down"};
constexpr sv booleans[] = {"true", "false"};
constexpr sv statuses[] = {"done",    "idle",   "working",  "needsInput",
                           "blocked", "exited", "starting", "unknown"};
constexpr sv sources[] = {"screen", "scrollback"};
constexpr sv alias_ls[] = {"ls"};
constexpr sv alias_notes[] = {"notes"};

constexpr Flag json_flag{"--json", {}, "Print JSON", {}, {}};
constexpr Flag revision_flag{"--revision", {}, "Fail if the layout changed", "N", {}};
constexpr Flag cwd_here{"--cwd", {}, "Working directory (default: here)", "PATH", 'c'};
constexpr Flag label_flag{"--label", {}, "Session title (--name, --title)", "TEXT", {}};
constexpr Flag host_flag{"--host", {}, "Run on a remote host", "ID", {}};
constexpr Flag keep_open{"--keep-open", {}, "Keep the tab after the command exits", {}, {}};
constexpr Flag ratio_flag{"--ratio", {}, "Share of the split, 10 to 90", "PERCENT", {}};
constexpr Flag focus_flag{
    "--focus", booleans, "Show the new session in the app (default false)", "BOOL", {}};

constexpr Flag only_json[] = {json_flag};
constexpr Flag only_revision[] = {revision_flag};

// ---- top-level options ----
constexpr Flag list_flags[] = {{"--all", {}, "Include archived sessions", {}, {}}, json_flag};
constexpr Flag new_flags[] = {
    {"--kind", {}, "Agent kind (default shell)", "KIND", {}},    cwd_here,  label_flag,
    {"--prompt", {}, "Initial prompt for an agent", "TEXT", {}}, host_flag, json_flag};
constexpr Flag run_flags[] = {
    {"--wait", {}, "Wait, print its output, exit with its status", {}, {}},
    {"--timeout", {}, "Stop waiting after 30s, 2m, ...", "DURATION", {}},
    {"--rm", {}, "Remove the session after --wait", {}, {}},
    cwd_here,
    label_flag,
    host_flag,
    keep_open,
    {"--split", edges, "Split beside a pane instead", "EDGE", {}},
    {"--beside", {}, "Pane to split (default: yours)", "TARGET", {}},
    ratio_flag,
    focus_flag,
    json_flag};
constexpr Flag split_flags[] = {
    {"--edge", edges, "Side of the new pane (default right)", "EDGE", {}},
    ratio_flag,
    cwd_here,
    label_flag,
    keep_open,
    focus_flag,
    json_flag};
constexpr Flag send_flags[] = {{"--literal", {}, "Type every token as text", {}, 'l'}, json_flag};
constexpr Flag send_key_flags[] = {{"--repeat", {}, "Press each key N times", "N", {}}, json_flag};
constexpr Flag capture_flags[] = {{"--lines", {}, "Keep the last N rows", "N", {}},
                                  {"--scrollback", {}, "Include history", {}, {}},
                                  json_flag};
constexpr Flag wait_flags[] = {
    {"--for", {}, "Give up after 30s, 2m, 1h (exit 2)", "DURATION", {}},
    {"--until", statuses, "Status to wait for (repeatable)", "STATUS", {}},
    json_flag};
constexpr Flag kill_flags[] = {{"--keep", {}, "Keep the stopped session's record", {}, {}},
                               json_flag};
constexpr Flag zoom_flags[] = {
    {"--on", {}, "Zoom", {}, {}}, {"--off", {}, "Restore the split", {}, {}}, json_flag};
constexpr Flag ratio_json[] = {ratio_flag, json_flag};
constexpr Flag activity_flags[] = {{"--limit", {}, "1 to 300, default 50", "N", {}}, json_flag};
constexpr Flag notify_flags[] = {{"--title", {}, "Title", "TEXT", {}},
                                 {"--body", {}, "Body", "TEXT", {}}};
constexpr Flag mcp_call_flags[] = {{"--tool", {}, "Tool", "NAME", {}}};
constexpr Flag script_flags[] = {
    {"--eval", {}, "Run this Lua instead of a file", "CODE", 'e'},
    {"--for", {}, "Stop a script that listens after this long", "SECONDS", {}},
    {"--check", {}, "Load the file without calling Pemu; exit 1 on an error", {}, {}},
    {"--args", {}, "pemu.args as a JSON object, or @FILE", "JSON", {}},
    {"--session", {}, "pemu.session_id (default $PEMUTAL_SESSION_ID)", "ID", {}},
    {"--allow-exec", {}, "Let pemu.exec run this program without asking", "PROGRAM", {}}};

// ---- session ----
constexpr Flag session_list_flags[] = {{"--all", {}, "Include archived sessions", {}, {}},
                                       {"--status", {}, "Filter by status", "PREFIX", {}},
                                       json_flag};
constexpr Flag session_rename_flags[] = {
    {"--for-user", {}, "An agent passing on the user's name", {}, {}}, json_flag};
constexpr Flag session_read_flags[] = {{"--source", sources, "What to read", "SOURCE", {}},
                                       {"--lines", {}, "Keep the last N lines", "N", {}},
                                       json_flag};
constexpr Flag session_send_flags[] = {{"--no-submit", {}, "Do not press Return", {}, {}},
                                       json_flag};
constexpr Flag session_key_flags[] = {
    {"--ctrl", {}, "Control", {}, {}},      {"--alt", {}, "Alt", {}, {}},
    {"--shift", {}, "Shift", {}, {}},       {"--cmd", {}, "Command", {}, {}},
    {"--repeat", {}, "Key repeat", {}, {}}, json_flag};
constexpr Flag session_wait_flags[] = {{"--until", statuses, "Status (repeatable)", "STATUS", {}},
                                       {"--timeout", {}, "Default 600", "SECONDS", {}},
                                       json_flag};
constexpr Flag session_spawn_flags[] = {{"--cwd", {}, "Working directory", "PATH", {}},
                                        {"--worktree", {}, "Create a git worktree", {}, {}},
                                        {"--branch", {}, "Worktree branch", "NAME", {}},
                                        {"--prompt", {}, "Initial prompt", "TEXT", {}},
                                        {"--title", {}, "Session title", "TEXT", {}},
                                        host_flag,
                                        json_flag};
constexpr Flag session_run_flags[] = {cwd_here, host_flag, label_flag, keep_open, json_flag};
constexpr Flag session_release_flags[] = {{"--remove", {}, "Also delete its record", {}, {}},
                                          json_flag};
constexpr Flag session_archive_flags[] = {{"--undo", {}, "Unarchive", {}, {}}, json_flag};

constexpr Command session_commands[] = {
    {"list", alias_ls, "", "List sessions", session_list_flags, {}},
    {"get", {}, "TARGET", "Show a session", only_json, {}, P::target},
    {"inspect",
     {},
     "TARGET",
     "A session with its tabs, panes and process (JSON)",
     only_json,
     {},
     P::target},
    {"rename", {}, "TARGET TITLE", "Rename a session", session_rename_flags, {}, P::target},
    {"close",
     {},
     "TARGET",
     "Stop a session and remove it (same as kill)",
     only_json,
     {},
     P::target},
    {"read", {}, "TARGET", "Print the screen or scrollback", session_read_flags, {}, P::target},
    {"send",
     {},
     "TARGET [TEXT...]",
     "Type text and press Return",
     session_send_flags,
     {},
     P::target},
    {"key", {}, "ID KEY", "Press one key", session_key_flags, {}, P::target},
    {"wait", {}, "TARGET", "Wait for a status (default done)", session_wait_flags, {}, P::target},
    {"spawn", {}, "KIND", "Start an agent", session_spawn_flags, {}},
    {"run", {}, "-- PROGRAM [ARG...]", "Run a command in a new session", session_run_flags, {}},
    {"fork", {}, "TARGET", "Fork the conversation", only_json, {}, P::target},
    {"release", {}, "TARGET", "Stop a session", session_release_flags, {}, P::target},
    {"archive", {}, "TARGET", "Archive a session", session_archive_flags, {}, P::target},
    {"reconnect", {}, "ID", "Reconnect a remote session", only_json, {}, P::target},
    {"process", {}, "ID", "Process id, group, executable, folder", only_json, {}, P::target},
    {"terminal-title", {}, "ID", "The title the program set", only_json, {}, P::target},
    {"reset-terminal", {}, "ID", "Reset the emulator, not the process", {}, {}, P::target},
};

// ---- worktree ----
constexpr Flag worktree_create_flags[] = {
    {"--branch", {}, "Branch", "NAME", {}}, {"--base", {}, "Starting ref", "REF", {}}, json_flag};
constexpr Flag worktree_remove_flags[] = {{"--force", {}, "Remove a dirty worktree", {}, {}},
                                          json_flag};
constexpr Command worktree_commands[] = {
    {"list", {}, "[REPO]", "List worktrees", only_json, {}, P::path},
    {"create", {}, "[REPO]", "Create a worktree", worktree_create_flags, {}, P::path},
    {"remove", {}, "REPO PATH", "Remove a worktree", worktree_remove_flags, {}, P::path},
};

// ---- workspace, tab, pane ----
constexpr Command workspace_commands[] = {
    {"list", {}, "", "Print the layout with ids", {}, {}},
    {"create", {}, "NAME", "Add a workspace", only_revision, {}},
    {"rename", {}, "ID NAME", "Rename", only_revision, {}},
    {"remove", {}, "ID", "Remove", only_revision, {}},
    {"move", {}, "ID INDEX", "Reorder", only_revision, {}},
    {"apply", {}, "", "Apply a mutation from stdin", {}, {}},
};
constexpr Command tab_commands[] = {
    {"list", alias_ls, "", "One row per tab", only_json, {}},
    {"create", {}, "WORKSPACE SESSION", "Open a session as a tab", only_revision, {}},
    {"rename", {}, "TAB TITLE", "Rename", only_revision, {}},
    {"remove", {}, "TAB", "Close the tab", only_revision, {}},
    {"move", {}, "TAB WORKSPACE INDEX", "Move", only_revision, {}},
    {"select", {}, "WORKSPACE TAB", "Select", only_revision, {}},
};
constexpr Command pane_commands[] = {
    {"list", alias_ls, "[TARGET]", "One row per pane", only_json, {}, P::target},
    {"split", {}, "TAB PANE SESSION EDGE", "Split", only_revision, {}},
    {"remove", {}, "TAB PANE", "Close", only_revision, {}},
    {"move", {}, "SOURCE_TAB PANE DEST_TAB TARGET_PANE EDGE", "Move", only_revision, {}},
    {"move-group",
     {},
     "SOURCE_TAB SPLIT DEST_TAB TARGET_PANE EDGE",
     "Move a split",
     only_revision,
     {}},
    {"swap", {}, "TAB PANE TAB PANE", "Swap", only_revision, {}},
    {"resize", {}, "TAB SPLIT FRACTION", "Resize", only_revision, {}},
    {"focus", {}, "TAB PANE", "Focus", only_revision, {}},
    {"zoom", {}, "TAB PANE|none", "Zoom", only_revision, {}},
};

// ---- events ----
constexpr Flag events_subscribe_flags[] = {
    {"--session", {}, "Only this session", "TARGET", 's'},
    {"--all", {}, "Every session (the default)", {}, {}},
    {"--kind", {}, "Only this event (repeatable)", "NAME", {}},
    {"--since-seq", {}, "Replay from a sequence", "N", {}},
    {"--count", {}, "Stop after N events", "N", {}},
    {"--timeout", {}, "Stop after (default a day)", "SECONDS", {}},
    json_flag};
constexpr Flag events_wait_flags[] = {{"--session", {}, "Session", "TARGET", 's'},
                                      {"--until", statuses, "Status", "STATUS", {}},
                                      {"--kind", {}, "Event", "NAME", {}},
                                      {"--timeout", {}, "Default 600", "SECONDS", {}},
                                      json_flag};
constexpr Command events_commands[] = {
    {"subscribe", {}, "", "Print events as they happen (the default)", events_subscribe_flags, {}},
    {"wait", {}, "", "Wait for one status or event", events_wait_flags, {}},
};

// ---- note ----
constexpr Flag note_add_flags[] = {{"--title", {}, "Title", "TEXT", {}},
                                   {"--project", {}, "Project", "FOLDER", {}},
                                   {"--inbox", {}, "Inbox", {}, {}},
                                   {"--pin", {}, "Pin", {}, {}},
                                   {"--open", {}, "Show it", {}, {}}};
constexpr Flag note_todo_flags[] = {{"--to", {}, "Note", "NOTE", {}},
                                    {"--project", {}, "Project", "FOLDER", {}},
                                    {"--inbox", {}, "Inbox", {}, {}}};
constexpr Flag note_list_flags[] = {{"--project", {}, "Project", "FOLDER", {}},
                                    {"--mentions", {}, "Mentioning a session", "SESSION", {}},
                                    {"--all", {}, "All", {}, {}},
                                    json_flag};
constexpr Flag note_check_flags[] = {{"--undo", {}, "Untick", {}, {}}};
constexpr Flag note_edit_flags[] = {{"--old", {}, "Text to replace", "TEXT", {}},
                                    {"--new", {}, "Replacement", "TEXT", {}},
                                    {"--all", {}, "Every match", {}, {}}};
constexpr Command note_commands[] = {
    {"add", {}, "[TEXT]", "Write a note", note_add_flags, {}},
    {"append", {}, "NOTE TEXT", "Append Markdown", {}, {}},
    {"todo", {}, "TEXT", "Add a to-do", note_todo_flags, {}},
    {"list", {}, "", "List notes", note_list_flags, {}},
    {"check", {}, "NOTE TODO", "Tick a to-do", note_check_flags, {}},
    {"link", {}, "NOTE TODO SESSION", "Link a session", {}, {}},
    {"show", {}, "NOTE", "Print a note", {}, {}},
    {"edit", {}, "NOTE", "Replace text", note_edit_flags, {}},
    {"replace-section", {}, "NOTE HEADING", "Replace a section from stdin", {}, {}},
    {"history", {}, "NOTE [VERSION]", "Earlier versions", {}, {}},
    {"restore", {}, "NOTE VERSION", "Restore a version", {}, {}},
    {"path", {}, "", "Print the notes folder", {}, {}},
};

namespace c = commands;

constexpr Command top_level[] = {
    {"list", alias_ls, "", "List sessions", list_flags, {}, P::none, false, c::ls},
    {"status",
     {},
     "",
     "List every session, archived ones included",
     only_json,
     {},
     P::none,
     false,
     c::ls},
    {"new",
     {},
     "",
     "Open a shell (or --kind agent) tab and print its id",
     new_flags,
     {},
     P::none,
     false,
     c::new_session},
    {"run",
     {},
     "-- PROGRAM [ARG...]",
     "Run a command in a new tab, or a split with --split",
     run_flags,
     {},
     P::none,
     false,
     c::run},
    {"split",
     {},
     "[TARGET] [-- PROGRAM [ARG...]]",
     "Open a shell or command beside a session's pane",
     split_flags,
     {},
     P::target,
     false,
     c::split},
    {"send",
     {},
     "TARGET [--] TOKEN...",
     "Type text and tmux-style keys (Enter, C-c)",
     send_flags,
     {},
     P::target,
     false,
     c::send},
    {"send-key",
     {},
     "TARGET KEY...",
     "Press keys: enter, ctrl+c, shift+tab, alt+left, f5",
     send_key_flags,
     {},
     P::target,
     false,
     c::send_key},
    {"capture",
     {},
     "TARGET",
     "Print the screen or scrollback as text",
     capture_flags,
     {},
     P::target,
     false,
     c::capture},
    {"wait",
     {},
     "TARGET",
     "Wait until a session exits (or reaches --until)",
     wait_flags,
     {},
     P::target,
     false,
     c::wait},
    {"kill",
     {},
     "TARGET",
     "Stop a session and close it",
     kill_flags,
     {},
     P::target,
     false,
     c::kill},
    {"focus",
     {},
     "TARGET",
     "Show a session in the app and focus its pane",
     only_json,
     {},
     P::target,
     false,
     c::focus},
    {"zoom",
     {},
     "TARGET",
     "Zoom a session's pane; toggles without --on/--off",
     zoom_flags,
     {},
     P::target,
     false,
     c::zoom},
    {"move",
     {},
     "TARGET EDGE ANCHOR",
     "Move a session's pane beside another session's",
     ratio_json,
     {},
     P::target,
     false,
     c::move_pane},
    {"swap",
     {},
     "TARGET OTHER",
     "Swap two sessions' panes",
     only_json,
     {},
     P::target,
     false,
     c::swap},
    {"resize",
     {},
     "TARGET",
     "Set a pane's share of its split",
     ratio_json,
     {},
     P::target,
     false,
     c::resize},
    {"whoami",
     {},
     "",
     "This terminal's session, tab and pane",
     only_json,
     {},
     P::none,
     false,
     c::whoami},
    {"version", {}, "", "CLI and Engine versions", only_json, {}, P::none, false, c::version},
    {"completion",
     {},
     "SHELL",
     "Print a fish, zsh or bash completion script",
     {},
     {},
     P::shell,
     false,
     c::completion},
    {"activity", {}, "", "Recent activity", activity_flags, {}, P::none, false, c::activity},
    {"session",
     {},
     "",
     "List, read, drive, start and stop sessions",
     {},
     session_commands,
     P::none,
     false,
     c::session},
    {"worktree",
     {},
     "",
     "List, create and remove git worktrees",
     {},
     worktree_commands,
     P::none,
     false,
     c::worktree},
    {"workspace",
     {},
     "",
     "Workspaces in the window layout",
     {},
     workspace_commands,
     P::none,
     false,
     c::organization},
    {"tab", {}, "", "Tabs in the window layout", {}, tab_commands, P::none, false, c::organization},
    {"pane", {}, "", "Split panes by tab and pane id", {}, pane_commands, P::none, false, c::organization},
    {"events",
     {},
     "",
     "Stream or wait for Engine events",
     {},
     events_commands,
     P::none,
     false,
     c::events},
    {"artifacts",
     {},
     "TARGET",
     "Links, pull requests and ports of a session",
     only_json,
     {},
     P::target,
     false,
     c::artifacts},
    {"ports", {}, "", "Listening ports across sessions", only_json, {}, P::none, false, c::ports},
    {"note",
     alias_notes,
     "",
     "Write and edit notes (pemutal note --help)",
     {},
     note_commands,
     P::none,
     false,
     c::note},
    {"notify",
     {},
     "",
     "Post a notification from a terminal",
     notify_flags,
     {},
     P::none,
     false,
     c::notify},
    {"doctor", {}, "", "Check the Engine, agents and state file", {}, {}, P::none, false, c::doctor},
    {"mcp-tools", {}, "", "Print the MCP tool definitions", {}, {}, P::none, false, c::mcp_tools},
    {"mcp-call",
     {},
     "",
     "Call an MCP tool with JSON from stdin",
     mcp_call_flags,
     {},
     P::none,
     false,
     c::mcp_call},
    {"script",
     {},
     "[FILE] [KEY=VALUE ...]",
     "Run a Lua script against Pemu, a line of Lua, or a prompt",
     script_flags,
     {},
     P::path,
     false,
     c::script},
    {"keymap",
     {},
     "",
     "Every key binding, what it runs and the file:line that bound it",
     only_json,
     {},
     P::none,
     false,
     c::keymap},
    {"help", {}, "[COMMAND]", "Print usage", {}, {}, P::none, false, c::full_help},
    {"hook", {}, "EVENT", "Agent hook", {}, {}, P::none, true, c::hook},
    {"mcp-stdio", {}, "", "MCP server", {}, {}, P::none, true, c::mcp_stdio},
};
static_assert(std::size(top_level) == 37);

constexpr Command root_command{"pemutal", {}, "", "Pemu automation CLI", {}, top_level};

}  // namespace

const Command& root() { return root_command; }

}  // namespace pemu::pemutal::spec
