// Resizing a screen: the rows of the old store stream through a short buffer
// in which soft-wrapped lines are rejoined or split again, and leave it into
// a fresh store. Rows that can no longer change go to the new history at
// once, so resizing a large history never holds it all as cells.

#include "pemu/term/grid/reflow.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/fatal.hpp"

namespace pemu::term {

namespace {

using Row = std::vector<Cell>;

bool has(const Cell& c, std::uint32_t flag) { return (c.flags & flag) != 0; }

// A row of no cells counts as empty too; widen relies on that when the row above has taken up a
// whole row.
bool all_empty(const Row& row) {
    return std::all_of(row.begin(), row.end(), [](const Cell& c) { return c.is_empty(); });
}

Cell leading_spacer() {
    Cell c;
    c.flags = cellflag::kLeadingSpacer;
    return c;
}

// Puts `head` in front of `row`; `head` is left empty.
void prepend(Row& head, Row& row) {
    head.reserve(head.size() + row.size());
    for (Cell& c : row) head.push_back(std::move(c));
    row.swap(head);
    head.clear();
}

// The rows of the old store, oldest first, then blank rows to add below.
struct Source {
    const Pages& pages;
    // Line numbers of the old store: negative ones are history, 0 is the top of the screen, and
    // `end` is exclusive.
    std::int64_t next = 0;
    std::int64_t end = 0;
    std::int64_t blanks = 0;

    // Read before next_row() and less one, this is a row's distance from the bottom of the new
    // screen, the number that `cursor_i` is compared with.
    std::int64_t remaining() const { return (end > next ? end - next : 0) + blanks; }
    Row next_row() {
        Row r;
        if (next < end) {
            read_row(pages, static_cast<std::int32_t>(next), r);
            ++next;
        } else {
            r.resize(pages.cols);
            --blanks;
        }
        return r;
    }
};

// The new store and the rows that may still change before they settle.
struct Sink {
    Pages pages;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::deque<Row> buffer;
    std::uint64_t written = 0;

    void write_history(Row row) {
        row.resize(cols);
        store_row(pages, 0, row);
        pages.push_row(kDefaultStyle);
        ++written;
    }
    void push(Row row) {
        buffer.push_back(std::move(row));
        // At most rows + 2 rows wait here. The newest must stay within reach: wrap marks are set
        // on it, widen adds cells to it and may drop rows from the end.
        if (buffer.size() > rows + 2) {
            if (buffer.empty()) fatal("a row");
            Row oldest = std::move(buffer.front());
            buffer.pop_front();
            write_history(std::move(oldest));
        }
    }
};

// Cuts a row to `cols` cells and returns what lay beyond, without its
// trailing empty cells; nothing when the row fitted or only empty cells were
// cut off.
std::optional<Row> shrink(Row& row, std::size_t cols) {
    // `abcde ` cut to four cells leaves `abcd` and returns `e`; `abcd  ` returns nothing, so no
    // extra row is made.
    if (row.size() <= cols) return std::nullopt;
    Row tail(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(cols)),
             std::make_move_iterator(row.end()));
    row.resize(cols);
    while (!tail.empty() && tail.back().is_empty()) tail.pop_back();
    if (tail.empty()) return std::nullopt;
    return tail;
}

// Cuts each old row at the new width; the rest starts a row of its own or, in a soft-wrapped line,
// moves in front of the next row. From 10 columns to 6, `abcdefghij` wrapped into `klm` becomes
// `abcdef`, `ghijkl`, `m`. Lines are counted from the bottom of the stream, so a row added below
// the cursor moves it one line up, while rows added above it leave its line alone.
void narrow(Source& src, Sink& sink, CursorRecord& cur, bool reflow, std::int64_t cursor_i) {
    const std::size_t nc = sink.cols;
    // With a wrap pending, the cursor belongs after the last cell, so it counts as one column
    // further while cells move.
    if (reflow && cur.pending_wrap) {
        cur.pending_wrap = false;
        cur.col += 1;
    }
    Row carry;
    while (src.remaining() > 0) {
        const std::int64_t i = src.remaining() - 1;
        Row row = src.next_row();
        bool at_cursor = i == cursor_i;
        if (!carry.empty()) {
            if (at_cursor) cur.col += carry.size();
            prepend(carry, row);
        }
        for (;;) {
            std::optional<Row> wrapped = shrink(row, nc);
            if (!wrapped || !reflow) {
                // With 4 columns, a cursor at column 10 of a row holding `ab` makes two wrapped
                // rows and a third with the cursor at column 2.
                if (reflow && at_cursor && cur.col > nc) {
                    // The spaces up to the cursor are content: they move with it.
                    wrapped.emplace();
                } else {
                    sink.push(std::move(row));
                    break;
                }
            }
            // With one column, no row could fit a wide cell, so it stays where it is.
            if (nc > 1 && row.size() >= nc && has(row[nc - 1], cellflag::kWide)) {
                // A wide character cannot straddle the edge: it starts the next row.
                Row front(1);
                front[0] = std::move(row[nc - 1]);
                prepend(front, *wrapped);
                row[nc - 1] = leading_spacer();
            }
            if (!wrapped->empty() && has(wrapped->back(), cellflag::kLeadingSpacer)) {
                // The spacer only filled the old last column before a wide character. If it is all
                // that was cut off, no row is added; otherwise the wrap mark moves to the cell
                // before it.
                if (wrapped->size() == 1) {
                    if (!row.empty()) row.back().flags |= cellflag::kWrapLine;
                    sink.push(std::move(row));
                    break;
                }
                (*wrapped)[wrapped->size() - 2].flags |= cellflag::kWrapLine;
                wrapped->pop_back();
            }
            sink.push(std::move(row));
            if (Row& last = sink.buffer.back(); !last.empty()) last.back().flags |= cellflag::kWrapLine;
            // The line goes on in the next old row and this rest leaves room, so it is held back
            // for that row. Its mark is cleared because these cells no longer end a row.
            if (!wrapped->empty() && has(wrapped->back(), cellflag::kWrapLine) && i >= 1 &&
                wrapped->size() < nc) {
                wrapped->back().flags &= ~cellflag::kWrapLine;
                carry = std::move(*wrapped);
                break;
            }
            if (at_cursor) {
                // The cursor is in the part already pushed, and the rest becomes a row below it.
                // Otherwise the cursor goes along with the rest, one width to the left.
                if (cur.col < nc) {
                    cur.line = std::max(0, cur.line - 1);
                    at_cursor = false;
                } else {
                    cur.col -= nc;
                }
            }
            if (i < cursor_i) cur.line = std::max(0, cur.line - 1);
            row = std::move(*wrapped);
            if (row.size() < nc) row.resize(nc);
        }
    }

    const auto nr = static_cast<std::int32_t>(sink.rows);
    if (!reflow) {
        cur.col = std::min(cur.col, nc - 1);
    } else {
        bool settled = false;
        if (cur.col == nc && cur.line >= 0 && cur.line < nr && sink.buffer.size() >= sink.rows) {
            const Row& r =
                sink.buffer[sink.buffer.size() - sink.rows + static_cast<std::size_t>(cur.line)];
            const bool soft = r.size() >= nc && has(r[nc - 1], cellflag::kWrapLine);
            if (!soft) {
                cur.pending_wrap = true;
                cur.col = nc - 1;
                settled = true;
            }
        }
        if (!settled) {
            if (cur.line < 0) {
                cur.line = 0;
                cur.col = 0;
            } else if (cur.line > nr - 1) {
                cur.line = nr - 1;
                cur.col = nc - 1;
            } else {
                cur.col = std::min(cur.col, nc - 1);
            }
        }
    }
    // The saved cursor does not follow its text; it is only kept inside the new width.
    cur.saved_col = std::min(cur.saved_col, nc - 1);
}

// Fills each soft-wrapped row from the start of the next. From 4 columns to 10, `abcd`, `efgh`,
// `ijkl` become `abcdefghij` and `kl`: the second row is taken up whole with its wrap mark, which
// lets the third be pulled too. A row lost below the cursor moves it one line down.
void widen(Source& src, Sink& sink, CursorRecord& cur, bool reflow, std::int64_t cursor_i) {
    const auto nc = static_cast<std::int64_t>(sink.cols);
    const auto nr = static_cast<std::int64_t>(sink.rows);
    if (reflow && cur.pending_wrap) {
        cur.pending_wrap = false;
        cur.col += 1;
    }
    std::int64_t delta = 0;
    const auto clamp = [&](std::int64_t& line, std::int64_t& col) {
        if (line < 0) {
            line = 0;
            col = 0;
        } else if (line > nr - 1) {
            line = nr - 1;
            col = nc - 1;
        }
    };
    while (src.remaining() > 0) {
        const std::int64_t i = src.remaining() - 1;
        Row row = src.next_row();
        const bool at_cursor = i == cursor_i;
        const bool pull = reflow && !sink.buffer.empty() && !sink.buffer.back().empty() &&
                          static_cast<std::int64_t>(sink.buffer.back().size()) < nc &&
                          has(sink.buffer.back().back(), cellflag::kWrapLine);
        if (!pull) {
            sink.push(std::move(row));
            continue;
        }
        Row& prev = sink.buffer.back();
        prev.back().flags &= ~cellflag::kWrapLine;
        if (has(prev.back(), cellflag::kLeadingSpacer)) prev.pop_back();
        auto room = static_cast<std::size_t>(nc) - prev.size();
        const std::size_t n = std::min(room, row.size());
        std::size_t take = n;
        // A wide cell at the edge would be parted from its second half, so a spacer takes its
        // place and one cell fewer counts as moved.
        if (n >= 1 && has(row[n - 1], cellflag::kWide)) {
            take = n - 1;
            room -= 1;
        }
        prev.insert(prev.end(), std::make_move_iterator(row.begin()),
                    std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(take)));
        if (take != n) prev.push_back(leading_spacer());
        row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(take));
        const bool clear = all_empty(row);

        if (at_cursor) {
            const auto c = static_cast<std::int64_t>(cur.col);
            const auto r = static_cast<std::int64_t>(room);
            // The cursor rises by (r - c) / nc lines, rounded up. With 10 columns and 2 cells
            // moved, column 1 becomes column 9 one line up, and column 5 becomes column 3 on the
            // same line.
            const std::int64_t back = r + nc - 1 - c;
            std::int64_t tline = cur.line - (back > 0 ? back / nc : 0);
            std::int64_t tcol = (nc + c - r % nc) % nc;
            clamp(tline, tcol);
            // The cursor would start a row with nothing in it, so it waits at the end of the row
            // above: 2 cells moved and column 2 give column 9 with a wrap pending.
            if (tcol == 0 && clear) {
                cur.pending_wrap = true;
                tline -= 1;
                tcol = nc - 1;
                clamp(tline, tcol);
            }
            cur.col = static_cast<std::size_t>(tcol);
            // The row above takes this row's place as counted from the bottom, so the cursor's
            // line number stays right without a change.
            if (tline != cur.line && clear) continue;
            delta += cur.line - tline;
        } else if (clear) {
            if (i < cursor_i) cur.line += 1;
            continue;
        }
        if (Row& p = sink.buffer.back(); !p.empty()) p.back().flags |= cellflag::kWrapLine;
        sink.push(std::move(row));
    }

    // Joined rows can leave less than a screen. Blank rows fill the bottom and lift the cursor by
    // as many: 4 if 20 of 24 rows are left.
    const std::uint64_t have = sink.buffer.size() + sink.written;
    if (have < sink.rows) {
        const auto shortfall = static_cast<std::int64_t>(sink.rows - have);
        cur.line = static_cast<std::int32_t>(std::max<std::int64_t>(0, cur.line - shortfall));
        while (sink.buffer.size() + sink.written < sink.rows) sink.push(Row(sink.cols));
    }
    if (delta > 0) {
        const std::int64_t available =
            std::min<std::int64_t>(nr - 1 - cur.line,
                                   static_cast<std::int64_t>(sink.buffer.size() + sink.written) - nr);
        const std::int64_t overflow = std::max<std::int64_t>(0, delta - available);
        const std::int64_t remove = delta - overflow;
        if (remove > static_cast<std::int64_t>(sink.buffer.size()))
            fatal("only decoded rows are dropped");
        for (std::int64_t k = 0; k < remove; ++k) sink.buffer.pop_back();
        cur.line = static_cast<std::int32_t>(std::max<std::int64_t>(0, cur.line - overflow));
    }
}

}  // namespace

ResizedGrid resize_grid(const Pages& old, CursorRecord& cur, bool reflow, std::size_t rows,
                        std::size_t cols) {
    const auto history = static_cast<std::int64_t>(old.visible_history());
    const auto limit = static_cast<std::int64_t>(old.history_limit);
    const auto old_rows = static_cast<std::int64_t>(old.lines);
    const auto nr = static_cast<std::int64_t>(rows);
    Source src{old, -history, old_rows, 0};
    std::int64_t dropped = 0;

    if (nr > old_rows) {
        const std::int64_t t = nr - old_rows;
        // Added rows are taken from history first, which moves both cursors down; blank rows make
        // up what history lacks.
        const std::int64_t u = std::min(t, history);
        cur.line += static_cast<std::int32_t>(u);
        cur.saved_line += static_cast<std::int32_t>(u);
        if (t > history) {
            src.blanks = t - history;
            dropped = std::min(history, std::max<std::int64_t>(0, (t - history) - (limit - history)));
        }
    } else if (nr < old_rows) {
        const std::int64_t v = std::max<std::int64_t>(0, cur.line + 1 - nr);
        if (v > 0) {
            // Rows the history limit has no room for are skipped, oldest first.
            const std::int64_t w = std::max<std::int64_t>(0, v - (limit - history));
            dropped = std::min(history, w);
            src.next = w - history;
            cur.line = static_cast<std::int32_t>(std::min<std::int64_t>(cur.line, nr - 1));
        }
        cur.saved_line = static_cast<std::int32_t>(std::min<std::int64_t>(cur.saved_line, nr - 1));
        src.end = nr + v;
    }
    // Taken after the line was adjusted, since the stream ends at the new bottom row.
    const std::int64_t cursor_i = nr - 1 - cur.line;

    Sink sink{Pages::create(rows, cols, old.history_limit, old.budget,
                            old.requested_rows_per_page),
              rows, cols, {}, 0};
    if (cols == old.cols) {
        while (src.remaining() > 0) sink.push(src.next_row());
    } else if (cols < old.cols) {
        narrow(src, sink, cur, reflow, cursor_i);
    } else {
        widen(src, sink, cur, reflow, cursor_i);
    }

    if (sink.buffer.size() < rows) fatal("the screen is filled");
    while (sink.buffer.size() > rows) {
        Row oldest = std::move(sink.buffer.front());
        sink.buffer.pop_front();
        sink.write_history(std::move(oldest));
    }
    for (std::size_t k = 0; k < rows; ++k) {
        Row& r = sink.buffer[k];
        // Rows that widen had no cells to add to still have the old width.
        r.resize(cols);
        store_row(sink.pages, static_cast<std::int32_t>(k), r);
    }
    cur.rows = rows;
    cur.line = std::clamp<std::int32_t>(cur.line, 0, static_cast<std::int32_t>(rows) - 1);
    cur.saved_line = std::clamp<std::int32_t>(cur.saved_line, 0, static_cast<std::int32_t>(rows) - 1);
    cur.col = std::min(cur.col, cols - 1);
    cur.saved_col = std::min(cur.saved_col, cols - 1);

    // Rows written past the limit are taken off the count: 1,200 written with a limit of 1,000 and
    // none dropped give -200.
    const auto over_limit = static_cast<std::int64_t>(sink.written) - limit;
    return ResizedGrid{std::move(sink.pages), dropped - std::max<std::int64_t>(0, over_limit)};
}

std::uint64_t carried_origin_offset(const Pages& old, std::int64_t dropped) {
    // Unsigned arithmetic wraps, so a negative count still lands right.
    return old.origin_offset + old.total_rows + static_cast<std::uint64_t>(dropped) - old.lines -
           old.visible_history();
}

void Core::resize(std::size_t new_rows, std::size_t new_cols) {
    // A screen has a cell: a zero size is taken as one, as at creation.
    new_rows = std::max<std::size_t>(new_rows, 1);
    new_cols = std::max<std::size_t>(new_cols, 1);
    if (new_rows == rows && new_cols == cols) return;
    const bool alt = alt_screen_active();

    const auto rebuild = [&](Pages& store, std::size_t& row, std::size_t& col, bool& wrap,
                             SavedCursor& saved, bool reflow) {
        CursorRecord rec{rows,
                         col,
                         static_cast<std::int32_t>(row),
                         saved.col,
                         static_cast<std::int32_t>(std::min<std::size_t>(saved.row, rows - 1)),
                         wrap};
        ResizedGrid grid = resize_grid(store, rec, reflow, new_rows, new_cols);
        // Must come before the move, as it reads the counters of the old store.
        const std::uint64_t offset = carried_origin_offset(store, grid.dropped);
        store = std::move(grid.pages);
        store.origin_offset = offset;
        row = static_cast<std::size_t>(rec.line);
        col = rec.col;
        wrap = rec.pending_wrap;
        saved.row = static_cast<std::size_t>(rec.saved_line);
        saved.col = rec.saved_col;
    };
    // Only the main screen reflows; the alternate one is cut or padded. While the alternate one is
    // active, the main one sits in `inactive`, hence the opposite flags.
    rebuild(pages, cursor_row, cursor_col, pending_wrap, saved_cursor, !alt);
    if (inactive) {
        rebuild(inactive->pages, inactive->cursor_row, inactive->cursor_col,
                inactive->pending_wrap, inactive->saved_cursor, alt);
    }

    // Set only after both rebuilds, which still need the old row count.
    rows = new_rows;
    cols = new_cols;
    style_cache_page = 0;
    style_cache_id = 0;
    const std::size_t old_width = tab_stops.size();
    // Stops in the columns that remain are kept and new columns get the default ones: going from
    // 20 to 30 columns adds a stop at 24.
    tab_stops.resize(new_cols);
    for (std::size_t i = old_width; i < new_cols; ++i) tab_stops[i] = i % 8 == 0;
    scroll_top = 0;
    scroll_bottom = rows;
}

}  // namespace pemu::term
