// events.wait: subscribe first, then read the record, so an update between
// the read and the wait is never missed; every event (an update of this
// session or the bus's report of dropped events) re-reads the record under
// the registry lock, and the status test runs on that record.

#include "pemu/engine/control/events_wait.hpp"

#include <algorithm>
#include <chrono>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/events/event_bus.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/engine_results.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;

bool satisfies_any(const proto::SessionRecord& record, const std::vector<std::string>& words) {
    return std::ranges::any_of(
        words, [&](const std::string& word) { return satisfies_wait_target(record.status, word); });
}

MethodResult answer(const proto::SessionRecord& record, bool timed_out) {
    return encode(proto::EventsWaitResult{record, timed_out});
}

}  // namespace

MethodResult events_wait(const HandlerContext& server, const proto::EventsWaitParams& request) {
    if (request.until.empty()) {
        return std::unexpected(
            ControlError(proto::ControlCode::bad_request, "events.wait needs `until` statuses"));
    }
    const std::string& id = request.session_id.value;
    const auto limit = std::chrono::milliseconds(
        std::clamp<std::int64_t>(request.timeout_ms, 0, events_wait_limit_ms));
    const auto deadline = std::chrono::steady_clock::now() + limit;

    EventStream stream = server.events().subscribe(
        std::nullopt, Filter(std::vector<std::string>{id}, std::vector<std::string>{"session.updated"}));

    std::optional<proto::SessionRecord> held;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        held = (*guard)->record(id);
    }
    if (!held) return std::unexpected(ControlError(proto::ControlCode::not_found, id));

    for (;;) {
        if (satisfies_any(*held, request.until)) return answer(*held, false);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return answer(*held, true);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!stream.recv(left)) continue;
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        // A session removed meanwhile leaves the last record in hand.
        if (auto fresh = (*guard)->record(id)) held = std::move(*fresh);
    }
}

}  // namespace pemu::engine::control
