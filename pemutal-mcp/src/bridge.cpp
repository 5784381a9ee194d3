#include "pemu/mcp/bridge.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "pemu/proto/control/method_catalog.hpp"

namespace pemu::mcp {

namespace {

constexpr std::array<std::string_view, 10> agent_action_methods = {
    "app.perform",       "session.fork",
    "session.kill",      "session.wake",
    "session.spawn",     "session.reveal",
    "session.resume",    "workspace.mutate",
    "session.hibernate", "session.open_api_request",
};

// Only the unsigned integer 1 counts: a floating 1.0 is another protocol.
bool is_our_engine(const json::Value& reply) {
    const json::Value* proto_value = reply.find("proto");
    const json::Value* kind = reply.find("engineKind");
    if (proto_value == nullptr || kind == nullptr) return false;
    const json::Number* number = proto_value->if_number();
    if (number == nullptr || !number->is_u64() || number->u64() != 1) return false;
    const std::string* text = kind->if_string();
    return text != nullptr && *text == proto::engine_kind;
}

}  // namespace

bool announces_agent_action(std::string_view method) {
    return std::ranges::find(agent_action_methods, method) != agent_action_methods.end();
}

ControlResult<ControlClient> Bridge::connect(std::chrono::nanoseconds timeout) const {
    if (cancellation.is_cancelled()) return std::unexpected(ControlFailure::cancelled());
    auto client = ControlClient::connect(socket_path.string(), timeout);
    if (!client) return std::unexpected(std::move(client.error()));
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

ControlResult<json::Value> Bridge::request_failure(std::string_view method, json::Value params,
                                                   std::chrono::nanoseconds timeout) const {
    const auto now = platform::Clock::now();
    if (timeout < std::chrono::nanoseconds::zero() || timeout > platform::Deadline::max() - now) {
        return std::unexpected(ControlFailure::text("invalid request timeout"));
    }
    const platform::Deadline deadline = now + timeout;
    auto client = connect(timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    return client->request_until(method, stamp_actor(method, std::move(params)), deadline);
}

std::expected<json::Value, std::string> Bridge::request(std::string_view method, json::Value params,
                                                        std::chrono::nanoseconds timeout) const {
    auto result = request_failure(method, std::move(params), timeout);
    if (!result) return std::unexpected(render_failure(result.error()));
    return std::move(*result);
}

json::Value Bridge::stamp_actor(std::string_view method, json::Value params) const {
    if (!caller || !announces_agent_action(method)) return params;
    if (json::Object* object = params.if_object()) {
        object->insert_or_assign("actor", json::Value(*caller));
    }
    return params;
}

std::expected<std::vector<std::string>, std::string> offered_kinds(const json::Value& readiness) {
    const json::Value* agents = readiness.find("agents");
    if (agents == nullptr || !agents->is_array()) {
        return std::unexpected(
            std::string("invalid agent.readiness response: agents must be an array"));
    }
    std::vector<std::string> kinds;
    for (const json::Value& item : agents->as_array()) {
        const json::Value* kind = item.find("kind");
        if (kind == nullptr || !kind->is_string()) {
            return std::unexpected(
                std::string("invalid agent.readiness response: every agent needs a kind"));
        }
        const std::string& name = kind->as_string();
        if (name == "generic" || name == "shell") continue;
        kinds.push_back(name == "claude-code" ? std::string("claude") : name);
    }
    std::ranges::sort(kinds);
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    kinds.emplace_back("shell");
    return kinds;
}

std::expected<std::vector<ToolDefinition>, std::string> Bridge::tool_definitions() const {
    auto readiness =
        request("agent.readiness", json::Value(json::Object{}), std::chrono::seconds(3));
    if (!readiness) return std::unexpected(std::move(readiness.error()));
    auto kinds = offered_kinds(*readiness);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    std::vector<ToolDefinition> tools = tool_definitions_for(*kinds);
    tools.push_back(speak_tool());
    return tools;
}

std::expected<json::Value, std::string> Bridge::call(std::string_view name,
                                                     const json::Value& arguments) const {
    if (auto checked = validate_arguments(name, arguments); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // No tool of the catalogue is carried out here yet.
    return std::unexpected("unknown tool: " + std::string(name));
}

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
    return failure.message;
}

}  // namespace pemu::mcp
