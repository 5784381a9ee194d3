/*
 * Keeps a status reducer behind a movable slot and feeds pump signals to it. The slot's reduce,
 * lend and return calls read the status first, forward to the reducer, and hand the old status and
 * the outcome to State::noted, which remembers when work began. The free function reduce_signal
 * adds one step before that path: it shows the signal to an optional process-wide observer. The
 * slot has no lock, so its users must serialise access to it; the observer has a lock of its own.
 */
#include "pemu/engine/session/reducer_link.hpp"

#include <atomic>
#include <mutex>

namespace pemu::engine {

namespace {

std::mutex observer_lock;  // "signal observer"
std::function<void(std::string_view, const PumpSignal&)> observer;
std::atomic<bool> observing{false};

using Case = proto::SessionStatus::Case;

proto::DateMillis millis(std::chrono::system_clock::time_point t) {
    return proto::DateMillis::from_system_time(t);
}

}  // namespace

struct ReducerSlot::State {
    std::string agent;
    status::StatusReducer reducer;
    std::chrono::system_clock::time_point working_since = std::chrono::system_clock::now();

    // Notes when the status turned to working, for the line-wait settle.
    ReducerOutcome noted(ReducerOutcome outcome, std::chrono::system_clock::time_point now,
                         Case before) {
        // Only the step into working moves the time. An outcome that repeats working keeps the
        // earlier time, and one without a status changes nothing.
        if (outcome.status && outcome.status->which == Case::working && before != Case::working) {
            working_since = now;
        }
        return outcome;
    }
};

ReducerSlot::ReducerSlot(ReducerSetup setup) {
    const auto now = std::chrono::system_clock::now();
    status::StatusReducer reducer(setup.authority, setup.agent, setup.manifest_version,
                                  setup.reporters, millis(now));
    // With an empty path the reducer simply runs without attention storage.
    if (!setup.attention_path.empty()) {
        reducer.attach_attention_storage(setup.attention_path, setup.fresh);
    }
    state_ = std::make_unique<State>(State{setup.agent, std::move(reducer), now});
}

// The special members are defaulted here because State is complete only in this source file. A
// moved-from slot has a null state_, so none of the calls that read it may follow until it is
// assigned again.
ReducerSlot::ReducerSlot(ReducerSlot&&) noexcept = default;
ReducerSlot& ReducerSlot::operator=(ReducerSlot&&) noexcept = default;
ReducerSlot::~ReducerSlot() = default;

ReducerRestored ReducerSlot::restored() const {
    ReducerRestored restored;
    // The two scans run in opposite directions: the first open request with a detail wins, but the
    // completion nearest the end of the list. For open request A, completion 1, open request B,
    // completion 2, the result is A's detail and the time of completion 2.
    const auto& events = state_->reducer.attention().state().events;
    for (const auto& event : events) {
        if (event.kind == proto::AttentionKind::request && !event.resolved && event.detail) {
            restored.needs_input = event.detail;
            break;
        }
    }
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->kind == proto::AttentionKind::completion) {
            restored.last_turn_completed = it->occurred_at;
            break;
        }
    }
    return restored;
}

ReducerOutcome ReducerSlot::reduce(const PumpSignal& signal,
                                   std::chrono::system_clock::time_point now) {
    return reduce(signal, SignalIdentity{}, now);
}

ReducerOutcome ReducerSlot::reduce(const PumpSignal& signal, SignalIdentity identity,
                                   std::chrono::system_clock::time_point now) {
    // Read before the call, since afterwards the reducer holds only the new status and noted()
    // could not see the transition.
    const Case before = state_->reducer.status().which;
    return state_->noted(
        state_->reducer.reduce_identified(signal, std::move(identity), millis(now)), now, before);
}

ReducerOutcome ReducerSlot::lend_to_agent(const std::string& manifest_id,
                                          std::optional<std::string> version,
                                          std::chrono::system_clock::time_point now) {
    const Case before = state_->reducer.status().which;
    return state_->noted(
        state_->reducer.lend_to_agent(manifest_id, std::move(version), millis(now)), now, before);
}

ReducerOutcome ReducerSlot::lend_to_activity(const std::string& agent_id,
                                             std::chrono::system_clock::time_point now) {
    const Case before = state_->reducer.status().which;
    return state_->noted(state_->reducer.lend_to_activity(agent_id, millis(now)), now, before);
}

ReducerOutcome ReducerSlot::return_from_agent(bool busy,
                                              std::chrono::system_clock::time_point now) {
    const Case before = state_->reducer.status().which;
    return state_->noted(state_->reducer.return_from_agent(busy, millis(now)), now, before);
}

proto::SessionStatus ReducerSlot::status() const { return state_->reducer.status(); }
const std::string& ReducerSlot::agent() const { return state_->agent; }
std::optional<std::string> ReducerSlot::lent_agent() const { return state_->reducer.lent_agent(); }
std::chrono::system_clock::time_point ReducerSlot::screen_reset_at() const {
    return state_->working_since;
}
// Changes made through this reference bypass noted(), so they leave screen_reset_at() as it was.
status::StatusReducer& ReducerSlot::reducer() { return state_->reducer; }

void set_signal_observer(std::function<void(std::string_view, const PumpSignal&)> next) {
    const std::lock_guard lock(observer_lock);
    observer = std::move(next);
    observing = static_cast<bool>(observer);
}

ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             std::chrono::system_clock::time_point now) {
    return reduce_signal(session, slot, signal, SignalIdentity{}, now);
}

ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             SignalIdentity identity, std::chrono::system_clock::time_point now) {
    // The flag is a cheap way past the lock when nobody observes. The observer may be cleared
    // between the load and the lock, hence the second test. It runs with the lock held, so it must
    // not call set_signal_observer() or reduce_signal() itself.
    if (observing.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(observer_lock);
        if (observer) observer(session, signal);
    }
    return slot.reduce(signal, std::move(identity), now);
}

}  // namespace pemu::engine
