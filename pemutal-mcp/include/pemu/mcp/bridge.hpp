#pragma once
// The bridge to the daemon that MCP tool calls and the command-line tool
// send their control requests through: where the socket is, which session
// is calling, and the cancellation that ends a call. Every request opens its
// own connection, says hello, checks that the daemon is the engine it
// expects, and closes the connection when the call returns.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/cancellation.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "pemu/proto/workspace/workspace.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

// The refusal of a daemon of another engine kind or protocol.
inline constexpr std::string_view unsupported_engine_text =
    "unsupported Engine identity or control protocol; update/restart Pemu before using MCP";
inline constexpr std::string_view bridge_build = "pemutal-mcp-0.1.0";
inline constexpr std::string_view caller_required_text =
    "this tool requires PEMUTAL_SESSION_ID and must run inside a Pemu session";

// How a session stands to the calling session.
enum class Relation : std::uint8_t {
    self,
    parent,
    child,
    ancestor,
    descendant,
    sibling,
    unrelated
};
std::string_view relation_name(Relation relation);

// The control socket of the command-line tool and the stdio program:
// PEMUTAL_SOCKET when set, else "daemon.sock" of the path layout.
std::filesystem::path default_socket_path();

struct Bridge {
    std::filesystem::path socket_path;
    std::optional<std::string> caller;
    std::optional<std::filesystem::path> notes_folder;
    Cancellation cancellation;

    // The bridge of the command-line tool and the stdio program: the default
    // socket, the caller from PEMUTAL_SESSION_ID (taken as it is; unset or
    // not UTF-8 means none), no notes folder, a fresh cancellation.
    static Bridge from_environment();
    // The same bridge answering to another cancellation (the handle it held
    // is let go), so that one request's connections end with that request.
    Bridge with_cancellation(Cancellation handle) &&;

    // A client that has passed the hello check.
    ControlResult<ControlClient> connect(std::chrono::nanoseconds timeout) const;
    ControlResult<json::Value> request_failure(std::string_view method, json::Value params,
                                               std::chrono::nanoseconds timeout) const;
    // The failure rendered as text (render_failure).
    std::expected<json::Value, std::string> request(std::string_view method, json::Value params,
                                                    std::chrono::nanoseconds timeout) const;
    // The reply read as T; "invalid {method} response: {error}" when it does
    // not read.
    template <class T>
    std::expected<T, std::string> request_typed(std::string_view method, json::Value params,
                                                std::chrono::nanoseconds timeout) const {
        auto value = request(method, std::move(params), timeout);
        if (!value) return std::unexpected(std::move(value.error()));
        auto typed = record::read_value<T>(*value);
        if (!typed) {
            return std::unexpected("invalid " + std::string(method) +
                                   " response: " + typed.error().display());
        }
        return std::move(*typed);
    }
    // One session.list read, the copy a tool decides on.
    std::expected<proto::SessionListResult, std::string> snapshot() const;
    std::expected<std::vector<proto::SessionRecord>, std::string> sessions() const;
    // The app's window layout: workspace.snapshot, 3 s.
    std::expected<proto::WorkspaceSnapshot, std::string> workspace_snapshot() const;
    std::expected<std::string, std::string> require_caller() const;
    // `actor` set to the caller on the methods that announce agent actions.
    json::Value stamp_actor(std::string_view method, json::Value params) const;

    // The pane layout (layout.cpp). An edit builder computes one edit from
    // the snapshot it is given; it may record what it resolved for its
    // caller, and the values of the last attempt are the ones that count.
    using LayoutEdit = std::function<std::expected<proto::WorkspaceMutation, std::string>(
        const proto::WorkspaceSnapshot&)>;
    std::expected<json::Value, std::string> get_layout(const json::Value& arguments) const;
    std::expected<json::Value, std::string> manage_layout(const json::Value& arguments) const;
    // Sends the edit with the revision it was built from; a revision
    // conflict rebuilds it from a fresh snapshot, three attempts in all.
    std::expected<proto::WorkspaceSnapshot, std::string> mutate_layout(
        const LayoutEdit& build) const;
    // Where a session just spawned beside `beside_session_id` was docked;
    // never fails.
    json::Value spawned_layout(const std::optional<std::string>& new_session_id,
                               std::string_view beside_session_id) const;

    // Waits on sessions (waits.cpp). One bounded session.list read on a
    // connection of its own: at most 3 seconds, never past `deadline`.
    ControlResult<std::vector<proto::SessionRecord>> sessions_before(
        platform::Deadline deadline) const;
    std::expected<json::Value, std::string> wait_for_agent(const json::Value& arguments) const;
    std::expected<json::Value, std::string> wait_for_children(const json::Value& arguments) const;

    // The tools offered to this machine's agents: the catalogue with the
    // agent kinds the daemon reports ("shell" last), then speak; or the
    // failure of asking the daemon, as text.
    std::expected<std::vector<ToolDefinition>, std::string> tool_definitions() const;
    // Tracked tasks. A submission is named by its `request_id`, else by
    // the "auto:" identity of its target and text; its reply gains
    // `since_ms`, and a failure names the identity to retry with.
    std::expected<json::Value, std::string> submit_task(const json::Value& arguments) const;
    // 1 to 16 submissions in order; a failed entry stands in its place.
    std::expected<json::Value, std::string> submit_tasks(const json::Value& arguments) const;
    std::expected<json::Value, std::string> get_task(const json::Value& arguments) const;
    std::expected<json::Value, std::string> list_tasks(const json::Value& arguments) const;
    std::expected<json::Value, std::string> answer_task(const json::Value& arguments) const;
    std::expected<json::Value, std::string> cancel_task(const json::Value& arguments) const;
    // A "completed" report is checked against the task's result schema
    // before it is sent.
    std::expected<json::Value, std::string> report_task(const json::Value& arguments) const;
    std::expected<proto::TaskRecord, std::string> task_record(std::string_view task_id) const;
    // Blocks until the task is completed, failed or cancelled, or the
    // timeout passes: {completed, task, timed_out}.
    std::expected<json::Value, std::string> wait_for_task(const json::Value& arguments) const;

    // Opens a session from spawn_agent's arguments: with a parent as a
    // tracked spawn (at most once per operation identity), without one as
    // a plain session.spawn.
    std::expected<json::Value, std::string> spawn_session(
        const json::Value& arguments, const std::optional<std::string>& parent) const;
    // The spawn_agent tool: the caller's spawn rights, then spawn_session
    // with the caller as parent.
    std::expected<json::Value, std::string> spawn_agent(const json::Value& arguments) const;
    // The fork_agent tool: a fork of an authorized session's conversation as
    // the caller's child, then the prompt as a task or a delivery.
    std::expected<json::Value, std::string> fork_agent(const json::Value& arguments) const;

    // Identity and status (identity.cpp): whoami works without a caller,
    // name_session renames the caller's own session.
    std::expected<json::Value, std::string> whoami(const json::Value& arguments) const;
    std::expected<json::Value, std::string> get_status(const json::Value& arguments) const;
    std::expected<json::Value, std::string> list_agents(const json::Value& arguments) const;
    std::expected<json::Value, std::string> get_artifacts(const json::Value& arguments) const;
    std::expected<json::Value, std::string> name_session(const json::Value& arguments) const;

    // Schedules (schedules.cpp): the daemon owns them; a run is never a
    // child of the caller.
    std::expected<json::Value, std::string> schedule_agent(const json::Value& arguments) const;
    std::expected<json::Value, std::string> list_schedules(const json::Value& arguments) const;
    std::expected<json::Value, std::string> delete_schedule(const json::Value& arguments) const;

    // Acting on running agents (agents.cpp). One delivery per message
    // identity: `message_id` of the arguments, else the "auto:" identity of
    // `identity`; a failure names the identity to retry with.
    std::expected<json::Value, std::string> deliver_message(const json::Value& arguments,
                                                            std::string_view target,
                                                            std::string text, bool submit,
                                                            const json::Value& identity) const;
    std::expected<json::Value, std::string> send_prompt(const json::Value& arguments) const;
    std::expected<json::Value, std::string> manage_agent(const json::Value& arguments) const;
    std::expected<json::Value, std::string> release_agent(const json::Value& arguments) const;
    std::expected<json::Value, std::string> report_to_parent(const json::Value& arguments) const;
    // The newest open task `parent` assigned to the caller, if any.
    std::expected<std::optional<std::string>, std::string> open_task_from(
        std::string_view parent) const;
    // A report's status mapped onto the task, acknowledged first where it
    // must be, its text clipped to the daemon's limit.
    std::expected<json::Value, std::string> record_report_on_task(std::string_view task_id,
                                                                  std::string_view status,
                                                                  std::string_view text) const;
    // Up to 8 spawns at once, each a tracked spawn_session with the caller
    // as parent (orchestration.cpp).
    std::expected<json::Value, std::string> spawn_agents(const json::Value& arguments) const;
    // Reading other sessions (output.cpp); reads need no write rights.
    std::expected<json::Value, std::string> read_output(const json::Value& arguments) const;
    std::expected<json::Value, std::string> read_screen(std::string_view session_id,
                                                        std::optional<std::size_t> tail,
                                                        bool unwrap) const;
    std::expected<json::Value, std::string> list_children(const json::Value& arguments) const;
    std::expected<json::Value, std::string> summarize_children(const json::Value& arguments) const;
    // Until one of several tasks and sessions needs the caller (waits.cpp).
    std::expected<json::Value, std::string> wait_any(const json::Value& arguments) const;

    // Pass-through tools for a live caller, and the Quick Open include file
    // (passthrough.cpp).
    std::expected<json::Value, std::string> browser(const json::Value& arguments) const;
    std::expected<json::Value, std::string> computer(const json::Value& arguments) const;
    std::expected<json::Value, std::string> test_run(const json::Value& arguments) const;
    std::expected<json::Value, std::string> quick_open_include(const json::Value& arguments) const;
    // A prefilled HTTP request opened in the caller's own API tab (api.cpp);
    // the reply says whether the app sends it at once.
    std::expected<json::Value, std::string> open_api_request(const json::Value& arguments) const;

    // One tool call: the arguments are checked against the tool's schema
    // first, and a refusal is the call's whole answer.
    std::expected<json::Value, std::string> call(std::string_view name,
                                                 const json::Value& arguments) const;
};

// The kinds the spawn tools offer for an agent.readiness reply: every
// item but "generic" and "shell", by its descriptor's short label when it
// has one, else by its kind ("claude-code" written "claude"); sorted without
// duplicates, then "shell".
std::vector<std::string> offered_kinds(const proto::AgentReadinessResult& readiness);

// The 55 tool names the dispatcher knows, in its table's order.
std::vector<std::string_view> dispatched_tool_names();

// The kinds the spawn and schedule tools ask for, resolved against the
// daemon's readiness items; an unknown name runs as a generic command.
proto::AgentKind resolve_agent_kind(const std::vector<proto::AgentReadinessItem>& agents,
                                    std::string_view requested);

// The built-in skill document named by the arguments' `name`.
std::expected<json::Value, std::string> get_skill(const json::Value& arguments);

// The argument readers: a string counts only when it is a non-empty JSON
// string.
std::optional<std::string> optional_string(const json::Value& arguments, std::string_view key);
// The same text as a JSON value, null when absent: what a daemon request
// sends for a field the caller may leave out.
json::Value optional_string_or_null(const json::Value& arguments, std::string_view key);
std::expected<std::string, std::string> required_string(const json::Value& arguments,
                                                        std::string_view key);
std::vector<std::string> optional_strings(const json::Value& arguments, std::string_view key);
// Whether the argument is the JSON value true.
bool is_true(const json::Value& arguments, std::string_view key);

// The first record with that id, or "no such session: {id}".
std::expected<const proto::SessionRecord*, std::string> find_session(
    const std::vector<proto::SessionRecord>& sessions, std::string_view id);

// The two views of a session in tool replies.
json::Value compact(const proto::SessionRecord& record);
json::Value detailed(const proto::SessionRecord& record, Relation relation);
// The status's case name as a plain string ("needsInput", "exited", ...).
std::string status_name(const proto::SessionStatus& status);

// Whether an idle session has finished the turn a wait is about: it was
// seen working during this wait, no start time was given, or a turn ended
// after `since_ms`.
bool finished_turn(const proto::SessionRecord& record, std::optional<double> since_ms,
                   bool seen_working);
// Whether wait_for_agent's `until` ("done", "idle", "needs_me", "exited")
// holds for the record.
bool agent_matched(const proto::SessionRecord& record, std::string_view until,
                   std::optional<double> since_ms, bool seen_working);
// Whether one child counts as settled for wait_for_children's `until`
// ("settled", "done", "exited").
bool child_settled(const proto::SessionRecord& record, std::string_view until,
                   std::optional<double> since_ms, bool seen_working);

// "daemon socket: {error}", the message, "{code}: {message}", "daemon
// request timed out", "request cancelled".
std::string render_failure(const ControlFailure& failure);

// "auto:" and the SHA-256 of the value's compact JSON text (keys in byte
// order): the identity of a retried request that named none.
std::string auto_identity(const json::Value& value);
// A spawn's operation identity: `operation_id` when given, else the
// "auto:" identity of the arguments without it.
std::string spawn_operation_identity(const json::Value& arguments);

namespace tasks {
// The text cut to at most `limit` bytes at a character boundary, with a
// visible marker when anything was cut.
std::string clip(std::string_view text, std::size_t limit);
}  // namespace tasks

// Whether the method is one of those the daemon announces as an agent's
// action (and so carries the calling session as `actor`).
bool announces_agent_action(std::string_view method);

}  // namespace pemu::mcp
