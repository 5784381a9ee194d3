// Bytes per second through the core's raw-byte path, the way the parser
// hands ground-state output to it.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "pemu/term/grid/core.hpp"

namespace {

using pemu::term::Core;

// The fixed seed gives the same corpus on every run. Each line has 20 to 119 characters from '!'
// to '~', so none fills the 200 columns that `feed` sets up, and the last line is finished even
// when it goes past `bytes`.
std::string ascii_log(std::size_t bytes) {
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < bytes) {
        const std::size_t len = 20 + rng() % 100;
        for (std::size_t i = 0; i < len; ++i) out += static_cast<char>('!' + rng() % 94);
        out += "\r\n";
    }
    return out;
}

std::string cjk_text(std::size_t bytes) {
    std::mt19937 rng(11);
    std::string out;
    while (out.size() < bytes) {
        for (int i = 0; i < 30; ++i) {
            // Code points from 0x4E00 to 0x9DFF all take three UTF-8 bytes: 0x4E00 becomes E4 B8
            // 80.
            const auto c = static_cast<char32_t>(0x4E00 + rng() % 0x5000);
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        out += "\r\n";
    }
    return out;
}

// The core lives across iterations, so later passes start with the screen and history the earlier
// ones left.
void feed(benchmark::State& state, const std::string& corpus, std::size_t history,
          std::optional<std::uint64_t> budget) {
    Core core = Core::with_layout(50, 200, history, budget);
    for (auto _ : state) {
        std::string_view rest(corpus);
        while (!rest.empty()) {
            const auto [used, last] = core.input_bytes(rest);
            benchmark::DoNotOptimize(last);
            rest.remove_prefix(used);
            // Without this, a call that takes nothing would leave `rest` as it was and the loop
            // would never end. The loop condition guarantees there is a byte to drop.
            if (used == 0) rest.remove_prefix(1);  // a byte the parser would take
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
}

void BM_AsciiLog(benchmark::State& state) {
    static const std::string corpus = ascii_log(4 << 20);
    feed(state, corpus, 10000, std::nullopt);
}
BENCHMARK(BM_AsciiLog)->Unit(benchmark::kMillisecond);

void BM_AsciiLogWithTextLog(benchmark::State& state) {
    static const std::string corpus = ascii_log(4 << 20);
    feed(state, corpus, 10000, std::uint64_t{4} << 20);
}
BENCHMARK(BM_AsciiLogWithTextLog)->Unit(benchmark::kMillisecond);

void BM_CjkText(benchmark::State& state) {
    static const std::string corpus = cjk_text(4 << 20);
    feed(state, corpus, 10000, std::nullopt);
}
BENCHMARK(BM_CjkText)->Unit(benchmark::kMillisecond);

// With the line ends overwritten, the corpus is one unbroken run of printable characters, so no
// row ends before its columns are full.
void BM_LongLinesWrapping(benchmark::State& state) {
    static const std::string corpus = [] {
        std::string s = ascii_log(4 << 20);
        for (char& c : s) {
            if (c == '\r' || c == '\n') c = 'x';
        }
        return s;
    }();
    feed(state, corpus, 10000, std::nullopt);
}
BENCHMARK(BM_LongLinesWrapping)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
