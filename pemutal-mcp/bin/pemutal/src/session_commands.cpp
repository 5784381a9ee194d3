// `pemutal session`: the subcommand dispatch, the commands that read a
// session or drive its terminal, and the lifecycle commands. Every check of
// the words runs before the first request, so a usage error never types or
// stops anything.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/record/record.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds ten_seconds{10};

CliError failure(std::string text) { return CliError::failure(std::move(text)); }

json::Value session_id_params(std::string_view id) {
    return json::Value(json::Object{{"sessionID", json::Value(id)}});
}

json::Value ok_summary(std::string_view id) {
    return json::Value(json::Object{{"id", json::Value(id)}, {"ok", json::Value(true)}});
}

// The record named by the first positional word, or `missing` as the error.
std::expected<proto::SessionRecord, CliError> target_record(Args args, std::string_view missing) {
    const auto target = positional(args, 0);
    if (!target) return std::unexpected(failure(std::string(missing)));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(*target, *list);
    if (!found) return std::unexpected(std::move(found.error()));
    return **found;
}

std::string number_text(const json::Value* value) {
    return value != nullptr ? json::to_text(*value) : std::string("null");
}

// ---- key ----

constexpr std::string_view key_usage =
    "session key requires ID KEY [--ctrl] [--alt] [--shift] [--cmd] [--repeat|--release] [--json]";

constexpr std::pair<std::string_view, std::string_view> key_aliases[] = {
    {"up", "arrow-up"},   {"down", "arrow-down"}, {"left", "arrow-left"},
    {"right", "arrow-right"}, {"esc", "escape"},  {"return", "enter"},
    {"pageup", "page-up"}, {"pagedown", "page-down"},
};

constexpr std::string_view keypad_digits[] = {"zero", "one", "two",   "three", "four",
                                              "five", "six", "seven", "eight", "nine"};

Outcome key(Args args) {
    if (args.size() < 2 || args[0].starts_with("--")) return std::unexpected(failure(std::string(key_usage)));
    proto::SendKeyParams params;
    params.session_id.value = args[0];
    const std::string& word = args[1];
    bool as_json = false;
    bool action_set = false;
    std::vector<std::string_view> seen;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (std::ranges::find(seen, std::string_view(option)) != seen.end()) {
            return std::unexpected(failure("duplicate key option: " + option));
        }
        seen.push_back(option);
        if (option == "--ctrl") {
            params.modifiers.ctrl = true;
        } else if (option == "--alt") {
            params.modifiers.alt = true;
        } else if (option == "--shift") {
            params.modifiers.shift = true;
        } else if (option == "--cmd") {
            params.modifiers.cmd = true;
        } else if (option == "--json") {
            as_json = true;
        } else if ((option == "--repeat" || option == "--release") && !action_set) {
            action_set = true;
            params.action =
                option == "--repeat" ? proto::KeyAction::repeat : proto::KeyAction::release;
        } else {
            return std::unexpected(failure("unsupported key option: " + option));
        }
    }
    if (word.starts_with("keypad:")) {
        std::string name = word.substr(7);
        if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
            name = keypad_digits[name[0] - '0'];
        }
        auto keypad = record::read_value<proto::KeypadKey>(json::Value(name));
        if (!keypad) return std::unexpected(failure("unknown keypad key"));
        params.key = proto::Key::keypad(*keypad);
    } else {
        std::string name = word;
        for (const auto& [alias, full] : key_aliases) {
            if (name == alias) name = full;
        }
        auto named = record::read_value<proto::NamedKey>(json::Value(name));
        params.key = named ? proto::Key::named(*named) : proto::Key::character(word);
    }
    if (auto event = params.event(); !event) {
        return std::unexpected(failure(std::string(event.error())));
    }
    if (params.action == proto::KeyAction::release) {
        return std::unexpected(
            failure("key release is unsupported by the current keyboard protocol"));
    }
    auto reply = request("session.send_key", send_key_wire(params), ten_seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (as_json) {
        print_json(*reply);
    } else {
        print_text("accepted " + number_text(reply->find("bytesAccepted")) + " input bytes for " +
                  params.session_id.value + "\n");
    }
    return {};
}

// ---- send, read ----

Outcome send_text(Args args) {
    auto record = target_record(args, "session send requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    const auto words = positionals(args);
    std::string text;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) text += ' ';
        text += words[i];
    }
    if (text.empty()) {
        text = platform::utf8::lossy(stdin_bytes(1'048'576, 500ms));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) return std::unexpected(failure("session send requires text"));
    }
    const std::string& id = record->id.value;
    json::Value params(json::Object{{"sessionID", json::Value(id)},
                                    {"submit", json::Value(!has_flag(args, "--no-submit"))},
                                    {"text", json::Value(text)}});
    auto reply = request("session.send_text", std::move(params), ten_seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (has_flag(args, "--json")) {
        print_json(ok_summary(id));
    } else {
        std::size_t count = 0;
        for (const char ch : text) {
            if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
        }
        print_text("sent " + std::to_string(count) + " chars to " + id + "\n");
    }
    return {};
}

std::uint64_t non_negative(const json::Value* value) {
    if (value == nullptr) return 0;
    const json::Number* number = value->if_number();
    return number != nullptr && number->is_u64() ? number->u64() : 0;
}

Outcome read(Args args) {
    auto record = target_record(args, "session read requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    const std::string source = option_value(args, "--source").value_or("screen");
    if (source != "screen" && source != "scrollback") {
        return std::unexpected(failure(R"(--source must be "screen" or "scrollback")"));
    }
    const bool scrollback = source == "scrollback";
    const std::string& id = record->id.value;
    auto reply = request(scrollback ? "session.read_scrollback" : "session.read_screen",
                         session_id_params(id), ten_seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));

    std::vector<std::string> lines;
    if (scrollback) {
        if (const json::Value* listed = reply->find("lines"); listed && listed->is_array()) {
            for (const json::Value& line : listed->as_array()) {
                if (const std::string* text = line.if_string()) lines.push_back(*text);
            }
        }
    } else {
        const json::Value* text = reply->find("text");
        const std::string screen = text && text->is_string() ? text->as_string() : std::string();
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = screen.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(screen.substr(start));
                break;
            }
            lines.push_back(screen.substr(start, end - start));
            start = end + 1;
        }
    }
    if (auto keep = parse_count(option_value(args, "--lines")); keep && *keep > 0 && *keep < lines.size()) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(*keep));
    }
    if (has_flag(args, "--json")) {
        json::Array array;
        for (std::string& line : lines) array.emplace_back(std::move(line));
        print_json(json::Value(json::Object{{"cols", json::Value(non_negative(reply->find("cols")))},
                                            {"id", json::Value(id)},
                                            {"lines", json::Value(std::move(array))},
                                            {"rows", json::Value(non_negative(reply->find("rows")))},
                                            {"source", json::Value(source)}}));
        return {};
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    print_text(text);
    return {};
}

// ---- wait ----

Outcome wait(Args args) {
    auto record = target_record(args, "session wait requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    std::vector<std::string> until = repeated_option(args, "--until");
    if (until.empty()) until.emplace_back("done");
    const double seconds = wait_seconds(option_value(args, "--timeout"), 600.0);
    auto reply = wait_for_status(record->id.value, until, seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* timed_out = reply->find("timedOut");
    if (timed_out && timed_out->is_bool() && timed_out->as_bool()) {
        return std::unexpected(
            CliError{"timed out waiting for " + record->id.value, exit_code::timed_out});
    }
    if (has_flag(args, "--json")) {
        print_json(*reply);
    } else if (const json::Value* session = reply->find("session")) {
        print_text(status_line(*session, record->id.value) + "\n");
    }
    return {};
}

// ---- terminal-title, reset-terminal ----

constexpr std::string_view title_help =
    "Usage: pemutal session terminal-title ID [--json]\n"
    "Reads the current local terminal OSC title, not the conversation name.\n"
    "Remote sessions return terminal_title_unsupported.\n"
    "JSON preserves the raw title; plain output escapes control characters.\n";

constexpr std::string_view reset_help =
    "Usage: pemutal session reset-terminal ID\n"
    "Resets the emulator: both screens, history, modes and title are cleared.\n"
    "The PTY, process and session identity are untouched; nothing is sent to the child.\n"
    "Completed sessions return terminal_reset_unavailable.\n";

bool only_help(Args args) { return args.size() == 1 && (args[0] == "-h" || args[0] == "--help"); }

Outcome terminal_title(Args args) {
    if (only_help(args)) {
        print_text(title_help);
        return {};
    }
    if (args.empty() || args[0].starts_with("-")) {
        return std::unexpected(failure("terminal-title requires a session ID"));
    }
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--json")) {
        return std::unexpected(failure("usage: pemutal session terminal-title ID [--json]"));
    }
    const std::string& id = args[0];
    auto reply = request("session.terminal_title", session_id_params(id), 3s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto result = record::read_value<proto::SessionTerminalTitleResult>(*reply);
    if (!result) return std::unexpected(failure("invalid terminal title response"));
    if (result->session_id.value != id) {
        return std::unexpected(failure("terminal title response session mismatch"));
    }
    if (args.size() == 2) {
        print_json(json::Value(json::Object{
            {"sessionID", json::Value(id)},
            {"title", result->title ? json::Value(*result->title) : json::Value(nullptr)}}));
    } else if (result->title) {
        print_text(escape_controls(*result->title) + "\n");
    } else {
        print_text("(no terminal title)\n");
    }
    return {};
}

Outcome reset_terminal(Args args) {
    if (only_help(args)) {
        print_text(reset_help);
        return {};
    }
    if (args.empty() || args[0].starts_with("-")) {
        return std::unexpected(failure("reset-terminal requires a session ID"));
    }
    if (args.size() > 1) return std::unexpected(failure("usage: pemutal session reset-terminal ID"));
    auto reply = request("session.reset_terminal", session_id_params(args[0]), 3s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    print_text("reset queued for " + args[0] + "\n");
    return {};
}

// ---- spawn ----

constexpr std::string_view spawn_help =
    "Usage: pemutal session spawn KIND [OPTIONS]\n"
    "\n"
    "Arguments:\n"
    "  KIND             Agent kind to launch (for example, codex)\n"
    "\n"
    "Options:\n"
    "  --cwd PATH       Working directory (defaults to the current directory)\n"
    "  --worktree       Create a Git worktree for the session\n"
    "  --branch NAME    Branch for the worktree\n"
    "  --prompt TEXT    Initial prompt for the agent\n"
    "  --title TEXT     Session title (--name is an alias)\n"
    "  --host ID        Host on which to launch the agent\n"
    "  --json           Print the result as JSON\n"
    "  -h, --help       Show this help\n"
    "\n"
    "Example (local):\n"
    "  pemutal session spawn codex --cwd /path/to/repo --prompt \"Explain this project\"\n";

constexpr std::string_view spawn_hint =
    "; usage: pemutal session spawn KIND [OPTIONS]; see pemutal session spawn --help";

Outcome spawn(Args args) {
    if (args.empty()) return std::unexpected(failure("session spawn requires an agent kind"));
    json::Object params;
    std::optional<std::string> kind;
    bool as_json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-h" || word == "--help") {
            print_text(spawn_help);
            return {};
        }
        std::string_view key;
        if (word == "--cwd") key = "cwd";
        if (word == "--branch") key = "branch";
        if (word == "--prompt") key = "prompt";
        if (word == "--host") key = "host";
        if (word == "--title" || word == "--name") key = "name";
        if (!key.empty()) {
            if (i + 1 >= args.size()) return std::unexpected(failure(word + " requires a value"));
            if (params.contains(key)) {
                return std::unexpected(failure(word + " was supplied more than once"));
            }
            params.insert_or_assign(std::string(key), json::Value(args[++i]));
        } else if (word == "--worktree") {
            params.insert_or_assign("worktree", json::Value(true));
        } else if (word == "--json") {
            as_json = true;
        } else if (word.starts_with("-")) {
            return std::unexpected(failure("unknown session spawn option " + quote_literal(word) +
                                           std::string(spawn_hint)));
        } else if (kind) {
            return std::unexpected(
                failure("unexpected argument " + quote_literal(word) + std::string(spawn_hint)));
        } else {
            kind = word;
        }
    }
    if (!kind) return std::unexpected(failure("session spawn requires an agent kind"));
    params.insert_or_assign("kind", json::Value(*kind));
    if (!params.contains("worktree")) params.insert_or_assign("worktree", json::Value(false));
    if (const json::Value* typed = params.find("cwd"); typed && !params.contains("host")) {
        auto absolute = user_path(typed->as_string());
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        params.insert_or_assign("cwd", json::Value(std::move(*absolute)));
    } else if (!params.contains("cwd")) {
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (error) return std::unexpected(failure("could not determine working directory"));
        params.insert_or_assign("cwd", json::Value(platform::utf8::lossy(here.native())));
    }
    auto reply = spawn_user_session(default_bridge(), json::Value(std::move(params)));
    if (!reply) return std::unexpected(map_bridge_error(std::move(reply.error())));
    const json::Value* id = reply->find("id");
    if (as_json || id == nullptr || !id->is_string()) {
        print_json(*reply);
    } else {
        print_text("spawned " + id->as_string() + "\n");
    }
    return {};
}

// ---- run ----

constexpr std::string_view run_help =
    "Usage: pemutal session run [--cwd PATH] [--host ID] [--title TEXT] [--keep-open] [--json] "
    "-- PROGRAM [ARG ...]\n"
    "\n"
    "Arguments after -- are passed literally. Completed commands retain their terminal output.\n"
    "In the app the tab closes after a success and stays when the command fails or is killed "
    "within 250 ms; --keep-open keeps it after any exit.\n"
    "Wait for completion: pemutal session wait ID --until exited --json\n"
    "Close retained work: pemutal session release ID --remove\n";

Outcome run(Args args) {
    if (only_help(args)) {
        print_text(run_help);
        return {};
    }
    auto params = session_run_params(args);
    if (!params) return std::unexpected(std::move(params.error()));
    auto reply = request("session.spawn", std::move(params->params), 120s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* id = reply->find("id");
    if (params->as_json || id == nullptr || !id->is_string()) {
        print_json(*reply);
    } else {
        print_text("started " + id->as_string() + "\n");
    }
    return {};
}

// ---- fork, release, archive, reconnect ----

Outcome fork(Args args) {
    auto record = target_record(args, "session fork requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    auto reply = request("session.fork", session_id_params(record->id.value), 30s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* id = reply->find("id");
    if (has_flag(args, "--json") || id == nullptr || !id->is_string()) {
        print_json(*reply);
    } else {
        print_text("forked " + id->as_string() + " from " + record->id.value + "\n");
    }
    return {};
}

Outcome release(Args args) {
    auto record = target_record(args, "session release requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto allowed = authorize_release(*record); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const std::string& id = record->id.value;
    if (auto killed = request("session.kill", session_id_params(id), ten_seconds); !killed) {
        return std::unexpected(std::move(killed.error()));
    }
    if (has_flag(args, "--remove")) {
        if (auto removed = request("session.remove", session_id_params(id), ten_seconds); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    if (has_flag(args, "--json")) {
        print_json(ok_summary(id));
    } else {
        print_text("released " + id + "\n");
    }
    return {};
}

Outcome archive(Args args) {
    auto record = target_record(args, "session archive requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    const bool undo = has_flag(args, "--undo");
    const std::string& id = record->id.value;
    auto reply = request(undo ? "session.unarchive" : "session.archive", session_id_params(id),
                         ten_seconds);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (has_flag(args, "--json")) {
        print_json(ok_summary(id));
    } else {
        print_text((undo ? "unarchived " : "archived ") + id + "\n");
    }
    return {};
}

// What became of the input a cut left in doubt, in words.
std::string uncertain_input_words(const proto::SessionReconnectResult& result) {
    using Fate = proto::UncertainInput;
    std::string text;
    if (!result.uncertain_input) {
        if (result.uncertain_input_discarded) text = "Previous input delivery is uncertain; it was not replayed.\n";
    } else {
        switch (*result.uncertain_input) {
        case Fate::delivered:
            text = "Input sent before the cut reached the session; it was not typed again.\n";
            break;
        case Fate::partly_delivered:
            text = "Input sent before the cut reached the session only in part; the rest was not typed.\n";
            break;
        case Fate::discarded:
            text = "Input sent before the cut did not reach the session; it was not typed again.\n";
            break;
        case Fate::unknown:
            text = "Whether input sent before the cut reached the session is unknown; it was not typed again.\n";
            break;
        }
    }
    if (result.input_line_cleared) {
        text += "What reached the program's input line without its Enter was cleared.\n";
    }
    return text;
}

Outcome reconnect(Args args) {
    if (args.empty() || args[0].starts_with("-")) {
        return std::unexpected(failure("session reconnect requires a session ID"));
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--json") return std::unexpected(failure("usage: session reconnect ID [--json]"));
    }
    auto reply = request("session.reconnect", session_id_params(args[0]), 30s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (args.size() > 1) {
        print_json(*reply);
        return {};
    }
    auto result = record::read_value<proto::SessionReconnectResult>(*reply);
    if (!result) return std::unexpected(failure(result.error().display()));
    std::string text = result->session.id.value +
                       (result->started ? ": reconnecting\n" : ": connection state unchanged\n");
    text += uncertain_input_words(*result);
    print_text(text);
    return {};
}

Outcome session_get(Args args) {
    auto record = target_record(args, "session get requires a target");
    if (!record) return std::unexpected(std::move(record.error()));
    if (has_flag(args, "--json")) {
        print_json(record::write_value(*record));
        return {};
    }
    std::string text = record->id.value + "  " + escape_controls(record->title) + "\n";
    text += "kind:   " + escape_controls(displayed_kind(*record)) + "\n";
    text += "status: " + mcp::status_name(record->status) + "\n";
    text += "cwd:    " + escape_controls(record->cwd) + "\n";
    if (record->host) text += "host:   " + escape_controls(*record->host) + "\n";
    print_text(text);
    return {};
}

using SessionAction = Outcome (*)(Args);

struct SessionRow {
    std::string_view word;
    SessionAction run;
};

Outcome list_hidden_archived(Args args) { return session_list(args, false); }

Outcome close(Args args) {
    static constexpr std::string_view path[] = {"session", "close"};
    return verbs::kill_as(path, args);
}

constexpr SessionRow session_rows[] = {
    {"ls", list_hidden_archived},
    {"list", list_hidden_archived},
    {"get", session_get},
    {"key", key},
    {"send", send_text},
    {"read", read},
    {"wait", wait},
    {"terminal-title", terminal_title},
    {"reset-terminal", reset_terminal},
    {"spawn", spawn},
    {"run", run},
    {"fork", fork},
    {"release", release},
    {"archive", archive},
    {"reconnect", reconnect},
    {"close", close},
    {"process", session_process},
    {"rename", verbs::session_rename},
    {"inspect", verbs::session_inspect},
};

}  // namespace

namespace commands {

Outcome session(std::string_view, Args rest) {
    if (rest.empty() || rest[0].starts_with("-")) return session_list(rest, false);
    const std::string& word = rest[0];
    for (const SessionRow& row : session_rows) {
        if (row.word == word) return row.run(rest.subspan(1));
    }
    return std::unexpected(CliError::failure("unknown session action: " + word));
}

}  // namespace commands

}  // namespace pemu::pemutal
