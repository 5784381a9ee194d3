// The screen adapter: damage tracking and writes into history rows.

#include "pemu/term/screen.hpp"

#include <algorithm>

#include "pemu/term/grid/cold_pages.hpp"
#include "pemu/term/grid/fatal.hpp"

namespace pemu::term {

namespace {
constexpr std::uint64_t kHistoryBudget = 0x400000;

// While the alternate screen is active, the primary screen's pages sit in `inactive`, so history
// limits have to be applied there. In the other cases the core's own pages are the primary ones.
Pages& primary_pages(Core& core) {
    return core.alt_screen_active() && core.inactive ? core.inactive->pages : core.pages;
}
}  // namespace

static void apply_history_limit(Core& core, std::uint64_t limit);

Screen Screen::create(const Config& options, std::size_t cols, std::size_t rows,
                      std::unique_ptr<EventListener> collector) {
    Core core = Core::with_layout(rows, cols, options.scrollback_rows, kHistoryBudget);
    core.config = options;
    core.set_listener(collector ? std::move(collector) : std::make_unique<DiscardListener>());
    Screen s(std::move(core));
    // The baseline is taken after the move, because `history_length` and `reset_generation` read
    // the core inside `s`. Starting from the current row total keeps the rows that exist at
    // creation from counting as a scroll.
    s.baseline_ = Baseline{s.core_.pages.total_rows, 0, s.history_length(), 0, 0};
    s.baseline_.resets = s.reset_generation();
    return s;
}

std::vector<Cell> Screen::row(std::int32_t line) const {
    std::vector<Cell> out;
    read_row(core_.pages, line, out);
    return out;
}

Cell Screen::cell(std::int32_t line, std::size_t col) const {
    if (col >= core_.cols) fatal("out of bounds access");
    // One row decodes cells and their links the same way for every reader.
    return row(line)[col];
}

void Screen::each_link_target(
    std::int32_t line, const std::function<void(std::uint16_t, std::string_view)>& visit) const {
    // Link columns go into the fixed array first and spill into the vector after 64, so most of
    // the work needs no allocation on ordinary rows. With k = 69 the column is read from
    // `overflow[5]`.
    std::array<std::uint16_t, 64> fixed{};
    std::vector<std::uint16_t> overflow;
    const std::size_t count = link_columns(core_.pages, line, core_.cols, fixed, overflow);
    const RowLocation at = locate_line(core_.pages, line);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t col = k < fixed.size() ? fixed[k] : overflow[k - fixed.size()];
        // Links are looked up by cell index within the page, not within the row: row 3 of an
        // 80-column page, column 5, is index 245.
        const auto link = core_.pages.read_link(
            at.page, static_cast<std::uint32_t>(at.row * core_.cols + col));
        if (link) visit(col, link->uri);
    }
}

void Screen::restore_pen(const Pen& pen) {
    core_.set_pen(pen.style);
    core_.set_hyperlink(pen.link);
}

// The style goes back to the default in both cases, so the pen carries nothing but the link.
// Passing no address ends the current link.
void Screen::set_link_pen(std::optional<std::string> uri) {
    core_.set_pen(kDefaultStyle);
    if (uri) {
        core_.set_hyperlink(Link{std::move(*uri), std::nullopt});
    } else {
        core_.set_hyperlink(std::nullopt);
    }
}

void Screen::place_cursor(std::size_t col, std::int32_t line, bool pending_wrap) {
    if (core_.rows == 0) fatal("a screen has a cell");
    core_.cursor_row =
        line < 0 ? 0 : std::min(static_cast<std::size_t>(line), core_.rows - 1);
    core_.cursor_col = std::min(col, core_.cols - 1);
    core_.pending_wrap = pending_wrap;
}

// The count of screen switches kept with the inactive screen, or 0 when there is none.
// `collect_damage` compares it with the baseline to notice that the rows now belong to another
// screen.
std::uint64_t Screen::inactive_generation() const {
    return core_.inactive ? core_.inactive->switches : 0;
}

// A false result means the visitor has been told which rows to redraw. True means it was told
// nothing and the caller has to work from `row_map_` and `damaged_`. Call `clear_damage`
// afterwards, or the same changes are reported again.
bool Screen::collect_damage(DamageVisitor& visitor) {
    const std::uint64_t history = history_length();
    const std::uint64_t total = core_.pages.total_rows;
    const std::size_t rows = core_.rows;
    std::uint64_t shift = 0;
    bool incremental = false;
    if (full_damage_) {
        row_map_valid_ = false;
        shift = total - baseline_.total;
    } else {
        const bool same = inactive_generation() == baseline_.inactive;
        // The map needs a total that has not gone down, since the unsigned subtraction below would
        // wrap. An invalid map stays empty, so a wrapped shift never reaches it.
        row_map_valid_ = same && total >= baseline_.total;
        if (same && total == baseline_.total) {
            incremental = true;
        } else {
            shift = total - baseline_.total;
        }
    }
    row_map_.clear();
    damaged_.clear();
    collected_ = true;
    if (incremental) {
        if (history == baseline_.history) {
            if (identity_.size() != rows) {
                // The identity map is rebuilt only when its size differs from the row count, so
                // repeated collections on the same layout reuse it.
                identity_.resize(rows);
                for (std::size_t i = 0; i < rows; ++i) identity_[i] = static_cast<std::uint32_t>(i);
            }
            for (std::size_t r = 0; r < rows; ++r) {
                if (core_.row_meta(core_.screen_row(r)).dirty) {
                    damaged_.push_back(static_cast<std::uint32_t>(r));
                }
            }
            // The visitor may cover fewer rows than the core. Rows beyond it are not marked but
            // stay in `damaged_`, so `clear_damage` still resets their flags.
            for (std::uint32_t r : damaged_) {
                if (r < visitor.rows()) visitor.mark(r);
            }
            // A changed reset generation redraws both the line where the cursor was at the
            // baseline and the line where it is now.
            if (reset_generation() != baseline_.resets) {
                if (baseline_.cursor_line < visitor.rows()) visitor.mark(baseline_.cursor_line);
                if (core_.cursor_row < visitor.rows()) visitor.mark(core_.cursor_row);
            }
            return false;
        }
        shift = 0;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        std::uint32_t m = kNewRow;
        if (core_.row_meta(core_.screen_row(i)).dirty) {
            damaged_.push_back(static_cast<std::uint32_t>(i));
        } else if (shift + i < rows) {
            // A clean row has only moved up, so its old index is its new one plus the shift. With
            // 24 rows and a shift of 2, row 0 was row 2, while row 22 would have been row 24 and
            // counts as new.
            m = static_cast<std::uint32_t>(shift + i);
        }
        if (row_map_valid_) row_map_.push_back(m);
    }
    return true;
}

void Screen::clear_damage() {
    if (collected_) {
        // After a collection only the rows it listed lose their flag, so another row written in
        // between is still reported next time. The bound matters when the screen has shrunk since.
        for (std::uint32_t r : damaged_) {
            if (r < core_.rows) core_.row_meta(core_.screen_row(r)).dirty = 0;
        }
    } else {
        for (std::size_t r = 0; r < core_.rows; ++r) core_.row_meta(core_.screen_row(r)).dirty = 0;
    }
    collected_ = false;
    baseline_ = Baseline{core_.pages.total_rows, inactive_generation(), history_length(),
                         core_.cursor_row, reset_generation()};
    full_damage_ = false;
}

// Gives the place of a line on a page that can be written, thawing a packed one first. The page
// thawed before it is packed again, so this path keeps one history page thawed at a time. The
// result is empty when the page cannot be thawed.
std::optional<RowLocation> Screen::writable(std::int32_t line) {
    Pages& pages = core_.pages;
    const RowLocation at = locate_line(pages, line);
    if (!pages.pages[at.page].packed) return at;
    refreeze_thawed();
    // Refreezing never changes the page count, so the location still holds.
    if (thaw(pages, at.page) == ThawResult::unavailable) return std::nullopt;
    thawed_page_id_ = pages.pages[at.page].id;
    return at;
}

void Screen::refreeze_thawed() {
    if (!thawed_page_id_) return;
    // The page is remembered by id, because its index shifts when pages are dropped from the
    // front. If no page has the id any more, there is nothing left to pack.
    const std::uint64_t id = *thawed_page_id_;
    thawed_page_id_.reset();
    Pages& pages = core_.pages;
    for (std::size_t i = 0; i < pages.pages.size(); ++i) {
        if (pages.pages[i].id == id) {
            if (!pages.pages[i].packed) refreeze(pages, i);
            return;
        }
    }
}

// The callback works on a copy of the row, and only cells it flags in `touched` are written back.
// It is not called at all when the line cannot be made writable.
void Screen::edit_row(std::int32_t line, const std::function<void(RowEdit&)>& edit) {
    const std::optional<RowLocation> at = writable(line);
    if (!at) return;
    RowEdit e;
    read_row(core_.pages, line, e.cells);
    e.touched.assign(e.cells.size(), false);
    edit(e);
    for (std::size_t c = 0; c < e.cells.size() && c < core_.cols; ++c) {
        if (e.touched[c]) store(core_.pages, at->page, at->row, c, e.cells[c]);
    }
}

void Screen::set_history_limit(std::uint64_t limit) {
    refreeze_thawed();
    core_.config.scrollback_rows = limit;
    apply_history_limit(core_, limit);
}

static void apply_history_limit(Core& core, std::uint64_t limit) {
    Pages& pages = primary_pages(core);
    const std::uint64_t h = pages.visible_history();
    const std::uint64_t end = pages.total_rows - pages.lines;
    // With 1000 rows in total, 24 of them on screen, and a visible history of 500, a limit of 100
    // puts the floor at 976 - 100 = 876. Taking the maximum keeps the floor from moving back, so a
    // higher limit does not bring hidden rows back.
    pages.history_floor = std::max(pages.history_floor, end - std::min(h, limit));
    pages.history_limit = static_cast<std::size_t>(limit);
    // A front page can go once the floor lies at or past its last row. One page always stays.
    while (pages.pages.size() > 1 &&
           pages.history_floor >= pages.dropped_rows + pages.rows_per_page()) {
        pages.pop_front_page();
    }
    pages.trim();
}

KeyboardSnapshot Screen::keyboard_stacks() const {
    KeyboardSnapshot s;
    s.stack = core_.keyboard_modes;
    s.other_stack = core_.other_keyboard_modes;
    s.active = keyboard_modes_from(core_.mode);
    // Going through the byte form checks the core's own invariants.
    auto decoded = KeyboardSnapshot::decode(s.encode());
    if (!decoded) fatal("the keyboard stacks are bounded and the active flags are their top");
    return *decoded;
}

bool Screen::restore_keyboard_stacks(const KeyboardSnapshot& snapshot) {
    // The refusal comes before any assignment, so a rejected snapshot leaves the core as it was.
    if (!core_.config.kitty_keyboard && snapshot.has_enhancements()) return false;
    core_.keyboard_modes = snapshot.stack;
    core_.other_keyboard_modes = snapshot.other_stack;
    // The old keyboard bits are cleared before the new ones go in, and the mask of five bits keeps
    // the flags from spilling into neighbouring modes.
    core_.mode = (core_.mode & ~termmode::kKeyboardMask) |
                 ((std::uint32_t{snapshot.active} & 0x1F) << termmode::kKeyboardShift);
    return true;
}

void Screen::replace_options(const Config& options) {
    refreeze_thawed();
    // This has to be compared before the options are overwritten. A change of the setting empties
    // both stacks and the active flags below, so no flags from the old setting stay in force.
    const bool kitty_changed = options.kitty_keyboard != core_.config.kitty_keyboard;
    core_.config = options;
    if (core_.listener) {
        Event e = Event::simple(core_.title ? EventKind::SetTitle : EventKind::ResetTitle);
        if (core_.title) e.text = *core_.title;
        core_.listener->send_event(std::move(e));
    }
    apply_history_limit(core_, options.scrollback_rows);
    if (kitty_changed) {
        core_.keyboard_modes.clear();
        core_.other_keyboard_modes.clear();
        core_.mode &= ~termmode::kKeyboardMask;
    }
    full_damage_ = true;
}

bool Screen::restore_history(const std::vector<std::vector<Cell>>& rows) {
    refreeze_thawed();
    Style fill;
    fill.bg = core_.pen.bg;
    for (const std::vector<Cell>& cells : rows) {
        // Each row is written to the top screen line and then pushed into history by adding a row
        // at the bottom. The result is false when the history does not end up with exactly as many
        // rows as were given.
        store_row(core_.pages, 0, cells);
        core_.pages.push_row(fill);
    }
    return history_length() == rows.size();
}

}  // namespace pemu::term
