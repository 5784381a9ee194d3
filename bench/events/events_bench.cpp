// publish_bytes to 50 subscribers that never read (their queues full, so
// every push also drops the oldest event, the steady state of a stalled
// client) against the least any fan-out must do: one shared buffer pushed
// onto 50 mutex-guarded deques of the same bound. The ratio is printed after
// the runs against its target of at most 2x.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pemu/engine/events/event_bus.hpp"

namespace {

constexpr int kSubscribers = 50;
constexpr std::size_t kQueue = 1024;

const std::string& payload() {
    static const std::string text = R"({"sessionId":"s_0123456789abcdef","kind":"bell","at":1765432100000.5})";
    return text;
}

void BM_PublishBytes50(benchmark::State& state) {
    auto bus = pemu::engine::EventBus::with_capacities(4096, 8 * 1024 * 1024, kQueue);
    std::vector<pemu::engine::EventStream> streams;
    for (int i = 0; i < kSubscribers; ++i) streams.push_back(bus.subscribe(std::nullopt, pemu::engine::Filter()));
    const auto bytes = std::make_shared<const std::string>(payload());
    const std::optional<std::string> session = std::string("s_0123456789abcdef");
    for (auto _ : state) bus.publish_bytes("session.bell", bytes, session);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PublishBytes50)->Repetitions(15)->ReportAggregatesOnly(true);

struct PlainQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<const std::string>> items;
};

void BM_PlainDeques50(benchmark::State& state) {
    std::vector<std::unique_ptr<PlainQueue>> queues;
    for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_unique<PlainQueue>());
    const auto bytes = std::make_shared<const std::string>(payload());
    for (auto _ : state) {
        for (auto& q : queues) {
            std::lock_guard lock(q->mutex);
            if (q->items.size() >= kQueue) q->items.pop_front();
            q->items.push_back(bytes);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainDeques50)->Repetitions(15)->ReportAggregatesOnly(true);

// CPU time of each benchmark's median, kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        const auto ours = times_.find("BM_PublishBytes50");
        const auto peer = times_.find("BM_PlainDeques50");
        if (ours == times_.end() || peer == times_.end() || peer->second <= 0) return;
        const double ratio = ours->second / peer->second;
        std::printf("publish_bytes to %d subscribers: %.2fx the plain deques (target <= 2x): %s\n", kSubscribers,
                    ratio, ratio <= 2.0 ? "met" : "NOT met");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
