#pragma once
// MCP messages: one decoded JSON-RPC 2.0 message in, at most one response
// out. Transport-free: the HTTP and stdio transports hand over one message at
// a time and write back what comes out. What a tool does lies behind the
// backend; a tool that fails is a result with "isError" true, never a
// JSON-RPC error.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/platform/expected.hpp"

namespace pemu::mcp {

// A tool's reply: a JSON value, or the text of its failure.
using ToolReply = platform::Expected<json::Value, std::string>;

// What the handler reaches the tools through.
template <class B>
concept ToolBackend = requires(B& backend, std::string_view name, const json::Value& args) {
    { backend.tools() } -> std::same_as<std::expected<json::Value, std::string>>;
    { backend.call(name, args) } -> std::same_as<ToolReply>;
};

// The backend that runs the tools in this process: one bridge and nothing
// more. A transport builds the bridge for its caller.
struct DirectBackend {
    Bridge bridge;

    // {"tools": [wire forms in the bridge's order]}, or the bridge's failure.
    std::expected<json::Value, std::string> tools();
    ToolReply call(std::string_view name, const json::Value& arguments);
};

inline constexpr std::string_view latest_protocol_version = "2025-06-18";

json::Value success(json::Value id, json::Value result);
json::Value error(json::Value id, std::int64_t code, std::string_view message);

// The "initialize" result, with the instructions read afresh (environment and
// the user's naming preference) on every call.
json::Value initialize(const json::Object& params);

// The "tools/call" result for a tool's reply.
json::Value tool_content(const ToolReply& reply);

// Whether a message only reads, so that a transport may run it beside others.
bool read_only(const json::Value& message);

namespace detail {

// The envelope checks that run before any method is looked at.
struct Envelope {
    json::Value id;  // the response id
    bool notification = false;
    std::string method;
    json::Object params;
};
// The envelope, or the response that refuses it (nullopt inside: refused
// without an answer).
std::expected<Envelope, std::optional<json::Value>> read_envelope(json::Value message);

json::Value dispatch_common(const Envelope& envelope, bool& handled);
std::optional<std::string> call_name(const json::Object& params);
json::Value call_arguments(const json::Object& params);

}  // namespace detail

template <ToolBackend Backend>
std::optional<json::Value> handle_message(Backend& backend, json::Value message) {
    auto envelope = detail::read_envelope(std::move(message));
    if (!envelope) return std::move(envelope.error());
    if (envelope->notification) return std::nullopt;
    bool handled = false;
    json::Value answer = detail::dispatch_common(*envelope, handled);
    if (handled) return answer;
    const std::string& method = envelope->method;
    if (method == "tools/list") {
        auto tools = backend.tools();
        if (!tools) return error(std::move(envelope->id), -32603, tools.error());
        return success(std::move(envelope->id), std::move(*tools));
    }
    if (method == "tools/call") {
        const std::optional<std::string> name = detail::call_name(envelope->params);
        if (!name) {
            return success(std::move(envelope->id),
                           tool_content(std::unexpected(std::string("tools/call missing 'name'"))));
        }
        const json::Value arguments = detail::call_arguments(envelope->params);
        return success(std::move(envelope->id), tool_content(backend.call(*name, arguments)));
    }
    return error(std::move(envelope->id), -32601, "Method not found: " + method);
}

}  // namespace pemu::mcp
