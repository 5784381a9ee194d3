// What agents run inside a session to report to the daemon (hook, the JSON
// form of notify), the terminal notification, and the activity list.
// The agents' commands never fail and never wait long: the agent is blocked
// until they return.

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/recovery.hpp"

namespace pemu::pemutal {

namespace {

using namespace std::chrono_literals;

// Bounds the payload read from standard input to 8 MiB; hook_input_wait bounds the same read in
// time. Both go to stdin_json.
constexpr std::size_t hook_input_limit = 8u * 1024u * 1024u;
constexpr auto hook_input_wait = 500ms;
// The time limit for the "hook.report" request, used by both hook and the JSON form of notify,
// because an agent is waiting behind each of them.
constexpr auto hook_report_limit = 3s;
// Counted in bytes. A longer path is not shortened: the whole tool_input is dropped instead.
constexpr std::size_t edited_path_limit = 4096;
constexpr std::size_t native_id_limit = 256;
// Counted in decoded characters, not bytes, unlike the two limits above.
constexpr std::size_t notify_text_limit = 1000;

// Null covers both a missing key and a value that is not a string. The pointer leads into the
// given value, so it must not be used after that value is changed or moved.
const std::string* string_member(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found != nullptr ? found->if_string() : nullptr;
}

std::optional<std::string> non_empty(const json::Value& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

// An id over the limit is dropped whole, because a shortened one would no longer equal the id it
// came from. An empty string passes through here, while non_empty turns it into none.
std::optional<std::string> bounded(const json::Value& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    if (text == nullptr || text->size() > native_id_limit) return std::nullopt;
    return *text;
}

// Milliseconds since 1970, or 0 when the clock cannot be read or stands before that. 5 s and
// 250,000,000 ns give 5000 + 250 = 5250.
std::uint64_t now_millis() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Tested before the multiplication, which would otherwise wrap round; the last line guards the
    // addition in the same way. Both stop at the largest value.
    if (seconds > max / 1000) return max;
    const std::uint64_t millis = seconds * 1000;
    const auto extra = static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    return millis > max - extra ? max : millis + extra;
}

// The one-key tool_input of an edit: the file it touched.
json::Value edited_file_input(std::string_view key, const std::string& path) {
    return json::Value(json::Object{{std::string(key), json::Value(path)}});
}

// Names the tool_input member that holds the edited file for each editing tool. Other tools give
// none, and trim_hook_payload then keeps nothing of their input.
std::optional<std::string_view> edited_path_key(std::string_view tool) {
    if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") return "file_path";
    if (tool == "NotebookEdit") return "notebook_path";
    return std::nullopt;
}

// A missing variable and one that is not valid UTF-8 both give null, because the value becomes
// part of a JSON request. An empty variable is still sent, as an empty string.
json::Value session_id_value() {
    const char* id = std::getenv("PEMUTAL_SESSION_ID");
    if (id == nullptr || !platform::utf8::valid(id)) return json::Value(nullptr);
    return json::Value(std::string(id));
}

// The common envelope of both reports: hook passes its event name, while the JSON form of notify
// has none and passes null.
json::Value report_params(std::string_view kind, json::Value event, json::Value payload) {
    return json::Value(json::Object{{"event", std::move(event)},
                                    {"kind", json::Value(kind)},
                                    {"payload", std::move(payload)},
                                    {"pemutalSessionID", session_id_value()}});
}

// Control characters (C0, DEL and C1) dropped, at most 1000 characters kept.
std::string clean_notify_text(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < notify_text_limit) {
        const auto decoded = platform::utf8::decode(text, pos);
        std::size_t length = decoded.length;
        // A decoded length of zero is taken as one byte, so the loop moves on instead of standing
        // still.
        if (length == 0) length = 1;
        const char32_t ch = decoded.scalar;
        // The test looks at the decoded character, not at single bytes. The letter U+00C0 is
        // stored as C3 80, and its second byte would otherwise be taken for a C1 control.
        if (!(ch < 0x20 || (ch >= 0x7F && ch <= 0x9F))) {
            out.append(text.substr(pos, length));
            // Only kept characters count, so dropped controls do not use up the limit.
            ++kept;
        }
        pos += length;
    }
    return out;
}

// Text that is not a number gives the default of 50, and a number is brought into 1 to 300: "+20"
// gives 20, "0" gives 1, "500" gives 300 and "20x" gives 50. "70000" does not fit 16 bits, so it
// counts as unreadable and gives 50, not 300.
std::uint16_t activity_limit(Args rest) {
    const auto text = option_value(rest, "--limit");
    if (!text) return 50;
    std::string_view digits(*text);
    // from_chars does not accept a leading plus sign, so one is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t limit = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 50;
    if (limit == 0) return 1;
    return limit > 300 ? std::uint16_t{300} : limit;
}

// Pads to a width in bytes and never shortens, so a longer text pushes the following column to the
// right.
std::string left_aligned(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

// Cuts the payload down before it goes to the daemon. The tool's response goes for every event,
// and its input too, with two exceptions: PermissionRequest keeps the input whole, and PostToolUse
// keeps the path of an edited file. An Edit input with "file_path" and the old and new text ends
// as "file_path" alone. A payload that is not an object is returned unchanged.
json::Value trim_hook_payload(std::string_view event, json::Value payload) {
    json::Object* object = payload.if_object();
    if (object == nullptr) return payload;
    object->erase("tool_response");
    if (event == "PermissionRequest") return payload;
    std::optional<json::Value> kept;
    if (event == "PostToolUse") {
        const json::Value* tool = object->find("tool_name");
        const std::string* tool_name = tool != nullptr ? tool->if_string() : nullptr;
        const auto key = tool_name != nullptr ? edited_path_key(*tool_name) : std::nullopt;
        const json::Value* input = object->find("tool_input");
        if (key && input != nullptr) {
            const std::string* path = string_member(*input, *key);
            if (path != nullptr && path->size() <= edited_path_limit) {
                // The path is copied into a new value here, because it points into the tool_input
                // that is replaced further down.
                kept = edited_file_input(*key, *path);
            }
        }
    }
    if (kept) {
        object->insert_or_assign("tool_input", std::move(*kept));
    } else {
        object->erase("tool_input");
    }
    return payload;
}

// Stores what the hook saw in the session's recovery folder. It neither asks the daemon nor
// reports a failure, so the record can be written even when nobody answers the later report.
void persist_hook_activity(std::string_view kind, const std::optional<std::string>& event,
                           const json::Value& payload) {
    const bool claude = kind == "claude-hook";
    if (claude) {
        // A payload with a string agent_id, like the two subagent events below, leaves the stored
        // record as it was.
        if (string_member(payload, "agent_id") != nullptr) return;
        if (event == "SubagentStop" || event == "SubagentStart") return;
        // If the payload names its event, the command line must name the same one. A named payload
        // with no event on the command line is skipped as well.
        if (const std::string* named = string_member(payload, "hook_event_name");
            named != nullptr && (!event || *event != *named)) {
            return;
        }
    }
    const char* folder = std::getenv("PEMUTAL_SESSION_RECOVERY_DIR");
    // Only an absolute folder is accepted; a relative one would depend on the directory the agent
    // happened to run in. Without the variable nothing is recorded.
    if (folder == nullptr || folder[0] != '/') return;
    const proto::SessionRecoveryStore store{std::filesystem::path(folder)};

    proto::HookActivitySeed seed;
    seed.occurred_at_ms = now_millis();
    seed.kind = std::string(kind);
    seed.native_request_id = bounded(payload, "tool_use_id");
    seed.native_turn_id = bounded(payload, "turn-id");
    if (claude && event && !event->empty()) seed.event = *event;
    // The two kinds name their conversation differently: "session_id" in a claude-hook payload,
    // "thread-id" in the other.
    seed.agent_session_id = non_empty(payload, claude ? "session_id" : "thread-id");
    seed.transcript_path = non_empty(payload, "transcript_path");
    seed.notification_type = non_empty(payload, "notification_type");
    seed.tool_name = non_empty(payload, "tool_name");
    if (claude) {
        // Three sources are tried in order: what the payload itself says, then false for a Stop
        // that says nothing, then the value of the stored record. The record is read before the
        // write below so that an event silent on the matter does not lose the known state.
        if (auto pending = proto::claude_pending_work(payload)) {
            seed.claude_pending_work = *pending;
        } else if (event == "Stop") {
            seed.claude_pending_work = false;
        } else if (auto current = store.read_activity(); current && *current) {
            const proto::HookActivitySeed& previous = **current;
            // The old value is carried over only within one conversation. An event without a
            // session id matches only a record that has none either, not just any record.
            const bool same_conversation = seed.agent_session_id
                                               ? previous.agent_session_id == seed.agent_session_id
                                               : !previous.agent_session_id.has_value();
            if (previous.kind == "claude-hook" && same_conversation) {
                seed.claude_pending_work = previous.claude_pending_work;
            }
        }
    }
    (void)store.write_activity(seed);
}

namespace commands {

// Reads the payload, stores it, reports it and prints one JSON answer. Every path returns success,
// and a daemon that does not answer only means that the answer is an empty object.
Outcome hook(std::string_view, Args rest) {
    // An agent that stopped reading its hook's answer must not turn the
    // hook into a failure: the write fails quietly and the status stays 0.
    platform::processes::ignore_signal(SIGPIPE);
    const std::optional<std::string> event =
        rest.empty() ? std::nullopt : std::optional<std::string>(rest.front());
    json::Value payload = stdin_json(hook_input_limit, hook_input_wait);
    // Has to come before the report: the next step moves the payload away and trims it.
    persist_hook_activity("claude-hook", event, payload);

    const std::string event_name = event.value_or("");
    json::Value params = report_params("claude-hook", json::Value(event_name),
                                       trim_hook_payload(event_name, std::move(payload)));
    // The answer is tested and not returned as an error, because a failed report must not become a
    // failed command.
    const auto answer =
        default_bridge().request("hook.report", std::move(params), hook_report_limit);
    // Stays an empty object for all events but the two below, and for those too when the daemon's
    // answer lacks the expected string.
    json::Value reply(json::Object{});
    if (answer) {
        if (event_name == "UserPromptSubmit") {
            if (const std::string* context = string_member(*answer, "additionalContext")) {
                reply = json::Value(
                    json::Object{{"hookSpecificOutput",
                                  json::Value(json::Object{
                                      {"additionalContext", json::Value(*context)},
                                      {"hookEventName", json::Value("UserPromptSubmit")}})}});
            }
        } else if (event_name == "SessionStart") {
            if (const std::string* title = string_member(*answer, "sessionTitle")) {
                reply = json::Value(json::Object{
                    {"hookSpecificOutput",
                     json::Value(json::Object{{"hookEventName", json::Value("SessionStart")},
                                              {"sessionTitle", json::Value(*title)}})}});
            }
        }
    }
    print_json(reply);
    return {};
}

// The first argument selects the form. If it does not begin with "--", the last argument is an
// agent's JSON report and the result is success whatever happens to it. Otherwise the arguments
// are option pairs for a terminal notification, where mistakes are reported. No arguments at all
// do nothing.
Outcome notify(std::string_view, Args rest) {
    if (rest.empty()) return {};
    const std::string& first = rest.front();
    if (first.size() < 2 || !first.starts_with("--")) {
        auto parsed = json::parse(rest.back());
        // Text that does not parse is wrapped under "raw", so the report still carries it.
        json::Value value = parsed ? std::move(*parsed)
                                   : json::Value(json::Object{{"raw", json::Value(rest.back())}});
        // The type is examined, and the activity stored, before the value is moved into the
        // report. Only a finished turn is stored; other types are just reported.
        if (const std::string* type = string_member(value, "type");
            type != nullptr && *type == "agent-turn-complete") {
            persist_hook_activity("codex-notify", std::nullopt, value);
        }
        (void)default_bridge().request(
            "hook.report", report_params("codex-notify", json::Value(nullptr), std::move(value)),
            hook_report_limit);
        return {};
    }

    std::string title = "Pemu";
    std::string body;
    // Options are read in pairs, and nothing is printed until all are accepted. A repeated option
    // replaces the earlier value.
    for (std::size_t i = 0; i < rest.size(); i += 2) {
        if (i + 1 >= rest.size()) {
            return std::unexpected(
                CliError::failure("notify expects --title TEXT and --body TEXT"));
        }
        const std::string& flag = rest[i];
        // Cleaning also removes ESC and BEL, so the text cannot end the escape sequence below
        // early.
        std::string value = clean_notify_text(rest[i + 1]);
        if (flag == "--body") {
            body = std::move(value);
        } else if (flag == "--title") {
            // A semicolon separates title from body in the sequence, so "a;b" becomes "a b" in a
            // title. The body comes last and keeps its semicolons.
            for (char& ch : value) {
                if (ch == ';') ch = ' ';
            }
            title = std::move(value);
        } else {
            return std::unexpected(CliError::failure("notify supports --title and --body"));
        }
    }
    const std::string sequence = "\x1b]777;notify;" + title + ";" + body + "\x07";
    std::fwrite(sequence.data(), 1, sequence.size(), stdout);
    // Output is buffered, so a failed write may show only at the flush; the stream's error flag
    // covers one that failed before it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return std::unexpected(CliError::failure(std::strerror(errno)));
    }
    return {};
}

Outcome activity(std::string_view, Args rest) {
    const std::uint16_t limit = activity_limit(rest);
    auto result = request("activity.list", json::Value(json::Object{{"limit", json::Value(limit)}}),
                          std::chrono::seconds(10));
    if (!result) return std::unexpected(std::move(result.error()));
    if (has_flag(rest, "--json")) {
        print_json(*result);
        return {};
    }
    const json::Value* entries = result->find("entries");
    const json::Array* list = entries != nullptr ? entries->if_array() : nullptr;
    // A reply without an "entries" array prints nothing and still counts as success.
    if (list == nullptr) return {};
    std::string text;
    for (const json::Value& entry : *list) {
        const std::string* kind = string_member(entry, "kind");
        const std::string* session = string_member(entry, "sessionID");
        const std::string* title = string_member(entry, "title");
        text += left_aligned(kind != nullptr ? *kind : "unknown", 10) + "  " +
                left_aligned(session != nullptr ? *session : "?", 16) + "  " +
                (title != nullptr ? *title : std::string()) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace commands

}  // namespace pemu::pemutal
