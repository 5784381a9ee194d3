/*
 * Gathers named counters and timing histograms from any thread into one mutex-guarded registry,
 * which drain takes away whole and turns into two field values. The registry is created by the
 * first entry after a drain, so its absence means there is nothing to report. Entries are dropped
 * while the recorder is disabled.
 */
#include "pemu/telemetry/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>

#include "pemu/telemetry/recorder.hpp"

namespace pemu::telemetry::metrics {

namespace {

struct Registry {
    // Names are literals, so the views live as long as the program; the
    // ordered maps hand out the byte order that drain needs.
    std::map<std::string_view, std::uint64_t> counters;
    std::map<std::string_view, Histogram> timings;
};

std::mutex registry_mutex;
std::optional<Registry> registry;

double rounded(double v, int places) {
    const double scale = std::pow(10.0, places);
    return std::round(v * scale) / scale;  // std::round: half away from zero
}

}  // namespace

void Histogram::add(double ms) {
    if (!std::isfinite(ms)) return;
    const double sample = ms < 0 ? 0 : ms;
    ++count;
    sum += sample;
    max = std::max(max, sample);
    // Bounds are inclusive, and a sample above the last one keeps this initial index, so buckets
    // needs one slot more than bucket_bounds.
    std::size_t bucket = bucket_bounds.size();
    for (std::size_t i = 0; i < bucket_bounds.size(); ++i) {
        if (sample <= bucket_bounds[i]) {
            bucket = i;
            break;
        }
    }
    ++buckets[bucket];
}

// Finds the first bucket whose running total reaches the wanted rank and returns its upper bound,
// capped at the largest sample: an estimate, not an exact value. With 5 samples and q 0.5 the rank
// is ceil(2.5) = 3.
double Histogram::quantile(double q) const {
    const double wanted = std::ceil(static_cast<double>(count) * q);
    std::uint64_t target = 1;
    // Converting a double beyond the integer's range is undefined, so the rank is clamped first.
    if (wanted >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        target = std::numeric_limits<std::uint64_t>::max();
    } else if (wanted > 1) {
        target = static_cast<std::uint64_t>(wanted);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < bucket_bounds.size(); ++i) {
        total += buckets[i];
        if (total >= target)
            return std::isnan(max) ? bucket_bounds[i] : std::min(bucket_bounds[i], max);
    }
    // Reached when the rank lies in the overflow bucket, or when there are no samples.
    return max;
}

Value Histogram::summary() const {
    Fields fields;
    fields.add("n", Value::u64(count));
    // The divisor is at least 1, so an empty histogram does not divide by zero.
    fields.add("avg", Value::f64(rounded(
                          sum / static_cast<double>(std::max<std::uint64_t>(count, 1)), 2)));
    fields.add("p50", Value::f64(quantile(0.5)));
    fields.add("p90", Value::f64(quantile(0.9)));
    fields.add("p99", Value::f64(quantile(0.99)));
    fields.add("max", Value::f64(rounded(max, 2)));
    return Value::fields(std::move(fields));
}

void count(StaticText name, std::uint64_t n) {
    if (!is_enabled()) return;
    const std::lock_guard lock(registry_mutex);
    if (!registry) registry.emplace();
    registry->counters[name.text] += n;
}

void observe(StaticText name, std::chrono::nanoseconds elapsed) {
    // Keeps fractions: 1,500,000 ns becomes 1.5 ms.
    observe_ms(name, std::chrono::duration<double, std::milli>(elapsed).count());
}

void observe_ms(StaticText name, double ms) {
    if (!is_enabled() || !std::isfinite(ms)) return;
    const std::lock_guard lock(registry_mutex);
    if (!registry) registry.emplace();
    registry->timings[name.text].add(ms);
}

std::optional<std::pair<Value, Value>> drain() {
    std::optional<Registry> taken;
    {
        const std::lock_guard lock(registry_mutex);
        // Swapping under the lock puts each entry in exactly one drain and leaves the summarising
        // below outside it, so recording threads wait only briefly.
        taken.swap(registry);
    }
    if (!taken) return std::nullopt;
    Fields counters;
    for (const auto& [name, n] : taken->counters) counters.add(StaticText(name), Value::u64(n));
    Fields timings;
    for (const auto& [name, histogram] : taken->timings) {
        timings.add(StaticText(name), histogram.summary());
    }
    return std::pair{Value::fields(std::move(counters)), Value::fields(std::move(timings))};
}

}  // namespace pemu::telemetry::metrics
