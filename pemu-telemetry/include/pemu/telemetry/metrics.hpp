#pragma once

// Counters and timings that any code counts or times by a fixed name, from
// any thread, gathered until the next drain. Nothing is kept while the
// recorder is off.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry::metrics {

// Upper bounds in milliseconds of the first 20 buckets; bucket 20 holds the rest.
inline constexpr std::array<double, 20> bucket_bounds = {
    0.25, 0.5, 1, 2, 4, 8, 12, 16, 24, 33, 50, 75, 100, 150, 250, 500, 1000, 2500, 5000, 10000};

struct Histogram {
    std::uint64_t count = 0;
    double sum = 0;
    double max = 0;
    std::array<std::uint64_t, 21> buckets{};

    // One sample; negative counts as 0, a sample that is not finite is ignored.
    void add(double ms);
    // Never above the largest sample.
    double quantile(double q) const;
    // "n", "avg", "p50", "p90", "p99", "max".
    Value summary() const;
};

void count(StaticText name, std::uint64_t n);
void observe(StaticText name, std::chrono::nanoseconds elapsed);
void observe_ms(StaticText name, double ms);
// The counters and the timings' summaries since the last drain, each sorted
// by name; none when nothing was counted or observed.
std::optional<std::pair<Value, Value>> drain();

}  // namespace pemu::telemetry::metrics
