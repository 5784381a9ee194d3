#pragma once
// The packed form of a history page: one byte string per page, built for text
// terminals (about one byte per ASCII character, two per run of empty cells,
// two per common CJK or Hangul character; styles, links and zero-width
// characters spelled out only where a cell has them).
//
// Layout: per row, varint written width and varint (blank style * 2 +
// wrapped); varint length and bytes of the style-reference block (u16 style
// ids consumed by the general row form); the row streams of the rows with a
// written width; varint style count and the styles from id 1 on. The bytes
// never leave the process except through the cold store, so they carry no
// magic or version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pemu/term/grid/pages.hpp"

namespace pemu::term {

// Colour codec: 00 k named (k < 29), 01 r g b, 02 index, 03 no colour.
void put_color(std::vector<std::uint8_t>& out, const Color& color);
// Reads one colour; an unknown tag byte reads as no colour (and is consumed).
// Returns nothing when the bytes run out or a named entry is unknown.
std::optional<Color> read_color(std::span<const std::uint8_t> in, std::size_t& pos);

// A character of U+0080 or above: its page code and low byte when its page of
// 256 code points has one, else UTF-8.
void push_char(std::vector<std::uint8_t>& out, char32_t c);
// One UTF-8 character; nothing when the bytes are not valid UTF-8.
std::optional<char32_t> read_utf8(std::span<const std::uint8_t> in, std::size_t& pos);

// The page of code points a page-code byte stands for, or nothing.
std::optional<std::uint8_t> page_of_code(std::uint8_t byte);

// A page's bytes as kept: lent for bytes in memory, loaded for a stored page.
struct PageBytes {
  std::span<const std::uint8_t> view;
  std::vector<std::uint8_t> loaded;
  bool stored = false;
  bool compressed = false;
  std::span<const std::uint8_t> bytes() const { return stored ? std::span(loaded) : view; }
};
// Nothing when a stored page cannot be loaded (or comes back with another
// length).
std::optional<PageBytes> packed_bytes(const Packed& packed);

// Bytes a packed page accounts for: its bytes in memory, or the length it
// has in the cold store.
std::uint64_t payload_size(const Packed& packed);

// Packs a live page. Afterwards the page holds its packed bytes in memory,
// an empty style table, no cells, row metadata, clusters or text log, and an
// empty cell-to-link map (its link list stays); the returned buffers are the
// ones it gave back. Both scratch lists are overwritten; their sizes say
// nothing (they keep their room between pages).
PageBuffers pack_page(Page& page, std::size_t cols, std::vector<std::uint8_t>& row_scratch,
                      std::vector<std::uint8_t>& style_refs_scratch);
// The last step of packing: assembles the bytes from the row metadata, the
// style references and the row streams (which may lie in the page's own text
// log), installs them and gives the buffers back.
PageBuffers finish_pack(Page& page, std::span<const std::uint8_t> meta,
                        std::span<const std::uint8_t> style_refs,
                        std::span<const std::uint8_t> streams);

enum class UnpackResult : std::uint8_t {
  unpacked,
  unavailable,  // the stored bytes could not be loaded
  damaged,      // the bytes do not decode
};

// Fills the outputs from a packed page; the page itself does not change. The
// metadata output is grown to the page's rows and the cell output to
// rows_per_page * cols when smaller; the other outputs are emptied first. When
// the bytes are unavailable or damaged every row reads as blank (width 0).
UnpackResult unpack_page(const Page& page, std::size_t cols, std::size_t rows_per_page,
                         std::vector<RowMeta>& meta, std::vector<PageCell>& cells,
                         Clusters& clusters,
                         std::unordered_map<std::uint32_t, std::uint32_t>& link_cells,
                         std::vector<Style>& styles);

// Compresses a packed page when that pays, under the store's adaptive state
// (`paying` and the `skip` countdown). Returns the bytes saved, 0 when the page
// did not change.
std::uint64_t compress_page(Page& page, bool& paying, std::uint8_t& skip,
                            std::vector<std::uint8_t>& scratch);

// ---- The store's use of the format ----------------------------------------

// Packs every page that lies wholly in history and is not packed yet: a page
// is packed once at least one history row lies beyond its last row. Runs only
// while the store has a budget; keeps up to two given-back buffer sets.
void seal_history(Pages& pages);

// While the history footprint exceeds the budget: compresses the oldest packed
// page the compressor has not visited yet, and only once every packed page has
// been visited drops the oldest page.
void apply_budget(Pages& pages);

// The read cache holding the given packed page, unpacked (reusing the cache's
// buffers); a page whose bytes cannot be read fills it with blank rows.
// `result` (when given) says how the unpacking went.
const Unpacked& fill_read_cache(const Pages& pages, std::size_t page_index,
                                UnpackResult* result = nullptr);

}  // namespace pemu::term
