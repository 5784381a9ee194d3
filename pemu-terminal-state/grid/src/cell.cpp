// The cell record and the routines that move cells between it and pages.

#include "pemu/term/grid/cell.hpp"

#include <atomic>

#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/page_cell.hpp"

namespace pemu::term {

namespace {
// Relaxed ordering is enough because the numbers just have to differ; no other data is published
// through this counter. It is 32 bits wide, so the numbers start over after 2^32 links made
// without an id.
std::atomic<std::uint32_t> g_link_counter{0};

// Gives the cell a side record that it alone holds, ready to be written. Cells may share one
// record through the shared pointer, so a shared record is copied first; without that, a change to
// one cell would show up in its neighbours. The returned pointer is not null.
std::shared_ptr<CellExtra>& own_extra(Cell& cell) {
    if (!cell.extra) {
        cell.extra = std::make_shared<CellExtra>();
    } else if (cell.extra.use_count() > 1) {
        cell.extra = std::make_shared<CellExtra>(*cell.extra);
    }
    return cell.extra;
}

struct Located {
    std::size_t page;
    std::size_t row;
};

// Turns a line number into a page index and a row within that page. A row that has already been
// dropped, or one past the last page, ends in fatal, so callers can index with the result without
// checking again.
Located locate(const Pages& pages, std::int64_t line) {
    const std::uint64_t abs = pages.absolute_row(line);
    if (abs < pages.dropped_rows) fatal("out of bounds access");
    const std::size_t index = pages.page_of(abs);
    if (index >= pages.pages.size()) fatal("out of bounds access");
    return Located{index, pages.row_in_page(abs)};
}
}  // namespace

// Without an id the link gets a generated one, such as "0_cellgrid" for the first, so two links
// made this way to the same address stay distinct.
Hyperlink Hyperlink::make(std::optional<std::string> id, std::string uri) {
    Hyperlink h;
    std::string link_id =
        id ? std::move(*id)
           : std::to_string(g_link_counter.fetch_add(1, std::memory_order_relaxed)) + "_cellgrid";
    h.inner_ =
        std::make_shared<const HyperlinkInner>(HyperlinkInner{std::move(link_id), std::move(uri)});
    return h;
}

Hyperlink cell_write::new_link(std::string uri) {
    return Hyperlink::make(std::nullopt, std::move(uri));
}

void cell_write::append_zerowidth(Cell& cell, char32_t c) {
    own_extra(cell)->zerowidth.push_back(c);
}

// Clearing the link of a record that holds nothing else drops the whole record. An empty leftover
// would still count as content in store_row, which keeps a trailing cell whenever `extra` is set.
// Clearing a cell that has no record returns early, so none is allocated.
void Cell::set_hyperlink(std::optional<Hyperlink> link) {
    if (!link && extra && extra->zerowidth.empty() && !extra->underline_color) {
        extra.reset();
        return;
    }
    if (!link && !extra) return;
    own_extra(*this)->hyperlink = std::move(link);
}

// Mirror of set_hyperlink: the record goes away when removing the colour would leave neither
// zero-width characters nor a link in it.
void Cell::set_underline_color(std::optional<Color> color) {
    if (!color && extra && extra->zerowidth.empty() && !extra->hyperlink) {
        extra.reset();
        return;
    }
    if (!color && !extra) return;
    own_extra(*this)->underline_color = color;
}

// A tab counts as empty like a space. A hyperlink or an underline colour alone does not make the
// cell non-empty; zero-width characters do.
bool Cell::is_empty() const {
    return (c == U' ' || c == U'\t') && bg == Color::named(kNamedBackground) &&
           fg == Color::named(kNamedForeground) && (flags & cellflag::kNonEmptyMask) == 0 &&
           (!extra || extra->zerowidth.empty());
}

namespace {

// Expands one page word into a full cell. Style 0, or an id outside the table, leaves the default
// colours of the fresh cell, and character 0 reads as a space. Links are not handled here;
// read_row adds them afterwards.
void decode_cell(const PageCell& word, const std::vector<Style>& styles, const Clusters& clusters,
                 bool last_col, bool row_wrapped, Cell& out) {
    out = Cell{};
    const std::uint32_t ch = word.content & cellbits::kCharMask;
    out.c = ch == 0 ? U' ' : static_cast<char32_t>(ch);
    std::optional<Color> underline;
    if (word.style != 0 && word.style < styles.size()) {
        const Style& s = styles[word.style];
        out.fg = s.fg;
        out.bg = s.bg;
        out.flags = s.flags & cellflag::kReadStyleMask;
        if (!s.underline.is_none()) underline = s.underline;
    }
    if (word.content & cellbits::kWide) out.flags |= cellflag::kWide;
    if (word.content & cellbits::kTrailingSpacer) out.flags |= cellflag::kTrailingSpacer;
    if (word.content & cellbits::kLeadingSpacer) out.flags |= cellflag::kLeadingSpacer;
    // The mark bits start at bit 26 in the page word and at kMarkShift in the cell flags; store
    // makes the opposite shift, so both must change together.
    out.flags |= ((word.content & cellbits::kMarks) >> 26) << cellflag::kMarkShift;
    // The wrap of the last column lives in the row's metadata, while a wrap mark that was moved to
    // another column sits in the word itself. Both appear as the same cell flag.
    if ((word.content & cellbits::kWrapMark) || (last_col && row_wrapped))
        out.flags |= cellflag::kWrapLine;
    if (underline) out.set_underline_color(underline);
    if ((word.content & cellbits::kCluster) && word.cluster < clusters.entries.size()) {
        const char32_t* p = clusters.begin_of(word.cluster);
        for (std::uint32_t i = 0; i < clusters.length_of(word.cluster); ++i) {
            cell_write::append_zerowidth(out, p[i]);
        }
    }
}

}  // namespace

// Finds a row without decoding it. The pointers lead into the live page or, for a packed page,
// into the read cache, so they must be used before the page changes or the cache is filled for
// another page.
StoredRow stored_row(const Pages& pages, std::int64_t line) {
    const Located at = locate(pages, line);
    const Page& page = pages.pages[at.page];
    const std::size_t cols = pages.cols;
    StoredRow r{nullptr, nullptr, &page.styles.styles, &page.clusters,
                page.links ? &page.links->cells : nullptr, &page, at.row};
    if (!page.packed) {
        r.meta = &page.meta[at.row];
        r.cells = page.cells.data() + at.row * cols;
    } else {
        // The cache supplies the unpacked words, styles, clusters and cell-to-link map. The link
        // records themselves are still read from the page, which is why `page` is part of the
        // result.
        const Unpacked& cache = fill_read_cache(pages, at.page);
        r.meta = &cache.meta[at.row];
        r.cells = cache.cells.data() + at.row * cols;
        r.styles = &cache.styles;
        r.clusters = &cache.clusters;
        r.link_cells = &cache.link_cells;
    }
    return r;
}

void read_row(const Pages& pages, std::int32_t line, std::vector<Cell>& out) {
    const StoredRow stored = stored_row(pages, line);
    const Page& page = *stored.page;
    const std::size_t cols = pages.cols;
    out.clear();
    out.resize(cols);
    const RowMeta* meta = stored.meta;
    const PageCell* cells = stored.cells;
    const std::vector<Style>* styles = stored.styles;
    const Clusters* clusters = stored.clusters;
    const std::unordered_map<std::uint32_t, std::uint32_t>* link_cells = stored.link_cells;
    std::vector<std::size_t> linked;
    for (std::size_t c = 0; c < cols; ++c) {
        // Words at or past the row's width may be stale, because erasing can just lower the width.
        // They are replaced by a blank in the row's blank style: with width 3 and 80 columns,
        // columns 3 to 79 read that way.
        const PageCell word = c < meta->width ? cells[c] : PageCell{0, meta->blank_style, 0};
        decode_cell(word, *styles, *clusters, c == cols - 1, meta->wrapped != 0, out[c]);
        if (word.content & cellbits::kLink) linked.push_back(c);
    }
    // Neighbouring linked cells with the same address and id share one Hyperlink, so a long link
    // does not allocate a record per cell.
    std::optional<Hyperlink> previous;
    for (std::size_t c : linked) {
        if (!link_cells || !page.links) break;
        auto it = link_cells->find(static_cast<std::uint32_t>(stored.row * cols + c));
        if (it == link_cells->end() || it->second >= page.links->links.size()) continue;
        const Link& l = page.links->links[it->second];
        // A link stored without an id is given the marker, which keeps Hyperlink::make from
        // generating a new number. store recognises the marker and turns it back into no id.
        const std::string& id = l.id ? *l.id : kNoIdMarker;
        if (!previous || previous->uri() != l.uri || previous->id() != id) {
            previous = Hyperlink::make(id, l.uri);
        }
        out[c].set_hyperlink(previous);
    }
}

// Writes one cell into a live page; a packed page must be thawed first or this is fatal. Colours
// and style flags go into the interned style, while width, spacer, mark and wrap flags go into the
// content word.
void store(Pages& pages, std::size_t page_index, std::size_t row, std::size_t col,
           const Cell& cell) {
    if (page_index >= pages.pages.size()) fatal("out of bounds access");
    Page& page = pages.pages[page_index];
    if (page.packed) fatal("out of bounds access");
    const std::size_t cols = pages.cols;
    if (row >= pages.rows_per_page() || col >= cols) fatal("out of bounds access");
    RowMeta& m = page.meta[row];
    PageCell* cells = page.cells.data() + row * cols;
    // Raising the width exposes the words below it, so the gap is blanked first and its old link
    // entries go. With width 2 and a store at column 5, columns 2 to 4 are reset and the width
    // becomes 6.
    if (col >= m.width) {
        for (std::size_t c = m.width; c < col; ++c) {
            if (cells[c].content & cellbits::kLink)
                page.clear_link(static_cast<std::uint32_t>(row * cols + c));
            cells[c] = PageCell{0, m.blank_style, 0};
        }
        m.width = static_cast<std::uint16_t>(col + 1);
    }
    m.dirty = 1;
    m.blank = 0;
    m.first_damaged = static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, col));
    const bool last = col + 1 == cols;
    if (last) m.wrapped = (cell.flags & cellflag::kWrapLine) ? 1 : 0;
    page.text.invalidate(row);

    Style s;
    s.fg = cell.fg;
    s.bg = cell.bg;
    if (cell.extra && cell.extra->underline_color) s.underline = *cell.extra->underline_color;
    s.flags = cell.flags & attr::kPageMask;
    const std::uint16_t id = page.styles.intern(s);

    const auto index = static_cast<std::uint32_t>(row * cols + col);
    // The old word's link bit is the sign that a map entry exists, so the entry must be removed
    // before the word is overwritten.
    if (cells[col].content & cellbits::kLink) page.clear_link(index);
    std::uint32_t content = static_cast<std::uint32_t>(cell.c) & cellbits::kCharMask;
    if (cell.flags & cellflag::kWide) content |= cellbits::kWide;
    if (cell.flags & cellflag::kTrailingSpacer) content |= cellbits::kTrailingSpacer;
    if (cell.flags & cellflag::kLeadingSpacer) content |= cellbits::kLeadingSpacer;
    content |= ((cell.flags & cellflag::kMarks) >> cellflag::kMarkShift) << 26;
    if ((cell.flags & cellflag::kWrapLine) && !last) content |= cellbits::kWrapMark;
    // The plain word goes in first, as this assignment clears the cluster and link parts.
    // Zero-width characters and the link are attached to it afterwards.
    cells[col] = PageCell{content, id, 0};
    if (!cell.extra) return;
    for (char32_t zw : cell.extra->zerowidth) page.push_zerowidth(index, zw);
    if (cell.extra->hyperlink) {
        const Hyperlink& h = *cell.extra->hyperlink;
        Link link{h.uri(), std::nullopt};
        if (h.id() != kNoIdMarker) link.id = h.id();
        // When the page gives no link index, the cell keeps its text and simply has no link.
        if (const std::uint32_t link_index = page.link_id(link); link_index != kNoLink) {
            page.set_link(index, link_index);
            cells[col].content |= cellbits::kLink;
        }
    }
}

// Replaces a whole row. Trailing plain spaces are not stored, since columns past the width read as
// blanks anyway: "ab" followed by 78 default spaces stores two cells. A space with a colour, flag
// or side record stops the trimming.
void store_row(Pages& pages, std::int32_t line, const std::vector<Cell>& cells) {
    std::size_t keep = std::min(cells.size(), pages.cols);
    while (keep > 0) {
        const Cell& c = cells[keep - 1];
        if (c.c != U' ' || !(c.fg == Color::named(kNamedForeground)) ||
            !(c.bg == Color::named(kNamedBackground)) || c.flags != 0 || c.extra) {
            break;
        }
        --keep;
    }
    const Located at = locate(pages, line);
    Page& page = pages.pages[at.page];
    if (page.packed) fatal("out of bounds access");
    RowMeta& m = page.meta[at.row];
    // The row starts again from nothing, so an old wrap or width cannot survive a shorter new row;
    // store then raises the width cell by cell.
    m = RowMeta{0, 0, 0, 0, 1, 1};
    page.text.invalidate(at.row);
    for (std::size_t c = 0; c < keep; ++c) store(pages, at.page, at.row, c, cells[c]);
}

}  // namespace pemu::term
