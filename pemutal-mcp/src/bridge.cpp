/*
 * Carries requests to the daemon over its control socket for one caller session, and supplies the
 * helpers that read tool arguments and shape session records. A request fixes its deadline, opens
 * a new connection, checks the engine with a hello, adds the actor where needed and then sends.
 * Failures stay typed as ControlFailure on the inner path and become text at the outer one. The
 * bridge itself holds just the settings these steps share, such as the socket path, the caller and
 * the cancellation handle.
 */
#include "pemu/mcp/bridge.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/control/announcements.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/skills.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"

namespace pemu::mcp {

namespace {

// Indexed by the numeric value of Relation, so the order here must follow that enum; a new
// relation needs its name at the matching place.
constexpr std::array<std::string_view, 7> relation_names = {
    "self", "parent", "child", "ancestor", "descendant", "sibling", "unrelated"};

// The name an agent is offered by: "claude" for Claude Code.
std::string offered_name(std::string_view kind) {
    // Kinds other than "claude-code" are offered under their own id.
    return kind == "claude-code" ? std::string("claude") : std::string(kind);
}

// Folds A to Z only. The range form of equal knows both ends, so texts of different length simply
// compare unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Only the unsigned integer 1 counts: a floating 1.0 is another protocol.
bool is_our_engine(const json::Value& reply) {
    // Both keys must be present and right; a reply that lacks either is treated as a foreign
    // engine.
    const json::Value* proto_value = reply.find("proto");
    const json::Value* kind = reply.find("engineKind");
    if (proto_value == nullptr || kind == nullptr) return false;
    const json::Number* number = proto_value->if_number();
    if (number == nullptr || !number->is_u64() || number->u64() != 1) return false;
    const std::string* text = kind->if_string();
    return text != nullptr && *text == proto::engine_kind;
}

}  // namespace

bool announces_agent_action(std::string_view method) { return proto::announces(method); }

// The index is not range-checked, so the value must be one of the seven named relations. The view
// refers to static text and stays valid.
std::string_view relation_name(Relation relation) {
    return relation_names[static_cast<std::size_t>(relation)];
}

// The environment variable wins whenever it is set, even to an empty string. Without it the path
// is built from the home directory, or from "." when none is known.
std::filesystem::path default_socket_path() {
    if (const char* socket = std::getenv("PEMUTAL_SOCKET")) return socket;
    return proto::paths::socket(platform::home_dir().value_or("."));
}

Bridge Bridge::from_environment() {
    Bridge bridge;
    bridge.socket_path = default_socket_path();
    // An id that is not valid UTF-8 is treated as absent. The bridge then has no caller:
    // stamp_actor adds nothing and require_caller fails.
    if (const char* caller = std::getenv("PEMUTAL_SESSION_ID");
        caller != nullptr && platform::utf8::valid(caller)) {
        bridge.caller = std::string(caller);
    }
    return bridge;
}

// Callable only on an rvalue, because it gives up the bridge's contents: use the returned bridge,
// not the old one.
Bridge Bridge::with_cancellation(Cancellation handle) && {
    cancellation = std::move(handle);
    return std::move(*this);
}

// Hands out a client only after the hello has succeeded, so callers never send a method to an
// engine that failed the check. Cancellation is looked at before the socket is opened.
ControlResult<ControlClient> Bridge::connect(std::chrono::nanoseconds timeout) const {
    if (cancellation.is_cancelled()) return std::unexpected(ControlFailure::cancelled());
    auto client = ControlClient::connect(socket_path.string(), timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    // Done before the hello so that the client already carries the cancellation handle during the
    // handshake.
    auto registered = ControlClient::with_cancellation(std::move(*client), cancellation);
    if (!registered) return std::unexpected(std::move(registered.error()));
    json::Value hello(json::Object{{"build", json::Value(bridge_build)},
                                   {"proto", json::Value(std::uint64_t{1})}});
    auto reply = registered->request("hello", std::move(hello));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!is_our_engine(*reply)) {
        return std::unexpected(ControlFailure::text(std::string(unsupported_engine_text)));
    }
    return std::move(*registered);
}

// The typed form of request, for callers that must tell a timeout or a cancellation from a remote
// error.
ControlResult<json::Value> Bridge::request_failure(std::string_view method, json::Value params,
                                                   std::chrono::nanoseconds timeout) const {
    const auto now = platform::Clock::now();
    // Compares by subtraction because now + timeout could overflow for a huge timeout, such as
    // nanoseconds::max(). Zero is accepted; negative values are refused.
    if (timeout < std::chrono::nanoseconds::zero() || timeout > platform::Deadline::max() - now) {
        return std::unexpected(ControlFailure::text("invalid request timeout"));
    }
    // Fixed before connecting, so the time spent on the connection and hello counts against the
    // request. With a 3 second timeout and 1 second spent connecting, 2 seconds remain.
    const platform::Deadline deadline = now + timeout;
    auto client = connect(timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    return client->request_until(method, stamp_actor(method, std::move(params)), deadline);
}

// Same path as request_failure, with the failure flattened to text by render_failure.
std::expected<json::Value, std::string> Bridge::request(std::string_view method, json::Value params,
                                                        std::chrono::nanoseconds timeout) const {
    auto result = request_failure(method, std::move(params), timeout);
    if (!result) return std::unexpected(render_failure(result.error()));
    return std::move(*result);
}

// Adds the caller's id as "actor" to methods that announce an agent's action, replacing an actor
// already in the parameters. Without a caller, or when params is not an object, they pass through
// unchanged.
json::Value Bridge::stamp_actor(std::string_view method, json::Value params) const {
    if (!caller || !announces_agent_action(method)) return params;
    if (json::Object* object = params.if_object()) {
        object->insert_or_assign("actor", json::Value(*caller));
    }
    return params;
}

// Builds the agent names offered to tools, preferring a descriptor's short label over the name
// derived from the kind. Generic is left out altogether.
std::vector<std::string> offered_kinds(const proto::AgentReadinessResult& readiness) {
    std::vector<std::string> kinds;
    for (const proto::AgentReadinessItem& item : readiness.agents) {
        if (item.kind == "generic" || item.kind == "shell") continue;
        if (item.descriptor && !item.descriptor->short_label.empty()) {
            kinds.push_back(item.descriptor->short_label);
        } else {
            kinds.push_back(offered_name(item.kind));
        }
    }
    // Sorting must come first, since std::unique removes only neighbouring duplicates: two agents
    // both labelled "claude" end up as one entry.
    std::ranges::sort(kinds);
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    // Added after the sort so that it comes last, and is present even when the daemon reports no
    // agents.
    kinds.emplace_back("shell");
    return kinds;
}

// Needs a daemon that answers, because the agent names in the definitions come from its readiness
// reply. A failure there yields no tools at all, not even the speak tool.
std::expected<std::vector<ToolDefinition>, std::string> Bridge::tool_definitions() const {
    auto readiness = request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), std::chrono::seconds(3));
    if (!readiness) return std::unexpected(std::move(readiness.error()));
    std::vector<ToolDefinition> tools = tool_definitions_for(offered_kinds(*readiness));
    tools.push_back(speak_tool());
    return tools;
}

std::expected<proto::SessionListResult, std::string> Bridge::snapshot() const {
    return request_typed<proto::SessionListResult>("session.list", json::Value(json::Object{}),
                                                   std::chrono::seconds(3));
}

std::expected<std::vector<proto::SessionRecord>, std::string> Bridge::sessions() const {
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    return std::move(listed->sessions);
}

std::expected<std::string, std::string> Bridge::require_caller() const {
    if (!caller) return std::unexpected(std::string(caller_required_text));
    return *caller;
}

// Maps a name typed by a caller to a kind, ignoring ASCII case. Agents are tried in the order
// given and the first match wins. The result carries the agent's kind, not the matched name:
// "Claude" gives "claude-code" when that agent is listed.
proto::AgentKind resolve_agent_kind(const std::vector<proto::AgentReadinessItem>& agents,
                                    std::string_view requested) {
    const auto matches = [&](std::string_view name) {
        return equal_ignoring_case(requested, name);
    };
    for (const proto::AgentReadinessItem& item : agents) {
        bool found = matches(item.kind) || matches(offered_name(item.kind));
        if (!found && item.descriptor) {
            const proto::AgentDescriptor& d = *item.descriptor;
            // An empty short label is skipped, not compared.
            found = (!d.short_label.empty() && matches(d.short_label)) || matches(d.display_name) ||
                    std::ranges::any_of(d.aliases, matches);
        }
        if (found) return proto::AgentKind(item.kind);
    }
    // Tried only after the agents, so an agent that answers to one of these names takes
    // precedence.
    for (const std::string_view shell : {"sh", "zsh", "bash", "fish", "shell"}) {
        if (matches(shell)) return proto::AgentKind("shell");
    }
    // An unknown name is not an error here; it becomes a generic kind that keeps the requested
    // text as written.
    return proto::AgentKind("generic", std::string(requested));
}

// Answered from the skills lookup without asking the daemon.
std::expected<json::Value, std::string> get_skill(const json::Value& arguments) {
    auto name = required_string(arguments, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    const auto skill = proto::skills::find(*name);
    if (!skill) {
        return std::unexpected("unknown skill " + proto::debug_quoted(*name) +
                               "; use scheduling, notes, or orchestration");
    }
    return json::Value(json::Object{{"description", json::Value(skill->description)},
                                    {"markdown", json::Value(skill->body)},
                                    {"name", json::Value(skill->name)}});
}

// Absent, non-string and empty values all become nullopt, so callers cannot tell them apart. Text
// is not trimmed: a single space counts as given.
std::optional<std::string> optional_string(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->if_string();
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}

// For fields that must be written even when there is no text, as an explicit null.
json::Value optional_string_or_null(const json::Value& arguments, std::string_view key) {
    auto text = optional_string(arguments, key);
    return text ? json::Value(std::move(*text)) : json::Value();
}

// Because it builds on optional_string, an empty or non-string value is also reported as missing.
std::expected<std::string, std::string> required_string(const json::Value& arguments,
                                                        std::string_view key) {
    auto text = optional_string(arguments, key);
    if (!text) return std::unexpected("missing required argument: " + std::string(key));
    return std::move(*text);
}

// Strict: the string "true" and the number 1 both count as false.
bool is_true(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

// Elements that are empty or not strings are dropped without an error, so the result can be
// shorter than the input. Order and duplicates are kept.
std::vector<std::string> optional_strings(const json::Value& arguments, std::string_view key) {
    std::vector<std::string> texts;
    const json::Value* value = arguments.find(key);
    if (value == nullptr || !value->is_array()) return texts;
    for (const json::Value& element : value->as_array()) {
        const std::string* text = element.if_string();
        if (text != nullptr && !text->empty()) texts.push_back(*text);
    }
    return texts;
}

// The pointer leads into the given vector, so the vector must outlive it and must not be resized
// while it is in use. Do not pass a temporary.
std::expected<const proto::SessionRecord*, std::string> find_session(
    const std::vector<proto::SessionRecord>& sessions, std::string_view id) {
    for (const proto::SessionRecord& record : sessions) {
        if (record.id.value == id) return &record;
    }
    return std::unexpected("no such session: " + std::string(id));
}

std::string status_name(const proto::SessionStatus& status) {
    // The keyed form's one key is the case name; the writer owns the names.
    const json::Value keyed = record::write_value(status);
    // Anything but a non-empty object has no case name to read and ends as "unknown".
    if (const json::Object* object = keyed.if_object(); object != nullptr && !object->empty()) {
        return object->begin()->first;
    }
    return "unknown";
}

json::Value compact(const proto::SessionRecord& record) {
    // The agent running in the foreground takes the place of the session's own kind, so a shell
    // with claude-code in front is shown as "claude".
    const proto::AgentKind& kind = record.foreground_agent ? *record.foreground_agent : record.kind;
    json::Object view{
        {"cwd", json::Value(record.cwd)},
        {"id", json::Value(record.id.value)},
        {"kind", json::Value(offered_name(kind.id))},
        {"status", json::Value(status_name(record.status))},
        {"title", json::Value(record.title)},
    };
    // Optional keys are left out when unset, not written as null.
    if (record.parent) view.insert_or_assign("parent", json::Value(record.parent->value));
    if (record.host) view.insert_or_assign("host", json::Value(*record.host));
    return view;
}

// Extends the compact view, so a key added there appears here too. The relation is supplied by the
// caller and is not worked out from the record.
json::Value detailed(const proto::SessionRecord& record, Relation relation) {
    json::Value view = compact(record);
    // Relies on compact returning an object; the reference edits view in place.
    json::Object& object = view.as_object();
    object.insert_or_assign("relation", json::Value(relation_name(relation)));
    object.insert_or_assign("created_at", json::Value(record.created_at.millis));
    if (record.git_branch) object.insert_or_assign("branch", json::Value(*record.git_branch));
    if (record.worktree_path) {
        object.insert_or_assign("worktree", json::Value(*record.worktree_path));
    }
    // Tells only that the session is archived, not when; the key is absent otherwise.
    if (record.archived_at) object.insert_or_assign("archived", json::Value(true));
    return view;
}

// Remote failures keep their code in front, as in "code: message", so a reader of the text can
// still tell them apart.
std::string render_failure(const ControlFailure& failure) {
    switch (failure.kind) {
        case ControlFailure::Kind::Io:
            return "daemon socket: " + failure.io.message;
        case ControlFailure::Kind::Message:
            return failure.message;
        case ControlFailure::Kind::Remote:
            return failure.remote.code + ": " + failure.remote.message;
        case ControlFailure::Kind::TimedOut:
            return "daemon request timed out";
        case ControlFailure::Kind::Cancelled:
            return "request cancelled";
    }
    // Reached only if kind holds a value outside the cases above.
    return failure.message;
}

}  // namespace pemu::mcp
