/*
 * Gives a mutex a name, a poisoned state and a check of the order in which locks are taken.
 * Releasing while unwinding poisons the lock, and acquire then throws FatalStop, which run_guarded
 * turns into a return value. Acquisitions and releases are also noted with lock_order, which keeps
 * a list of held locks per thread and one graph of nestings, by name, for the whole process.
 * Without PEMU_LOCK_ORDER_CHECK those notes do nothing.
 */
#include "pemu/engine/session/named_mutex.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <source_location>
#include <vector>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"

namespace pemu::engine {

namespace {

[[noreturn]] void stop_on_poisoned(const std::string& name) {
    platform::diagnostic_as_is("pemu-engine: lock \"" + name +
                               "\" is poisoned; stopping this thread");
    throw FatalStop(name);
}

}  // namespace

// Catches FatalStop alone; other exceptions pass through to the caller.
std::optional<FatalStop> run_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const FatalStop& stop) {
        return stop;
    }
    return std::nullopt;
}

void NamedMutexBase::acquire(std::source_location where) {
    if (poisoned()) stop_on_poisoned(name_);
    // Noted before the wait, so that a reversed order is reported before the thread can block in a
    // deadlock.
    lock_order::note_acquire(this, name_, where);
    mutex_.lock();
    if (poisoned()) {
        // Poisoned while this thread waited for it.
        mutex_.unlock();
        // Without this the thread's list would keep a lock it does not hold, and later
        // acquisitions would be checked against it.
        lock_order::note_release(this);
        stop_on_poisoned(name_);
    }
}

// Returns 1 with the lock held, 0 when it is busy and -1 when it is poisoned; release is due only
// after 1.
int NamedMutexBase::try_acquire(std::source_location where) {
    if (poisoned()) return -1;
    if (!mutex_.try_lock()) return 0;
    if (poisoned()) {
        mutex_.unlock();
        return -1;
    }
    // A try never waits, so it cannot close a cycle; it is still a nesting
    // that later waits are checked against.
    lock_order::note_acquire(this, name_, where);
    return 1;
}

// Like acquire, but a poisoned lock gives false instead of a throw; release is due only after
// true.
bool NamedMutexBase::acquire_unless_poisoned(std::source_location where) {
    if (poisoned()) return false;
    lock_order::note_acquire(this, name_, where);
    mutex_.lock();
    if (poisoned()) {
        mutex_.unlock();
        lock_order::note_release(this);
        return false;
    }
    return true;
}

void NamedMutexBase::release(bool unwinding) {
    // Set before the unlock, so a thread waiting in acquire sees it in its second look.
    if (unwinding) poisoned_.store(true, std::memory_order_release);
    mutex_.unlock();
    lock_order::note_release(this);
}

namespace lock_order {

#if PEMU_LOCK_ORDER_CHECK

namespace {

struct Pair {
    std::string_view outer;
    std::string_view inner;
};

// The declared nestings of a session's locks (outer taken first).
constexpr std::array declared_order{
    Pair{"reducer", "status"},
    Pair{"reducer", "ran"},
    Pair{"reducer", "exec at"},
    Pair{"reducer", "needs input"},
    Pair{"reducer", "last turn completed"},
    Pair{"reducer", "program status"},
    Pair{"reducer", "foreground"},
    Pair{"ran", "exec at"},
    Pair{"screen", "progress"},
    Pair{"screen", "program status"},
    Pair{"screen", "title"},
    Pair{"screen", "foreground"},
    Pair{"screen", "requested size"},
    Pair{"screen", "history swap"},
    Pair{"remote grid", "status"},
    Pair{"status", "needs input"},
    Pair{"needs input", "last turn completed"},
    Pair{"last turn completed", "log"},
    Pair{"log", "ran"},
};

// Pairs that never nest, in either order.
constexpr std::array never_together{
    Pair{"screen", "reducer"},
};

// Locks that are never taken while these are held.
constexpr std::array never_inside{
    Pair{"screen", "log"},
    Pair{"screen", "pty"},
    Pair{"reducer", "log"},
    Pair{"reducer", "pty"},
};

struct Held {
    const void* lock;
    std::string name;
};

// Belongs to one thread, so it needs no lock of its own.
thread_local std::vector<Held> held_here;

struct Graph {
    std::mutex mutex;
    // Maps a lock's name to the names taken while it was held; guarded by mutex, as is handler.
    std::map<std::string, std::set<std::string>, std::less<>> after;
    std::function<void(const Violation&)> handler;

    Graph() { seed(); }
    void seed() {
        after.clear();
        for (const auto& pair : declared_order) {
            after[std::string(pair.outer)].insert(std::string(pair.inner));
        }
    }
    // Whether `to` is reachable from `from` through seen nestings.
    bool reaches(const std::string& from, const std::string& to) const {
        // Walks the graph depth first; visited keeps a loop in the nestings from running forever.
        std::vector<std::string> pending{from};
        std::set<std::string> visited;
        while (!pending.empty()) {
            std::string name = std::move(pending.back());
            pending.pop_back();
            if (name == to) return true;
            if (!visited.insert(name).second) continue;
            if (auto it = after.find(name); it != after.end()) {
                pending.insert(pending.end(), it->second.begin(), it->second.end());
            }
        }
        return false;
    }
};

Graph& graph() {
    static Graph* instance = new Graph();  // never destroyed: threads may outlive statics
    return *instance;
}

template <std::size_t N>
bool listed(const std::array<Pair, N>& table, std::string_view outer, std::string_view inner,
            bool either_order) {
    for (const auto& pair : table) {
        if (pair.outer == outer && pair.inner == inner) return true;
        if (either_order && pair.outer == inner && pair.inner == outer) return true;
    }
    return false;
}

// A fatal violation is recorded at the place that took the lock and under
// its function's name (the frames of the lock and of the checker in between
// lie ahead of that place in the trace); out of line, so that the
// fatal-error hook can leave this frame out.
__attribute__((noinline, noipa)) void report(const Violation& violation,
                                             const std::function<void(const Violation&)>& handler) {
    if (handler) {
        handler(violation);
        return;
    }
    platform::diagnostic_as_is("pemu-engine: lock order: \"" + violation.inner +
                               "\" taken while holding \"" + violation.outer + "\" (" +
                               violation.reason + ")");
    platform::fatal_error_for(violation.where, platform::reporter_address(&report));
}

}  // namespace

void set_violation_handler(std::function<void(const Violation&)> handler) {
    auto& g = graph();
    const std::lock_guard lock(g.mutex);
    g.handler = std::move(handler);
}

// Forgets the nestings seen at run time and goes back to the declared ones; the handler and the
// threads' held locks stay.
void reset_observed() {
    auto& g = graph();
    const std::lock_guard lock(g.mutex);
    g.seed();
}

void note_acquire(const void* lock, std::string_view name, std::source_location where) {
    std::vector<Violation> found;
    std::function<void(const Violation&)> handler;
    {
        auto& g = graph();
        const std::lock_guard guard(g.mutex);
        for (const auto& outer : held_here) {
            if (outer.lock == lock) {
                found.push_back(
                    {outer.name, std::string(name), "taken twice by one thread", where});
                continue;
            }
            // reaches finds a name from itself at once, so without this line two objects' locks of
            // one name would be reported as a reversal.
            if (outer.name == name) continue;  // the same lock of another object
            if (listed(never_together, outer.name, name, true)) {
                found.push_back({outer.name, std::string(name), "never held together", where});
            } else if (listed(never_inside, outer.name, name, false)) {
                found.push_back({outer.name, std::string(name), "never taken inside", where});
            } else if (g.reaches(std::string(name), outer.name)) {
                // The nestings "reducer", "status", "needs input" are declared, so taking
                // "reducer" while holding "needs input" is reported: the walk from "reducer"
                // arrives at "needs input".
                found.push_back(
                    {outer.name, std::string(name), "reverses an earlier order", where});
            } else {
                // Recorded only when the pair passes the checks above, so a reversal does not
                // become an accepted order.
                g.after[outer.name].insert(std::string(name));
            }
        }
        // Copied so that report runs after the graph's mutex is released; a handler that takes a
        // named lock would otherwise block on it.
        handler = g.handler;
    }
    // Pushed even after a violation, so the matching note_release finds its entry.
    held_here.push_back({lock, std::string(name)});
    for (const auto& violation : found) report(violation, handler);
}

void note_release(const void* lock) {
    // Newest first, so of two entries for one lock the later goes; next(it).base() is the forward
    // iterator to the same element.
    for (auto it = held_here.rbegin(); it != held_here.rend(); ++it) {
        if (it->lock == lock) {
            held_here.erase(std::next(it).base());
            return;
        }
    }
}

#else

void set_violation_handler(std::function<void(const Violation&)>) {}
void reset_observed() {}
void note_acquire(const void*, std::string_view, std::source_location) {}
void note_release(const void*) {}

#endif

}  // namespace lock_order

}  // namespace pemu::engine
