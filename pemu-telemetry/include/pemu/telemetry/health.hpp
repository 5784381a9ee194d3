#pragma once

// The health sampler: once a minute one "health" event with the process's
// own resource figures and the value of every registered gauge, then one
// "metrics" event with what was counted and timed since the last one.
// Nothing runs while the recorder is off.

#include <chrono>
#include <cstdint>
#include <functional>

#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::health {

inline constexpr std::string_view sampler_thread_name = "pemu-telemetry-health";

struct ProcessStats {
    std::uint64_t rss = 0;        // bytes
    std::uint64_t footprint = 0;  // bytes; Linux has no separate figure, so the resident size
    std::uint64_t cpu_ms = 0;
    std::uint64_t threads = 0;
    std::uint64_t fds = 0;
    std::uint64_t fd_limit = 0;

    static ProcessStats current();
};

// A named value read on the sampler's thread each time it samples. It must
// not register gauges.
using Gauge = std::function<Value()>;
// Adds the gauge, or replaces the one of that name and moves it to the end.
void register_gauge(StaticText name, Gauge gauge);

// The "health" event's fields: the eight figures, then each gauge in order.
Fields health_fields(const ProcessStats& stats, std::uint64_t uptime_s, double cpu_pct);

// Starts the sampler thread (once the recorder is on); a thread that cannot
// be started leaves the process without health events.
void start_health_sampler(std::chrono::milliseconds interval);

}  // namespace pemu::telemetry::health
