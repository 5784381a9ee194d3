#include "pemu/term/grid/cold_pages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/pages.hpp"
#include "pemu/test/memory_cold_store.hpp"

namespace pemu::term {
namespace cold_pages_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

using pemu::test::MemoryColdStore;

constexpr std::size_t kCols = 20;
constexpr unsigned kShift = 2;  // 4 rows per page
constexpr std::size_t kLines = 4;

Page live_page(std::uint64_t id, std::size_t fill) {
  Page p;
  p.id = id;
  p.rows = 1u << kShift;
  p.cells.assign(p.rows * kCols, PageCell{});
  p.meta.assign(p.rows, RowMeta::fresh(0));
  p.text = TextLog::create(p.rows, false);
  for (std::size_t r = 0; r < p.rows; ++r) {
    for (std::size_t c = 0; c < 10; ++c)
      p.cells[r * kCols + c] = PageCell{static_cast<std::uint32_t>(fill + r), 0, 0};
    p.meta[r].width = 10;
  }
  return p;
}

// A store of `n` pages with every page but the last (the screen) packed.
Pages store_with(std::size_t n) {
  Pages s;
  s.cols = kCols;
  s.lines = kLines;
  s.history_limit = 1000;
  s.shift = kShift;
  s.budget = 1 << 20;
  for (std::size_t i = 0; i < n; ++i) s.pages.push_back(live_page(s.next_page_id++, 'a' + i));
  s.total_rows = n << kShift;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    pack_page(s.pages[i], kCols, s.pack_scratch, s.style_refs_scratch);
    s.packed_bytes += s.page_footprint(s.pages[i]);
    ++s.packed_pages;
  }
  return s;
}

std::size_t width_of_row(const Page& p, std::size_t r) {
  std::vector<RowMeta> meta;
  std::vector<PageCell> cells;
  Clusters cl;
  std::unordered_map<std::uint32_t, std::uint32_t> links;
  std::vector<Style> styles;
  unpack_page(p, kCols, 1u << kShift, meta, cells, cl, links, styles);
  return meta[r].width;
}

TEST(ColdPages, NothingToMove) {
  auto cold = std::make_shared<MemoryColdStore>();
  {  // No packed page at all.
    Pages s = store_with(1);
    EXPECT_EQ(page_out(s, cold, 0, 0).value(), PageOutReport{});
  }
  {  // Keep rows beyond the history: the cutoff is 0, every page is kept.
    Pages s = store_with(4);
    std::uint64_t in_memory = 0;
    for (std::size_t i = 0; i < 3; ++i) in_memory += s.pages[i].packed->bytes.size();
    EXPECT_EQ(page_out(s, cold, 100, 0).value(), (PageOutReport{0, 0, 0, in_memory}));
  }
  EXPECT_EQ(cold->store_calls, 0);
}

TEST(ColdPages, MinimumBytes) {
  for (std::uint64_t total : {65535u, 65536u}) {
    auto cold = std::make_shared<MemoryColdStore>();
    Pages s = store_with(4);
    // Two old pages whose bytes come to `total`.
    s.pages[0].packed->bytes.assign(total / 2, 1);
    s.pages[1].packed->bytes.assign(total - total / 2, 2);
    const std::uint64_t kept = s.pages[2].packed->bytes.size();
    auto report = page_out(s, cold, 4, 65536).value();
    if (total < 65536) {
      EXPECT_EQ(report, (PageOutReport{0, 0, 0, kept}));
      EXPECT_EQ(cold->store_calls, 0);
      EXPECT_EQ(s.pages[0].packed->kind, Packed::Kind::Raw);
    } else {
      EXPECT_EQ(report, (PageOutReport{2, total, 0, kept}));
      EXPECT_EQ(cold->store_calls, 1);
    }
  }
}

TEST(ColdPages, PageOutMovesOldPagesAndReadsThemBack) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = store_with(5);  // pages 0-3 packed, 16 history rows
  const std::uint64_t packed_before = s.packed_bytes;
  s.read_cache.emplace();
  // Keep 6 rows: pages 0-1 (rows 0-7) lie before the cutoff of 10... page 2
  // ends at row 12 and stays.
  auto report = page_out(s, cold, 6, 0).value();
  EXPECT_EQ(report.payloads, 2u);
  EXPECT_EQ(report.already_stored, 0u);
  EXPECT_EQ(report.kept_bytes, s.pages[2].packed->bytes.size() + s.pages[3].packed->bytes.size());
  EXPECT_EQ(s.pages[0].packed->kind, Packed::Kind::Stored);
  EXPECT_EQ(s.pages[1].packed->kind, Packed::Kind::Stored);
  EXPECT_TRUE(s.pages[0].packed->bytes.empty());
  EXPECT_EQ(s.packed_bytes, packed_before);
  EXPECT_FALSE(s.read_cache.has_value());
  EXPECT_EQ(cold->held(), 2u);

  // A stored page reads back as it was written.
  EXPECT_EQ(width_of_row(s.pages[1], 3), 10u);
  EXPECT_EQ(cold->loads, 1);

  // A second call moves nothing new.
  auto again = page_out(s, cold, 6, 0).value();
  EXPECT_EQ(again.payloads, 0u);
  EXPECT_EQ(again.already_stored, 2u);
  EXPECT_EQ(cold->store_calls, 1);

  // Dropping the store releases every slot once.
  s = Pages{};
  EXPECT_EQ(cold->held(), 0u);
  EXPECT_EQ(cold->releases, 2);
}

TEST(ColdPages, FailedStoreChangesNothing) {
  auto cold = std::make_shared<MemoryColdStore>();
  cold->fail_store = true;
  Pages s = store_with(4);
  auto report = page_out(s, cold, 0, 0);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message, "No space left on device");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.pages[i].packed->kind, Packed::Kind::Raw);
}

TEST(ColdPages, FailedLoadReadsBlankAndIsReported) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = store_with(4);
  ASSERT_EQ(page_out(s, cold, 0, 0).value().payloads, 3u);
  for (bool short_load : {false, true}) {
    cold->fail_load = !short_load;
    cold->short_load = short_load;
    std::vector<RowMeta> meta;
    std::vector<PageCell> cells;
    Clusters cl;
    std::unordered_map<std::uint32_t, std::uint32_t> links;
    std::vector<Style> styles;
    const std::uint64_t failures = failed_cold_loads(s);
    EXPECT_EQ(unpack_page(s.pages[0], kCols, 4, meta, cells, cl, links, styles),
              UnpackResult::unavailable);
    EXPECT_EQ(failed_cold_loads(s), failures + 1);
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(meta[r].width, 0);

    // Thawing refuses rather than turning the loss permanent.
    const std::uint64_t before = s.packed_bytes;
    EXPECT_EQ(thaw(s, 0), ThawResult::unavailable);
    EXPECT_EQ(s.pages[0].packed->kind, Packed::Kind::Stored);
    EXPECT_EQ(s.packed_bytes, before);
    EXPECT_EQ(cold->held(), 3u);
  }
  cold->fail_load = cold->short_load = false;
  EXPECT_EQ(failed_cold_loads(s), 4u);  // two reads and two refused thaws
  EXPECT_EQ(thaw(s, 0), ThawResult::thawed);
  EXPECT_EQ(failed_cold_loads(s), 0u);  // the page that failed lives in memory again
}

TEST(ColdPages, ThawAndRefreeze) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = store_with(4);
  ASSERT_EQ(page_out(s, cold, 0, 0).value().payloads, 3u);
  const std::uint64_t before = s.packed_bytes;
  const std::uint64_t footprint = s.page_footprint(s.pages[1]);
  s.read_cache.emplace();
  s.read_cache->id = s.pages[1].id;

  EXPECT_EQ(thaw(s, 1), ThawResult::thawed);
  EXPECT_FALSE(s.pages[1].packed.has_value());
  EXPECT_EQ(cold->releases, 1);
  EXPECT_FALSE(s.read_cache.has_value());
  EXPECT_EQ(s.packed_bytes, before - footprint);
  EXPECT_EQ(s.pages[1].cells[2 * kCols + 3].content, static_cast<std::uint32_t>('b' + 2));
  EXPECT_EQ(s.pages[1].meta[2].width, 10);
  EXPECT_EQ(s.packed_pages, 3u);
  EXPECT_FALSE(s.pages[1].text.enabled);
  EXPECT_EQ(thaw(s, 1), ThawResult::was_live);

  // Edit a history cell, then pack again: raw bytes in memory that a later
  // page-out stores again.
  s.pages[1].cells[2 * kCols + 3].content = 'Z';
  refreeze(s, 1);
  ASSERT_TRUE(s.pages[1].packed.has_value());
  EXPECT_EQ(s.pages[1].packed->kind, Packed::Kind::Raw);
  EXPECT_EQ(s.packed_bytes, before - footprint + s.page_footprint(s.pages[1]));
  EXPECT_EQ(s.spare_buffers.size(), 1u);
  const Bytes raw = s.pages[1].packed->bytes;
  refreeze(s, 1);  // already packed: nothing
  EXPECT_EQ(s.pages[1].packed->bytes, raw);

  auto report = page_out(s, cold, 0, 0).value();
  EXPECT_EQ(report.payloads, 1u);
  EXPECT_EQ(report.already_stored, 2u);
  EXPECT_EQ(s.pages[1].packed->kind, Packed::Kind::Stored);

  // Thawing the same page again reuses the spare buffers and sees the edit.
  EXPECT_EQ(thaw(s, 1), ThawResult::thawed);
  EXPECT_TRUE(s.spare_buffers.empty());
  EXPECT_EQ(s.pages[1].cells[2 * kCols + 3].content, static_cast<std::uint32_t>('Z'));
}

TEST(ColdPages, CompressionBringsStoredPagesBack) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = store_with(4);
  s.pages[0].packed->bytes.assign(10000, 'x');
  Bytes scratch;
  bool paying = true;
  std::uint8_t skip = 0;
  ASSERT_EQ(compress_page(s.pages[1], paying, skip, scratch) > 0, true);
  ASSERT_EQ(page_out(s, cold, 0, 0).value().payloads, 3u);

  // A stored page holding the compressed form is no candidate.
  EXPECT_EQ(compress_page(s.pages[1], paying, skip, scratch), 0u);
  EXPECT_EQ(s.pages[1].packed->kind, Packed::Kind::Stored);
  EXPECT_EQ(width_of_row(s.pages[1], 0), 10u);

  // An uncompressed stored page comes back compressed and frees its slot.
  const std::uint64_t saved = compress_page(s.pages[0], paying, skip, scratch);
  EXPECT_EQ(saved, 10000 - s.pages[0].packed->bytes.size());
  EXPECT_EQ(s.pages[0].packed->kind, Packed::Kind::Compressed);
  EXPECT_EQ(cold->releases, 1);

  // An unavailable stored page is skipped.
  cold->fail_load = true;
  EXPECT_EQ(compress_page(s.pages[2], paying, skip, scratch), 0u);
  EXPECT_EQ(s.pages[2].packed->kind, Packed::Kind::Stored);
}

// The byte accounting of a store agrees with its pages: every page of the
// packed region that holds packed bytes counts its footprint.
std::uint64_t counted_bytes(const Pages& s) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < s.packed_pages && i < s.pages.size(); ++i)
    if (s.pages[i].packed) sum += s.page_footprint(s.pages[i]);
  return sum;
}

// Scrolling output through a real store while history is sealed, paged out,
// edited and trimmed: slots are released exactly once, the accounting stays
// exact and stored rows read back.
TEST(ColdPages, ThroughARealStore) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = Pages::create(kLines, kCols, 40, std::uint64_t{1} << 20, 4);
  auto write_tail_row = [&](std::uint64_t n) {
    const std::uint64_t abs = s.total_rows - 1;
    Page& tail = s.pages[s.page_of(abs)];
    const std::size_t row = s.row_in_page(abs);
    const std::string text = "line " + std::to_string(n);
    for (std::size_t c = 0; c < text.size(); ++c)
      tail.cells[row * kCols + c] = PageCell{static_cast<unsigned char>(text[c]), 0, 0};
    tail.meta[row].width = static_cast<std::uint16_t>(text.size());
    tail.text.invalidate(row);
  };
  std::uint64_t n = 0;
  auto scroll = [&](int rows) {
    for (int k = 0; k < rows; ++k) {
      write_tail_row(n++);
      s.push_row(kDefaultStyle);
      seal_history(s);
      ASSERT_EQ(s.packed_bytes, counted_bytes(s));
    }
  };
  scroll(30);
  ASSERT_GT(s.packed_pages, 3u);
  auto report = page_out(s, cold, 8, 0).value();
  EXPECT_GT(report.payloads, 0u);
  EXPECT_EQ(s.packed_bytes, counted_bytes(s));

  // A stored row reads back through the read cache: the store's first four
  // rows were the blank screen, so absolute row 5 holds "line 2".
  ASSERT_EQ(s.dropped_rows, 0u);
  ASSERT_EQ(s.pages[s.page_of(5)].packed->kind, Packed::Kind::Stored);
  const Unpacked& u = fill_read_cache(s, s.page_of(5));
  EXPECT_EQ(u.cells[s.row_in_page(5) * kCols + 5].content, static_cast<std::uint32_t>('2'));

  // Edit a stored page and pack it again.
  ASSERT_EQ(thaw(s, 0), ThawResult::thawed);
  EXPECT_EQ(s.packed_bytes, counted_bytes(s));
  s.pages[0].cells[0].content = 'L';
  refreeze(s, 0);
  EXPECT_EQ(s.packed_bytes, counted_bytes(s));

  // The history limit drops the stored pages from the front again.
  scroll(80);
  EXPECT_EQ(cold->held(), 0u);
  EXPECT_EQ(cold->releases, static_cast<int>(report.payloads));
  EXPECT_EQ(s.packed_bytes, counted_bytes(s));
}

// ---- Sealing, the budget and the read cache ------------------------------

Pages live_store(std::size_t n, std::optional<std::uint64_t> budget) {
  Pages s;
  s.cols = kCols;
  s.lines = kLines;
  s.history_limit = 1000;
  s.shift = kShift;
  s.budget = budget;
  for (std::size_t i = 0; i < n; ++i) s.pages.push_back(live_page(s.next_page_id++, 'a' + i));
  s.total_rows = n << kShift;
  return s;
}

TEST(PageBudget, SealPacksPagesWhollyInHistory) {
  Pages s = live_store(5, 1 << 20);  // 20 rows, 16 of them history
  seal_history(s);
  // Page 3 ends on the last history row and stays live until one more row
  // scrolls into history.
  EXPECT_EQ(s.packed_pages, 3u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.pages[i].packed.has_value(), i < 3) << i;
    if (i < 3) sum += s.page_footprint(s.pages[i]);
  }
  EXPECT_EQ(s.packed_bytes, sum);
  EXPECT_EQ(s.spare_buffers.size(), 2u);
  EXPECT_TRUE(s.spare_buffers[0].text.bytes.empty());

  s.pages.push_back(live_page(s.next_page_id++, 'z'));
  s.pages.back().rows = 1;
  s.total_rows += 1;
  seal_history(s);
  EXPECT_EQ(s.packed_pages, 4u);

  Pages none = live_store(5, std::nullopt);
  seal_history(none);
  EXPECT_EQ(none.packed_pages, 0u);
}

TEST(PageBudget, CompressesOldestFirstThenDrops) {
  Pages s = live_store(9, 1 << 20);
  seal_history(s);
  ASSERT_EQ(s.packed_pages, 7u);
  // Large pages that compress well.
  for (std::size_t i = 0; i < 7; ++i) {
    s.packed_bytes -= s.page_footprint(s.pages[i]);
    s.pages[i].packed->bytes.assign(10000, 'x');
    s.packed_bytes += s.page_footprint(s.pages[i]);
  }
  s.budget = s.history_footprint() - 1;  // only just over the budget
  apply_budget(s);
  EXPECT_EQ(s.compressed_pages, 1u);
  EXPECT_EQ(s.dropped_rows, 0u);
  EXPECT_LE(s.history_footprint(), *s.budget);

  // A budget below anything compression can reach drops whole front pages,
  // but only once every packed page has been visited.
  s.budget = 1;
  apply_budget(s);
  EXPECT_EQ(s.packed_pages, 0u);
  EXPECT_EQ(s.dropped_rows, 7u << kShift);
  EXPECT_EQ(s.packed_bytes, 0u);
}

TEST(PageBudget, ReadCacheLoadsAStoredPageOnce) {
  auto cold = std::make_shared<MemoryColdStore>();
  Pages s = store_with(4);
  ASSERT_EQ(page_out(s, cold, 0, 0).value().payloads, 3u);
  UnpackResult how;
  const Unpacked& u = fill_read_cache(s, 1, &how);
  EXPECT_EQ(how, UnpackResult::unpacked);
  EXPECT_EQ(u.id, s.pages[1].id);
  EXPECT_EQ(u.meta[3].width, 10);
  EXPECT_EQ(u.cells[3 * kCols].content, static_cast<std::uint32_t>('b' + 3));
  fill_read_cache(s, 1);
  EXPECT_EQ(cold->loads, 1);
  fill_read_cache(s, 0);
  EXPECT_EQ(cold->loads, 2);

  cold->fail_load = true;
  const Unpacked& blank = fill_read_cache(s, 2, &how);
  EXPECT_EQ(how, UnpackResult::unavailable);
  EXPECT_EQ(blank.meta[0].width, 0);
}

}  // namespace
}  // namespace cold_pages_test
}  // namespace pemu::term
