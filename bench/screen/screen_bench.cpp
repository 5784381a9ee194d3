// Bytes per second of program output through a session's headless screen
// (every chunk fed and settled: progress scan, side channels, damage and
// fingerprints) and through the bare emulator it wraps (processor and
// screen, damage cleared after each chunk), at 200x50 with chunks of a
// typical terminal read. After the runs a table gives the ratio of the two
// on each corpus; the plain log and the redraw corpora are to stay within
// 1.25x.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "corpus/corpus.hpp"
#include "pemu/term/core_handler.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/term/processor.hpp"
#include "pemu/term/screen.hpp"

namespace {

constexpr std::size_t kCorpusBytes = 16 << 20;
constexpr std::size_t kRows = 50;
constexpr std::size_t kCols = 200;
constexpr std::size_t kChunk = 64 << 10;  // a typical read from a terminal, as in bench_term

const std::string& corpus(int which) { return pemu::bench::cached_corpus<kCorpusBytes>(which); }

const auto& kNames = pemu::bench::kCorpusNames;

std::map<std::string, std::map<std::string, double>>& rates() {
    static std::map<std::string, std::map<std::string, double>> r;
    return r;
}

struct NoRows final : pemu::term::DamageVisitor {
    std::size_t rows() const override { return 0; }
    void mark(std::size_t) override {}
};

void BM_Bare(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        pemu::term::Config config;
        config.scrollback_rows = pemu::term::kScreenHistoryLimit;
        pemu::term::Screen screen = pemu::term::Screen::create(config, kCols, kRows, nullptr);
        pemu::term::CoreHandler handler(screen.core());
        pemu::term::Processor<pemu::term::CoreHandler> processor;
        NoRows visitor;
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            processor.advance(handler, std::string_view(input).substr(i, kChunk));
            screen.collect_damage(visitor);
            screen.clear_damage();
        }
        benchmark::DoNotOptimize(screen.core().cursor_row);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_Headless(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        auto screen = std::move(pemu::term::HeadlessScreen::new_screen(kCols, kRows))
                          .with_host_replies("bench")
                          .with_notifications();
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            screen.feed(std::string_view(input).substr(i, kChunk));
            benchmark::DoNotOptimize(screen.take_replies());
        }
        benchmark::DoNotOptimize(screen.content_generation());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

BENCHMARK(BM_Bare)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Headless)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

class Summary final : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            const std::string kind = name.rfind("BM_Bare", 0) == 0 ? "bare" : "headless";
            rates()[r.report_label][kind] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-12s %12s %12s %8s\n", "corpus", "bare ms", "headless ms", "ratio");
    for (const auto& [corpus_name, times] : rates()) {
        const auto bare = times.find("bare");
        const auto headless = times.find("headless");
        if (bare == times.end() || headless == times.end()) continue;
        std::printf("%-12s %12.1f %12.1f %8.2f\n", corpus_name.c_str(), bare->second * 1e3,
                    headless->second * 1e3, headless->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
