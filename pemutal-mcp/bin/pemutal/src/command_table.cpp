// The texts derived from the command table (help, the cheat sheet) and the
// two fixed help texts.

#include "pemu/pemutal/command_table.hpp"

#include <algorithm>
#include <string>

namespace pemu::pemutal::spec {

namespace {

// Printed alone without arguments, before the verbs section for "help".
constexpr std::string_view overview_text = R"TEXT(
pemutal — Pemu automation CLI

Usage:
  pemutal status [--json]
  pemutal activity [--limit N] [--json]
  pemutal session <list|get|process|terminal-title|reset-terminal|read|send|key|wait|spawn|run|fork|reconnect|release|archive> ...
  pemutal worktree <list|create|remove> ...
  pemutal artifacts <session> [--json]
  pemutal events <subscribe|wait> ...
  pemutal ports [--json]
  pemutal doctor
  pemutal hook <event>
  pemutal notify <json>
  pemutal notify --title TEXT --body TEXT
  pemutal mcp-tools
  pemutal mcp-call --tool <name> < input.json

pemutal workspace list | create NAME | rename ID NAME | remove ID | move ID INDEX
  pemutal workspace apply < mutation.json
  pemutal tab create WORKSPACE SESSION | rename TAB TITLE | remove TAB | move TAB WORKSPACE INDEX | select WORKSPACE TAB
  pemutal pane split TAB PANE SESSION EDGE | remove TAB PANE | move SOURCE_TAB PANE DEST_TAB TARGET_PANE EDGE
  pemutal pane move-group SOURCE_TAB SPLIT DEST_TAB TARGET_PANE EDGE | swap TAB PANE TAB PANE
  pemutal pane resize TAB SPLIT FRACTION | focus TAB PANE | zoom TAB PANE_OR_none
  Organization edits accept --revision N and return the shared snapshot as JSON.

pemutal session terminal-title ID [--json]
  Reads the current local terminal OSC title, not the conversation name. Remote titles are unsupported.

pemutal session reset-terminal ID
  Resets the emulator (screen, history, modes, title) without touching the process.

Deferred on Linux: companion forwarding (pemutal forward).

Scripting (TARGET is a session id, unique id prefix or unique part of a title;
inside a Pemu pane your own id is $PEMUTAL_SESSION_ID):
  pemutal list [--all] [--json]
  pemutal new [--kind KIND] [--cwd PATH] [--name TEXT] [--prompt TEXT] [--host ID] [--json]
  pemutal send TARGET [-l] [--] TOKEN...      tokens: text, or keys Enter Tab Escape BSpace
                                               Up Down Left Right Home End PageUp PageDown
                                               Insert Delete Space F1..F12 C-x M-x S-x
  pemutal capture TARGET [--lines N] [--scrollback] [--unwrap] [--ansi] [--trim] [--json]
                                               --unwrap joins soft-wrapped rows, --ansi keeps
                                               colours as SGR; trailing blank rows are always trimmed
  pemutal run [--wait [--timeout SECONDS] [--rm]] [--cwd PATH] [--name TEXT] [--json] -- PROGRAM [ARG ...]

Exit codes: 0 ok, 1 failure, 2 timed out, 3 no such target, 4 Engine unreachable,
5 ambiguous target. `run --wait` exits with the command's status (128+N for signal N),
124 when --timeout passes and 125 when pemutal itself fails.

App actions and API:
  pemutal actions [QUERY] [--json]          the Pemu window's actions and their arguments
  pemutal do ACTION [KEY=VALUE ...] [--args JSON] [--json]
  run one (VALUE is JSON when it parses, else text)
  pemutal api list [--json]                 every Engine method and app action
  pemutal api describe NAME [--json]        one method's or action's JSON Schema and example
  pemutal api llms                          the whole API as compact text for an Agent

Lua scripts (the API of ~/.config/pemu/init.lua; see docs/scripting.md):
  pemutal script FILE [KEY=VALUE ...] [--args JSON] [--for SECONDS]
                                          run a file; KEY=VALUE and --args fill pemu.args; with
                                          handlers, timers or waits it runs until pemu.stop(),
                                          --for or Ctrl-C
  pemutal script -e CODE [KEY=VALUE ...]     run a line of Lua
  pemutal script --check FILE               load it without calling Pemu; exit 1 on an error
  pemutal script                            an interactive prompt
  pemutal keymap [--json]                   every key binding and the file:line that bound it
  Options: --session ID sets pemu.session_id (default $PEMUTAL_SESSION_ID);
  --allow-exec PROG grants pemu.exec PROG without asking (repeatable).

Notes (Markdown files; new notes appear in the sidebar when Pemu is running):
  pemutal note TEXT                     write a quick note for this project (the first line is its title)
  pemutal note add [TEXT] [--title T] [--project FOLDER | --inbox] [--pin] [--open]
                                        write a note (Markdown; reads what you pipe in when TEXT is left out).
                                        It appears in the sidebar under the agent that wrote it; --open shows it
  pemutal note append NOTE TEXT          add Markdown to the end of a note (NOTE is its id or part of its title)
  pemutal note todo TEXT [--to NOTE] [--project FOLDER | --inbox]   add a to-do (to this project's "To-dos" note unless --to)
  pemutal note list [--project FOLDER] [--mentions SESSION|me] [--all] [--json]
  pemutal note check NOTE TODO [--undo]   tick a to-do (TODO is its text or part of it)
  pemutal note link NOTE TODO SESSION    put a session's @-chip on a to-do
  pemutal note show NOTE                 print a note as Markdown
  pemutal note edit NOTE --old TEXT --new TEXT [--all]   change text in place (exact match; an empty --new deletes)
  pemutal note replace-section NOTE HEADING   replace everything under a heading with what you pipe in
  pemutal note history NOTE [VERSION]    list a note's earlier versions, or print one
  pemutal note restore NOTE VERSION      bring back an earlier version (the current text is kept in history)
  pemutal note path                      print the folder where notes are kept
)TEXT";

constexpr std::string_view verbs_text = R"TEXT(
Session verbs (TARGET as above; it defaults to your own session where noted):
  pemutal send-key TARGET KEY...               enter, tab, escape, ctrl+c, shift+tab, alt+left, f5, C-c
  pemutal wait TARGET [--for 30s] [--until STATUS] [--json]   default: until it exits (agents: done or needsInput)
  pemutal kill TARGET [--keep] [--json]        stop and close; agents follow the MCP release rule (exit 6)
  pemutal split [TARGET] [--edge right|left|up|down] [--ratio 30] [-c DIR] [--label T] [--focus] [-- PROGRAM ...]
  pemutal run --split EDGE [--beside TARGET] [--ratio N] [--focus] -- PROGRAM ...
  pemutal focus TARGET | zoom TARGET [--on|--off] | move TARGET EDGE ANCHOR [--ratio N]
  pemutal swap TARGET OTHER | resize TARGET --ratio N
  pemutal session inspect|rename|close TARGET ... | tab ls | pane ls [TARGET]
  pemutal whoami [--json] | version [--json] | completion fish|zsh|bash
  pemutal help COMMAND, or COMMAND --help, describes any command.
)TEXT";

std::string join(std::span<const std::string_view> words, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += separator;
        out += words[i];
    }
    return out;
}

void pad_to(std::string& text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
}

std::string escape_bars(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (ch == '|') out += '\\';
        out += ch;
    }
    return out;
}

std::string full_usage(const Command& command) {
    std::string text(command.name);
    text += ' ';
    text += command.usage;
    return text;
}

void cheat_rows(const Command& command, const std::string& full_name, std::string& out) {
    if (command.subcommands.empty() || !command.flags.empty()) {
        std::string name = full_name;
        if (!command.usage.empty()) {
            name += ' ';
            name += command.usage;
        }
        std::string options;
        for (std::size_t i = 0; i < command.flags.size(); ++i) {
            if (i > 0) options += ", ";
            options += '`' + flag_usage(command.flags[i]) + '`';
        }
        std::string what(command.summary);
        if (!command.aliases.empty()) what += " (alias `" + join(command.aliases, "`, `") + "`)";
        out += "| `" + escape_bars(name) + "` | " + escape_bars(options) + " | " +
               escape_bars(what) + " |\n";
    }
    if (full_name == "note") return;
    for (const Command& sub : command.subcommands) {
        if (sub.hidden) continue;
        cheat_rows(sub, full_name + ' ' + std::string(sub.name), out);
    }
}

}  // namespace

const Command* find_subcommand(const Command& parent, std::string_view word) {
    for (const Command& sub : parent.subcommands) {
        if (sub.name == word || std::ranges::find(sub.aliases, word) != sub.aliases.end()) {
            return &sub;
        }
    }
    return nullptr;
}

std::string flag_usage(const Flag& flag) {
    std::string text;
    if (flag.short_form) {
        text += '-';
        text += *flag.short_form;
        text += ", ";
    }
    text += flag.name;
    if (flag.name == "--focus") {
        text += "[=BOOL]";
    } else if (flag.value) {
        text += ' ';
        text += *flag.value;
    }
    return text;
}

std::string help(std::span<const std::string> path, const Command& command) {
    std::string text(command.summary);
    text += "\n\nUsage: pemutal";
    for (const std::string& word : path) text += ' ' + word;
    if (!command.subcommands.empty()) text += " COMMAND";
    if (!command.flags.empty()) text += " [OPTIONS]";
    if (!command.usage.empty()) {
        text += ' ';
        text += command.usage;
    }
    text += '\n';
    if (!command.aliases.empty()) text += "Alias: " + join(command.aliases, ", ") + "\n";

    std::size_t width = 0;
    for (const Command& sub : command.subcommands) width = std::max(width, full_usage(sub).size());
    for (const Flag& flag : command.flags) width = std::max(width, flag_usage(flag).size());

    if (!command.subcommands.empty()) {
        text += "\nCommands:\n";
        for (const Command& sub : command.subcommands) {
            if (sub.hidden) continue;
            std::string left = full_usage(sub);
            pad_to(left, width);
            text += "  " + left + "  " + std::string(sub.summary) + "\n";
        }
    }
    if (!command.flags.empty()) {
        text += "\nOptions:\n";
        for (const Flag& flag : command.flags) {
            std::string left = flag_usage(flag);
            pad_to(left, width);
            text += "  " + left + "  " + std::string(flag.help);
            if (!flag.choices.empty()) text += " [" + join(flag.choices, ", ") + "]";
            text += '\n';
        }
    }
    return text;
}

std::string cheat_sheet() {
    std::string out = "| Command | Options | What it does |\n| --- | --- | --- |\n";
    for (const Command& command : root().subcommands) {
        if (command.hidden) continue;
        cheat_rows(command, std::string(command.name), out);
    }
    // The entry ends every help text with a line feed of its own; without
    // this one the printed sheet is exactly its 74 lines, with no blank line
    // at the end of the Markdown.
    out.pop_back();
    return out;
}

std::string_view usage_overview() { return overview_text.substr(1); }
std::string_view verbs_section() { return verbs_text.substr(1); }

}  // namespace pemu::pemutal::spec
