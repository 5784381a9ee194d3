#include "pemu/engine/session/reducer_link.hpp"

#include <atomic>
#include <mutex>

#include "pemu/engine/attention/attention_lifecycle.hpp"

namespace pemu::engine {

namespace {
std::mutex observer_lock;  // "signal observer"
std::function<void(std::string_view, const PumpSignal&)> observer;
std::atomic<bool> observing{false};
}  // namespace

void set_signal_observer(std::function<void(std::string_view, const PumpSignal&)> next) {
    const std::lock_guard lock(observer_lock);
    observer = std::move(next);
    observing = static_cast<bool>(observer);
}

ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             std::chrono::system_clock::time_point now) {
    if (observing.load(std::memory_order_relaxed)) {
        const std::lock_guard lock(observer_lock);
        if (observer) observer(session, signal);
    }
    return slot.reduce(signal, now);
}

// Until the status reducer is linked in, the slot answers only what the
// child's end says (an exited status with how it ended) and what the
// foreground job says of a shell (busy is working, else idle). Every other
// signal leaves the status as it is.
struct ReducerSlot::State {
    ReducerSetup setup;
    AttentionLifecycle attention;
    proto::SessionStatus status = proto::SessionStatus::of(proto::SessionStatus::Case::starting);
    std::optional<std::string> lent;
    std::chrono::system_clock::time_point screen_reset_at = std::chrono::system_clock::now();
};

ReducerSlot::ReducerSlot(ReducerSetup setup) : state_(std::make_unique<State>()) {
    state_->attention = AttentionLifecycle::open(setup.attention_path);
    if (setup.fresh) state_->attention.start_incarnation();
    state_->setup = std::move(setup);
}

ReducerSlot::ReducerSlot(ReducerSlot&&) noexcept = default;
ReducerSlot& ReducerSlot::operator=(ReducerSlot&&) noexcept = default;
ReducerSlot::~ReducerSlot() = default;

ReducerRestored ReducerSlot::restored() const { return {}; }

ReducerOutcome ReducerSlot::reduce(const PumpSignal& signal,
                                   std::chrono::system_clock::time_point now) {
    ReducerOutcome outcome;
    if (const auto* busy = std::get_if<signal::ForegroundBusy>(&signal)) {
        using Case = proto::SessionStatus::Case;
        if (state_->status.which != Case::exited && !state_->lent) {
            const Case next = busy->busy ? Case::working : Case::idle;
            if (state_->status.which != next) {
                if (next == Case::working) state_->screen_reset_at = now;
                state_->status = proto::SessionStatus::of(next);
                outcome.status = state_->status;
            }
        }
    }
    if (const auto* exited = std::get_if<signal::Exited>(&signal)) {
        proto::SessionStatus next = proto::SessionStatus::of(proto::SessionStatus::Case::exited);
        next.exit = exited->exit;
        if (!(next == state_->status)) {
            state_->status = next;
            outcome.status = next;
        }
    }
    return outcome;
}

ReducerOutcome ReducerSlot::lend_to_agent(const std::string& manifest_id, const std::string&,
                                          std::chrono::system_clock::time_point) {
    state_->lent = manifest_id;
    return {};
}

ReducerOutcome ReducerSlot::lend_to_activity(const std::string& agent_id,
                                             std::chrono::system_clock::time_point) {
    state_->lent = agent_id;
    return {};
}

ReducerOutcome ReducerSlot::return_from_agent(bool, std::chrono::system_clock::time_point) {
    state_->lent.reset();
    return {};
}

proto::SessionStatus ReducerSlot::status() const { return state_->status; }
const std::string& ReducerSlot::agent() const { return state_->setup.agent; }
std::optional<std::string> ReducerSlot::lent_agent() const { return state_->lent; }
std::chrono::system_clock::time_point ReducerSlot::screen_reset_at() const {
    return state_->screen_reset_at;
}

}  // namespace pemu::engine
