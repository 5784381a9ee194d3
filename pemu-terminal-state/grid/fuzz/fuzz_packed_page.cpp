// Arbitrary bytes as a page's packed (or compressed) form must decode or be
// refused, never read out of bounds.
#include <cstdint>
#include <vector>

#include "pemu/term/grid/packed_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu::term;
  if (size < 3) return 0;
  const std::size_t rows = 1 + data[0] % 32;
  const std::size_t cols = 1 + data[1] % 200;
  const bool compressed = data[2] & 1;
  Page page;
  page.rows = static_cast<std::uint32_t>(rows);
  page.packed = Packed{compressed ? Packed::Kind::Compressed : Packed::Kind::Raw,
                       std::vector<std::uint8_t>(data + 3, data + size), nullptr};
  std::vector<RowMeta> meta;
  std::vector<PageCell> cells;
  Clusters clusters;
  std::unordered_map<std::uint32_t, std::uint32_t> links;
  std::vector<Style> styles;
  (void)unpack_page(page, cols, rows, meta, cells, clusters, links, styles);
  return 0;
}
