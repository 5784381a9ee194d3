// Pages built from arbitrary bytes (within the cell model: scalar characters,
// clusters and links that exist) must unpack to the cells they were packed
// from.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pemu/term/grid/packed_page.hpp"

namespace {

using namespace pemu::term;
namespace cb = cellbits;

// Reads past the end give 0, so an input of any length, even an empty one, still describes a
// complete page.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t{byte()} << (8 * k);
    return v;
  }
};

// Surrogates, 0xD800 to 0xDFFF, are not characters, nor is anything above 0x10FFFF.
bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const std::size_t cols = 1 + in.byte() % 40;
  const std::size_t rows = 1 + in.byte() % 8;
  Page p;
  p.rows = static_cast<std::uint32_t>(rows);
  p.cells.assign(rows * cols, PageCell{});
  p.meta.assign(rows, RowMeta::fresh(0));
  p.text = TextLog::create(rows, false);
  p.links = std::make_unique<Links>();
  p.links->links = {{"a", std::nullopt}, {"b", "id"}};
  const std::size_t nstyles = in.byte() % 4;
  // The default style takes index 0 and the random ones 1 to nstyles, so a byte modulo nstyles + 1
  // is a valid style index.
  p.styles.styles.push_back(kDefaultStyle);
  for (std::size_t k = 0; k < nstyles; ++k) {
    Style st;
    st.fg = Color::rgb(in.byte(), in.byte(), in.byte());
    st.flags = in.u32() & attr::kPageMask;
    p.styles.styles.push_back(st);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    RowMeta& m = p.meta[r];
    m.width = static_cast<std::uint16_t>(in.byte() % (cols + 1));
    m.blank_style = static_cast<std::uint16_t>(in.byte() % (nstyles + 1));
    m.wrapped = in.byte() & 1;
    m.blank = in.byte() & 1;
    // Ranges from 0 to the row's width on a blank row and is 0 otherwise, so the blank prefix
    // filled below exists only on blank rows.
    m.first_damaged = m.blank ? static_cast<std::uint16_t>(in.byte() % (m.width + 1)) : std::uint16_t{0};
    for (std::size_t c = 0; c < m.width; ++c) {
      PageCell& cell = p.cells[r * cols + c];
      if (c < m.first_damaged) {
        cell = PageCell{0, m.blank_style, 0};
        continue;
      }
      std::uint32_t x = in.u32();
      std::uint32_t ch = x & cb::kCharMask;
      // Folds a bad value into range in two steps: 0x110041 becomes 0x0041, while 0x11D800 becomes
      // 0xD800, still a surrogate, and so ends as 0x41.
      if (!is_scalar(ch)) ch &= 0xFFFF;
      if (!is_scalar(ch)) ch = 0x41;
      x = (x & ~cb::kCharMask) | ch;
      // Random cluster and link bits would refer to entries that do not exist, so both are cleared
      // here and set again only along with a real entry.
      x &= ~(cb::kCluster | cb::kLink);
      const std::uint8_t extra = in.byte();
      if (extra & 1) {  // a cluster of one to three marks
        cell.cluster = static_cast<std::uint16_t>(p.clusters.entries.size());
        const auto start = static_cast<std::uint32_t>(p.clusters.chars.size());
        // With extra = 0x05, 5 >> 1 is 2 and the cluster gets three marks.
        const std::uint32_t n = 1 + (extra >> 1) % 3;
        for (std::uint32_t k = 0; k < n; ++k) {
          std::uint32_t z = in.u32() & 0x1FFFF;
          p.clusters.chars.push_back(is_scalar(z) ? z : 0x301);
        }
        p.clusters.entries.push_back({start, n});
        x |= cb::kCluster;
      }
      // Bit 6 decides whether there is a link and bit 7 picks index 0 or 1, matching the two links
      // created above. The key is the cell's position in the whole page.
      if (extra & 0x40) {
        p.links->cells[static_cast<std::uint32_t>(r * cols + c)] = extra >> 7;
        x |= cb::kLink;
      }
      cell.content = x;
      cell.style = static_cast<std::uint16_t>(in.byte() % (nstyles + 1));
    }
  }
  // The expected state is copied before pack_page, which works on p itself.
  const std::vector<PageCell> cells = p.cells;
  const std::vector<RowMeta> meta = p.meta;
  const Clusters clusters = p.clusters;
  const auto link_cells = p.links->cells;

  std::vector<std::uint8_t> row_scratch, ref_scratch;
  pack_page(p, cols, row_scratch, ref_scratch);
  std::vector<RowMeta> out_meta;
  std::vector<PageCell> out;
  Clusters out_clusters;
  std::unordered_map<std::uint32_t, std::uint32_t> out_links;
  std::vector<Style> styles;
  if (unpack_page(p, cols, rows, out_meta, out, out_clusters, out_links, styles) !=
      UnpackResult::unpacked)
    std::abort();
  for (std::size_t r = 0; r < rows; ++r) {
    if (out_meta[r].width != meta[r].width || out_meta[r].blank_style != meta[r].blank_style ||
        out_meta[r].wrapped != meta[r].wrapped)
      std::abort();
    // Only cells inside the row's width are compared.
    for (std::size_t c = 0; c < meta[r].width; ++c) {
      const PageCell& a = cells[r * cols + c];
      const PageCell& b = out[r * cols + c];
      if (a.content != b.content || a.style != b.style) std::abort();
      // Cluster indices may differ after unpacking, so the lengths and characters behind them are
      // compared instead.
      if (a.content & cb::kCluster) {
        const auto& ea = clusters.entries[a.cluster];
        const auto& eb = out_clusters.entries[b.cluster];
        if (ea.length != eb.length) std::abort();
        for (std::uint32_t k = 0; k < ea.length; ++k)
          if (clusters.chars[ea.start + k] != out_clusters.chars[eb.start + k]) std::abort();
      }
      if (a.content & cb::kLink) {
        const auto idx = static_cast<std::uint32_t>(r * cols + c);
        // A link lost in unpacking makes at() throw, which ends the run just as the abort does.
        if (link_cells.at(idx) != out_links.at(idx)) std::abort();
      }
    }
  }
  return 0;
}
