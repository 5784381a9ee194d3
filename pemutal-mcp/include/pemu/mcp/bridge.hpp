#pragma once
// The bridge to the daemon that MCP tool calls and the command-line tool
// send their control requests through: where the socket is, which session
// is calling, and the cancellation that ends a call. Every request opens its
// own connection, says hello, checks that the daemon is the engine it
// expects, and closes the connection when the call returns.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/cancellation.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/mcp/tools.hpp"

namespace pemu::mcp {

// The refusal of a daemon of another engine kind or protocol.
inline constexpr std::string_view unsupported_engine_text =
    "unsupported Engine identity or control protocol; update/restart Pemu before using MCP";
inline constexpr std::string_view bridge_build = "pemutal-mcp-0.1.0";

struct Bridge {
    std::filesystem::path socket_path;
    std::optional<std::string> caller;
    std::optional<std::filesystem::path> notes_folder;
    Cancellation cancellation;

    // A client that has passed the hello check.
    ControlResult<ControlClient> connect(std::chrono::nanoseconds timeout) const;
    ControlResult<json::Value> request_failure(std::string_view method, json::Value params,
                                               std::chrono::nanoseconds timeout) const;
    // The failure rendered as text (render_failure).
    std::expected<json::Value, std::string> request(std::string_view method, json::Value params,
                                                    std::chrono::nanoseconds timeout) const;
    // `actor` set to the caller on the methods that announce agent actions.
    json::Value stamp_actor(std::string_view method, json::Value params) const;

    // The tools offered to this machine's agents: the catalogue with the
    // agent kinds the daemon reports ("shell" last), then speak; or the
    // failure of asking the daemon, as text.
    std::expected<std::vector<ToolDefinition>, std::string> tool_definitions() const;
    // One tool call: the arguments are checked against the tool's schema
    // first, and a refusal is the call's whole answer.
    std::expected<json::Value, std::string> call(std::string_view name,
                                                 const json::Value& arguments) const;
};

// The kinds the spawn tools offer for an agent.readiness reply: every
// item's kind but "generic" and "shell" ("claude-code" written "claude"),
// sorted without duplicates, then "shell".
std::expected<std::vector<std::string>, std::string> offered_kinds(const json::Value& readiness);

// "daemon socket: {error}", the message, "{code}: {message}", "daemon
// request timed out", "request cancelled".
std::string render_failure(const ControlFailure& failure);

// Whether the method is one of those the daemon announces as an agent's
// action (and so carries the calling session as `actor`).
bool announces_agent_action(std::string_view method);

}  // namespace pemu::mcp
