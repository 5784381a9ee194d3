// The first prompt of a freshly spawned session: delivered on the
// request's thread before the answer, or, for a Claude Code session
// without one, its first-run screens answered on a thread of its own.

#include <thread>

#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/control/session_methods.hpp"

namespace pemu::engine::control {

MethodResult deliver_spawn_prompt(const HandlerContext& server, json::Value answer, std::string_view kind,
                                  std::optional<proto::TerminalAppearance> appearance,
                                  const std::optional<std::string>& prompt) {
    const json::Value* id_value = answer.find("id");
    const std::string* id_text = id_value != nullptr ? id_value->if_string() : nullptr;
    if (id_text == nullptr) return answer;
    const std::string id = *id_text;
    const bool claude = kind == "claude-code";
    if (prompt && !prompt->empty()) {
        auto delivered = prepare_agent_input(server.registry(), id, claude, appearance, *prompt);
        if (!delivered) {
            // The session stays: the text may already be in the agent.
            return std::unexpected(initial_prompt_error(id, PromptedSession::created, delivered.error()));
        }
        return answer;
    }
    if (claude) {
        (void)server.threads()->start(
            "pemu-agent-ready", [registry = server.registry(), id, appearance](std::stop_token) {
                (void)prepare_agent_input(registry, id, true, appearance, std::nullopt);
            });
    }
    return answer;
}

}  // namespace pemu::engine::control
