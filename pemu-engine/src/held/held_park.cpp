/*
 * Lets an idle pump wait in the reactor without a thread of its own. park moves the pump into a
 * shared slot and registers its wake descriptor with a time limit; resume starts a thread that
 * takes the pump out again and runs it. The slot's lock and its emptying by move ensure that one
 * wake gets the pump.
 */
#include "pemu/engine/held/held_park.hpp"

#include <limits>
#include <system_error>
#include <thread>

#include "pemu/platform/reactor.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::held_park {

namespace {

using namespace std::chrono_literals;

// The reactor's timer counts whole milliseconds.
std::chrono::nanoseconds whole_milliseconds(std::chrono::nanoseconds limit) {
    // Rounds down: 1,500,000 ns becomes 1 ms, and anything below 1 ms becomes 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    constexpr auto ceiling = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds::max());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(ms, ceiling));
}

HeldPumpPtr take(Slot& slot, const char* why_full) {
    auto guard = slot.pump.lock();
    HeldPumpPtr pump = std::move(*guard);
    if (!pump) throw FatalStop(why_full);
    return pump;
}

}  // namespace

HeldPumpPtr park(HeldPumpPtr pump) {
    platform::Reactor* reactor = platform::Reactor::shared();
    // Read while the pump is still here; after the move into the slot it may already belong to
    // another thread.
    const std::optional<int> descriptor = held_wake_descriptor(*pump);
    if (reactor == nullptr || !descriptor) return pump;
    const std::chrono::nanoseconds limit = whole_milliseconds(held_park_time(*pump));
    auto slot = std::make_shared<Slot>();
    *slot->pump.lock() = std::move(pump);
    // Counted before registering, because the wake may run before when_readable_within returns.
    held_pump_counters().parks.fetch_add(1);
    auto registered = reactor->when_readable_within(*descriptor, limit,
                                                    [slot] { resume(slot); });
    if (!registered) {
        // The waiter was dropped unrun, so the state is still in the slot.
        held_pump_counters().parks.fetch_sub(1);
        return take(*slot, "an unregistered park keeps its state");
    }
    return nullptr;
}

void resume(const std::shared_ptr<Slot>& slot) {
    std::string name;
    {
        // The name is copied under the lock, since the pump may be gone once it is released.
        auto guard = slot->pump.lock();
        if (!*guard) return;
        name = held_thread_name(held_session_id(**guard));
    }
    held_pump_counters().resumes.fetch_add(1);
    try {
        std::thread([slot, name] {
            platform::set_current_thread_name(name);
            (void)run_guarded([&slot] {
                HeldPumpPtr pump;
                {
                    // Once taken, the slot is empty: a stray second wake of
                    // this park finds nothing to start.
                    auto guard = slot->pump.lock();
                    pump = std::move(*guard);
                }
                if (pump) run_held(std::move(pump), true);
            });
        }).detach();
        return;
    } catch (const std::system_error&) {
        // No thread now: the pump waits in the reactor once more.
    }
    // A short pause keeps a lasting lack of threads from turning park and resume into a busy loop.
    std::this_thread::sleep_for(10ms);
    HeldPumpPtr pump;
    {
        auto guard = slot->pump.lock();
        pump = std::move(*guard);
    }
    if (!pump) return;
    // With neither a thread nor a place in the reactor, nobody could run the pump, so it is given
    // up.
    if (HeldPumpPtr refused = park(std::move(pump))) abandon_held(std::move(refused));
}

}  // namespace pemu::engine::held_park
