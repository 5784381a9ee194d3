/*
 * Samples the process trees of governed sessions from a timer thread and hibernates those that
 * have been inactive long enough or weigh too heavily on memory. A sweep copies the settings and
 * session records, measures memory, CPU time and output of the live sessions, and lets Liveness
 * compare each measurement with the one before. decide then chooses from these facts alone and
 * calls back into hibernate, which looks for listening ports and freezes under the registry lock.
 * Events go out after that lock is released. A poisoned lock met while gathering ends the sweep
 * before anything is decided.
 */
#include "pemu/engine/governor/governor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/pty/foreground.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::governor {

namespace {

namespace telem = ::pemu::telemetry;

// Upper bound for one sleep of the governor thread, and so roughly for how late it notices a stop
// request.
constexpr auto wait_step = std::chrono::milliseconds(250);
// Counted in sweeps, not in time: with numbers starting at 1, ports are due on sweeps 4, 8, 12 and
// so on.
constexpr std::uint64_t port_sweep_every = 4;

// Wall-clock milliseconds, because the results are compared with the time stamps kept in session
// records. The value can jump when the system clock is set.
double now_ms() { return proto::DateMillis::now().millis; }

// Sums stop at the largest value instead of wrapping: a wrapped total would look small and hide
// memory pressure.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                              : a + b;
}

// The limit itself does not count yet: with 60 seconds, a gap of 60,000 ms is false and 60,001 ms
// is true. Activity stamped in the future gives a negative gap, hence false for a limit of zero or
// more.
bool inactive_for(const Candidate& candidate, double seconds, double now) {
    return now - candidate.last_activity_ms > seconds * 1000.0;
}

const platform::ProcFs& system_procfs() {
    static const platform::ProcFs procfs;
    return procfs;
}

std::vector<pid_t> as_pids(const std::vector<std::int32_t>& ids) {
    return std::vector<pid_t>(ids.begin(), ids.end());
}

// The ports of the tree, or none when they cannot be learned.
std::optional<std::vector<proto::PortInfo>> tree_ports(const std::vector<std::int32_t>& pids) {
    auto ports = pty::foreground::listening_ports_of(as_pids(pids), system_procfs());
    if (!ports) return std::nullopt;
    return std::move(*ports);
}

std::uint64_t tree_memory(const std::vector<std::int32_t>& pids) {
    std::uint64_t total = 0;
    for (const std::int32_t pid : pids) {
        // A process whose figures cannot be read counts as nothing.
        if (auto bytes = system_procfs().memory_footprint(pid)) total = saturating_add(total, *bytes);
    }
    return total;
}

// Processes whose figures cannot be read add nothing, so the sum can fall between sweeps when one
// exits. Liveness::observe takes such a fall as activity.
std::uint64_t tree_cpu(const std::vector<std::int32_t>& pids) {
    std::uint64_t total = 0;
    for (const std::int32_t pid : pids) {
        if (auto stat = system_procfs().stat(pid)) total = saturating_add(total, platform::cpu_nanoseconds(*stat));
    }
    return total;
}

std::string_view reason_word(proto::HibernationReason reason) {
    return reason == proto::HibernationReason::idle ? "idle" : "memory_pressure";
}

// What the sweep reads of a live session under the registry's lock.
struct LiveFacts {
    // Root of the process walk. The sweep skips values below 2, so neither 0 nor the init process
    // is ever taken for a session's child.
    std::int32_t child = 0;
    std::vector<proto::SessionArtifact> links;
    // Compared between two sweeps to see how much the session has printed.
    std::uint64_t output = 0;
};

// An empty result has two meanings: with poisoned set the whole sweep must stop, without it just
// this session is gone or not live. The facts are copied out so the slow measuring runs without
// the registry lock.
std::optional<LiveFacts> live_facts(const Services& services, const std::string& id, bool& poisoned) {
    auto guard = services.registry->lock_unless_poisoned();
    if (!guard) {
        poisoned = true;
        return std::nullopt;
    }
    const std::shared_ptr<Session> session = engine_session((*guard)->get(id));
    if (!session) return std::nullopt;
    return LiveFacts{session->shared()->child_pid.load(), session->artifacts(), session->output_tail()};
}

// Freezes one candidate unless its tree listens on a port.
bool hibernate(const Services& services, const GovernorConfig& config, const Candidate& candidate,
               proto::HibernationReason reason) {
    // The ports are looked up afresh here, before the registry lock is taken, because the sweep
    // looks them up for attached sessions alone and decide passes on unattached ones.
    if (config.port_check) {
        // Ports that cannot be learned veto nothing.
        if (auto ports = tree_ports(candidate.pids); ports && !ports->empty()) {
            if (telem::is_enabled()) {
                telem::record("governor.freeze_vetoed", telem::Level::debug,
                              {{"session", telem::Value::text(telem::value::id(candidate.id))},
                               {"reason", telem::Value::static_text("listening_port")},
                               {"ports", telem::Value::u64(ports->size())}});
            }
            // The ports just found are handed on as a sample, so the look-up that stopped the
            // freeze also informs the registry.
            apply_sample(services, candidate.id, std::nullopt, std::move(*ports), std::nullopt);
            return false;
        }
    }
    // Copied under the lock and published after it, so that event delivery does not run while the
    // registry is held.
    std::optional<proto::SessionRecord> record;
    {
        auto guard = services.registry->lock_unless_poisoned();
        if (!guard) return false;
        Registry& registry = **guard;
        // A refusal returns false, which lets decide keep the session as a candidate for its
        // memory step.
        if (auto frozen = registry.hibernate(candidate.id, reason); !frozen) {
            if (telem::is_enabled()) {
                telem::record("governor.freeze_failed", telem::Level::warn,
                              {{"session", telem::Value::text(telem::value::id(candidate.id))},
                               {"io", telem::value::io_error(frozen.error())}});
            }
            return false;
        }
        if (telem::is_enabled()) {
            // The clock may have been set back since the last activity; without the floor of zero
            // the cast to an unsigned number would be undefined.
            const double idle_ms = std::max(0.0, now_ms() - candidate.last_activity_ms);
            telem::record("governor.freeze", telem::Level::info,
                          {{"session", telem::Value::text(telem::value::id(candidate.id))},
                           {"reason", telem::Value::static_text(telem::StaticText(reason_word(reason)))},
                           {"idle_s", telem::Value::u64(static_cast<std::uint64_t>(idle_ms / 1000.0))},
                           {"footprint_mb", telem::Value::u64(candidate.memory_bytes / 1'048'576)},
                           {"processes", telem::Value::u64(candidate.pids.size())},
                           {"idle_threshold_s", telem::Value::f64(config.idle_threshold_seconds)}});
        }
        // At once, or by the flusher when the last write is very recent.
        registry.persist();
        record = registry.record(candidate.id);
    }
    if (record) services.events.publish_encoded("session.updated", *record, candidate.id);
    return true;
}

}  // namespace

// ---- liveness ----

Quietness Liveness::observe(const std::string& id, const Observation& sample, const GovernorConfig& config) {
    // A first sample has nothing to be compared with, so it is not quiet, but its time already
    // starts the quiet stretch.
    auto it = tracked_.find(id);
    if (it == tracked_.end()) {
        tracked_.emplace(id, Tracked{sample, sample.at_ms});
        return {};
    }
    Tracked& entry = it->second;
    // The CPU allowance grows with the time between samples. With a fraction of 0.01 and 30,000 ms
    // between them, the tree may use 300,000,000 ns, which is 0.3 seconds.
    const double elapsed_ms = sample.at_ms - entry.last.at_ms;
    // A changed set of processes, a clock that stood still or a counter that fell breaks the
    // quiet. The >= tests come before the subtractions, since unsigned differences would wrap.
    const bool quiet = elapsed_ms > 0 && sample.pids == entry.last.pids &&
                       sample.cpu_ns >= entry.last.cpu_ns &&
                       static_cast<double>(sample.cpu_ns - entry.last.cpu_ns) <=
                           config.quiet_cpu_fraction * elapsed_ms * 1'000'000.0 &&
                       sample.output >= entry.last.output &&
                       sample.output - entry.last.output < config.quiet_output_bytes;
    // Replaced on quiet samples too: each comparison covers one interval, and small amounts of
    // work do not add up over many sweeps.
    entry.last = sample;
    if (!quiet) {
        entry.quiet_since_ms = sample.at_ms;
        return {};
    }
    // Reports when the stretch began, not the present time. Samples at 0, 30 and 60 seconds, the
    // last two quiet, give 0 both times.
    return {true, entry.quiet_since_ms};
}

// Used once a session is frozen, so that after a thaw it starts over with a first sample instead
// of being compared with figures from before.
void Liveness::forget(std::string_view id) {
    if (auto it = tracked_.find(id); it != tracked_.end()) tracked_.erase(it);
}

// Drops sessions that are no longer governed; otherwise the map would grow with every session that
// ever ran.
void Liveness::retain(const std::set<std::string, std::less<>>& ids) {
    std::erase_if(tracked_, [&](const auto& entry) { return !ids.contains(entry.first); });
}

// ---- decisions ----

double last_activity(const proto::SessionRecord& record, std::optional<double> quiet_since_ms) {
    // Takes the latest usable stamp. NaN is skipped because comparisons with it are false and it
    // could otherwise stick as the maximum.
    std::optional<double> latest;
    const auto take = [&](std::optional<double> value) {
        if (!value || std::isnan(*value)) return;
        if (!latest || *value > *latest) latest = *value;
    };
    take(record.last_turn_completed_at ? std::optional(record.last_turn_completed_at->millis) : std::nullopt);
    take(record.updated_at.millis);
    take(record.last_seen_at ? std::optional(record.last_seen_at->millis) : std::nullopt);
    double activity = latest.value_or(record.created_at.millis);
    // The start of the quiet stretch can move activity later but not earlier: a record stamped
    // 1,000 with quiet since 5,000 gives 5,000, as the tree was still busy then.
    if (quiet_since_ms && !std::isnan(*quiet_since_ms)) activity = std::max(activity, *quiet_since_ms);
    return activity;
}

std::uint64_t memory_budget(std::uint64_t physical_memory, double fraction) {
    const double budget = std::floor(static_cast<double>(physical_memory) * fraction);
    // Written as a negation so that NaN ends here as well as zero and negative budgets.
    if (!(budget > 0)) return 0;
    // The literal rounds to 2^64 as a double, the first value that no longer fits; casting it
    // would be undefined.
    if (budget >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(budget);
}

// Works in three steps: sessions over the hard limit, then long idle ones, then the least recently
// active while the total exceeds the budget. It touches no locks or processes itself; freeze does
// the work and reports whether it succeeded.
void decide(const std::vector<SessionFacts>& sessions, std::uint64_t parked_memory,
            std::uint64_t physical_memory, const GovernorConfig& config, double now,
            const Freeze& freeze) {
    std::uint64_t total = parked_memory;
    std::vector<Candidate> candidates;
    for (const SessionFacts& facts : sessions) {
        // Added before the exclusions, so attached, pinned and busy sessions raise the pressure
        // although they cannot be frozen.
        total = saturating_add(total, facts.session.memory_bytes);
        if (facts.hibernated || facts.attached || facts.pinned || facts.listening || !facts.idle ||
            !facts.quiet) {
            continue;
        }
        // Size alone is not enough: the session must also have been inactive for the memory quiet
        // time.
        if (facts.session.memory_bytes > config.hard_memory_bytes &&
            inactive_for(facts.session, config.memory_quiet_seconds, now)) {
            // Frozen or not, it is no candidate of this sweep.
            (void)freeze(facts.session, proto::HibernationReason::memory_pressure);
            continue;
        }
        candidates.push_back(facts.session);
    }

    // A threshold of zero or less switches off idle freezing and leaves the candidates to the
    // memory step.
    if (config.idle_threshold_seconds > 0) {
        std::vector<Candidate> remaining;
        for (auto& candidate : candidates) {
            // The time test stands first, so freeze, with its port look-up, runs just for sessions
            // that are due.
            const bool frozen = inactive_for(candidate, config.idle_threshold_seconds, now) &&
                                freeze(candidate, proto::HibernationReason::idle);
            // A failed freeze stays, so the memory step may try it again.
            if (!frozen) remaining.push_back(std::move(candidate));
        }
        candidates = std::move(remaining);
    }

    const std::uint64_t budget = memory_budget(physical_memory, config.pressure_fraction);
    if (total <= budget) return;
    std::uint64_t excess = total - budget;
    // Longest inactive first. The stable sort keeps equal times in sweep order, which makes the
    // choice repeatable.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.last_activity_ms < b.last_activity_ms;
    });
    for (const Candidate& candidate : candidates) {
        if (excess == 0) break;
        if (!inactive_for(candidate, config.memory_quiet_seconds, now)) continue;
        if (freeze(candidate, proto::HibernationReason::memory_pressure)) {
            // Capped so the unsigned excess cannot wrap. With 300 MB over and candidates of 200
            // and 250 MB, the first leaves 100, the second leaves 0 and the loop ends.
            excess -= std::min(excess, candidate.memory_bytes);
        }
    }
}

// ---- the sweep ----

void apply_sample(const Services& services, std::string_view id, std::optional<std::uint64_t> memory_bytes,
                  std::optional<std::vector<proto::PortInfo>> ports,
                  std::optional<std::vector<proto::SessionArtifact>> links) {
    // An empty optional means "not measured", so callers can pass on one kind of figure alone. The
    // registry decides whether the sample makes an event.
    std::optional<SessionResourcesEvent> event;
    {
        auto guard = services.registry->lock_unless_poisoned();
        if (!guard) return;
        event = (*guard)->apply_resource_sample(id, memory_bytes, std::move(ports), std::move(links));
    }
    if (!event) return;
    services.events.publish_encoded("session.resources", *event, std::string(id));
    // Only new links concern the pull-request monitor: memory moves on
    // nearly every sample and would cut its back-off short.
    if (services.pr_wake && event->artifacts) {
        auto wake = *services.pr_wake;
        wake.wake_session(std::string(id));
    }
}

void sweep(const Services& services, Liveness& liveness, std::uint64_t number) {
    GovernorConfig config;
    {
        // One copy serves the whole sweep, so a settings change cannot make its steps disagree.
        auto settings = services.settings->lock_unless_poisoned();
        if (!settings) return;
        config = **settings;
    }
    std::vector<proto::SessionRecord> governed;
    {
        auto guard = services.registry->lock_unless_poisoned();
        if (!guard) return;
        governed = (*guard)->governed_records();
    }
    std::set<std::string, std::less<>> ids;
    for (const auto& record : governed) ids.insert(record.id.value);
    // Done before sampling, so ids that left the registry since the last sweep carry no old
    // figures along.
    liveness.retain(ids);

    // Zero switches the sampling of parked sessions off; testing it first also avoids a division
    // by zero.
    const bool parked_due = config.parked_sample_every != 0 && number % config.parked_sample_every == 0;
    const bool ports_due = config.port_check && number % port_sweep_every == 0;
    std::uint64_t parked_memory = 0;
    std::vector<SessionFacts> sampled;
    // Captured on first need and dropped after each port look-up, which may
    // find processes the table does not know yet.
    std::optional<ProcessTable> table;

    for (const proto::SessionRecord& record : governed) {
        const std::string& id = record.id.value;
        // Frozen sessions are not candidates, but their memory still counts towards the total.
        // Between due samples the figure from the record stands in.
        if (record.hibernation) {
            liveness.forget(id);
            std::uint64_t memory = record.memory_bytes.value_or(0);
            if (parked_due) {
                memory = tree_memory(record.hibernation->tree_pids);
                apply_sample(services, id, memory, std::nullopt, std::nullopt);
            }
            parked_memory = saturating_add(parked_memory, memory);
            continue;
        }
        bool poisoned = false;
        const std::optional<LiveFacts> live = live_facts(services, id, poisoned);
        if (poisoned) return;
        // The session may have ended since the records were copied, or have no usable child; it is
        // then left out of the sample.
        if (!live || live->child < 2) continue;

        if (!table) table = ProcessTable::capture();
        std::vector<std::int32_t> pids;
        for (const auto& process : process_tree::walk(*table, {static_cast<pid_t>(live->child)})) {
            pids.push_back(process.pid);
        }
        // Liveness compares the lists element by element, so the order must not depend on the
        // walk.
        std::sort(pids.begin(), pids.end());

        const std::uint64_t memory = tree_memory(pids);
        const bool attached = services.attach && services.attach->has_sinks(id);
        std::optional<std::vector<proto::PortInfo>> ports;
        // Unattached sessions are left out because hibernate checks their ports right before a
        // freeze.
        if (ports_due && attached) {
            table.reset();
            ports = tree_ports(pids);
        }
        std::optional<std::vector<proto::SessionArtifact>> links;
        // An empty list is passed as "no news" rather than as an instruction to drop known links.
        if (!live->links.empty()) links = live->links;
        apply_sample(services, id, memory, std::move(ports), std::move(links));

        // The list is copied here because the candidate below takes the original by move.
        const Observation observation{pids, now_ms(), tree_cpu(pids), live->output};
        const Quietness quietness = liveness.observe(id, observation, config);

        SessionFacts facts;
        facts.session = Candidate{
            id, std::move(pids),
            last_activity(record, quietness.quiet ? std::optional(quietness.quiet_since_ms) : std::nullopt),
            memory};
        facts.attached = attached;
        facts.pinned = record.pinned;
        // Comes from the record copied at the start of the sweep, so ports learned a few lines
        // above count from the next sweep on.
        facts.listening = record.listening_ports && !record.listening_ports->empty();
        facts.idle = record.status.which == proto::SessionStatus::Case::idle;
        facts.quiet = quietness.quiet;
        sampled.push_back(std::move(facts));
    }

    const std::uint64_t physical =
        system_procfs().physical_memory().value_or(fallback_physical_memory);
    decide(sampled, parked_memory, physical, config, now_ms(),
           [&](const Candidate& candidate, proto::HibernationReason reason) {
               const bool frozen = hibernate(services, config, candidate, reason);
               // A later thaw must not be compared with samples from before the freeze.
               if (frozen) liveness.forget(candidate.id);
               return frozen;
           });
}

// The thread owns its copy of the services, and the jthread's destructor asks it to stop and joins
// it.
std::jthread spawn_governor(Services services) {
    return std::jthread([services = std::move(services)](std::stop_token stop) {
        platform::set_current_thread_name("pemu-governor");
        Liveness liveness;
        std::uint64_t number = 0;
        (void)run_guarded([&] {
            while (!stop.stop_requested()) {
                std::chrono::milliseconds interval{30'000};
                {
                    // Read anew each round, so a changed interval applies from the next wait. A
                    // poisoned lock ends the governor thread.
                    auto settings = services.settings->lock_unless_poisoned();
                    if (!settings) return;
                    interval = (*settings)->interval;
                }
                const auto until = std::chrono::steady_clock::now() + interval;
                // Sleeps in short steps to see a stop request soon. The last step is cut to the
                // time left; a negative rest makes sleep_for return at once.
                while (std::chrono::steady_clock::now() < until) {
                    if (stop.stop_requested()) return;
                    const auto left = until - std::chrono::steady_clock::now();
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait_step, left));
                }
                if (stop.stop_requested()) return;
                // The first sweep runs after one full interval and has number 1.
                sweep(services, liveness, ++number);
            }
        });
    });
}

}  // namespace pemu::engine::governor
