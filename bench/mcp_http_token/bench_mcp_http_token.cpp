// What checking a bearer token costs beyond its one HMAC: `verify` of a
// genuine token and of a token with a wrong digest, against computing the
// HMAC of the same session id alone, in the same run. The goal is at most
// 1.2x; the ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pemu/engine/mcp_http/endpoint.hpp"

namespace {

using namespace pemu::engine::mcp_http;

const Key key = [] {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 37 + 11);
    return k;
}();
const McpHttpEndpoint endpoint(49152, key);
const std::string session_id = "s_0123456789ab";
const std::string good = endpoint.token(session_id);
// The same length, the last digit wrong: the comparison runs to the end.
const std::string bad = [] {
    std::string t = good;
    t.back() = t.back() == '0' ? '1' : '0';
    return t;
}();

double hmac_ns = 0;
double good_ns = 0;
double bad_ns = 0;

void BM_hmac_alone(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key, session_id));
}
BENCHMARK(BM_hmac_alone);

void BM_verify_good(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(endpoint.verify(good));
}
BENCHMARK(BM_verify_good);

void BM_verify_bad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(endpoint.verify(bad));
}
BENCHMARK(BM_verify_bad);

// Collects the time of each run (the median of repetitions) for the ratios.
class Ratios : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const double ns = run.GetAdjustedRealTime();
            const std::string name = run.benchmark_name();
            if (name.starts_with("BM_hmac_alone")) hmac_ns = ns;
            if (name.starts_with("BM_verify_good")) good_ns = ns;
            if (name.starts_with("BM_verify_bad")) bad_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (hmac_ns > 0) {
        std::printf("verify good %.2fx, verify bad %.2fx the HMAC alone (goal at most 1.2x)\n",
                    good_ns / hmac_ns, bad_ns / hmac_ns);
    }
    return 0;
}
