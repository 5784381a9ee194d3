// Packing, compressing and unpacking history pages, and the bytes one line of
// history costs once packed and compressed.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "corpus/corpus.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/page_compress.hpp"
#include "pemu/term/grid/unicode.hpp"

namespace {

using namespace pemu::term;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCols = 200;
constexpr std::size_t kRows = 32;  // rows per page at 200 columns

// A live page of log lines, every row in its blank style (plain form), or
// with a coloured level word in each row (general form).
Page log_page(std::mt19937& rng, bool styled) {
  Page p;
  p.rows = kRows;
  p.cells.assign(kRows * kCols, PageCell{});
  p.meta.assign(kRows, RowMeta::fresh(0));
  p.text = TextLog::create(kRows, false);
  if (styled) {
    Style red;
    red.fg = Color::named(1);
    Style rgb;
    rgb.fg = Color::rgb(200, 120, 40);
    // The order matters: cells refer to these styles by index, 0 for the default, 1 for `red` and
    // 2 for `rgb`.
    p.styles.styles = {kDefaultStyle, red, rgb};
  }
  pemu::bench::LogClock clock;
  for (std::size_t r = 0; r < kRows; ++r) {
    // A line must fit in `kCols` cells, because the loop below writes at `r * kCols + c` and a
    // longer one would run into the next row.
    const std::string line = pemu::bench::log_line(rng, clock);
    for (std::size_t c = 0; c < line.size(); ++c) {
      // Columns 20 to 24 take style 1 on even rows and 2 on odd ones: row 3 gets 1 + 3 % 2 = 2.
      // Everything else keeps style 0.
      const auto style = static_cast<std::uint16_t>(styled && c >= 20 && c < 25 ? 1 + r % 2 : 0);
      p.cells[r * kCols + c] = PageCell{static_cast<unsigned char>(line[c]), style, 0};
    }
    p.meta[r].width = static_cast<std::uint16_t>(line.size());
    p.meta[r].blank = styled ? 0 : 1;
  }
  return p;
}

std::vector<Page> log_pages(std::size_t n, bool styled) {
  // One generator runs through all the pages, so they differ from each other, yet the same `n` and
  // `styled` give the same set again. `BM_HistoryBytesPerLine` relies on this.
  std::mt19937 rng(17);
  std::vector<Page> pages;
  for (std::size_t i = 0; i < n; ++i) pages.push_back(log_page(rng, styled));
  return pages;
}

// Sums the row widths rather than rows times columns, so the unwritten tail of a row does not
// raise the reported rate.
std::int64_t written_cells(const std::vector<Page>& pages) {
  std::int64_t n = 0;
  for (const Page& p : pages)
    for (const RowMeta& m : p.meta) n += m.width;
  return n;
}

void pack_bench(benchmark::State& state, bool styled) {
  std::vector<Page> pages = log_pages(64, styled);
  const std::int64_t cells = written_cells(pages);
  Bytes rows, refs;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (Page& p : pages) {
      // Packing hands the page's live buffers back to the caller. They are kept here because the
      // same pages are packed again in the next iteration.
      PageBuffers given = pack_page(p, kCols, rows, refs);
      // The size has to be read before `packed` is reset below. The restoring moves are inside the
      // timed loop, so their cost is part of the result.
      bytes = p.packed->bytes.size();
      // Put the page back together for the next round.
      p.cells = std::move(given.cells);
      p.meta = std::move(given.meta);
      p.text = std::move(given.text);
      p.packed.reset();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * cells);  // cells per second
}

void BM_PackPlainRows(benchmark::State& state) { pack_bench(state, false); }
BENCHMARK(BM_PackPlainRows);
void BM_PackStyledRows(benchmark::State& state) { pack_bench(state, true); }
BENCHMARK(BM_PackStyledRows);

std::vector<Page> packed_log_pages(std::size_t n) {
  std::vector<Page> pages = log_pages(n, false);
  Bytes rows, refs;
  // The returned buffers are dropped at once, so unlike in `pack_bench` these pages keep just
  // their packed form.
  for (Page& p : pages) pack_page(p, kCols, rows, refs);
  return pages;
}

void BM_UnpackPlainRows(benchmark::State& state) {
  std::vector<Page> pages = packed_log_pages(64);
  std::int64_t cells = 0;
  std::vector<RowMeta> meta;
  std::vector<PageCell> out;
  Clusters clusters;
  std::unordered_map<std::uint32_t, std::uint32_t> links;
  std::vector<Style> styles;
  for (auto _ : state) {
    // Starting from zero each time leaves the count of one pass in `cells`, which is then
    // multiplied by the number of iterations.
    cells = 0;
    for (const Page& p : pages) {
      unpack_page(p, kCols, kRows, meta, out, clusters, links, styles);
      for (std::size_t r = 0; r < kRows; ++r) cells += meta[r].width;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * cells);
}
BENCHMARK(BM_UnpackPlainRows);

void BM_CompressPackedLog(benchmark::State& state) {
  std::vector<Page> pages = packed_log_pages(64);
  std::int64_t in = 0, out_bytes = 0;
  Bytes block;
  for (auto _ : state) {
    in = out_bytes = 0;
    for (const Page& p : pages) {
      lz::compress_into(p.packed->bytes, block);
      in += static_cast<std::int64_t>(p.packed->bytes.size());
      out_bytes += static_cast<std::int64_t>(block.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * in);
  // Compressed size over packed size, so lower is better: 0.25 means the blocks take a quarter of
  // the space.
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(in);
}
BENCHMARK(BM_CompressPackedLog);

// The blocks are made before the timed loop, so compression is not measured. `total` counts the
// bytes before compression, which makes the rate comparable with `BM_CompressPackedLog`.
void BM_DecompressPackedLog(benchmark::State& state) {
  std::vector<Page> pages = packed_log_pages(64);
  std::vector<Bytes> blocks;
  std::int64_t total = 0;
  for (const Page& p : pages) {
    blocks.emplace_back();
    lz::compress_into(p.packed->bytes, blocks.back());
    total += static_cast<std::int64_t>(p.packed->bytes.size());
  }
  Bytes out;
  for (auto _ : state) {
    for (const Bytes& b : blocks) benchmark::DoNotOptimize(lz::decompress_into(b, out));
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_DecompressPackedLog);

// History bytes per ASCII log line of about 60 characters: the footprint of
// whole packed pages (208 bytes of bookkeeping each) after the store's
// adaptive compressor, and after compressing every page.
void BM_HistoryBytesPerLine(benchmark::State& state) {
  std::vector<Page> pages;
  for (auto _ : state) {
    state.PauseTiming();
    // Compression changes the pages in place, so each iteration needs newly packed ones; they are
    // built with the timer paused.
    pages = packed_log_pages(256);
    state.ResumeTiming();
    // `paying` and `skip` are handed from page to page, so the pages must go through in order.
    // They start afresh in each iteration.
    bool paying = false;
    std::uint8_t skip = 0;
    Bytes scratch;
    for (Page& p : pages) compress_page(p, paying, skip, scratch);
  }
  std::uint64_t packed = 0, adaptive = 0, always = 0;
  // The same seed and count as above make `raw[i]` the uncompressed twin of `pages[i]`.
  std::vector<Page> raw = packed_log_pages(256);
  Bytes block;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    packed += 208 + raw[i].packed->bytes.size();
    adaptive += 208 + pages[i].packed->bytes.size();
    lz::compress_into(raw[i].packed->bytes, block);
    // A block that came out larger counts at its packed size: 1000 packed bytes and a block of
    // 1040 add 208 + 1000.
    always += 208 + std::min(block.size(), raw[i].packed->bytes.size());
  }
  // 256 pages of 32 rows make 8192 lines.
  const double lines = static_cast<double>(raw.size() * kRows);
  state.counters["packed_B_per_line"] = static_cast<double>(packed) / lines;
  state.counters["adaptive_B_per_line"] = static_cast<double>(adaptive) / lines;
  state.counters["always_B_per_line"] = static_cast<double>(always) / lines;
}
BENCHMARK(BM_HistoryBytesPerLine)->Unit(benchmark::kMillisecond);

// The same through the emulator core with a 4 MiB budget: what the store
// itself keeps per line of history.
void BM_CoreHistoryBytesPerLine(benchmark::State& state) {
  const std::string corpus = pemu::bench::ascii_log(8 << 20);
  std::uint64_t footprint = 0, lines = 0;
  for (auto _ : state) {
    // A new core in each iteration starts with empty history, so the footprint and line count
    // describe a single pass over the corpus.
    Core core = Core::with_layout(50, kCols, 100000, std::uint64_t{4} << 20);
    std::size_t start = 0;
    while (start < corpus.size()) {
      // The corpus must end with a line break. If none were found, `end + 2` would wrap round to 1
      // and the loop would begin again near the start.
      const std::size_t end = corpus.find("\r\n", start);
      core.input_text(std::string_view(corpus).substr(start, end - start));
      core.carriage_return();
      core.linefeed();
      start = end + 2;
    }
    footprint = core.pages.history_footprint();
    lines = core.pages.visible_history();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
  state.counters["history_lines"] = static_cast<double>(lines);
  // An empty history reports 0 instead of dividing by zero.
  state.counters["B_per_line"] = lines ? static_cast<double>(footprint) / static_cast<double>(lines) : 0;
}
BENCHMARK(BM_CoreHistoryBytesPerLine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
