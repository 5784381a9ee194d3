// The machine's power around scheduled runs: the wake helper's list of
// wake-ups kept equal to what the pending wake schedules need, the
// attribution of a wake to one of them, the keep-awake child while runs are
// near or working, and the request to sleep again after a woken run.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace pemu::engine::control {

namespace {

constexpr std::int64_t wake_lead_ms = 120'000;
// 35 days in milliseconds.
constexpr std::int64_t wake_horizon_ms = 3'024'000'000;
constexpr std::int64_t new_wake_margin_ms = 60'000;
constexpr std::int64_t confirmed_keep_ms = 600'000;
constexpr std::int64_t attribution_window_ms = 600'000;
constexpr std::int64_t wake_to_return_ms = 60'000;
constexpr std::int64_t run_grace_ms = 120'000;
constexpr std::int64_t run_keep_limit_ms = 14'400'000;

void say(const std::string& line) { platform::diagnostic_as_is(line); }

// C++ division rounds towards zero; this rounds down, so -1500 by 1000 gives -2, not -1. The
// divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

void sorted_unique(std::vector<std::int64_t>& times) {
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
}

// Sends the wanted list to the helper and repeats until the list it sent is still the wanted one.
// The call itself runs without the mutex, so sync_wakes can change the list meanwhile, and the
// comparison at the end of the pass catches that.
void wake_sync_thread(const std::shared_ptr<Scheduler>& shared, const std::stop_token& stop) {
    Scheduler& scheduler = *shared;
    for (;;) {
        std::vector<std::int64_t> snapshot;
        {
            std::lock_guard lock(scheduler.wake_sync_mutex);
            snapshot = scheduler.wake_sync.desired;
        }
        auto answer = scheduler.power.call(wake::Request{wake::SetWakes{snapshot}});
        {
            std::lock_guard lock(scheduler.wake_error_mutex);
            if (answer) {
                scheduler.wake_error.reset();
            } else {
                scheduler.wake_error = answer.error();
            }
        }
        std::lock_guard lock(scheduler.wake_sync_mutex);
        WakeSync& sync = scheduler.wake_sync;
        if (!answer) {
            // With nothing applied, wake_retry_needed reports true until a later sync succeeds.
            sync.applied.reset();
            say("pemu-scheduler: wake sync failed: " + answer.error());
        } else {
            const std::int64_t now = scheduler.clock.wall_ms();
            // Future times are dropped because the new list replaces them. Past ones stay for ten
            // minutes, so that a wake that has just happened can still be matched in wake_started.
            std::erase_if(sync.confirmed, [&](std::int64_t t) {
                return t > now || t < now - confirmed_keep_ms;
            });
            sync.confirmed.insert(sync.confirmed.end(), snapshot.begin(), snapshot.end());
            sorted_unique(sync.confirmed);
            sync.applied = snapshot;
        }
        // An exit in between leaves the rest to the next engine's first pass.
        if (sync.desired == snapshot || stop.stop_requested()) {
            // Cleared under the same lock as the comparison. A later change therefore finds the
            // flag down and starts a new thread, and no change falls between the two.
            sync.in_flight = false;
            return;
        }
    }
}

}  // namespace

// Turns the pending runs into a sorted list of wake times without duplicates. The confirmed list
// must be sorted, since it is searched by halves.
std::vector<std::int64_t> wanted_wakes(const std::map<std::string, Pending>& pending,
                                       const std::vector<std::int64_t>& confirmed,
                                       std::int64_t now) {
    std::vector<std::int64_t> wanted;
    for (const auto& [id, entry] : pending) {
        if (!entry.wake_mac) continue;
        // Two minutes before the run, rounded down to a whole second: due at 500,900 gives 380,900
        // and then 380,000.
        const std::int64_t t = floor_div(entry.due - wake_lead_ms, 1000) * 1000;
        if (t <= now || t > now + wake_horizon_ms) continue;
        // A wake-up less than a minute away is never newly asked for, but
        // one already set is not withdrawn.
        if (t <= now + new_wake_margin_ms &&
            !std::binary_search(confirmed.begin(), confirmed.end(), t)) {
            continue;
        }
        wanted.push_back(t);
    }
    sorted_unique(wanted);
    // The list is sorted, so the cut drops the latest times and keeps the nearest.
    if (wanted.size() > wake::max_wake_times) wanted.resize(wake::max_wake_times);
    return wanted;
}

// Works out the wanted wakes and starts a thread to send them if none is running. Both mutexes are
// taken in this order, state first, and are released before the thread starts.
void Scheduler::sync_wakes(std::int64_t now) {
    {
        std::lock_guard state_lock(state_mutex);
        std::lock_guard sync_lock(wake_sync_mutex);
        wake_sync.desired = wanted_wakes(state.pending, wake_sync.confirmed, now);
        // Set here and not cleared here, so a list that becomes empty is still sent and old
        // wake-ups are withdrawn. An engine that never wanted a wake does not call the helper from
        // here.
        if (!wake_sync.desired.empty()) wakes_used.store(true);
        if (wake_sync.in_flight || !wakes_used.load()) return;
        if (wake_sync.applied && *wake_sync.applied == wake_sync.desired) return;
        wake_sync.in_flight = true;
    }
    bool started = false;
    try {
        started = threads->start(
            "pemu-wake-sync",
            [self = shared_from_this()](std::stop_token stop) { wake_sync_thread(self, stop); });
    } catch (const std::system_error&) {
    }
    // A refused or failed start must take the flag back, or every later sync would return early,
    // waiting for a thread that does not exist.
    if (!started) {
        std::lock_guard lock(wake_sync_mutex);
        wake_sync.in_flight = false;
    }
}

bool Scheduler::wake_retry_needed() {
    if (!wakes_used.load()) return false;
    std::lock_guard lock(wake_sync_mutex);
    return !wake_sync.applied || *wake_sync.applied != wake_sync.desired;
}

// Finds the confirmed wake that may have ended the last sleep gap. The time asked about must be
// within ten minutes after the gap's end, and the wake inside the gap and at most a minute before
// its end. For a gap from 100,000 to 500,000, a wake at 480,000 fits and one at 430,000 does not.
std::optional<std::int64_t> Scheduler::wake_started(std::int64_t t) {
    std::pair<std::int64_t, std::int64_t> gap;
    {
        std::lock_guard lock(sleep_gap_mutex);
        if (!sleep_gap) return std::nullopt;
        gap = *sleep_gap;
    }
    const auto [from, to] = gap;
    if (t - to < 0 || t - to > attribution_window_ms) return std::nullopt;
    std::lock_guard lock(wake_sync_mutex);
    for (std::int64_t w : wake_sync.confirmed) {
        if (from <= w && w <= to && to - w <= wake_to_return_ms) return w;
    }
    return std::nullopt;
}

// Matching times are not proof, since the user may have opened the machine at that moment. The
// helper must also report a timer wake; if it cannot be asked, no wake is credited.
std::optional<std::int64_t> Scheduler::attributed_wake(std::int64_t fired_at_ms) {
    const auto w = wake_started(fired_at_ms);
    if (!w) return std::nullopt;
    auto answer = power.call(wake::Request{wake::Status{}});
    if (answer && answer->timer_wake) return w;
    return std::nullopt;
}

void Scheduler::promote_observed_wake(std::int64_t now) {
    if (!wake_started(now)) return;
    auto child = power.command({"-u", "-t", "5"});
    if (!child) return;
    try {
        // Left detached: it holds nothing but its own child, and an exit
        // that waited for the helper's answer would only come later.
        std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    } catch (const std::system_error&) {
    }
}

// Can be called on every pass: a child that still runs is kept, and one that has ended is
// replaced. The child is given this process's id to watch, so that it does not outlive the engine.
void Scheduler::set_keep_awake(bool on) {
    std::lock_guard lock(caffeinate_mutex);
    if (on) {
        if (caffeinate_child) {
            auto running = caffeinate_child->try_wait();
            if (running && !running->has_value()) return;
        }
        caffeinate_child = power.command({"-i", "-w", std::to_string(::getpid())});
        return;
    }
    if (!caffeinate_child) return;
    (void)caffeinate_child->kill(SIGKILL);
    (void)caffeinate_child->wait();
    caffeinate_child.reset();
}

// Tells whether the machine must stay awake, and on the way drops finished runs and may ask for
// sleep. The three locks are taken in a fixed order: runs, registry, sleep time.
bool keep_awake_wanted(const HandlerContext& server, std::int64_t now, bool soon) {
    Scheduler& scheduler = *server.scheduler();
    bool keep = soon || scheduler.keep_awake_runs.load() > 0;
    std::optional<std::int64_t> sleep_from;
    {
        std::lock_guard runs_lock(scheduler.active_runs_mutex);
        auto guard = server.registry()->lock_unless_poisoned();
        std::lock_guard since_lock(scheduler.sleep_since_mutex);
        auto busy = [](const proto::SessionRecord& record) {
            using Case = proto::SessionStatus::Case;
            const auto which = record.status.which;
            return which == Case::starting || which == Case::working || which == Case::needs_input ||
                   which == Case::unknown;
        };
        auto& runs = scheduler.active_runs;
        for (auto run = runs.begin(); run != runs.end();) {
            std::optional<proto::SessionRecord> record;
            if (guard) record = (**guard).record(run->session_id);
            if (record && busy(*record)) {
                run->idle_since.reset();
                // After four hours a run no longer counts as the reason for the wake, so its end
                // will not send the machine to sleep.
                if (now - run->started >= run_keep_limit_ms) run->woke.reset();
                ++run;
                continue;
            }
            if (!run->idle_since) run->idle_since = now;
            const std::int64_t age = now - run->started;
            const std::int64_t idle = now - *run->idle_since;
            // A run younger than two minutes is kept even if it looks idle, as its session may not
            // have started working yet.
            if (age < run_grace_ms) {
                ++run;
                continue;
            }
            // Two idle minutes end a run. One that went idle at 300,000 is removed at 420,000, and
            // if it was woken for, the earliest such wake is remembered as the time to sleep from.
            if (idle >= run_grace_ms && run->woke) {
                scheduler.sleep_since =
                    scheduler.sleep_since ? std::min(*scheduler.sleep_since, *run->woke) : *run->woke;
            }
            if (age >= run_keep_limit_ms) run->woke.reset();
            if (idle >= run_grace_ms) {
                run = runs.erase(run);
            } else {
                ++run;
            }
        }
        for (const auto& run : runs) {
            if (now - run.started < run_keep_limit_ms) keep = true;
        }
        // Sleep is asked for only when no run is left or on its way and no session at all is busy,
        // including those the user started. Otherwise the remembered time stays for a later pass.
        if (!keep && runs.empty() && scheduler.runs_in_flight.load() == 0 && scheduler.sleep_since &&
            guard) {
            const auto records = (**guard).records();
            if (std::none_of(records.begin(), records.end(), busy)) {
                sleep_from = scheduler.sleep_since;
                scheduler.sleep_since.reset();
            }
        }
    }
    if (sleep_from) {
        // The keep-awake child goes first, as it would hold off the very sleep asked for next. The
        // locks above are already released, so a slow helper blocks nobody.
        scheduler.set_keep_awake(false);
        const std::int64_t since_ms = std::max<std::int64_t>(now - *sleep_from, 0);
        // Rounded up to whole seconds and at least 60: 90,001 ms gives 91.
        const std::uint64_t idle_secs =
            std::max<std::uint64_t>(60, static_cast<std::uint64_t>((since_ms + 999) / 1000));
        auto answer = scheduler.power.call(wake::Request{wake::SleepIfIdle{idle_secs, *sleep_from}});
        if (answer) {
            say(std::string("pemu-scheduler: sleep after run: slept=") +
                (answer->slept ? "true" : "false"));
        } else {
            say("pemu-scheduler: sleep after run failed: " + answer.error());
        }
    }
    return keep;
}

}  // namespace pemu::engine::control
