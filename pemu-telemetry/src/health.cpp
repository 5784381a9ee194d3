/*
 * A detached background thread sleeps for the given interval, samples the process's resource use
 * and records it as a health event, then records a metrics event if counts or timings were
 * gathered since the last round. Other code adds its own readings through register_gauge; they sit
 * in a mutex-guarded list that health_fields walks for each event. The recorder must be enabled
 * before start_health_sampler is called, or no thread starts.
 */
#include "pemu/telemetry/health.hpp"

#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/platform/processes.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::telemetry::health {

namespace {

std::mutex gauges_mutex;
std::vector<std::pair<StaticText, Gauge>> gauges;

double rounded(double v, int places) {
    const double scale = std::pow(10.0, places);
    return std::round(v * scale) / scale;  // half away from zero
}

// One decimal place: 1,572,864 bytes gives 1.5.
double mebibytes(std::uint64_t bytes) { return rounded(static_cast<double>(bytes) / (1024.0 * 1024.0), 1); }

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void run_sampler(std::chrono::milliseconds interval, Clock::time_point started) {
    platform::set_current_thread_name(sampler_thread_name);
    Clock::time_point last = Clock::now();
    std::uint64_t previous_cpu = platform::processes::self_cpu_ms();
    for (;;) {
        std::this_thread::sleep_for(interval);
        const Clock::time_point now = Clock::now();
        const ProcessStats stats = ProcessStats::current();
        const double window_ms = ms_between(last, now);
        double cpu_pct = 0;
        if (window_ms > 0) {
            // A CPU reading that did not grow counts as 0, since the unsigned subtraction would
            // otherwise wrap. With 150 ms used in a 10,000 ms window the result is 1.5; several
            // busy threads can push it above 100.
            const std::uint64_t used = stats.cpu_ms > previous_cpu ? stats.cpu_ms - previous_cpu : 0;
            cpu_pct = rounded(static_cast<double>(used) / window_ms * 100.0, 1);
        }
        const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
        record("health", Level::info, health_fields(stats, static_cast<std::uint64_t>(uptime), cpu_pct));
        previous_cpu = stats.cpu_ms;
        // Draining empties the registry, so these totals cover only the time since the previous
        // drain. A round with nothing gathered records no metrics event.
        if (auto drained = metrics::drain()) {
            record("metrics", Level::info,
                   {{"window_s", Value::f64(std::round(window_ms / 1000.0))},
                    {"counters", std::move(drained->first)},
                    {"timings", std::move(drained->second)}});
        }
        last = now;
    }
}

}  // namespace

ProcessStats ProcessStats::current() {
    const platform::processes::SelfUsage usage = platform::processes::self_usage();
    ProcessStats stats;
    stats.rss = usage.rss;
    stats.footprint = usage.rss;
    stats.cpu_ms = usage.cpu_ms;
    stats.threads = usage.threads;
    stats.fds = usage.fds;
    stats.fd_limit = usage.fd_limit;
    return stats;
}

void register_gauge(StaticText name, Gauge gauge) {
    std::lock_guard lock(gauges_mutex);
    // Registering a name again replaces its gauge and moves it to the end of the field order.
    std::erase_if(gauges, [&](const auto& entry) { return entry.first == name; });
    gauges.emplace_back(name, std::move(gauge));
}

Fields health_fields(const ProcessStats& stats, std::uint64_t uptime_s, double cpu_pct) {
    Fields fields{{"uptime_s", Value::u64(uptime_s)},
                  {"rss_mb", Value::f64(mebibytes(stats.rss))},
                  {"footprint_mb", Value::f64(mebibytes(stats.footprint))},
                  {"cpu_pct", Value::f64(cpu_pct)},
                  {"cpu_ms", Value::u64(stats.cpu_ms)},
                  {"threads", Value::u64(stats.threads)},
                  {"fds", Value::u64(stats.fds)},
                  {"fd_limit", Value::u64(stats.fd_limit)}};
    // The gauges run while this lock is held, so a gauge must not call register_gauge or
    // health_fields: the mutex is not recursive.
    std::lock_guard lock(gauges_mutex);
    for (const auto& [name, gauge] : gauges) {
        Value value;
        try {
            value = gauge();
        } catch (...) {
            // A gauge that fails reads as null; the sampler goes on.
        }
        fields.add(name, std::move(value));
    }
    return fields;
}

void start_health_sampler(std::chrono::milliseconds interval) {
    if (!is_enabled()) return;
    // Taken in the caller, so uptime counts from this call and not from when the thread first
    // runs.
    const Clock::time_point started = Clock::now();
    try {
        std::thread(run_sampler, interval, started).detach();
    } catch (const std::system_error&) {
        // No sampler: the process runs on without health events.
    }
}

}  // namespace pemu::telemetry::health
