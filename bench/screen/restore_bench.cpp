// Rebuilding a screen from a checkpoint's 150,000 history rows (`restore`)
// against feeding the same rows to a fresh screen as program output, in the
// same run: restoring must not be slower.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pemu/term/headless/headless_screen.hpp"

namespace {

using pemu::term::GridCell;
using pemu::term::HeadlessScreen;

constexpr std::size_t kCols = 80, kRows = 24;
constexpr std::size_t kHistory = 150000;

// The numbers vary with the index, so neighbouring rows differ: row 61 has worker-9, request 61
// and 61 ms. The longest row of the 150,000 is 56 characters.
std::string row_text(std::size_t i) {
    std::string s = "2026-12-17 07:" + std::to_string(i % 60) + " worker-" +
                    std::to_string(i % 13) + " request " + std::to_string(i) + " done in " +
                    std::to_string(i % 997) + " ms";
    // The cap keeps a row within the screen width: a longer one would wrap when fed and would
    // overrun the cell row built in Fixture.
    s.resize(std::min(s.size(), kCols));
    return s;
}

// Holds the same rows twice, as cells for the restore and as text for the feed, so both benchmarks
// work from equal content.
struct Fixture {
    std::vector<std::vector<GridCell>> history;
    pemu::proto::GridUpdate grid;
    std::string output;

    Fixture() {
        HeadlessScreen blank = HeadlessScreen::new_screen(kCols, kRows);
        // The snapshot of an untouched screen serves as the visible grid, so the restored content
        // is all history.
        grid = blank.full_snapshot();
        history.reserve(kHistory);
        // 56 characters plus carriage return and line feed make at most 58 bytes a row, so 60 is
        // enough to avoid regrowing the string.
        output.reserve(kHistory * 60);
        for (std::size_t i = 0; i < kHistory; ++i) {
            const std::string text = row_text(i);
            // Starts as a full row of default cells; those beyond the text stay that way. The text
            // is plain ASCII, so one byte fills one cell.
            std::vector<GridCell> row(kCols);
            for (std::size_t c = 0; c < text.size(); ++c)
                row[c].ch = static_cast<unsigned char>(text[c]);
            history.push_back(std::move(row));
            output += text + "\r\n";
        }
    }
};

// Built on the first call and shared from then on. Both benchmarks call it before their loops,
// which keeps the building out of the timings.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Page faults of the process so far: memory the heap takes from the system
// again costs a fault a page, a large share of both sides on some machines.
double page_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

void BM_Restore(benchmark::State& state) {
    const Fixture& f = fixture();
    // Must be read after fixture(), or the faults of building the rows would be charged to
    // whichever benchmark runs first.
    const double faults = page_faults();
    for (auto _ : state) {
        HeadlessScreen s = HeadlessScreen::new_screen(kCols, kRows);
        const bool ok = s.restore(f.history, f.history.size(), f.grid, false, false, 0, 0);
        // Checking the row count stops a restore that keeps only part of the history from passing
        // as a fast one.
        if (!ok || s.history_rows() != kHistory) state.SkipWithError("restore refused");
        benchmark::DoNotOptimize(s);
    }
    // The fault count is a process total, so the difference is taken, and kAvgIterations divides
    // it by the number of iterations.
    state.counters["faults"] =
        benchmark::Counter(page_faults() - faults, benchmark::Counter::kAvgIterations);
}

void BM_FeedRows(benchmark::State& state) {
    const Fixture& f = fixture();
    const double faults = page_faults();
    for (auto _ : state) {
        HeadlessScreen s = HeadlessScreen::new_screen(kCols, kRows);
        // The view is cut without copying, and substr shortens the last piece. A piece may end in
        // the middle of a row, so the screen has to carry its state over to the next feed.
        for (std::size_t at = 0; at < f.output.size(); at += 65536) {
            s.feed(std::string_view(f.output).substr(at, 65536));
        }
        benchmark::DoNotOptimize(s);
    }
    state.counters["faults"] =
        benchmark::Counter(page_faults() - faults, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FeedRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// Wall time is the figure; CPU time beside it tells a loaded machine's
// waits apart from the work.
class Summary final : public benchmark::ConsoleReporter {
  public:
    // Seconds per iteration. Zero stands for a benchmark that has not run, which main tests before
    // dividing.
    double restore = 0, feed = 0, restore_cpu = 0, feed_cpu = 0;
    double restore_faults = 0, feed_faults = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const double n = static_cast<double>(r.iterations);
            // A prefix test, because the library appends the iteration setting to the name. Any
            // other name lands in the feed fields, so a third benchmark here would overwrite them.
            const bool is_restore = r.benchmark_name().rfind("BM_Restore", 0) == 0;
            (is_restore ? restore : feed) = r.real_accumulated_time / n;
            (is_restore ? restore_cpu : feed_cpu) = r.cpu_accumulated_time / n;
            // The library has already averaged the counter, so unlike the accumulated times it is
            // not divided by n.
            if (auto it = r.counters.find("faults"); it != r.counters.end()) {
                (is_restore ? restore_faults : feed_faults) = it->second.value;
            }
        }
        // Passing the runs on keeps the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.restore > 0 && reporter.feed > 0) {
        // Seconds become milliseconds; 300 ms against 400 ms prints 0.75, meaning the restore is
        // faster.
        std::printf("\nrestore %.1f ms, feed %.1f ms, restore / feed %.2f (target at most 1)\n",
                    reporter.restore * 1e3, reporter.feed * 1e3, reporter.restore / reporter.feed);
        if (reporter.feed_cpu > 0) {
            std::printf("CPU time: restore %.1f ms, feed %.1f ms, restore / feed %.2f\n",
                        reporter.restore_cpu * 1e3, reporter.feed_cpu * 1e3,
                        reporter.restore_cpu / reporter.feed_cpu);
        }
        std::printf("page faults a run: restore %.0f, feed %.0f\n", reporter.restore_faults,
                    reporter.feed_faults);
    }
    benchmark::Shutdown();
    return 0;
}
