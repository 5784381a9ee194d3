// Cursor motion, tabs, erasing, insert and delete, scrolling, marks and the
// alternate screen.

#include <algorithm>
#include <cstring>

#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/fatal.hpp"

namespace pemu::term {

// ---- cursor motion ----

void Core::goto_line(std::size_t line) {
    if (mode & termmode::kOrigin) {
        cursor_row = std::min(line + scroll_top, scroll_bottom - 1);
    } else {
        cursor_row = std::min(line, rows - 1);
    }
    cursor_col = std::min(cursor_col, cols - 1);
    pending_wrap = false;
}

// Like the other explicit moves, this cancels a pending wrap; otherwise a following tab would wrap
// to the next line instead of moving from the new column.
void Core::goto_col(std::size_t col) {
    cursor_col = std::min(col, cols - 1);
    clamp_row_to_region();
    pending_wrap = false;
}

void Core::goto_pos(std::size_t line, std::size_t col) {
    // goto_line then goto_col: the row goto_line gives is within the region
    // goto_col would clamp it to, so that clamp has nothing to do.
    cursor_row = (mode & termmode::kOrigin) ? std::min(line + scroll_top, scroll_bottom - 1)
                                            : std::min(line, rows - 1);
    cursor_col = std::min(col, cols - 1);
    pending_wrap = false;
}

// The inner minimum stops the unsigned subtraction at row 0: from row 3, moving up 10 subtracts 3.
void Core::move_up(std::size_t n) {
    cursor_row = std::min(cursor_row - std::min(n, cursor_row), row_limit());
    cursor_col = std::min(cursor_col, cols - 1);
    pending_wrap = false;
}

void Core::move_down(std::size_t n) {
    const std::size_t limit = row_limit();
    // A count above the limit is caught first, so a huge n cannot overflow the addition.
    cursor_row = n > limit ? limit : std::min(cursor_row + n, limit);
    cursor_col = std::min(cursor_col, cols - 1);
    pending_wrap = false;
}

// The last column ends the search even when it has no stop. With 80 columns and no stops ahead,
// one tab lands on column 79 and further tabs do nothing.
void Core::move_forward_tabs(std::size_t n) {
    for (; n > 0 && cursor_col + 1 < cols; --n) {
        std::size_t c = cursor_col + 1;
        while (c < cols - 1 && !tab_stops[c]) ++c;
        cursor_col = c;
    }
}

// Looks for a stop strictly left of the cursor: from column 10 with a stop at 8, the cursor goes
// to 8. When no stop is left the cursor keeps its column.
void Core::move_backward_tabs(std::size_t n) {
    for (; n > 0; --n) {
        std::size_t c = cursor_col;
        while (c > 0 && !tab_stops[c - 1]) --c;
        if (c == 0) return;
        cursor_col = c - 1;
    }
}

// Moves like move_forward_tabs but also records a tab character in the cell it leaves, if that
// cell is blank. Written text is not overwritten. With a wrap pending, the whole call is used up
// by the wrap, whatever n is.
void Core::put_tab(std::size_t n) {
    if (pending_wrap) {
        wrapline();
        return;
    }
    for (; n > 0 && cursor_col + 1 < cols; --n) {
        RowRef ref = screen_row(cursor_row);
        RowMeta& m = row_meta(ref);
        // Past the row's width the word may be stale, so it counts as character 0.
        const bool beyond = cursor_col >= m.width;
        const std::uint32_t ch =
            beyond ? 0 : row_cells(ref)[cursor_col].content & cellbits::kCharMask;
        if (ch == 0 || ch == 0x20) {
            // A tab past the written text extends the row's stream.
            if (!beyond || !text_extend_to(*ref.page, ref.row, m, cursor_col, m.blank_style)) {
                ref.page->text.invalidate(ref.row);
            } else {
                // The log's byte and the row's length in its entry must grow together.
                ref.page->text.bytes.push_back(0x09);
                ref.page->text.entries[ref.row].length += 1;
            }
            // Must be read before materialize_row, which can raise the width.
            const bool was_empty = m.width == 0;
            materialize_row(*ref.page, ref.row, cursor_col + 1);
            PageCell& cell = row_cells(ref)[cursor_col];
            // Just the character bits change, so the style and the other bits of the cell stay.
            cell.content = (cell.content & ~cellbits::kCharMask) | 0x09;
            m.dirty = 1;
            lower_damage(m, cursor_col, was_empty);
        }
        std::size_t c = cursor_col + 1;
        while (c < cols - 1 && !tab_stops[c]) ++c;
        cursor_col = c;
    }
}

void Core::set_tab_stop() { tab_stops[cursor_col] = true; }

// Mode 0 removes the stop at the cursor and mode 1 removes the whole set; other values are
// ignored.
void Core::clear_tabs(std::size_t which) {
    if (which == 0) {
        tab_stops[cursor_col] = false;
    } else if (which == 1) {
        std::fill(tab_stops.begin(), tab_stops.end(), false);
    }
}

void Core::carriage_return() {
    cursor_col = 0;
    pending_wrap = false;
}

void Core::backspace() {
    if (cursor_col > 0) --cursor_col;
    pending_wrap = false;
}

// Scrolls just when the cursor is on the region's last row. A cursor below the region moves down
// to the last screen row and then stays there, without scrolling. The column and a pending wrap
// are left as they are.
void Core::linefeed() {
    const std::size_t next = cursor_row + 1;
    if (next == scroll_bottom) {
        scroll_up_from(scroll_top, 1);
    } else if (next < rows) {
        cursor_row = next;
    }
}

// ---- erasing ----

void Core::erase_cells(std::size_t row, std::size_t from, std::size_t to) {
    // Erases columns from `from` up to but not including `to`, using the pen's erase style. There
    // are three ways, cheapest first: reset the row's metadata, shorten its width, or rewrite the
    // cells. An empty range changes nothing, not even the damage.
    to = std::min(to, cols);
    if (from >= to) return;
    RowRef ref = screen_row(row);
    Page& page = *ref.page;
    RowMeta& m = row_meta(ref);
    const std::uint16_t id = erase_style_id(page);
    // A whole row is erased through its metadata alone. The old words and their link bits stay in
    // the page behind width 0, so code that raises the width again must not trust them.
    if (to == cols && from == 0) {
        m.width = 0;
        m.blank_style = id;
        m.blank = 1;
        m.first_damaged = 0;
        m.wrapped = 0;
        m.dirty = 1;
        // An enabled text log can start over, since the content of an empty row is known;
        // otherwise the row's entry is just invalidated.
        if (page.text.enabled) {
            page.text.reset_row(ref.row);
        } else {
            page.text.invalidate(ref.row);
        }
        return;
    }
    // Columns past the width already read in the row's blank style, so erasing a tail in that same
    // style means cutting the width. From column 10, width 40 becomes 10 and width 5 stays 5.
    if (to == cols && id == m.blank_style) {
        m.width = static_cast<std::uint16_t>(std::min<std::size_t>(m.width, from));
        m.wrapped = 0;
    } else {
        // A different style, or a range ending inside the row, needs real words up to `to`, so the
        // width is brought there before the range is rewritten.
        materialize_row(page, ref.row, to);
        PageCell* cells = row_cells(ref);
        for (std::size_t c = from; c < to; ++c) {
            if (cells[c].content & cellbits::kLink) {
                page.clear_link(static_cast<std::uint32_t>(ref.row * cols + c));
            }
            cells[c] = PageCell{0, id, 0};
        }
        if (id != m.blank_style) m.blank = 0;
        // Erasing the last column also ends the soft wrap, so the next row no longer continues
        // this one.
        if (to == cols) m.wrapped = 0;
    }
    m.dirty = 1;
    m.first_damaged = static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, from));
    page.text.invalidate(ref.row);
}

// Modes 0 and 1 both include the cursor's cell, hence the + 1 in mode 1. An unknown mode erases
// nothing but still cancels a pending wrap.
void Core::clear_line(std::size_t which) {
    switch (which) {
        case 0:
            erase_cells(cursor_row, cursor_col, cols);
            break;
        case 1:
            erase_cells(cursor_row, 0, cursor_col + 1);
            break;
        case 2:
            erase_cells(cursor_row, 0, cols);
            break;
        default:
            break;
    }
    pending_wrap = false;
}

// Decides whether clear_screen may treat a cell as unused. The last cell of a wrapped row counts
// as content because it ties the row to the next one. Tabs and spaces are blank unless a colour,
// cluster, spacer, wrap mark or visible attribute such as underline is on them; bold alone does
// not matter.
bool Core::is_default_blank(const Page& page, const PageCell& c, bool last_of_wrapped) const {
    if (last_of_wrapped) return false;
    const std::uint32_t ch = c.content & cellbits::kCharMask;
    if (ch != 0 && ch != 0x09 && ch != 0x20) return false;
    if (c.content & (cellbits::kSpacers | cellbits::kCluster | cellbits::kWrapMark)) return false;
    const Style& s = page.styles.get(c.style);
    return s.fg == Color::named(kNamedForeground) && s.bg == Color::named(kNamedBackground) &&
           (s.flags & attr::kVisibleOnBlank) == 0;
}

// When more rows are pushed than the history may hold, the excess is taken off origin_offset: with
// limit 3 and n 5 it drops by 2. A limit of 0 makes no such correction.
void Core::push_blank_rows(std::size_t n, const Style& blank) {
    if (pages.history_limit != 0 && pages.history_limit < n) {
        pages.origin_offset -= n - pages.history_limit;
    }
    for (std::size_t i = 0; i < n; ++i) pages.push_row(blank);
}

// Modes 0 and 1 erase below and above the cursor, including its cell. Mode 2 pushes the used part
// of the main screen into history before blanking the rest, and mode 3 discards the history
// itself.
void Core::clear_screen(std::size_t which) {
    switch (which) {
        case 0:
            erase_cells(cursor_row, cursor_col, cols);
            for (std::size_t r = cursor_row + 1; r < rows; ++r) erase_cells(r, 0, cols);
            break;
        case 1:
            for (std::size_t r = 0; r < cursor_row; ++r) erase_cells(r, 0, cols);
            erase_cells(cursor_row, 0, cursor_col + 1);
            break;
        case 2: {
            if (alt_screen_active()) {
                erase_all_rows();
                break;
            }
            // The scan runs from the bottom up and stops at the lowest row with content; k is then
            // the number of rows to push. On 24 rows with content down to row 9, k is 10.
            std::size_t k = 0;
            for (std::size_t r = rows; r-- > 0 && k == 0;) {
                const Page& page = page_at(r);
                const std::size_t pr = row_in_page(r);
                const RowMeta& m = page.meta[pr];
                const PageCell* cells = page.cells.data() + pr * cols;
                for (std::size_t c = cols; c-- > 0;) {
                    const PageCell cell = c < m.width ? cells[c] : PageCell{0, m.blank_style, 0};
                    if (!is_default_blank(page, cell, c == cols - 1 && m.wrapped)) {
                        k = r + 1;
                        break;
                    }
                }
            }
            // A screen that is blank throughout pushes one row if there is no visible history or
            // no history is kept, and none otherwise.
            if (k == 0) k = (pages.visible_history() == 0 || pages.history_limit == 0) ? 1 : 0;
            push_blank_rows(k, pen.erase_style());
            // The k rows just pushed are already blank at the bottom, so erasing stops before
            // them. With k 10 and 24 rows, rows 0 to 13 are erased.
            for (std::size_t r = 0; r + k < rows; ++r) erase_cells(r, 0, cols);
            break;
        }
        case 3:
            if (pages.visible_history() > 0) {
                // Raising the floor to the first screen row hides the history at once. Memory goes
                // back by whole pages, and a page that also holds screen rows has to stay: with
                // 256 rows per page, none dropped and a floor of 600, two pages go and the third
                // remains.
                pages.history_floor = pages.total_rows - pages.lines;
                while (pages.pages.size() > 1 &&
                       pages.dropped_rows + pages.rows_per_page() <= pages.history_floor) {
                    pages.pop_front_page();
                }
            }
            break;
        default:
            break;
    }
}

void Core::decaln() {
    for (std::size_t r = 0; r < rows; ++r) {
        RowRef ref = screen_row(r);
        Page& page = *ref.page;
        PageCell* cells = row_cells(ref);
        for (std::size_t c = 0; c < cols; ++c) {
            // The width still has its old value during this loop, which tells written words from
            // stale ones; it is raised after the loop.
            if (c < row_meta(ref).width && (cells[c].content & cellbits::kLink)) {
                page.clear_link(static_cast<std::uint32_t>(ref.row * cols + c));
            }
            cells[c] = PageCell{'E', 0, 0};
        }
        RowMeta& m = row_meta(ref);
        m.width = static_cast<std::uint16_t>(cols);
        m.first_damaged = 0;
        m.wrapped = 0;
        m.blank = 0;
        m.dirty = 1;
        page.text.invalidate(ref.row);
    }
}

// ---- insert and delete ----

namespace {

// Moves the link entries of cells [from, from + n) of a row by `delta`
// columns; cells that land outside [0, cols) lose their link.
void move_links(Page& page, std::size_t row, std::size_t cols, std::size_t from, std::size_t n,
                std::ptrdiff_t delta) {
    if (!page.links || page.links->cells.empty()) return;
    const PageCell* cells = page.cells.data() + row * cols;
    struct Moved {
        std::uint32_t to;
        std::uint32_t link;
    };
    std::vector<Moved> moved;
    for (std::size_t c = from; c < from + n; ++c) {
        // The link bits are read at their old columns, so callers must move the links before they
        // move the cells.
        if (!(cells[c].content & cellbits::kLink)) continue;
        const auto key = static_cast<std::uint32_t>(row * cols + c);
        auto it = page.links->cells.find(key);
        if (it == page.links->cells.end()) continue;
        const std::ptrdiff_t dest = static_cast<std::ptrdiff_t>(c) + delta;
        if (dest >= 0 && dest < static_cast<std::ptrdiff_t>(cols)) {
            moved.push_back(
                {static_cast<std::uint32_t>(row * cols + static_cast<std::size_t>(dest)),
                 it->second});
        }
        page.links->cells.erase(it);
    }
    // Entries are put back after the whole range has been taken out. Otherwise, with links in
    // columns 3 and 4 and a shift of 1, the entry from 3 would overwrite that of 4 before it was
    // moved.
    for (const Moved& m : moved) page.links->cells[m.to] = m.link;
}

}  // namespace

// Opens a gap of n cells at `col`; what is pushed past the right edge is lost. With `fill` the gap
// takes the pen's erase style, without it the row's own blank style.
void Core::shift_cells_right(std::size_t row, std::size_t col, std::size_t n, bool fill) {
    if (col >= cols || n == 0) return;
    n = std::min(n, cols - col);
    RowRef ref = screen_row(row);
    Page& page = *ref.page;
    materialize_row(page, ref.row, cols);
    RowMeta& m = row_meta(ref);
    PageCell* cells = row_cells(ref);
    // The row's wrap is put on its last cell so that it travels with that cell. On 80 columns,
    // deleting 2 characters carries the mark from column 79 to 77, and inserting 2 brings it back
    // to 79, where it becomes the row's wrap again.
    if (m.wrapped) cells[cols - 1].content |= cellbits::kWrapMark;
    move_links(page, ref.row, cols, col, cols - col, static_cast<std::ptrdiff_t>(n));
    // Source and destination overlap, so memmove is needed rather than memcpy.
    std::memmove(cells + col + n, cells + col, (cols - col - n) * sizeof(PageCell));
    const std::uint16_t id = erase_style_id(page);
    for (std::size_t c = col; c < col + n; ++c) {
        cells[c] = fill ? PageCell{0, id, 0} : PageCell{0, m.blank_style, 0};
    }
    if (fill && id != m.blank_style) m.blank = 0;
    // Whatever word has landed in the last column now decides the row's wrap. The mark is then
    // removed from it, because in that column the metadata holds the wrap.
    m.wrapped = (cells[cols - 1].content & cellbits::kWrapMark) != 0;
    cells[cols - 1].content &= ~cellbits::kWrapMark;
    m.dirty = 1;
    m.first_damaged = 0;
    page.text.invalidate(ref.row);
}

void Core::insert_blank_chars(std::size_t n) {
    shift_cells_right(cursor_row, cursor_col, std::min(n, cols - cursor_col), true);
}

// Closes n cells at the cursor and fills the right end in the erase style. A count past the edge
// deletes up to the edge.
void Core::delete_chars(std::size_t n) {
    n = std::min(n, cols - cursor_col);
    if (n == 0) return;
    RowRef ref = screen_row(cursor_row);
    Page& page = *ref.page;
    materialize_row(page, ref.row, cols);
    RowMeta& m = row_meta(ref);
    PageCell* cells = row_cells(ref);
    if (m.wrapped) cells[cols - 1].content |= cellbits::kWrapMark;
    // Moving the deleted cells' links left by the full width puts them outside the row, which
    // drops them: on 80 columns, column 5 would go to -75. This comes before the next call, whose
    // links may land on these same columns.
    move_links(page, ref.row, cols, cursor_col, n, -static_cast<std::ptrdiff_t>(cols));
    move_links(page, ref.row, cols, cursor_col + n, cols - cursor_col - n,
               -static_cast<std::ptrdiff_t>(n));
    std::memmove(cells + cursor_col, cells + cursor_col + n,
                 (cols - cursor_col - n) * sizeof(PageCell));
    const std::uint16_t id = erase_style_id(page);
    for (std::size_t c = cols - n; c < cols; ++c) cells[c] = PageCell{0, id, 0};
    if (id != m.blank_style) m.blank = 0;
    m.wrapped = (cells[cols - 1].content & cellbits::kWrapMark) != 0;
    cells[cols - 1].content &= ~cellbits::kWrapMark;
    m.dirty = 1;
    m.first_damaged = 0;
    page.text.invalidate(ref.row);
}

// Has no effect with the cursor outside the scroll region. Rows pushed past the region's bottom
// are lost, and rows below the region do not move.
void Core::insert_blank_lines(std::size_t n) {
    if (cursor_row < scroll_top || cursor_row >= scroll_bottom) return;
    n = std::min({n, scroll_bottom - scroll_top, scroll_bottom - cursor_row});
    if (n == 0) return;
    if (n == scroll_bottom - cursor_row) {
        for (std::size_t r = cursor_row; r < scroll_bottom; ++r) erase_cells(r, 0, cols);
        return;
    }
    // Copying runs from the bottom up so that a row is read before it is overwritten. With bottom
    // 10, cursor row 4 and n 2, row 9 takes row 7, down to row 6 taking row 4; rows 4 and 5 are
    // then erased.
    for (std::size_t r = scroll_bottom; r-- > cursor_row + n;) copy_row(r - n, r);
    for (std::size_t r = cursor_row; r < cursor_row + n; ++r) erase_cells(r, 0, cols);
}

// Deleting lines is a scroll of the region's part from the cursor down. With the cursor on row 0,
// scroll_up_from therefore pushes the removed rows into the row store instead of overwriting them.
void Core::delete_lines(std::size_t n) {
    n = std::min(n, rows - cursor_row);
    if (cursor_row < scroll_top || cursor_row >= scroll_bottom) return;
    scroll_up_from(cursor_row, n);
}

// ---- scrolling ----

void Core::scroll_up_from(std::size_t origin, std::size_t n) {
    // Moves the rows from `origin` to the region's bottom up by n. From row 0 the rows leave
    // through the top as history; from a lower origin they are overwritten and gone.
    if (origin >= scroll_bottom) return;
    n = std::min(n, scroll_bottom - origin);
    if (n == 0) return;
    if (origin == 0) {
        push_blank_rows(n, pen.erase_style());
        if (scroll_bottom < rows) {
            // The push moved the whole screen, including rows below the region, so those are
            // copied back down, bottom first. With 24 rows, bottom 20 and n 1, old row 20 now sits
            // at 19 and returns to 20; row 19 is then erased.
            for (std::size_t r = rows; r-- > scroll_bottom;) copy_row(r - n, r);
            for (std::size_t r = scroll_bottom - n; r < scroll_bottom; ++r) erase_cells(r, 0, cols);
        }
        return;
    }
    if (n >= scroll_bottom - origin) {
        for (std::size_t r = origin; r < scroll_bottom; ++r) erase_cells(r, 0, cols);
        return;
    }
    // Rows move up here, so copying goes from the top down to read a row before it is overwritten.
    for (std::size_t r = origin; r + n < scroll_bottom; ++r) copy_row(r + n, r);
    for (std::size_t r = scroll_bottom - n; r < scroll_bottom; ++r) erase_cells(r, 0, cols);
}

// Rows that leave at the region's bottom are lost; nothing comes back from history at the top,
// where erased rows appear.
void Core::scroll_down(std::size_t n) {
    const std::size_t height = scroll_bottom - scroll_top;
    n = std::min(n, height);
    if (n == 0) return;
    if (n == height) {
        for (std::size_t r = scroll_top; r < scroll_bottom; ++r) erase_cells(r, 0, cols);
        return;
    }
    for (std::size_t r = scroll_bottom; r-- > scroll_top + n;) copy_row(r - n, r);
    for (std::size_t r = scroll_top; r < scroll_top + n; ++r) erase_cells(r, 0, cols);
}

// Scrolls just when the cursor is on the region's first row. Above the region the cursor climbs to
// row 0 and stays there.
void Core::reverse_index() {
    if (cursor_row == scroll_top) {
        scroll_down(1);
    } else if (cursor_row > 0) {
        --cursor_row;
    }
}

void Core::copy_row(std::size_t src, std::size_t dst) {
    // Copying a row onto itself must stop here, because clearing the destination's links below
    // would destroy the source's too.
    if (src == dst) return;
    RowRef s = screen_row(src);
    RowRef d = screen_row(dst);
    Page& sp = *s.page;
    Page& dp = *d.page;
    const RowMeta sm = row_meta(s);
    const bool same_page = &sp == &dp;
    // Style ids belong to one page, so a copy across pages interns the style in the destination
    // and uses the id found there. Id 0 is the default style on both sides and needs no lookup.
    auto map_style = [&](std::uint16_t id) -> std::uint16_t {
        if (same_page || id == 0) return id;
        const Style& st = sp.styles.get(id);
        return st.is_default() ? 0 : dp.styles.intern_other(st);
    };
    // The destination's old links go; its cells are rewritten below.
    {
        const RowMeta& dm = row_meta(d);
        const PageCell* dc = row_cells(d);
        for (std::size_t c = 0; c < dm.width; ++c) {
            if (dc[c].content & cellbits::kLink) {
                dp.clear_link(static_cast<std::uint32_t>(d.row * cols + c));
            }
        }
    }
    const std::uint16_t blank_style = map_style(sm.blank_style);
    std::vector<char32_t> zw;
    for (std::size_t c = 0; c < sm.width; ++c) {
        const PageCell sc = row_cells(s)[c];
        PageCell& dc = row_cells(d)[c];
        // The cluster and link bits refer to page tables keyed by the source cell, so they are
        // left out and set again once the destination has its own entries.
        dc.content = sc.content & ~(cellbits::kCluster | cellbits::kLink);
        dc.style = map_style(sc.style);
        dc.cluster = 0;
        const auto dst_cell = static_cast<std::uint32_t>(d.row * cols + c);
        if (sc.content & cellbits::kCluster) {
            const std::uint16_t e = row_cells(s)[c].cluster;
            // The characters are copied out first, since pushing into the same page's cluster
            // storage may move the memory they were read from.
            zw.assign(sp.clusters.begin_of(e), sp.clusters.begin_of(e) + sp.clusters.length_of(e));
            for (char32_t ch : zw) dp.push_zerowidth(dst_cell, ch);
        }
        if (sc.content & cellbits::kLink) {
            if (const Link* l = sp.link_of(static_cast<std::uint32_t>(s.row * cols + c))) {
                // A copy is taken because link_id may add to the very table that `l` points into
                // when both rows share a page.
                const Link copy = *l;
                if (const std::uint32_t link = dp.link_id(copy); link != kNoLink) {
                    dp.set_link(dst_cell, link);
                    row_cells(d)[c].content |= cellbits::kLink;
                }
            }
        }
    }
    // The metadata goes last. Words past the source's width were not copied and stay hidden behind
    // the new width. The row is marked dirty whatever the source's state was.
    RowMeta& dm = row_meta(d);
    dm.width = sm.width;
    dm.blank_style = blank_style;
    dm.first_damaged = sm.first_damaged;
    dm.wrapped = sm.wrapped;
    dm.blank = sm.blank;
    dm.dirty = 1;
    dp.text.invalidate(d.row);
}

// ---- hyperlink and marks ----

void Core::set_hyperlink(std::optional<Link> link) {
    link_pen = std::move(link);
    recompute_slow_path();
}

namespace {
// Changes the mark bits of the cell under the cursor, clearing `clear` before adding `set`. The
// row is materialized up to that cell first, so that the mark has a real word to live in, and it
// stops counting as blank.
void set_mark(Core& core, std::uint32_t clear, std::uint32_t set) {
    Core::RowRef ref = core.screen_row(core.cursor_row);
    core.materialize_row(*ref.page, ref.row, core.cursor_col + 1);
    PageCell& cell = core.row_cells(ref)[core.cursor_col];
    cell.content = (cell.content & ~clear) | set;
    RowMeta& m = core.row_meta(ref);
    m.dirty = 1;
    m.blank = 0;
    m.first_damaged =
        static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, core.cursor_col));
    ref.page->text.invalidate(ref.row);
}
}  // namespace

// Marks belong to the main screen; on the alternate screen the call is ignored.
void Core::mark_prompt() {
    if (alt_screen_active()) return;
    set_mark(*this, 0, cellbits::kMarkPrompt);
}

void Core::mark_shell_command(ShellMark kind, std::optional<std::int32_t> exit_status) {
    if (alt_screen_active()) return;
    switch (kind) {
        case ShellMark::InputStart:
            set_mark(*this, 0, cellbits::kMarkInput);
            break;
        case ShellMark::OutputStart:
            set_mark(*this, 0, cellbits::kMarkOutput);
            break;
        case ShellMark::CommandEnd: {
            // The stored value is 1 for exit status 0, 2 for another status and 3 when none was
            // given. The old value has to be cleared first, because 1 and 2 combined would read as
            // 3.
            const std::uint32_t v = !exit_status ? 3 : *exit_status == 0 ? 1 : 2;
            set_mark(*this, cellbits::kMarkEndMask, v << cellbits::kMarkEndShift);
            break;
        }
    }
}

// ---- alternate screen ----

namespace {
struct CursorState {
    std::size_t row, col;
    bool pending_wrap;
    Style pen;
    std::optional<Link> link_pen;
    std::array<std::uint8_t, 4> charsets;
};

CursorState take_cursor(const Core& c) {
    return CursorState{c.cursor_row, c.cursor_col, c.pending_wrap, c.pen, c.link_pen, c.charsets};
}

// The position is clamped because the state may have been taken when the screen had another size.
void put_cursor(Core& c, const CursorState& s) {
    c.cursor_row = std::min(s.row, c.rows - 1);
    c.cursor_col = std::min(s.col, c.cols - 1);
    c.pending_wrap = s.pending_wrap;
    c.set_pen(s.pen);
    c.charsets = s.charsets;
    c.set_hyperlink(s.link_pen);  // also looks at the character sets again
}
}  // namespace

// Exchanges the row store, saved cursor and cursor state with the inactive screen and flips the
// mode bit. The other screen is created on first use, with a history limit of 0. Clearing and
// carrying the cursor across are left to swap_alt_screen.
void Core::swap_screens() {
    if (!inactive) {
        inactive = std::make_unique<Inactive>(
            Inactive{Pages::create(rows, cols, 0, std::nullopt, std::nullopt),
                     std::nullopt,
                     Style{},
                     0,
                     0,
                     {},
                     false,
                     SavedCursor{},
                     0});
    }
    Inactive& in = *inactive;
    std::swap(pages, in.pages);
    std::swap(saved_cursor, in.saved_cursor);
    // The current state must be taken before put_cursor overwrites it; the inactive fields are
    // read in turn before they receive it.
    const CursorState outgoing = take_cursor(*this);
    put_cursor(*this, CursorState{in.cursor_row, in.cursor_col, in.pending_wrap, in.pen,
                                  in.link_pen, in.charsets});
    in.cursor_row = outgoing.row;
    in.cursor_col = outgoing.col;
    in.pending_wrap = outgoing.pending_wrap;
    in.pen = outgoing.pen;
    in.link_pen = outgoing.link_pen;
    in.charsets = outgoing.charsets;
    // The cached style id belongs to a page of the store that was just swapped out.
    style_cache_page = 0;
    style_cache_id = 0;
    recompute_slow_path();
    ++in.switches;
    mode ^= termmode::kAltScreen;
}

// Both screens have their own stack of keyboard modes. The low five bits of the top entry are
// copied into `mode`, or zero if the stack is empty.
void Core::swap_alt_screen(AltScreenKind kind) {
    std::swap(keyboard_modes, other_keyboard_modes);
    const std::uint32_t flags = keyboard_modes.empty() ? 0 : keyboard_modes.back() & 0x1F;
    mode = (mode & ~termmode::kKeyboardMask) | (flags << termmode::kKeyboardShift);
    // Must be read before swap_screens, which flips the screen mode.
    const bool entering = !alt_screen_active();
    if (kind == AltScreenKind::SaveCursor) {
        // On entry the cursor is saved and carried over to a cleared screen. On leaving nothing is
        // carried back, so the main screen returns with the cursor that swap_screens had put aside
        // for it.
        if (entering) {
            save_cursor_position();
            const CursorState before = take_cursor(*this);
            swap_screens();
            put_cursor(*this, before);
            erase_all_rows();
        } else {
            swap_screens();
        }
        return;
    }
    const CursorState before = take_cursor(*this);
    // The clearing has to come before the swap, while the alternate screen is still the current
    // one; afterwards it would wipe the main screen. For these kinds the cursor keeps its place
    // and pen in both directions.
    if (kind == AltScreenKind::ClearOnLeave && !entering) erase_all_rows();
    swap_screens();
    put_cursor(*this, before);
}

}  // namespace pemu::term
