// The control socket's two heavy roads, each beside nlohmann-json's DOM parse
// of the same line in the same run:
// - a session.spawn request line read: the envelope, then its parameters;
// - a session.list answer of 500 realistic records written: records into a
//   value (keys sorted, as every answer), the value into the response line.
// After the runs the two ratios are printed against their targets: the read
// at least twice as fast as nlohmann's parse, the write no slower than it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../corpus/session_records.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/control/control_message.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/record/record.hpp"

namespace {

using namespace pemu::proto;
namespace json = pemu::json;
namespace record = pemu::record;

constexpr int kSessions = 500;

// What the MCP bridge sends when an agent starts a helper in a worktree.
const std::string& spawn_line() {
    static const std::string line =
        R"({"id":4182,"method":"session.spawn","params":{"accountProfileId":"work",)"
        R"("kind":"claude-code","cwd":"/Users/dev/src/widgets","newWorktree":true,)"
        R"("worktreeBranch":"feature/retry-loader","worktreeBase":"origin/main",)"
        R"("title":"Retry the widget loader","initialPrompt":"Make the widget loader retry )"
        R"(transient failures with a capped exponential backoff. Add tests for the timeout )"
        R"(path and update the \"loader\" docs. Do not touch the public API.\n",)"
        R"("parent":"s_0000000000000042","initialCols":120,"initialRows":40,)"
        R"("sameRepoAs":"s_0000000000000042","appearance":"dark",)"
        R"("pane":{"beside":{"tabId":"t_3","target":{"type":"pane","id":"p_7"},"edge":"right"}}}})";
    return line;
}

struct Answer {
    SessionListResult result;
    std::string line;  // the written answer, for the yardstick
};

const Answer& answer() {
    static const Answer a = [] {
        Answer out;
        for (int i = 0; i < kSessions; ++i)
            out.result.sessions.push_back(bench_sessions::make_record(i));
        for (int i = 0; i < 12; ++i) {
            Project p;
            p.id = ProjectId{"p_" + std::to_string(100000000000 + i)};
            p.root = "/Users/dev/src/project-" + std::to_string(i);
            p.name = "project-" + std::to_string(i);
            if (i % 3 == 0) p.pinned_order = i;
            out.result.projects.push_back(std::move(p));
        }
        ControlMessage m{ControlMessage::Response{7, record::write_value(out.result)}};
        out.line = write_control_message(m);
        return out;
    }();
    return a;
}

void BM_ReadSpawnRequest(benchmark::State& state) {
    const std::string& line = spawn_line();
    for (auto _ : state) {
        auto message = read_control_message(line);
        if (!message) state.SkipWithError(message.error().display().c_str());
        const auto& request = std::get<ControlMessage::Request>(message->value);
        auto params = record::read_value<SessionSpawnParams>(*request.params);
        if (!params) state.SkipWithError(params.error().display().c_str());
        benchmark::DoNotOptimize(params);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ReadSpawnRequest)->Unit(benchmark::kMicrosecond);

// The parse alone, to see what the envelope and the parameters add to it.
void BM_ParseSpawnRequestOnly(benchmark::State& state) {
    const std::string& line = spawn_line();
    for (auto _ : state) {
        auto doc = json::parse(line);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseSpawnRequestOnly)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseSpawnRequest(benchmark::State& state) {
    const std::string& line = spawn_line();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(line);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_NlohmannParseSpawnRequest)->Unit(benchmark::kMicrosecond);

void BM_WriteSessionListAnswer(benchmark::State& state) {
    const Answer& a = answer();
    for (auto _ : state) {
        ControlMessage m{ControlMessage::Response{7, record::write_value(a.result)}};
        std::string line = write_control_message(m);
        if (line.size() != a.line.size()) state.SkipWithError("answer differs");
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.line.size()));
}
BENCHMARK(BM_WriteSessionListAnswer)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseSessionListAnswer(benchmark::State& state) {
    const Answer& a = answer();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(a.line);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.line.size()));
}
BENCHMARK(BM_NlohmannParseSessionListAnswer)->Unit(benchmark::kMicrosecond);

// The console output as usual, with each benchmark's CPU time per iteration
// kept for the ratios: both sides run on one thread, and on a machine shared
// with builds the wall-clock time mostly measures the waits for a core.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark.
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians_.insert(name);
                times_[name] = r.GetAdjustedCPUTime();
            } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
                times_[name] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio(const char* what, const std::string& ours, const std::string& peer,
                     double target) const {
        const auto o = times_.find(ours);
        const auto p = times_.find(peer);
        if (o == times_.end() || p == times_.end() || o->second <= 0) return;
        const double ratio = p->second / o->second;
        std::printf("%s: %.2fx nlohmann's parse of the same line (target >= %.0fx): %s\n", what,
                    ratio, target, ratio >= target ? "met" : "NOT met");
    }

  private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("read session.spawn request", "BM_ReadSpawnRequest",
                         "BM_NlohmannParseSpawnRequest", 2);
    reporter.print_ratio("write session.list answer (500 records)", "BM_WriteSessionListAnswer",
                         "BM_NlohmannParseSessionListAnswer", 1);
    benchmark::Shutdown();
    return 0;
}
