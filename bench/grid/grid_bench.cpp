// Grid updates of a 200x50 screen (log text; SGR-heavy rows with links,
// graphemes and style spans; a mostly blank screen) and one-row deltas,
// encoded, decoded, and decoded-and-applied, beside LZ4 over the same screen's raw
// cells; then FrameCodec::feed of a 64 MiB stream in 64 KiB reads beside
// memcpy of the same bytes. The ratios are printed after the table.

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pemu/wire/frames.hpp"
#include "pemu/wire/grid.hpp"

namespace {

using namespace pemu::proto;
using Bytes = std::vector<std::uint8_t>;

// The log text below takes at most 124 of these columns, so each log row keeps a blank tail.
constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 50;

GridCell text(char32_t ch, GridColor fg = GridColor::default_foreground(),
              std::uint16_t flags = 0) {
    return GridCell{static_cast<std::uint32_t>(ch), fg, GridColor::default_background(), flags};
}

// Writes one cell per byte from col onwards and advances col, so successive calls append to the
// same row. Text past the last column is dropped. Since bytes are not decoded, a multi-byte UTF-8
// character would take several cells.
void put(std::vector<GridCell>& row, std::size_t& col, const std::string& s, GridColor fg,
         std::uint16_t flags = 0) {
    for (char c : s) {
        if (col >= row.size()) return;
        // The cast to unsigned char keeps a byte above 0x7F from being sign-extended into a huge
        // code point where char is signed.
        row[col++] = text(static_cast<unsigned char>(c), fg, flags);
    }
}

// Builds a full update with every row present and in order, so changed_rows[r] is row r; delta
// relies on that. The content depends only on kind and row number, and any kind other than log or
// sgr gives the mostly blank screen.
GridUpdate screen(const std::string& kind) {
    GridUpdate u;
    u.cols = kCols;
    u.rows = kRows;
    u.cursor_visible = true;
    u.full = true;
    u.history = GridHistory{1000, 5000};
    for (std::uint16_t r = 0; r < kRows; ++r) {
        // The row starts with all its cells value-initialized; the branches below overwrite only
        // what they draw.
        ChangedRow row{r, std::vector<GridCell>(kCols), {}};
        std::size_t col = 0;
        if (kind == "log") {
            // Row 37 gets the time 04:47:07. The minute runs from 10 to 59, so the prefix has the
            // same width in each row and the level starts in the same column.
            put(row.cells, col,
                "2026-12-17T04:" + std::to_string(10 + r % 50) + ":0" + std::to_string(r % 10) +
                    "Z ",
                GridColor::indexed(8));
            put(row.cells, col, r % 7 ? "INFO " : "WARN ",
                r % 7 ? GridColor::indexed(2) : GridColor::indexed(3), 1);
            put(row.cells, col,
                "session " + std::to_string(r * 37) + " wrote " + std::to_string(r * 1021) +
                    " bytes to the output log and settled its screen after a resize of the view",
                GridColor::default_foreground());
        } else if (kind == "sgr") {
            // The hue moves by 13 from one column to the next, modulo 256, so neighbouring cells
            // never share a foreground and no two adjacent cells are equal. That leaves no runs of
            // identical cells to shorten.
            for (std::size_t c = 0; c < kCols; ++c) {
                const auto hue = static_cast<std::uint8_t>((c * 13 + r * 7) % 256);
                row.cells[c] =
                    GridCell{static_cast<std::uint32_t>('a' + (c + r) % 26),
                             GridColor::direct(hue, static_cast<std::uint8_t>(255 - hue), 40),
                             c % 5 ? GridColor::default_background() : GridColor::indexed(hue),
                             static_cast<std::uint16_t>(c % 3 ? 0 : 0x0002)};
            }
            row.metadata.links = {{10, 40, "https://example.test/build/" + std::to_string(r)}};
            // Clusters of two and three code points, more than the single 32-bit character of a
            // cell can hold, so they travel in the row's metadata.
            row.metadata.graphemes = {{50, "e\u0301"}, {51, "\U0001F469\u200D\U0001F4BB"}};
            // Twelve spans start 15 columns apart, the last with the values 165 and 171, so they
            // stay in order, apart from each other and inside the 200 columns.
            for (std::uint16_t s = 0; s < 12; ++s) {
                row.metadata.styles.push_back(
                    {static_cast<std::uint16_t>(s * 15), static_cast<std::uint16_t>(s * 15 + 6),
                     UnderlineKind::curly, GridColor::indexed(1).word(), s % 2 == 0});
            }
        } else if (r % 10 == 0) {  // mostly blank
            // Only rows 0, 10, 20, 30 and 40 get these two cells; the other 45 stay untouched.
            put(row.cells, col, "$ ", GridColor::indexed(2));
        }
        u.changed_rows.push_back(std::move(row));
    }
    return u;
}

// Keeps the header of a full update but only its row 25, so the input must hold at least 26 rows.
// On the blank screen that row has no prompt, which makes its delta a wholly blank row.
GridUpdate delta(const GridUpdate& full) {
    GridUpdate u = full;
    u.full = false;
    u.changed_rows = {full.changed_rows[kRows / 2]};
    return u;
}

// Applies the update to an empty grid to get the plain cell array that LZ4 is given as input.
std::vector<GridCell> raw_cells(const GridUpdate& u) {
    std::vector<GridCell> grid;
    u.apply(grid);
    return grid;
}

// These names select the content in screen, form the benchmark names and look up the times for the
// ratios, so all three follow from this list.
const char* const kScreens[] = {"log", "sgr", "blank"};

// Each timed pass includes allocating and freeing the encoded buffer, as the result lives inside
// the loop.
void encode(benchmark::State& state, const GridUpdate& u) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = u.encode_with(true, true);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

// A receiver that keeps a grid: the runs are expanded straight into it.
void decode_apply(benchmark::State& state, const GridUpdate& u) {
    const Bytes bytes = *u.encode_with(true, true);
    std::vector<GridCell> grid;
    // Applying the update once beforehand keeps the grid's first growth out of the timed loop.
    u.apply(grid);
    for (auto _ : state) {
        auto d = GridUpdateRuns::decode(bytes);
        d->apply(grid);
        benchmark::DoNotOptimize(grid.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// A receiver that wants the update itself, with every row's cells.
void decode(benchmark::State& state, const GridUpdate& u) {
    const Bytes bytes = *u.encode_with(true, true);
    for (auto _ : state) {
        auto d = GridUpdate::decode(bytes);
        benchmark::DoNotOptimize(d->changed_rows.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void lz4_compress(benchmark::State& state, const GridUpdate& u) {
    const auto cells = raw_cells(u);
    const int src = static_cast<int>(cells.size() * sizeof(GridCell));
    // LZ4_compressBound gives the worst-case size, so compression cannot fail for lack of room
    // even if the cells do not shrink.
    std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(src)));
    int size = 0;
    for (auto _ : state) {
        size = LZ4_compress_default(reinterpret_cast<const char*>(cells.data()), out.data(), src,
                                    static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = size;
    state.counters["raw"] = src;
}

void lz4_decompress(benchmark::State& state, const GridUpdate& u) {
    const auto cells = raw_cells(u);
    const int src = static_cast<int>(cells.size() * sizeof(GridCell));
    std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(src)));
    // Compression happens once, outside the timing; n is the packed length that the decoder needs,
    // while src is the room in the output.
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(cells.data()), packed.data(),
                                       src, static_cast<int>(packed.size()));
    std::vector<char> out(static_cast<std::size_t>(src));
    for (auto _ : state) {
        const int got = LZ4_decompress_safe(packed.data(), out.data(), n, src);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = n;
}

// 64 MiB of output and grid frames.
const Bytes& frame_stream() {
    // Built once on first use and shared by the feed and memcpy benchmarks, so both handle the
    // same bytes. Each calls this before its timed loop, which leaves the construction unmeasured.
    static const Bytes stream = [] {
        Bytes s;
        s.reserve(64u << 20);
        const Bytes grid = *screen("log").encode_with(true, true);
        // The size is checked before a whole frame is added, so the stream ends on a frame
        // boundary, at or slightly past 64 MiB.
        for (std::size_t i = 0; s.size() < (64u << 20); ++i) {
            // Every eighth frame is a grid. The others carry 512 to 4607 bytes: i = 0 gives 512, i
            // = 1 gives 1489, and i = 5 wraps to 512 + 789 = 1301.
            Frame f = i % 8 == 7 ? Frame{frame_type::grid, grid}
                                 : Frame{frame_type::output, Bytes(512 + (i * 977) % 4096, 'x')};
            const Bytes b = *FrameCodec::encode(f);
            s.insert(s.end(), b.begin(), b.end());
        }
        return s;
    }();
    return stream;
}

constexpr std::size_t kRead = 64 * 1024;

void BM_FrameFeed(benchmark::State& state) {
    const Bytes& s = frame_stream();
    for (auto _ : state) {
        // A fresh codec for each pass, so no state carries over. Within a pass it must be the same
        // one, because a read can end in the middle of a frame that the next read completes.
        FrameCodec codec;
        std::size_t frames = 0;
        for (std::size_t at = 0; at < s.size(); at += kRead) {
            auto r = codec.feed(
                std::span<const std::uint8_t>(s).subspan(at, std::min(kRead, s.size() - at)));
            frames += r->size();
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& s = frame_stream();
    // Allocated and zeroed before timing starts, so the loop does not pay for first touching these
    // pages.
    Bytes dst(s.size());
    for (auto _ : state) {
        // Copies in the same 64 KiB steps as the feed, with a shorter last step when the size is
        // not a multiple of it.
        for (std::size_t at = 0; at < s.size(); at += kRead) {
            std::memcpy(dst.data() + at, s.data() + at, std::min(kRead, s.size() - at));
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

// Collects the time per iteration of every benchmark to print the ratios:
// with repetitions, the median, since a busy machine slows single runs.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                // Repetitions share one run name. The library reports the aggregates after the
                // single runs, so the median overwrites their entry. The value is in the
                // benchmark's own time unit, so both sides of a ratio must use the same unit.
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    // The registered lambdas keep pointers to these values. Map nodes do not move when others are
    // inserted, and static storage keeps them alive while the benchmarks run.
    static std::map<std::string, GridUpdate> updates;
    for (const char* kind : kScreens) {
        updates[kind] = screen(kind);
        updates[std::string(kind) + "_delta"] = delta(updates[kind]);
    }
    for (const auto& [name, u] : updates) {
        const GridUpdate* p = &u;
        benchmark::RegisterBenchmark(("encode/" + name).c_str(),
                                     [p](benchmark::State& s) { encode(s, *p); });
        benchmark::RegisterBenchmark(("decode_apply/" + name).c_str(),
                                     [p](benchmark::State& s) { decode_apply(s, *p); });
        benchmark::RegisterBenchmark(("decode/" + name).c_str(),
                                     [p](benchmark::State& s) { decode(s, *p); });
        // LZ4 runs only on the full screens, the ones that the ratios below compare.
        if (name.find("_delta") == std::string::npos) {
            benchmark::RegisterBenchmark(("lz4_compress/" + name).c_str(),
                                         [p](benchmark::State& s) { lz4_compress(s, *p); });
            benchmark::RegisterBenchmark(("lz4_decompress/" + name).c_str(),
                                         [p](benchmark::State& s) { lz4_decompress(s, *p); });
        }
    }
    benchmark::RegisterBenchmark("frame_feed/64MiB", BM_FrameFeed)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memcpy/64MiB", BM_Memcpy)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Gives 0 for a benchmark that did not run, for example one left out by a filter flag; the
    // checks below then skip its ratio instead of dividing by zero.
    auto t = [&](const std::string& name) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    std::printf("\nratios (time / peer time; annotations make the sgr screen cost more):\n");
    for (const char* kind : kScreens) {
        const std::string k = kind;
        if (t("lz4_compress/" + k) > 0 && t("encode/" + k) > 0) {
            std::printf("  encode/%-6s vs LZ4_compress_default: %.2f (target below 1)\n", kind,
                        t("encode/" + k) / t("lz4_compress/" + k));
        }
        if (t("lz4_decompress/" + k) > 0 && t("decode_apply/" + k) > 0) {
            std::printf("  decode_apply/%-6s vs LZ4_decompress_safe: %.2f (target at most 2)\n",
                        kind, t("decode_apply/" + k) / t("lz4_decompress/" + k));
        }
    }
    if (t("frame_feed/64MiB") > 0 && t("memcpy/64MiB") > 0) {
        // Both handle the same number of bytes, so the throughput ratio is the inverse of the time
        // ratio: 8 ms for memcpy and 20 ms for the feed would print 0.40.
        std::printf("  frame_feed throughput / memcpy throughput: %.2f (target at least 0.33)\n",
                    t("memcpy/64MiB") / t("frame_feed/64MiB"));
    }
    return 0;
}
