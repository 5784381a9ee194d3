#pragma once
// Reading stored rows: one access routine over live and packed pages, and the
// readers built on it (a row's metadata, one cell, its zero-width characters,
// its text, its hyperlinked columns, and the row as wire cells).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu/term/grid/event.hpp"
#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/page_cell.hpp"
#include "pemu/term/grid/pages.hpp"
#include "pemu/term/grid/style.hpp"
#include "pemu/wire/grid.hpp"

namespace pemu::term {

// Where a screen line (negative: history, -1 the newest) lives in a store.
struct RowLocation {
    std::size_t page = 0;
    std::size_t row = 0;  // within the page
};
// Fatal "out of bounds access" for a line outside the store.
RowLocation locate_line(const Pages& pages, std::int64_t line);

// What a reader of one page sees, valid during the call only. For a packed
// page these are the read cache's copies.
struct PageView {
    std::span<const RowMeta> meta;
    std::span<const PageCell> cells;
    const Clusters& clusters;
    std::span<const Style> styles;

    // Style id 0 or an id beyond the list is the default style.
    const Style& style(std::uint16_t id) const {
        return id == 0 || id >= styles.size() ? kDefaultStyle : styles[id];
    }
    // The cell at (row, col): beyond the written width, the row's implicit
    // blank (character 0 in its blank style).
    PageCell cell(std::size_t row, std::size_t col, std::size_t cols) const {
        const RowMeta& m = meta[row];
        return col < m.width ? cells[row * cols + col] : PageCell{0, m.blank_style, 0};
    }
};

// Calls `visit` once with the views of page `page_index` and returns its
// result. A packed page goes through the store's one-page read cache, so a
// reader must not read the same store again from inside `visit`.
template <typename Visit>
auto read_styled(const Pages& pages, std::size_t page_index, Visit&& visit) {
    if (page_index >= pages.pages.size()) fatal("out of bounds access");
    const Page& page = pages.pages[page_index];
    if (!page.packed) {
        return visit(PageView{page.meta, page.cells, page.clusters, page.styles.styles});
    }
    const Unpacked& cache = fill_read_cache(pages, page_index);
    return visit(PageView{cache.meta, cache.cells, cache.clusters, cache.styles});
}

RowMeta read_meta(const Pages& pages, std::int64_t line);
PageCell read_cell(const Pages& pages, std::int64_t line, std::size_t col);
std::vector<char32_t> read_zerowidth(const Pages& pages, std::int64_t line, std::size_t col);
// The row as UTF-8 text: empty cells as spaces, spacers left out, zero-width
// characters after their base, trailing spaces cut.
std::string read_text(const Pages& pages, std::int64_t line);

// The columns of the hyperlinked cells among the row's first n cells, left
// to right: the first 64 in `fixed`, the rest in `overflow`. Returns the count.
std::size_t link_columns(const Pages& pages, std::int64_t line, std::size_t n,
                         std::array<std::uint16_t, 64>& fixed, std::vector<std::uint16_t>& overflow);

// ---- wire rows ----

// One cell of a grid update, snapshot or scrollback window, and its colour:
// the wire codec's own types, so rows read here go to the codec as they are.
using GridCell = proto::GridCell;
using GridColor = proto::GridColor;

// One stored cell as the wire conversion sees it.
struct StyledCell {
    const Style& style;
    PageCell word;
    std::span<const char32_t> zerowidth;
    bool wrap;  // the last column of a soft-wrapped row
};

// The conversion of one cell into a wire cell; its result may depend only on
// the style's colours and flags, the word's bits 21-23 and 26-31, the wrap
// flag and the character (the wire codec supplies it).
using WireCellFn = GridCell (*)(const StyledCell&);

// Entries 0-255 the palette, 256 the default foreground, 257 the default
// background; an empty entry leaves the colour as it is.
using Palette = std::array<std::optional<Rgb>, 258>;

enum class WireRowMode : std::uint8_t {
    Update,    // compare with what `out` holds, raise `changed` on a difference, overwrite
    Snapshot,  // overwrite
};

// Converts the row into `out` (at most out.size() columns), one conversion
// per run of equal style. Colours are resolved through `palette` when given.
// Returns whether the row needs a metadata record (a hyperlink, a zero-width
// character, an underline kind other than single, an overline or an
// underline colour).
bool wire_row(const Pages& pages, std::int64_t line, WireCellFn convert, std::span<GridCell> out,
              WireRowMode mode, const Palette* palette, bool* changed);

GridColor resolve(const GridColor& c, const Palette& palette);

}  // namespace pemu::term
