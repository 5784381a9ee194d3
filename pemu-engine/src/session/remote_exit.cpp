// A remote session's connection state, its exits and failures, and its stop.

#include <thread>

#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;
using State = proto::RemoteConnectionState;
using pemu::telemetry::Value;
using wall = std::chrono::system_clock;

// The unknown case leaves the switch, so a value outside the listed states also ends up with a
// text.
pemu::telemetry::StaticText state_name(State s) {
    switch (s) {
        case State::connecting:
            return pemu::telemetry::StaticText("connecting");
        case State::connected:
            return pemu::telemetry::StaticText("connected");
        case State::reconnecting:
            return pemu::telemetry::StaticText("reconnecting");
        case State::failed:
            return pemu::telemetry::StaticText("failed");
        case State::exited:
            return pemu::telemetry::StaticText("exited");
        case State::unknown:
            break;
    }
    return pemu::telemetry::StaticText("unknown");
}

proto::DateMillis now_millis() { return proto::DateMillis::now(); }

}  // namespace

std::shared_ptr<RemoteGridState> new_remote_grid_state() {
    auto state = std::make_shared<RemoteGridState>();
    state->connection = proto::RemoteConnection{State::connecting, now_millis()};
    return state;
}

// Moves the connection to a new state, records the change and raises the revision. When
// change_remote_state reports no change, nothing is stored, recorded or notified, so callers may
// repeat a state freely.
void set_remote_connection(Shared& shared, State to) {
    bool keyboard_changed = false;
    std::optional<proto::RemoteStateChange> change;
    {
        auto grid = shared.remote_grid.lock();
        if (!*grid) return;
        RemoteGridState& state = **grid;
        // The transition is worked out on a copy, which is stored as the last step under the lock.
        std::optional<proto::RemoteConnection> current = state.connection;
        change = proto::change_remote_state(current, to, now_millis());
        if (!change) return;
        // Any state but connected makes the published keyboard state unknown. The comparison has
        // to come before the overwrite, as it decides whether the grid is notified. Only the low
        // byte is cleared before the unknown word is merged in: 0x0305 becomes 0x0300 combined
        // with that word.
        if (to != State::connected) {
            keyboard_changed = (state.published_keyboard & 0xFF) != unknown_keyboard_word;
            state.published_keyboard = (state.published_keyboard & ~0xFFu) | unknown_keyboard_word;
            state.pending_keyboard.reset();
        }
        state.connection = *current;
    }
    pemu::telemetry::record("remote.connection", to == State::failed ? pemu::telemetry::Level::incident : pemu::telemetry::Level::info,
                      {{"session", pemu::telemetry::id_value(shared.id)},
                       {"from", Value::static_text(state_name(change->from))},
                       {"to", Value::static_text(state_name(change->to))}});
    shared.revision.fetch_add(1);
    if (keyboard_changed && shared.grid_wake) shared.grid_wake->notify();
}

// A signal takes precedence over a code, so the two are not both filled in. Code 3 with signal 9
// gives signal 9 and no code; with neither, the result is code -1 and the reason exited.
proto::ExitInfo remote_exit_info(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    proto::ExitInfo info;
    info.code = signal ? std::nullopt : std::optional<std::int32_t>(code.value_or(-1));
    info.signal = signal;
    info.reason = signal ? proto::ExitReason::signaled : proto::ExitReason::exited;
    return info;
}

// The exit facts are stored before exited is set, so a thread that sees the flag also finds the
// facts. The connection state follows last.
void record_remote_exit(Shared& shared, std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    {
        auto slot = shared.exit.lock();
        *slot = signal ? ChildExit{std::nullopt, signal} : ChildExit{code.value_or(-1), std::nullopt};
    }
    const proto::ExitInfo info = remote_exit_info(code, signal);
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info}, wall::now());
    }
    apply(shared, outcome);
    shared.exited.store(true);
    set_remote_connection(shared, State::exited);
    record_exit_telemetry(shared);
}

// Returns true only after recording an exit, so a caller that gets true must not go on to report a
// failure.
bool remote_inspection_exited(Shared& shared, const remote::client::RemoteSessionClient& client) {
    auto inspection = client.inspect();
    if (!inspection) {
        // A session the host has collected can never come back; anything
        // else (an unreachable host, a busy Helper) may pass. A host ssh
        // cannot reach is not asked a second time.
        if (inspection.error().ssh) return false;
        auto kept = client.kept_on_host();
        // Only a definite answer that the host no longer keeps the session counts. With no exit
        // facts left to report, the exit is recorded as code -1.
        if (!kept || *kept) return false;
        record_remote_exit(shared, std::nullopt, std::nullopt);
        return true;
    }
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&inspection->process_state.value);
    if (exited == nullptr) return false;
    record_remote_exit(shared, exited->code, exited->signal);
    return true;
}

void mark_remote_transport_failed(Shared& shared) {
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::TransportFailed{}, wall::now());
    }
    apply(shared, outcome);
    // Cleared after apply(), so no pending question is left when the connection is marked failed.
    shared.needs_input.lock()->reset();
    set_remote_connection(shared, State::failed);
}

void mark_remote_transport_restored(Shared& shared) {
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::TransportRestored{}, wall::now());
    }
    apply(shared, outcome);
}

// Asks the process to end, waits up to the grace period and then kills it, returning the exit
// facts. On success stopping stays set; on an error it is cleared again, so that the pump goes
// back to treating a fatal channel as a failure.
platform::Result<ChildExit> stop_remote(Shared& shared, const RemoteClientHandle& client,
                                        std::chrono::milliseconds grace) {
    // Set before the first signal, because the pump may see the channel break as soon as the
    // process reacts. While the flag is set, the pump retries a fatal channel instead of failing
    // the session.
    shared.stopping.store(true);
    if (!shared.exited.load()) {
        (void)client->signal(15);
        // The flag awaited here is set by whichever thread records the exit, usually the pump.
        // With a grace of zero the loop is skipped and the kill follows directly.
        const auto until = std::chrono::steady_clock::now() + grace;
        while (!shared.exited.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(wait_slice);
        }
    }
    auto killed = client->kill();
    if (!killed) {
        // A failed kill does not matter if the exit was recorded in the meantime: those facts are
        // the answer.
        if (auto recorded = *shared.exit.lock()) return *recorded;
        shared.stopping.store(false);
        return std::unexpected(platform::Error::make(killed.error().kind, killed.error().message));
    }
    // Exactly one of code and signal must be present, and a signal must be positive. Code 0 alone
    // is a normal exit; code 0 with signal 9, neither of them, or signal 0 falls through to the
    // error below.
    if (killed->code && !killed->signal) {
        record_remote_exit(shared, killed->code, std::nullopt);
        return ChildExit{killed->code, std::nullopt};
    }
    if (killed->signal && !killed->code && *killed->signal > 0) {
        record_remote_exit(shared, std::nullopt, killed->signal);
        return ChildExit{std::nullopt, killed->signal};
    }
    shared.stopping.store(false);
    return platform::fail(ErrorKind::invalid_data, "stop returned ambiguous exit facts");
}

void release_ended_remote(const Shared& shared, remote::client::RemoteSessionClient& client,
                          const std::string& bindings_folder) {
    if (!shared.exited.load()) return;
    // The last offset is written before the binding goes, so the writer
    // never finds a binding to update after it.
    client.close();
    // A Holder serves its ended session until it is told to stop, and the
    // binding is all a later daemon has to reach it: the Holder is stopped
    // first. A binding whose Holder could not be stopped is kept; the next
    // start stops the ended sessions it finds bindings for.
    if (!client.kill()) {
        // An unanswered question keeps the binding just as a yes does; only a definite no lets it
        // be removed.
        auto kept = client.kept_on_host();
        if (!kept || *kept) return;
    }
    (void)remote::RemoteBindingStore(bindings_folder).remove(shared.id);
}

RemoteLaunchCleanup::~RemoteLaunchCleanup() {
    if (!armed_) return;
    // Without a manager there is nothing to kill, but the binding is still removed.
    if (manager_) (void)manager_->kill(helper_, selector_);
    (void)remote::RemoteBindingStore(bindings_folder_).remove(selector_.session_id);
}

}  // namespace pemu::engine
