#pragma once

// The one place where a session's pumps meet its status reducer: the signals
// the pumps produce and the reducer calls they make, each under the
// "reducer" lock of the session (the caller holds it and passes the slot).
//
// The reducer itself lives in the status area; until it is linked here the
// slot keeps only what the pumps must be able to show on their own: the
// published status and how the child ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/status/outcome.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "pemu/term/headless/program_status.hpp"

namespace pemu::engine {

namespace signal {
struct Output {};
struct Tick {};
struct Exited {
    proto::ExitInfo exit;
};
struct Screen {
    detect::ScreenObservation observation;
};
struct LineWait {
    bool waiting = false;
    std::optional<std::string> line;  // none: not waiting, or withheld
    bool secret = false;
};
struct ProgramStatus {
    std::optional<term::ProgramStatusSummary> summary;
};
struct ProgramStatusRemoved {
    std::uint8_t reason = 0;  // 0 clear, 1 reset, 2 foreground, 3 child_exited
};
struct ForegroundBusy {
    bool busy = false;
};
}  // namespace signal

using PumpSignal =
    std::variant<signal::Output, signal::Tick, signal::Exited, signal::Screen, signal::LineWait,
                 signal::ProgramStatus, signal::ProgramStatusRemoved, signal::ForegroundBusy>;

// The reducer timing settings, fixed at construction.
struct ReducerTimings {
    std::chrono::milliseconds startup_grace;
    std::chrono::milliseconds anti_flicker;
    std::chrono::milliseconds idle_confirmation_wait;
    std::chrono::milliseconds working_silence_limit;
    std::chrono::milliseconds process_only_settle;
    std::uint32_t idle_confirmations;
    std::uint32_t blocking_confirmations;
};

inline constexpr ReducerTimings reducer_timings{
    .startup_grace = std::chrono::seconds(3),
    .anti_flicker = std::chrono::milliseconds(700),
    .idle_confirmation_wait = std::chrono::seconds(10),
    .working_silence_limit = std::chrono::seconds(60),
    .process_only_settle = std::chrono::milliseconds(750),
    .idle_confirmations = 3,
    .blocking_confirmations = 2,
};

struct ReducerSetup {
    std::string agent;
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
    ReducerOutcome lend_to_agent(const std::string& manifest_id, const std::string& version,
                                 std::chrono::system_clock::time_point now);
    ReducerOutcome lend_to_activity(const std::string& agent_id,
                                    std::chrono::system_clock::time_point now);
    ReducerOutcome return_from_agent(bool busy, std::chrono::system_clock::time_point now);

    proto::SessionStatus status() const;
    const std::string& agent() const;
    // The agent that holds lent authority, if any.
    std::optional<std::string> lent_agent() const;
    // When the reducer last reset its screen state (entered working).
    std::chrono::system_clock::time_point screen_reset_at() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Hands one signal to a session's reducer; the caller holds its "reducer"
// lock. Every pump signal passes here.
ReducerOutcome reduce_signal(std::string_view session, ReducerSlot& slot, const PumpSignal& signal,
                             std::chrono::system_clock::time_point now);

// The tests watch the signals the pumps send; an empty function stops it.
void set_signal_observer(std::function<void(std::string_view session, const PumpSignal&)> observer);

}  // namespace pemu::engine
