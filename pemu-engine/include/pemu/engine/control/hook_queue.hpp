#pragma once
// Agents' hook reports on their way into the registry. A report is applied
// at once on the requesting thread when nothing waits before it and the
// registry lock is free; otherwise it joins a bounded queue that one applier
// thread ("pemu-hook-applier") drains in order, so an agent's hook command
// never waits for a busy registry and reports are applied in the order they
// were submitted.
//
// Lock order: the queue's sender mutex, then "registry" (only tried on the
// fast path; waited for only on the inline fallback). The applier takes
// only "registry".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine::control {

// One parsed report, owned by the queue until it is applied.
struct HookReport {
    std::string session;
    hooks::ParsedHook parsed;
    bool agent_session_ended = false;  // Claude Code's "SessionEnd"
};

namespace hook_queue {

inline constexpr std::size_t capacity = 1024;

// Applies one report under the registry lock: the record takes what the
// report says (and is marked for saving when it changed), then the record
// is published as "session.updated", changed or not.
void apply(Registry& registry, EventBus& events, const HookReport& report);

class Channel;

}  // namespace hook_queue

class HookQueue {
public:
    enum class Outcome : std::uint8_t { queued, applied, poisoned };

    HookQueue();
    // Closes the channel and waits for the applier to finish what it holds.
    ~HookQueue();
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    Outcome submit(const SharedRegistry& registry, const EventBus& events, HookReport report);

    // Reports handed to the applier and not yet applied or dropped.
    std::uint64_t pending() const noexcept { return pending_->load(); }

    // For the tests: the applier thread fails to start, as when the system
    // refuses a thread, so every report that cannot go the fast way is
    // applied inline.
    void refuse_applier_for_test() { refuse_applier_ = true; }

private:
    Outcome apply_inline(const SharedRegistry& registry, const EventBus& events,
                         const HookReport& report);

    std::shared_ptr<std::atomic<std::uint64_t>> pending_;
    std::mutex sender_mutex_;
    std::shared_ptr<hook_queue::Channel> channel_;  // none until the first queued report
    std::thread applier_;
    bool refuse_applier_ = false;
};

}  // namespace pemu::engine::control
