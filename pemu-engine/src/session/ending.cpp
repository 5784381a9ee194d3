// Ending a session's program on request, and the hibernation mark.

#include <errno.h>
#include <signal.h>

#include <thread>

#include "pemu/engine/holder/launch_wait.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/platform/processes.hpp"

namespace pemu::engine {

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto poll_interval = 20ms;
constexpr auto kill_wait = 5s;

ChildExit exit_of(const pty::Exit& ended) {
    if (ended.kind == pty::Exit::Kind::code) return ChildExit{ended.value, std::nullopt};
    return ChildExit{std::nullopt, ended.value};
}

ChildExit killed() { return ChildExit{std::nullopt, SIGKILL}; }

// Polls the child's exit every 20 ms until it is collected or `limit` passes;
// "pty" is taken only for each poll.
Result<std::optional<ChildExit>> wait_direct(NamedMutex<pty::Pty>& terminal,
                                             std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        Result<std::optional<pty::Exit>> waited = terminal.lock()->try_wait();
        if (!waited) return std::unexpected(waited.error());
        if (*waited) return exit_of(**waited);
        if (steady::now() >= deadline) return std::optional<ChildExit>{};
        std::this_thread::sleep_for(poll_interval);
    }
}

bool process_gone(std::int32_t pid) {
    return !platform::processes::process_exists(pid);
}

}  // namespace

Result<ChildExit> Session::terminate(std::chrono::milliseconds grace) {
    Shared& s = *shared_;
    // Before any signal: the pump that sees the program end must know the
    // daemon asked for it, or a hang-up from the holder reads as a machine
    // going down.
    s.stop_requested.store(true);

    // A held launch still waiting for its size: nothing was started.
    if (parts_.deferred && parts_.deferred->cancel()) {
        s.stop.store(true);
        s.pump_wake.ring();
        if (PumpThread pump = take_pump(); pump.joinable()) {
            pump.join();
            s.held_pump.wait_ended();
        }
        s.exited.store(true);
        return killed();
    }

    std::optional<ChildExit> ended;
    if (const auto* direct = std::get_if<Direct>(&transport_)) {
        if (auto sent = direct->pty->lock()->kill_group(SIGTERM); !sent) {
            return std::unexpected(sent.error());
        }
        auto waited = wait_direct(*direct->pty, grace);
        if (!waited) return std::unexpected(waited.error());
        ended = *waited;
        if (!ended) {
            if (auto sent = direct->pty->lock()->kill_group(SIGKILL); !sent) {
                return std::unexpected(sent.error());
            }
            auto after_kill = wait_direct(*direct->pty, kill_wait);
            if (!after_kill) return std::unexpected(after_kill.error());
            ended = *after_kill;
        }
        if (!ended) {
            return std::unexpected(Error::make(ErrorKind::timed_out,
                                               std::string(direct_kill_timeout_text)));
        }
    } else if (const auto* held = std::get_if<Held>(&transport_)) {
        HolderRequest request;
        request.op = HolderOperation::kill_tree;
        if (auto sent = held->client.request(request); !sent) {
            // A holder whose program has just ended on its own is gone
            // before the pump has read the exit from its log: the pump is
            // given the grace to see it.
            const auto deadline = steady::now() + grace + 1s;
            while (!s.exited.load() && steady::now() < deadline) std::this_thread::sleep_for(poll_interval);
            if (!s.exited.load()) return std::unexpected(holder_io_error(sent.error()));
        }
        const auto deadline = steady::now() + grace + 1s;
        while (!s.exited.load() && steady::now() < deadline) std::this_thread::sleep_for(poll_interval);
        ended = *s.exit.lock();
        if (!ended && s.exited.load()) {
            auto stat = held->client.stat();
            const bool alive = stat && stat->alive;
            if (!alive && process_gone(s.child_pid.load())) {
                ended = killed();
                *s.exit.lock() = ended;
            }
        }
        if (!ended) {
            return std::unexpected(Error::make(ErrorKind::timed_out,
                                               std::string(holder_exit_unconfirmed_text)));
        }
    } else if (const auto* remote = std::get_if<Remote>(&transport_)) {
        auto stopped = stop_remote(s, remote->client, grace);
        if (!stopped) return std::unexpected(stopped.error());
        ended = *stopped;
    }

    s.stop.store(true);
    s.pump_wake.ring();
    if (const auto* remote = std::get_if<Remote>(&transport_)) remote->client->close();
    if (PumpThread pump = take_pump(); pump.joinable()) {
        pump.join();
        s.held_pump.wait_ended();
    }
    return *ended;
}

Result<void> Session::set_hibernated(bool on) const {
    Shared& s = *shared_;
    if (on) {
        s.hibernated.store(true);
        return {};
    }
    // The queue is written while the mark is still set, so input that
    // arrives meanwhile queues behind it; the mark is cleared only under
    // the queue's lock once nothing is left, and later input goes straight
    // to the program after everything queued before it.
    for (;;) {
        std::string queued;
        {
            auto queue = s.queued_input.lock();
            if (queue->empty()) {
                s.hibernated.store(false);
                return {};
            }
            queued.swap(*queue);
        }
        if (parts_.deferred && parts_.deferred->queue_input(queued)) continue;
        if (auto written = deliver(queued, false); !written) {
            s.hibernated.store(false);
            return written;
        }
    }
}

}  // namespace pemu::engine
