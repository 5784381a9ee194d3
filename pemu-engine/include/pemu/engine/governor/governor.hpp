#pragma once
// The resource governor: the thread "pemu-governor" that every interval
// measures the process tree of each governed session (memory, CPU time, and
// now and then its listening ports), takes the measurement and the
// session's links into the registry, follows how quiet each session has
// been, and freezes the sessions that are idle and quiet too long, quiet
// ones past the hard memory limit, and, while all governed sessions
// together use more than their share of the machine's memory, the least
// recently active quiet ones. The freeze itself is the registry's.
//
// The thread owns its liveness memory, its candidate list and its process
// table. It takes the registry's lock only for short spans (the governed
// records, one live session's facts, one sample, one freeze) and never
// while it reads /proc; events go out after the lock is released. The
// settings sit behind their own mutex, copied once per wait and per sweep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pemu/engine/pr_monitor/wake.hpp"
#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {
class AttachHub;
}

namespace pemu::engine::governor {

inline constexpr std::uint64_t fallback_physical_memory = 17'179'869'184;  // 16 GiB

// The governor's settings, shared with `governor.configure`, which sets the
// idle threshold and the hard limit; the rest keep their defaults.
struct GovernorConfig {
    std::chrono::milliseconds interval{30'000};
    // 0 or less: no idle hibernation.
    double idle_threshold_seconds = 3600.0;
    std::uint64_t hard_memory_bytes = 17'179'869'184;  // 16 GiB
    // Share of physical memory all governed sessions together may use.
    double pressure_fraction = 0.9;
    // How long a session must be inactive before a memory reason freezes it.
    double memory_quiet_seconds = 1800.0;
    // Frozen sessions are measured again on every n-th sweep.
    std::uint64_t parked_sample_every = 5;
    // CPU time per wall time between two sweeps that still counts as quiet.
    double quiet_cpu_fraction = 0.03;
    // Output between two sweeps must stay below this to count as quiet.
    std::uint64_t quiet_output_bytes = 1024;
    // Sample the ports of attached sessions; a listening session is never frozen.
    bool port_check = true;
};

using SharedConfig = NamedMutex<GovernorConfig>;

// One observation of a session's process tree.
struct Observation {
    std::vector<std::int32_t> pids;  // ascending
    double at_ms = 0;                // milliseconds since the epoch
    std::uint64_t cpu_ns = 0;        // total CPU time of the tree
    std::uint64_t output = 0;        // the output log's end offset
};

// Whether a session stayed quiet since its last observation, and since when.
struct Quietness {
    bool quiet = false;
    double quiet_since_ms = 0;  // meaningful only when quiet
};

// The last observation of each session. A session seen for the first time
// is never quiet, so after a restart nothing is frozen for idleness before
// its second observation.
class Liveness {
  public:
    Quietness observe(const std::string& id, const Observation& sample, const GovernorConfig& config);
    void forget(std::string_view id);
    // Forgets every session not among `ids`.
    void retain(const std::set<std::string, std::less<>>& ids);
    std::size_t size() const { return tracked_.size(); }

  private:
    struct Tracked {
        Observation last;
        double quiet_since_ms = 0;
    };
    std::map<std::string, Tracked, std::less<>> tracked_;
};

// The latest of the record's last completed turn, update and last sighting
// (values that are not numbers ignored; its creation when none is one) and
// the moment it turned quiet.
double last_activity(const proto::SessionRecord& record, std::optional<double> quiet_since_ms);

// The memory all governed sessions may use: physical memory times the
// fraction, rounded down, clamped to the 64-bit range.
std::uint64_t memory_budget(std::uint64_t physical_memory, double fraction);

// A session that may be frozen in this sweep.
struct Candidate {
    std::string id;
    std::vector<std::int32_t> pids;
    double last_activity_ms = 0;
    std::uint64_t memory_bytes = 0;
};

// What one sweep measured of one live, awake session.
struct SessionFacts {
    Candidate session;  // id, tree, last activity, memory
    bool hibernated = false;
    bool attached = false;
    bool pinned = false;
    bool listening = false;  // the record lists listening ports
    bool idle = false;       // the status is "idle"
    bool quiet = false;
};

// Tries one freeze; true when the session was frozen.
using Freeze = std::function<bool(const Candidate&, proto::HibernationReason)>;

// The sweep's decisions from what it measured: `parked_memory` is what the
// frozen sessions use. Freezes, in order: quiet idle sessions past the hard
// limit and inactive for the memory time, at once; then, with a positive
// idle threshold, every candidate inactive longer than it; then, while the
// total is over the budget, the remaining candidates inactive for the
// memory time, oldest activity first, each success taking its memory off
// the excess.
void decide(const std::vector<SessionFacts>& sessions, std::uint64_t parked_memory,
            std::uint64_t physical_memory, const GovernorConfig& config, double now_ms,
            const Freeze& freeze);

// The shared objects a sweep works with.
struct Services {
    SharedRegistry registry;
    mutable EventBus events;  // a handle; publishing changes nothing of it
    std::shared_ptr<AttachHub> attach;
    SharedConfig* settings = nullptr;  // outlives the thread
    // Told the sessions a sample changed, so their new links are looked at.
    std::optional<pr_monitor::PrMonitorWake> pr_wake;
};

// One sample into the registry; "session.resources" with what changed.
void apply_sample(const Services& services, std::string_view id,
                  std::optional<std::uint64_t> memory_bytes,
                  std::optional<std::vector<proto::PortInfo>> ports,
                  std::optional<std::vector<proto::SessionArtifact>> links);

// One pass over the governed sessions; sweep numbers start at 1.
void sweep(const Services& services, Liveness& liveness, std::uint64_t number);

// Starts "pemu-governor": the first sweep one interval after the start,
// then one an interval after the end of each. It ends when `stop` is
// requested (looked at every 250 ms). Throws when the thread cannot start.
std::jthread spawn_governor(Services services);

}  // namespace pemu::engine::governor
