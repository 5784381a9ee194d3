#pragma once

// The pump of a direct session: one thread that moves everything the child
// writes on its pseudo-terminal into the output log and the headless screen,
// answers the screen's terminal replies, runs the status reducer once per
// burst of output, ticks the reducer and the foreground samples, and finally
// records how the child ended. `apply` stores a reducer outcome in the
// shared record for every kind of pump.

#include <chrono>
#include <memory>
#include <string>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/engine/status/outcome.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine {

inline constexpr std::size_t pump_read_size = 65536;
inline constexpr std::chrono::milliseconds fast_poll{100};
inline constexpr std::chrono::milliseconds slow_poll{1000};
inline constexpr std::chrono::milliseconds tick_interval{100};
inline constexpr std::chrono::milliseconds burst_quiet{8};
inline constexpr std::chrono::milliseconds burst_repaint{16};
inline constexpr std::size_t burst_byte_limit = 1'048'575;
inline constexpr std::chrono::milliseconds default_blank_ceiling{80};
inline constexpr std::chrono::milliseconds max_blank_ceiling{5000};
inline constexpr std::chrono::seconds release_reap_limit{4};

// The longest a pump keeps coalescing while the screen is blank, from
// PEMUTAL_BLANK_REPAINT_CEILING_MS (read on every call).
std::chrono::milliseconds blank_repaint_ceiling();
std::chrono::milliseconds parse_blank_repaint_ceiling(const char* value);

// Stores a reducer outcome in the shared record.
void apply(Shared& shared, const ReducerOutcome& outcome);

// Whether an exit looks like the system ended the child (a restart or
// shutdown), for an exit the daemon did not ask for.
bool system_restart_suspected(const std::optional<ChildExit>& exit, bool stop_requested);

// The thread body of a direct session. `master` is the pump's own read
// descriptor on the terminal master; it is closed when the pump returns.
void pump(SharedHandle shared, const detect::ManifestEngine& manifests,
          std::shared_ptr<NamedMutex<pty::Pty>> pty, platform::UniqueFd master, std::string agent);

// What the tests count of a pump's work.
struct PumpCounters {
    std::atomic<std::uint64_t> bursts{0};
    std::atomic<std::uint64_t> burst_bytes{0};
};
PumpCounters& pump_counters();

}  // namespace pemu::engine
