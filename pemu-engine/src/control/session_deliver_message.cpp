// session.deliver_message: the registry lock is held from the lookup to the
// answer, through the receipt store and the write, so deliveries take
// turns with every other registry user and a message is never split by
// other input. To an agent that reports its submissions the lock is given
// up after the paste, while its report is waited for.

#include <chrono>
#include <thread>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::control {

namespace {

// A message is answered within this, below the thirty seconds the MCP
// server waits for a delivery; an agent still starting is waited for at
// most `agent_start_wait` of it, which leaves the typing its time.
constexpr std::chrono::seconds message_limit{25};
constexpr std::chrono::seconds agent_start_wait{17};

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
    }
    return count;
}

void record_delivery(const proto::DeliverMessageParams& message, const json::Value& receipt) {
    if (!pemu::telemetry::is_enabled()) return;
    using pemu::telemetry::Value;
    const json::Value* delivery = receipt.find("delivery");
    const json::Value* duplicate = receipt.find("duplicate");
    const bool sent = delivery != nullptr && delivery->if_string() != nullptr &&
                      *delivery->if_string() == "sent";
    const bool repeated = duplicate != nullptr && duplicate->if_bool() != nullptr &&
                          *duplicate->if_bool();
    pemu::telemetry::record("message.deliver", pemu::telemetry::Level::info,
                      {{"session", Value::text(pemu::telemetry::value::id(message.session_id.value))},
                       {"delivery", Value::static_text(sent ? "sent" : "unknown")},
                       {"duplicate", Value::boolean(repeated)},
                       {"submit", Value::boolean(message.submit)},
                       {"chars", Value::u64(characters(message.text))}});
}

// An agent that is still starting may not read its terminal raw yet: text
// typed now goes through the line discipline, which turns the message's
// Enter into a line feed, and the agent takes the text without submitting
// it. A message to such an agent waits, with the registry lock released,
// until the agent is up (or has ended), at most `agent_start_wait`.
void wait_until_agent_started(const HandlerContext& server, std::string_view id) {
    const auto deadline = std::chrono::steady_clock::now() + agent_start_wait;
    for (;;) {
        {
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return;
            const auto record = (*guard)->record(id);
            if (!record || !(*guard)->is_live(id)) return;
            const std::string& kind = record->kind.id;
            if (kind == "shell" || kind == "generic" || kind == Registry::notes_agent) return;
            if (record->status.which != proto::SessionStatus::Case::starting) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

MethodResult session_deliver_message(const HandlerContext& server,
                                     const proto::DeliverMessageParams& request) {
    const std::string& id = request.session_id.value;
    const auto deadline = std::chrono::steady_clock::now() + message_limit;
    wait_until_agent_started(server, id);
    // A dialog would take the message's Enter (or its text) as its answer:
    // the message waits for it to close, and is refused before anything is
    // reserved or typed when it stays.
    if (request.submit) {
        if (auto ready = wait_for_typing(server.registry(), id, deadline); !ready) {
            return std::unexpected(std::move(ready.error()));
        }
    }

    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    if (!engine_session((*guard)->get(id))) {
        return std::unexpected(proto::ControlError(proto::ControlCode::not_found, id));
    }
    auto receipt = message_delivery::deliver(
        message_delivery::receipts_path(server.paths()), request, [&] {
            // A hibernated session is woken first; its record is published
            // whether or not anything woke.
            Registry& registry = **guard;
            const bool woke = registry.wake_session(id).has_value();
            publish_session_updated(server, registry, id);
            if (!woke) return false;
            // An agent that reports its submissions is waited for with
            // the lock given up; the receipt says "sent" only on its report.
            if (request.submit) {
                return type_submitted(server.registry(), guard, id, request.text, deadline).has_value();
            }
            auto session = engine_session(registry.get(id));
            if (!session) return false;
            return type_into(*session, request.text).has_value();
        });
    if (receipt) record_delivery(request, *receipt);
    return receipt;
}

}  // namespace pemu::engine::control
