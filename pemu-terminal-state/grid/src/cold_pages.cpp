/*
 * Moves the bytes of packed history pages out of memory into a cold store, and turns packed pages
 * into editable ones and back. page_out replaces a page's bytes with a StoredPage handle, and
 * destroying that handle releases the slot, so whoever drops a page's packed record also frees its
 * storage. thaw unpacks a page into plain buffers before an edit, and refreeze packs it again
 * afterwards. These two keep packed_bytes in step and pass buffers through a small spare list.
 */
#include "pemu/term/grid/cold_pages.hpp"

#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/pages.hpp"

namespace pemu::term {

StoredPage::~StoredPage() {
  if (store) store->release(slot, len);
}

// Works in two phases: choose the pages, then hand their bytes to the store in a single call.
// Below min_bytes nothing moves, but the report still carries the kept and already stored counts.
std::expected<PageOutReport, ColdStoreError> page_out(Pages& pages,
                                                      const std::shared_ptr<ColdStore>& store,
                                                      std::uint64_t keep_rows,
                                                      std::uint64_t min_bytes) {
  PageOutReport report;
  // Both subtractions are guarded against unsigned wrap. With 1000 total rows, 24 screen lines and
  // keep_rows 100, history is 976 rows and the cutoff 876. At 256 rows per page and none dropped,
  // page 2 ends at 768 and may move, while page 3 ends at 1024 and stays.
  const std::uint64_t h = pages.total_rows > pages.lines ? pages.total_rows - pages.lines : 0;
  const std::uint64_t cutoff = h > keep_rows ? h - keep_rows : 0;
  const std::uint64_t rpp = pages.rows_per_page();
  const std::size_t region = static_cast<std::size_t>(
      std::min<std::uint64_t>(pages.packed_pages, pages.pages.size()));

  std::vector<std::size_t> candidates;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < region; ++i) {
    const Page& page = pages.pages[i];
    if (!page.packed) continue;  // thawed for editing
    if (page.packed->kind == Packed::Kind::Stored) {
      ++report.already_stored;
      continue;
    }
    const std::uint64_t len = page.packed->bytes.size();
    // A page holding any of the newest history rows stays in memory.
    if ((i + 1) * rpp + pages.dropped_rows > cutoff) {
      report.kept_bytes += len;
    } else {
      candidates.push_back(i);
      total += len;
    }
  }
  if (candidates.empty() || total < min_bytes) return report;

  std::vector<std::span<const std::uint8_t>> payloads;
  payloads.reserve(candidates.size());
  for (std::size_t i : candidates) {
    const Page& page = pages.pages[i];
    if (!page.packed || page.packed->kind == Packed::Kind::Stored) fatal("only resident pages move");
    // These are views into the pages' own byte vectors, so no page may be altered until the store
    // call has returned.
    payloads.emplace_back(page.packed->bytes);
  }
  auto slots = store->store(payloads);
  // No page has been touched yet, so after a failure the bytes are still in memory.
  if (!slots) return std::unexpected(std::move(slots.error()));
  if (slots->size() != candidates.size()) fatal("one slot per stored page");

  for (std::size_t k = 0; k < candidates.size(); ++k) {
    Page& page = pages.pages[candidates[k]];
    if (!page.packed || page.packed->kind == Packed::Kind::Stored) fatal("a moving page is packed");
    const bool compressed = page.packed->kind == Packed::Kind::Compressed;
    const std::uint64_t len = page.packed->bytes.size();
    // Slot k belongs to candidate k. The length and the compressed state are read beforehand,
    // because this assignment frees the bytes and changes the kind to Stored.
    page.packed = Packed{Packed::Kind::Stored, {},
                         std::make_shared<StoredPage>(store, (*slots)[k], len, compressed)};
  }
  pages.read_cache.reset();
  report.payloads = candidates.size();
  report.bytes = total;
  return report;
}

// Counts failures of pages that are stored right now; a page that is thawed or dropped takes its
// count with it.
std::uint64_t failed_cold_loads(const Pages& pages) {
  std::uint64_t n = 0;
  for (const Page& page : pages.pages)
    if (page.packed && page.packed->kind == Packed::Kind::Stored && page.packed->stored)
      n += page.packed->stored->failed_loads;
  return n;
}

// Makes a page editable. An already live page is left alone, and nothing in the page is replaced
// until unpacking has succeeded.
ThawResult thaw(Pages& pages, std::size_t index) {
  if (index >= pages.pages.size()) fatal("out of bounds access");
  Page& page = pages.pages[index];
  if (!page.packed) return ThawResult::was_live;

  const std::size_t rpp = pages.rows_per_page();
  PageBuffers buf;
  if (!pages.spare_buffers.empty()) {
    buf = std::move(pages.spare_buffers.back());
    pages.spare_buffers.pop_back();
  } else {
    buf.cells.assign(rpp * pages.cols, PageCell{});
    buf.meta.assign(rpp, RowMeta{0, 0, 0, 0, 0, 0});
  }
  std::unordered_map<std::uint32_t, std::uint32_t> link_cells;
  std::vector<Style> styles;
  if (unpack_page(page, pages.cols, rpp, buf.meta, buf.cells, buf.clusters, link_cells, styles) !=
      UnpackResult::unpacked) {
    // Thawing would repack the page from blank rows and release its slot,
    // losing the history for good; the page stays as it is so a later read
    // can still succeed.
    if (pages.spare_buffers.size() < 2) pages.spare_buffers.push_back(std::move(buf));
    return ThawResult::unavailable;
  }

  // The footprint must be taken while the page is still packed, matching what refreeze adds after
  // packing. The clamp keeps the unsigned total from wrapping below zero.
  pages.packed_bytes -= std::min(pages.packed_bytes, pages.page_footprint(page));
  page.styles.styles = std::move(styles);
  // The lookup index is rebuilt from the unpacked styles. It starts at id 1 because id 0 stands
  // for the default style.
  page.styles.index.reset();
  if (page.styles.styles.size() > 1) {
    page.styles.index = std::make_unique<StyleIndex>();
    for (std::size_t id = 1; id < page.styles.styles.size(); ++id)
      page.styles.index->emplace(page.styles.styles[id], static_cast<std::uint16_t>(id));
  }
  page.cells = std::move(buf.cells);
  page.meta = std::move(buf.meta);
  page.clusters = std::move(buf.clusters);
  if (!link_cells.empty()) {
    if (!page.links) page.links = std::make_unique<Links>();
    page.links->cells = std::move(link_cells);
  }
  page.packed.reset();  // a stored page releases its slot here
  page.text = TextLog::create(rpp, false);
  // Edits to the live page would leave the cached copy out of date, and a read after refreeze
  // could still match it by page id.
  if (pages.read_cache && pages.read_cache->id == page.id) pages.read_cache.reset();
  return ThawResult::thawed;
}

// Does nothing to a page that is already packed. pack_page hands back the page's plain buffers,
// and up to two sets are kept for the next thaw.
void refreeze(Pages& pages, std::size_t index) {
  if (index >= pages.pages.size()) fatal("out of bounds access");
  Page& page = pages.pages[index];
  if (page.packed) return;
  PageBuffers given = pack_page(page, pages.cols, pages.pack_scratch, pages.style_refs_scratch);
  pages.packed_bytes += pages.page_footprint(page);
  if (pages.spare_buffers.size() < 2) {
    given.text = TextLog::create(pages.rows_per_page(), pages.budget.has_value());
    pages.spare_buffers.push_back(std::move(given));
  }
}

}  // namespace pemu::term
