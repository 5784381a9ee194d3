// Bytes per second of program output: through the parser with a performer
// that does nothing (the cost of recognising sequences), and through the whole
// emulator as a session screen runs it (200x50, a large history, packing and
// compression on). libvterm with its screen layer and a scrollback callback
// that keeps the pushed lines is the reference on the same corpora. Also the
// bytes one line of history costs in each, and the time to reflow 150,000
// history rows. After the runs a summary table compares the two emulators.

#include <benchmark/benchmark.h>

#include <pemu/term/grid/core.hpp>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/parser/parser.hpp>
#include <pemu/term/processor.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "corpus/corpus.hpp"

#ifdef PEMU_BENCH_LIBVTERM
extern "C" {
#include <vterm.h>
}
#endif

namespace {

constexpr std::size_t kCorpusBytes = 32 << 20;
constexpr std::size_t kRows = 50;
constexpr std::size_t kCols = 200;
// Our history is bounded by its memory budget; the limit is only a ceiling.
constexpr std::size_t kHistoryLimit = 1000000;
constexpr std::uint64_t kBudget = 4u << 20;
// libvterm keeps whole cell rows; its kept history is bounded by rows.
constexpr std::size_t kLibvtermKeep = 10000;
constexpr std::size_t kChunk = 64 << 10;  // a typical read from a terminal

const std::string& corpus(int which) { return pemu::bench::cached_corpus<kCorpusBytes>(which); }

const auto& kNames = pemu::bench::kCorpusNames;

class NullPerform final : public pemu::term::Perform {
  public:
    std::size_t seen = 0;
    void print_ascii(std::string_view run) override { seen += run.size(); }
    void print_text(std::string_view run) override { seen += run.size(); }
    void print(char32_t) override { ++seen; }
    void execute(std::uint8_t) override { ++seen; }
    void esc_dispatch(std::string_view, std::uint8_t) override { ++seen; }
    void csi_dispatch(const pemu::term::Params& p, std::string_view, bool, std::uint8_t) override {
        seen += p.size();
    }
    void hook(const pemu::term::Params&, std::string_view, bool, std::uint8_t) override {}
    void put(std::string_view bytes) override { seen += bytes.size(); }
    void unhook() override {}
    void osc_dispatch(std::span<const std::string_view> params, bool) override {
        seen += params.size();
    }
};

void BM_Parser(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    pemu::term::Parser parser;
    NullPerform perform;
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            parser.advance(perform, std::string_view(input).substr(i, kChunk));
        }
        benchmark::DoNotOptimize(perform.seen);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Parser)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Emulator(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    pemu::term::Core core =
        pemu::term::Core::with_layout(kRows, kCols, kHistoryLimit, kBudget);
    pemu::term::CoreHandler handler(core);
    pemu::term::Processor<pemu::term::CoreHandler> processor;
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            processor.advance(handler, std::string_view(input).substr(i, kChunk));
        }
        if (processor.sync_deadline()) processor.stop_sync(handler);
        benchmark::DoNotOptimize(core.cursor_row);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    core.pages.seal();
    core.pages.trim();
    const std::uint64_t lines = core.pages.visible_history();
    state.counters["history_lines"] = static_cast<double>(lines);
    state.counters["history_B_per_line"] =
        lines == 0 ? 0.0
                   : static_cast<double>(core.pages.history_footprint()) /
                         static_cast<double>(lines);
}
BENCHMARK(BM_Emulator)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// One resize of a 200x50 screen over 150,000 history rows of log lines,
// alternately to 120 columns and back (lines of about 60 characters do not
// wrap at either width, so every resize reflows all rows).
void BM_Reflow150kHistory(benchmark::State& state) {
    constexpr std::size_t kHistory = 150000;
    // A budget large enough that no history row is dropped while filling.
    pemu::term::Core core =
        pemu::term::Core::with_layout(kRows, kCols, kHistory, std::uint64_t{256} << 20);
    pemu::term::CoreHandler handler(core);
    pemu::term::Processor<pemu::term::CoreHandler> processor;
    const std::string fill = pemu::bench::ascii_log((kHistory + kRows) * 80, 9);
    processor.advance(handler, fill);
    core.pages.seal();
    core.pages.trim();
    if (core.pages.visible_history() < kHistory) {
        state.SkipWithError("history shorter than 150,000 rows");
        return;
    }
    bool narrow = true;
    for (auto _ : state) {
        core.resize(kRows, narrow ? 120 : kCols);
        narrow = !narrow;
        benchmark::DoNotOptimize(core.pages.total_rows);
    }
    state.counters["history_rows"] = static_cast<double>(core.pages.visible_history());
}
BENCHMARK(BM_Reflow150kHistory)->Unit(benchmark::kMillisecond)->Iterations(4);

#ifdef PEMU_BENCH_LIBVTERM
// The lines libvterm pushes off the top, kept as it hands them over.
struct Scrollback {
    std::deque<std::vector<VTermScreenCell>> lines;
    std::uint64_t bytes = 0;
};

int keep_pushed_line(int cols, const VTermScreenCell* cells, void* user) {
    auto* sb = static_cast<Scrollback*>(user);
    sb->lines.emplace_back(cells, cells + cols);
    sb->bytes += sizeof(std::vector<VTermScreenCell>) +
                 static_cast<std::uint64_t>(cols) * sizeof(VTermScreenCell);
    if (sb->lines.size() > kLibvtermKeep) {
        sb->bytes -= sizeof(std::vector<VTermScreenCell>) +
                     sb->lines.front().size() * sizeof(VTermScreenCell);
        sb->lines.pop_front();
    }
    return 1;
}

void BM_Libvterm(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    static VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = keep_pushed_line;
    Scrollback scrollback;
    vterm_screen_set_callbacks(screen, &callbacks, &scrollback);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            const std::size_t n = std::min(kChunk, input.size() - i);
            vterm_input_write(vt, input.data() + i, n);
        }
        vterm_screen_flush_damage(screen);
    }
    vterm_free(vt);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
    const auto lines = static_cast<double>(scrollback.lines.size());
    state.counters["history_lines"] = lines;
    state.counters["history_B_per_line"] =
        lines == 0 ? 0.0 : static_cast<double>(scrollback.bytes) / lines;
}
BENCHMARK(BM_Libvterm)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
#endif

// Prints the usual console output and keeps what the summary table needs.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    struct Figures {
        double mb_per_s = 0;
        double bytes_per_line = 0;
        bool present = false;
    };
    std::map<std::string, Figures> ours, peer;
    double reflow_ms = 0;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const auto counter = [&](const char* key) {
                auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            Figures f{counter("bytes_per_second") / 1e6, counter("history_B_per_line"), true};
            if (name.rfind("BM_Emulator/", 0) == 0) ours[run.report_label] = f;
            if (name.rfind("BM_Libvterm/", 0) == 0) peer[run.report_label] = f;
            if (name.rfind("BM_Reflow150kHistory", 0) == 0) {
                reflow_ms = run.GetAdjustedRealTime();
            }
        }
    }

    void PrintTable() const {
        std::printf("\nWhole emulator at %zux%zu, %zu MiB corpora (MB/s = 10^6 bytes per second)\n",
                    kCols, kRows, kCorpusBytes >> 20);
        std::printf("| corpus | Pemu MB/s | libvterm MB/s | ratio | Pemu history B/line | "
                    "libvterm history B/line |\n|---|---|---|---|---|---|\n");
        for (const char* name : kNames) {
            const auto o = ours.find(name);
            const auto p = peer.find(name);
            const Figures a = o == ours.end() ? Figures{} : o->second;
            const Figures b = p == peer.end() ? Figures{} : p->second;
            std::printf("| %s | %.1f | ", name, a.mb_per_s);
            if (b.present) {
                std::printf("%.1f | %.1fx | ", b.mb_per_s, b.mb_per_s > 0 ? a.mb_per_s / b.mb_per_s : 0.0);
            } else {
                std::printf("n/a | n/a | ");
            }
            std::printf("%.1f | ", a.bytes_per_line);
            if (b.present) {
                std::printf("%.0f |\n", b.bytes_per_line);
            } else {
                std::printf("n/a |\n");
            }
        }
        if (reflow_ms > 0) {
            std::printf("\nReflow of 150,000 history rows (200 <-> 120 columns): %.0f ms per resize\n",
                        reflow_ms);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
