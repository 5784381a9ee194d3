// Rows searched per second by the global search, and by `grep -F -i -c`
// over the same rows written to a file; the last line printed is the ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pemu/engine/global_search/global_search.hpp"

namespace {

using pemu::engine::global_search::SearchScreen;
using pemu::engine::global_search::SearchSession;

// Fills one corpus in two forms, terminal screens fed through their parser and a plain text file,
// then times a search over the screens and a grep over the file. Both benchmarks call corpus()
// before they start their clocks, so the building is left out of the rates. Each leaves its rate
// in a namespace-level variable, which main reads once the runs are over.
constexpr int session_count = 20;
constexpr int rows_per_session = 100000;

// One line of plausible log text; the query word appears nowhere, so every
// row is read and compared.
std::string log_line(int session, int row) {
    static const char* const levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    // Every part derives from the indices, so each run gets the same text. Row 13 gives 17:23:23,
    // WARN, request 2944 (13 * 7919 = 102947, less 100003) and 13ms. The product peaks at 99999 *
    // 7919 = 791,892,081; rows past 271,181 would overflow a 32-bit int.
    return "2026-12-17T17:" + std::to_string(10 + row % 50) + ":" + std::to_string(10 + row % 49) +
           " " + levels[row % 4] + " worker-" + std::to_string(session) + " request " +
           std::to_string(row * 7919 % 100003) + " served in " + std::to_string(row % 997) +
           "ms path=/api/v1/items/" + std::to_string(row % 4093);
}

class BenchScreen final : public SearchScreen {
  public:
    BenchScreen() : screen_(pemu::term::HeadlessScreen::new_screen(120, 40)) {}
    void with_screen(
        const std::function<void(const pemu::term::HeadlessScreen&)>& pass) const override {
        // Held for the whole pass, so the reference is good only inside the callback; the mutex is
        // mutable because this method is const.
        std::lock_guard lock(mutex_);
        pass(screen_);
    }
    bool remote() const override { return false; }
    // Takes no lock: corpus() uses it only while filling a screen, before the session joins the
    // list.
    pemu::term::HeadlessScreen& screen() { return screen_; }

  private:
    mutable std::mutex mutex_;
    pemu::term::HeadlessScreen screen_;
};

struct Corpus {
    std::vector<SearchSession> sessions;
    std::string text_file;
    std::uint64_t rows = 0;
};

const Corpus& corpus() {
    // A function-local static is built once, on the first call, so both benchmarks read the same
    // rows.
    static const Corpus built = [] {
        Corpus c;
        // mkdtemp replaces the X characters in place, which needs a writable array, not a string
        // literal.
        char folder[] = "/tmp/pemu-bench-search-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        c.text_file = std::string(folder) + "/rows.txt";
        std::ofstream text(c.text_file);
        for (int s = 0; s < session_count; ++s) {
            auto screen = std::make_shared<BenchScreen>();
            std::string chunk;
            for (int r = 0; r < rows_per_session; ++r) {
                const std::string line = log_line(s, r);
                // A terminal needs the carriage return to go back to column 0; the file takes a
                // bare line feed, one line per row for grep.
                chunk += line + "\r\n";
                text << line << '\n';
                // Feeds in blocks of just over 1 MiB, so a session's text is never held whole; the
                // feed after the loop takes the remainder.
                if (chunk.size() > (1 << 20)) {
                    screen->screen().feed(chunk);
                    chunk.clear();
                }
            }
            screen->screen().feed(chunk);
            // Packs and compresses the history, as the session pump does.
            screen->screen().settle();
            c.rows += screen->screen().total_rows();
            // Appended rather than "s" + ...: a false -Wrestrict in g++ 12.
            std::string id(1, 's');
            id += std::to_string(s);
            c.sessions.push_back({pemu::proto::SessionId{std::move(id)}, std::move(screen)});
        }
        // The stream closes as the lambda returns, so the file is flushed before grep can be given
        // its path.
        return c;
    }();
    return built;
}

double search_rate = 0;
double grep_rate = 0;

// Whole searches, each resumed until every row of every session was read.
void BM_GlobalSearch(benchmark::State& state) {
    const Corpus& c = corpus();
    std::uint64_t rows = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        pemu::proto::GlobalSearchParams params;
        params.query = "NeedleThatIsNotThere";
        params.max_sessions = 64;
        params.max_lines_per_session = 8;
        params.budget_ms = 250;
        // A call may stop with rows left and then hands back a resume position, which goes into
        // the next call. params is new in each iteration, so every iteration starts from the first
        // session.
        for (;;) {
            auto result = pemu::engine::global_search::search(params, c.sessions, {});
            rows += result.rows_scanned;
            if (result.incomplete.resume.empty()) break;
            params.resume = std::move(result.incomplete.resume);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    search_rate = static_cast<double>(rows) / seconds;
    state.counters["rows_per_second"] = search_rate;
}
BENCHMARK(BM_GlobalSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_GrepCountBaseline(benchmark::State& state) {
    const Corpus& c = corpus();
    const std::string command =
        "grep -F -i -c NeedleThatIsNotThere " + c.text_file + " > /dev/null";
    std::uint64_t rows = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // grep exits 1 when it counts nothing.
        if (std::system(command.c_str()) == -1) state.SkipWithError("grep did not run");
        // 20 * 100000 = 2,000,000 rows per iteration, widened before the multiplication.
        rows += static_cast<std::uint64_t>(session_count) * rows_per_session;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    grep_rate = static_cast<double>(rows) / seconds;
    state.counters["rows_per_second"] = grep_rate;
}
// Wall time matters here because grep works in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(BM_GrepCountBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter can leave one rate at 0; the ratio is then not printed, which also avoids
    // dividing by zero.
    if (search_rate > 0 && grep_rate > 0) {
        std::printf("search/grep rows per second ratio: %.3f\n", search_rate / grep_rate);
    }
    return 0;
}
