#pragma once

// The one place where a session's pumps meet its status reducer: every
// signal a pump sends passes `reduce_signal`, under the session's "reducer"
// lock (the caller holds it and passes the slot). The slot keeps, beside the
// reducer, what the pumps ask of it: the session's agent kind and when the
// status last turned to working.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/status/outcome.hpp"
#include "pemu/engine/status/reducer.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine {

namespace signal = status::signal;
using PumpSignal = status::StatusSignal;

struct ReducerSetup {
    std::string agent;
    std::shared_ptr<const status::ProgramReporters> reporters;
    std::optional<std::string> manifest_version;
    StatusAuthority authority = StatusAuthority::process;
    // "<id>.attention.sqlite" in the session's folder.
    std::string attention_path;
    bool fresh = true;
};

// What the reducer restored from the attention store for the shared state.
struct ReducerRestored {
    std::optional<proto::NeedsInputDetail> needs_input;
    std::optional<proto::DateMillis> last_turn_completed;
};

class ReducerSlot {
  public:
    explicit ReducerSlot(ReducerSetup setup);
    ReducerSlot(ReducerSlot&&) noexcept;
    ReducerSlot& operator=(ReducerSlot&&) noexcept;
    ~ReducerSlot();

    ReducerRestored restored() const;

    ReducerOutcome reduce(const PumpSignal& signal, std::chrono::system_clock::time_point now);
    // The same with the ids the signal's sender gave.
    ReducerOutcome reduce(const PumpSignal& signal, SignalIdentity identity,
                          std::chrono::system_clock::time_point now);
    ReducerOutcome lend_to_agent(const std::string& manifest_id, std::optional<std::string> version,
                                 std::chrono::system_clock::time_point now);
    ReducerOutcome lend_to_activity(const std::string& agent_id,
                                    std::chrono::system_clock::time_point now);
    ReducerOutcome return_from_agent(bool busy, std::chrono::system_clock::time_point now);

    proto::SessionStatus status() const;
    const std::string& agent() const;
    // The agent that holds lent authority, if any.
    std::optional<std::string> lent_agent() const;
    // When the status last turned to working.
    std::chrono::system_clock::time_point screen_reset_at() const;
    status::StatusReducer& reducer();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Hands one signal to a session's reducer; the caller holds its "reducer"
// lock. Every pump signal passes here.
ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             std::chrono::system_clock::time_point now);
ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             SignalIdentity identity,
                             std::chrono::system_clock::time_point now);

// The tests watch the signals the pumps send; an empty function stops it.
void set_signal_observer(std::function<void(std::string_view session, const PumpSignal&)> observer);

}  // namespace pemu::engine
