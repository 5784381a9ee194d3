// Construction, resets, saved cursor, scrolling region and modes of the core.

#include <algorithm>
#include <bit>
#include <cstring>

#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/fatal.hpp"

namespace pemu::term {

// Builds a terminal grid core, resets it, tracks its pen, cursor, scrolling region and modes, and
// maps screen rows to the pages that store them. Row numbers become absolute rows, then a page and
// a row within it, and the readers and the row filler work from that pair. Style ids belong to one
// page, so the pen keeps its latest id together with that page's id. The mode word, charsets and
// link pen feed cached flags, which have to be recomputed after their sources change. Both resets
// restore these sources before they settle the flags.
Core::Core(Core&&) noexcept = default;
Core& Core::operator=(Core&&) noexcept = default;
Core::~Core() = default;

Core Core::with_layout(std::size_t rows, std::size_t cols, std::size_t history_limit,
                       std::optional<std::uint64_t> budget,
                       std::optional<std::size_t> rows_per_page) {
    // A screen has a cell: every cursor rule relies on a last row and a last
    // column, so a zero size is taken as one.
    rows = std::max<std::size_t>(rows, 1);
    cols = std::max<std::size_t>(cols, 1);
    Core c;
    c.pages = Pages::create(rows, cols, history_limit, budget, rows_per_page);
    c.tab_stops.assign(cols, false);
    // A stop every eight columns from column 0: a width of 20 gives 0, 8 and 16.
    for (std::size_t i = 0; i < cols; i += 8) c.tab_stops[i] = true;
    c.listener = std::make_unique<VoidListener>();
    c.tables_ = &tables();
    c.rows = rows;
    c.cols = cols;
    c.scroll_top = 0;
    c.scroll_bottom = rows;
    c.mode = termmode::kInitial;
    c.recompute_mode_copies();
    // The cached flags come last, because they are derived from the mode word, the link pen and
    // the charsets set up by then.
    c.recompute_slow_path();
    return c;
}

void Core::send(EventKind kind) {
    if (listener) listener->send_event(Event::simple(kind));
}

// A null argument installs a listener that stands in for none. The senders still test the pointer,
// since moving a core away leaves its listener null.
void Core::set_listener(std::unique_ptr<EventListener> l) {
    listener = l ? std::move(l) : std::make_unique<VoidListener>();
}

void Core::recompute_mode_copies() {
    grapheme_mode = (mode & termmode::kGrapheme) != 0;
    insert_mode = (mode & termmode::kInsert) != 0;
    autowrap = (mode & termmode::kAutowrap) != 0;
}

// True while a link is open or the active charset is not ASCII. Call it after changing the link
// pen, any charset slot or the active index; a stale false would hide the link or the charset.
void Core::recompute_slow_path() {
    slow_path = link_pen.has_value() || charsets[active_charset & 3] != kCharsetAscii;
}

// Changes the pen and remembers the one before it, so that switching back and forth needs no new
// style lookup. Say pen A has id 3 on page 7: setting B files A under (7, 3), and setting A again
// brings that pair back, so the next write to page 7 reuses id 3.
void Core::set_pen(const Style& style) {
    // Ids on record belong to a store of pages that has been replaced since.
    if (style_cache_page == 0) previous_pen_page = 0;
    // A byte-equal pen is the same style: its id stays.
    if (std::memcmp(&style, &pen, sizeof(Style)) == 0) return;
    const Style old = pen;
    const std::uint64_t old_page = style_cache_page;
    const std::uint16_t old_id = style_cache_id;
    pen = style;
    // The old page and id were copied out above because this branch may overwrite them with the
    // previous pair.
    if (previous_pen_page != 0 && std::memcmp(&pen, &previous_pen, sizeof(Style)) == 0) {
        style_cache_page = previous_pen_page;
        style_cache_id = previous_pen_id;
    } else {
        // The new pen has no id yet. This marker makes pen_style_id look one up at the next use.
        style_cache_page = kPenChanged;
        style_cache_id = 0;
    }
    // A pen that never received an id is not filed, so the earlier remembered pen survives: A, B,
    // A with nothing written under B still finds A's id.
    if (old_page != 0 && old_page != kPenChanged) {
        previous_pen = old;
        previous_pen_page = old_page;
        previous_pen_id = old_id;
    }
}

// The index wraps within four slots, so 5 selects slot 1.
void Core::set_active_charset(std::size_t index) {
    active_charset = index & 3;
    recompute_slow_path();
}

void Core::configure_charset(std::size_t index, std::uint8_t charset) {
    charsets[index & 3] = charset;
    recompute_slow_path();
}

// The title is stored before the listener hears of it, and the event carries a copy. An empty
// string still counts as a title and sends SetTitle; only nullopt sends ResetTitle.
void Core::set_title(std::optional<std::string> new_title) {
    title = std::move(new_title);
    if (!listener) return;
    if (title) {
        Event e = Event::simple(EventKind::SetTitle);
        e.text = *title;
        listener->send_event(std::move(e));
    } else {
        send(EventKind::ResetTitle);
    }
}

// ---- row access ----

Core::RowRef Core::screen_row(std::size_t r) {
    if (r >= rows) fatal("out of bounds access");
    const std::uint64_t abs = pages.absolute_row(static_cast<std::int64_t>(r));
    const std::size_t index = pages.page_of(abs);
    if (index >= pages.pages.size()) fatal("out of bounds access");
    return RowRef{&pages.pages[index], pages.row_in_page(abs)};
}

const Page& Core::page_at(std::size_t r) const {
    if (r >= rows) fatal("out of bounds access");
    const std::size_t index = pages.page_of(pages.absolute_row(static_cast<std::int64_t>(r)));
    if (index >= pages.pages.size()) fatal("out of bounds access");
    return pages.pages[index];
}

std::size_t Core::row_in_page(std::size_t r) const {
    return pages.row_in_page(pages.absolute_row(static_cast<std::int64_t>(r)));
}

// Negative rows reach into history, -1 being the line just above the screen. Returns nullopt
// outside the retained range and for a packed page, whose cells are not held in place.
std::optional<Core::RowRef> Core::any_row(std::int64_t r) {
    const std::int64_t retained = static_cast<std::int64_t>(pages.history_rows());
    if (r >= static_cast<std::int64_t>(rows) || r < -retained) return std::nullopt;
    const std::uint64_t abs = pages.absolute_row(r);
    const std::size_t index = pages.page_of(abs);
    if (index >= pages.pages.size() || pages.pages[index].packed) return std::nullopt;
    return RowRef{&pages.pages[index], pages.row_in_page(abs)};
}

PageCell Core::cell_at(std::size_t row, std::size_t col) const {
    const Page& page = page_at(row);
    const std::size_t r = row_in_page(row);
    const RowMeta& m = page.meta[r];
    if (col >= cols) fatal("out of bounds access");
    // Cells at or beyond the row's width were never filled in and may hold old words, so they are
    // answered from the blank style: with width 5, column 7 reads as an empty cell in that style.
    if (col >= m.width) return PageCell{0, m.blank_style, 0};
    return page.cells[r * cols + col];
}

bool Core::wrapped(std::size_t row) const {
    return page_at(row).meta[row_in_page(row)].wrapped != 0;
}

std::optional<Link> Core::link_at(std::size_t row, std::size_t col) const {
    const PageCell c = cell_at(row, col);
    if (!(c.content & cellbits::kLink)) return std::nullopt;
    const std::uint64_t abs = pages.absolute_row(static_cast<std::int64_t>(row));
    // Links are keyed by the cell's position in its page, not on the screen: row 2 of a page with
    // 80 columns, column 5, is cell 165.
    const auto cell = static_cast<std::uint32_t>(pages.row_in_page(abs) * cols + col);
    return pages.read_link(pages.page_of(abs), cell);
}

// Fills the row with blanks from its present width up to `upto`, so that those cells can then be
// used directly. `upto` must not exceed the column count, or the fill would run into the next row.
void Core::materialize_row(Page& page, std::size_t row, std::size_t upto) {
    RowMeta& m = page.meta[row];
    if (m.width >= upto) return;
    PageCell* cells = page.cells.data() + row * cols;
    const PageCell blank{0, m.blank_style, 0};
    if (!page.links || page.links->cells.empty()) {
        // No cell of the page is linked: a plain fill, a cell word a store.
        const auto w = std::bit_cast<std::uint64_t>(blank);
        for (std::size_t c = m.width; c < upto; ++c) {
            std::memcpy(static_cast<void*>(cells + c), &w, sizeof w);
        }
    } else {
        for (std::size_t c = m.width; c < upto; ++c) {
            // The link entry has to go before the cell is overwritten, because the old word's flag
            // is the only sign here that an entry exists.
            if (cells[c].content & cellbits::kLink)
                page.clear_link(static_cast<std::uint32_t>(row * cols + c));
            cells[c] = blank;
        }
    }
    m.width = static_cast<std::uint16_t>(upto);
}

// Returns the pen's style id in this page, interning the style only when the cached id belongs to
// another page or to an older pen. The default style is id 0 and is never interned.
std::uint16_t Core::pen_style_id(Page& page) {
    if (page.id == style_cache_page) return style_cache_id;
    // Zero means the pages were replaced. The remembered pen is dropped now, because the store
    // below overwrites the zero and set_pen could no longer tell.
    if (style_cache_page == 0) previous_pen_page = 0;
    style_cache_id = pen.is_default() ? 0 : page.styles.intern_other(pen);
    style_cache_page = page.id;
    return style_cache_id;
}

std::uint16_t Core::erase_style_id(Page& page) {
    // The erase style keeps only the background: with the default one it is
    // the default style, whatever else the pen carries.
    if (pen.bg == Color::named(kNamedBackground)) return 0;
    const Style s = pen.erase_style();
    return s.is_default() ? 0 : page.styles.intern_other(s);
}

std::size_t Core::row_limit() const {
    // scroll_bottom is exclusive: with 24 rows and a region ending at 10, the limit is 9 in origin
    // mode and 23 otherwise.
    return (mode & termmode::kOrigin) ? scroll_bottom - 1 : rows - 1;
}

void Core::clamp_row_to_region() { cursor_row = std::min(cursor_row, row_limit()); }

// ---- resets ----

void Core::reset_grid() {
    // All rows above the screen fall below the floor. With 1000 rows in total and 24 lines it is
    // 976.
    pages.history_floor = pages.total_rows - pages.lines;
    // Only pages lying wholly below the floor go, and one page stays. With that floor and 256 rows
    // a page, a front page starting at 512 ends at 768 and is dropped; one starting at 768 ends at
    // 1024 and stays, as it also holds screen rows.
    while (pages.pages.size() > 1 &&
           pages.dropped_rows + pages.rows_per_page() <= pages.history_floor) {
        pages.pop_front_page();
    }
    saved_cursor = SavedCursor{};
    cursor_row = 0;
    cursor_col = 0;
    pending_wrap = false;
    set_pen(Style{});
    link_pen.reset();
    charsets.fill(kCharsetAscii);
    recompute_slow_path();
    // Erasing follows the pen reset, so an erase that takes its background from the pen finds the
    // default one.
    erase_all_rows();
}

void Core::erase_all_rows() {
    for (std::size_t r = 0; r < rows; ++r) erase_cells(r, 0, cols);
}

// Restores modes, region, pen, charsets and saved cursor, but leaves the cells, cursor position,
// tab stops and title alone.
void Core::soft_reset() {
    // Bits outside 0x687 keep their value; within it, the two bits of 0x81 end up set and the
    // other bits, 0x606, clear.
    mode = (mode & ~std::uint32_t{0x687}) | 0x81;
    scroll_top = 0;
    scroll_bottom = rows;
    active_charset = 0;
    set_pen(Style{});
    link_pen.reset();
    charsets.fill(kCharsetAscii);
    saved_cursor = SavedCursor{};
    recompute_mode_copies();
    // No recomputation is needed: the link pen is empty and all charsets are ASCII at this point.
    slow_path = false;
    if (cursor_style) {
        cursor_style.reset();
        send(EventKind::CursorBlinkingChanged);
    }
}

void Core::reset_state() {
    // Leaves the alternate screen first, so that the swaps below end with the main screen in
    // place.
    if (alt_screen_active()) swap_screens();
    active_charset = 0;
    cursor_style.reset();
    reset_grid();
    // reset_grid works on the current screen only, so the other one is swapped in, reset and
    // swapped back.
    if (inactive) {
        swap_screens();
        reset_grid();
        swap_screens();
    }
    scroll_top = 0;
    scroll_bottom = rows;
    tab_stops.assign(cols, false);
    for (std::size_t i = 0; i < cols; i += 8) tab_stops[i] = true;
    title_stack.clear();
    if (title) set_title(std::nullopt);
    // Every full reset moves the colour generation on, whether or not an
    // override was set, so that readers notice the reset itself.
    colors.fill(std::nullopt);
    ++color_generation;
    keyboard_modes.clear();
    other_keyboard_modes.clear();
    mode = termmode::kInitial;
    recompute_mode_copies();
    recompute_slow_path();
    send(EventKind::CursorBlinkingChanged);
}

// ---- saved cursor ----

void Core::save_cursor_position() {
    saved_cursor.row = cursor_row;
    saved_cursor.col = cursor_col;
    saved_cursor.pending_wrap = pending_wrap;
    saved_cursor.pen = pen;
    saved_cursor.link = link_pen;
    saved_cursor.charsets = charsets;
}

void Core::restore_cursor_position() {
    // The screen may have shrunk since the save: row 30 on a screen of 24 rows becomes 23.
    cursor_row = std::min(saved_cursor.row, rows - 1);
    cursor_col = std::min(saved_cursor.col, cols - 1);
    pending_wrap = saved_cursor.pending_wrap;
    // Goes through set_pen because assigning the pen directly would leave the cached style id
    // pointing at the old pen's style.
    set_pen(saved_cursor.pen);
    link_pen = saved_cursor.link;
    charsets = saved_cursor.charsets;
    recompute_slow_path();
}

// Takes one-based inclusive lines and stores a zero-based range with an exclusive end: 5 and 10
// become 4 and 10, six rows. A top of 0 counts as 1. A region of fewer than two lines is ignored
// and the cursor stays put.
void Core::set_scrolling_region(std::size_t top, std::optional<std::size_t> bottom) {
    const std::size_t b = bottom.value_or(rows);
    if (top >= b) return;
    scroll_top = std::min(top <= 1 ? 0 : top - 1, rows);
    scroll_bottom = std::min(b, rows);
    cursor_col = 0;
    // The inner minimum matters when both lines lie below the screen: 30 and 40 on 24 rows clamp
    // to 24 and 24, and the cursor still lands on row 23.
    cursor_row = (mode & termmode::kOrigin) ? std::min(scroll_top, scroll_bottom - 1) : 0;
    pending_wrap = false;
}

// ---- modes ----

void Core::set_mode(std::uint32_t m, bool on) {
    std::uint32_t bit = 0;
    if (m == 4) bit = termmode::kInsert;
    if (m == 20) bit = termmode::kNewLine;
    if (bit == 0) return;
    mode = on ? (mode | bit) : (mode & ~bit);
    recompute_mode_copies();
}

void Core::set_private_mode(std::uint32_t m, bool on) {
    auto flip = [this, on](std::uint32_t bit) { mode = on ? (mode | bit) : (mode & ~bit); };
    constexpr std::uint32_t kMouseModes =
        termmode::kMouseClick | termmode::kMouseDrag | termmode::kMouseMotion;
    constexpr std::uint32_t kMouseEncodings =
        termmode::kUtf8Mouse | termmode::kSgrMouse | termmode::kSgrPixelMouse;
    switch (m) {
        case 1:
            flip(termmode::kAppCursor);
            break;
        // Setting and clearing both wipe the screen, and the column count does not change. A
        // screen of one row keeps its cursor position.
        case 3:
            if (rows >= 2) {
                scroll_top = 0;
                scroll_bottom = rows;
                cursor_row = 0;
                cursor_col = 0;
                pending_wrap = false;
            }
            erase_all_rows();
            break;
        case 6:
            flip(termmode::kOrigin);
            // Turning origin mode on moves the cursor to the region's top; turning it off leaves
            // the cursor where it is.
            if (on) {
                cursor_row = std::min(scroll_top, scroll_bottom - 1);
                cursor_col = 0;
                pending_wrap = false;
            }
            break;
        case 7:
            flip(termmode::kAutowrap);
            break;
        case 12:
            // Without an override, one is started from the configured shape, so that changing the
            // blinking does not change the shape.
            if (!cursor_style) cursor_style = CursorStyle{config.cursor_style.shape, false};
            cursor_style->blinking = on;
            send(EventKind::CursorBlinkingChanged);
            break;
        case 25:
            flip(termmode::kShowCursor);
            break;
        case 47:
            // Swaps only on a real change, since a repeated request would otherwise flip back to
            // the other screen.
            if (on != alt_screen_active()) swap_alt_screen(AltScreenKind::Plain);
            break;
        case 1000:
        case 1002:
        case 1003: {
            const std::uint32_t bit = m == 1000   ? termmode::kMouseClick
                                      : m == 1002 ? termmode::kMouseDrag
                                                  : termmode::kMouseMotion;
            // Mouse modes exclude one another when set, but clearing removes only the named one:
            // clearing 1002 while 1003 is on leaves 1003 on.
            if (on) mode &= ~kMouseModes;
            flip(bit);
            send(EventKind::MouseModeChanged);
            break;
        }
        case 1004:
            flip(termmode::kFocus);
            break;
        case 1005:
        case 1006:
        case 1016: {
            const std::uint32_t bit = m == 1005   ? termmode::kUtf8Mouse
                                      : m == 1006 ? termmode::kSgrMouse
                                                  : termmode::kSgrPixelMouse;
            if (on) mode &= ~kMouseEncodings;
            flip(bit);
            break;
        }
        case 1007:
            flip(termmode::kAlternateScroll);
            break;
        case 1042:
            flip(termmode::kUrgency);
            break;
        case 1047:
            if (on != alt_screen_active()) swap_alt_screen(AltScreenKind::ClearOnLeave);
            break;
        case 1049:
            if (on != alt_screen_active()) swap_alt_screen(AltScreenKind::SaveCursor);
            break;
        case 2004:
            flip(termmode::kBracketedPaste);
            break;
        case 2027:
            flip(termmode::kGrapheme);
            break;
        case 2031:
            flip(termmode::kColorScheme);
            break;
        case 2048:
            flip(termmode::kInBandResize);
            if (on) send(EventKind::InBandSizeReport);
            break;
        default:
            break;  // 69, 2026 and unknown modes keep no state here
    }
    // Runs after the whole switch, so a case that flips a bit need not refresh the copies itself.
    recompute_mode_copies();
}

}  // namespace pemu::term
