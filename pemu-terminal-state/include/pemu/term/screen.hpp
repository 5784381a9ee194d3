#pragma once
// The emulator as a session's headless screen sees it: the core with its
// paged history, damage tracking between publications, and writes into
// history rows (one history page at a time is made live for writing).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/config.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/event.hpp"
#include "pemu/term/keyboard_snapshot.hpp"
#include "pemu/term/row_reads.hpp"

namespace pemu::term {

// The current style and hyperlink pen.
struct Pen {
    Style style;
    std::optional<Link> link;
};

// One row being edited: its cells and which of them the edit changed.
struct RowEdit {
    std::vector<Cell> cells;
    std::vector<bool> touched;
    void set(std::size_t col, Cell cell) {
        cells[col] = std::move(cell);
        touched[col] = true;
    }
};

// What `collect_damage` reports rows to.
class DamageVisitor {
  public:
    virtual ~DamageVisitor() = default;
    virtual std::size_t rows() const = 0;
    virtual void mark(std::size_t row) = 0;
};

// An event listener that discards everything.
class DiscardListener final : public EventListener {
  public:
    void send_event(Event) override {}
};

inline constexpr std::uint32_t kNewRow = 0xffffffff;

class Screen {
  public:
    // A screen of `rows` x `cols` with the history limit of the options, a
    // 4 MiB history budget, and `collector` receiving the core's events.
    static Screen create(const Config& options, std::size_t cols, std::size_t rows,
                         std::unique_ptr<EventListener> collector);

    Core& core() { return core_; }
    const Core& core() const { return core_; }

    // Rows, by line: 0 the top screen row, negative lines history (-1 newest).
    std::vector<Cell> row(std::int32_t line) const;
    Cell cell(std::int32_t line, std::size_t col) const;
    std::string text(std::int32_t line) const { return read_text(core_.pages, line); }
    RowMeta metadata(std::int32_t line) const { return read_meta(core_.pages, line); }
    bool wire_row(std::int32_t line, WireCellFn convert, std::span<GridCell> out, WireRowMode mode,
                  const Palette* palette, bool* changed) const {
        return pemu::term::wire_row(core_.pages, line, convert, out, mode, palette, changed);
    }
    // Calls `visit` for every hyperlinked cell of the row, left to right.
    void each_link_target(std::int32_t line,
                          const std::function<void(std::uint16_t, std::string_view)>& visit) const;

    Pen pen() const { return Pen{core_.pen, core_.link_pen}; }
    void restore_pen(const Pen& pen);
    void set_link_pen(std::optional<std::string> uri);
    // Clamps the line to the screen and the column to the last column.
    void place_cursor(std::size_t col, std::int32_t line, bool pending_wrap);

    // Reports the screen rows changed since the last `clear_damage`; true
    // means every row is to be treated as changed (the row map then tells
    // which rows only moved, when it is not empty).
    bool collect_damage(DamageVisitor& visitor);
    void clear_damage();
    // Treats every row as changed at the next `collect_damage`.
    void damage_all() { full_damage_ = true; }
    const std::vector<std::uint32_t>& row_map() const { return row_map_; }
    const std::vector<std::uint32_t>& damaged_rows() const { return damaged_; }
    const std::vector<std::uint32_t>& identity_map() const { return identity_; }

    // Makes the page of a line live for writing (refreezing the page made
    // live before): (page index, row within the page), or nothing when the
    // page's bytes cannot be read back.
    std::optional<RowLocation> writable(std::int32_t line);
    // Packs the page made live for writing again, if any.
    void refreeze_thawed();
    // Runs `edit` on a copy of the row and stores the cells it touched.
    void edit_row(std::int32_t line, const std::function<void(RowEdit&)>& edit);

    // Visible history rows of the shown screen.
    std::uint64_t history_length() const { return core_.pages.visible_history(); }
    // Lowering hides the oldest history rows at once; raising the limit later
    // does not bring them back.
    void set_history_limit(std::uint64_t limit);

    // The kitty keyboard state of both screens.
    KeyboardSnapshot keyboard_stacks() const;
    // Installs a saved keyboard state; refused (false, nothing changed) when
    // it has enhancements and the options switch the kitty keyboard off.
    bool restore_keyboard_stacks(const KeyboardSnapshot& snapshot);

    // Installs new options: re-announces the title, applies the scrollback
    // rows as the history limit, forgets the keyboard stacks when the kitty
    // keyboard switch changed, and marks everything damaged.
    void replace_options(const Config& options);

    // Puts saved history rows (oldest first, already converted to cells) in
    // front of the screen; false when the history limit cut some off.
    bool restore_history(const std::vector<std::vector<Cell>>& rows);

  private:
    explicit Screen(Core core) : core_(std::move(core)) {}
    std::uint64_t inactive_generation() const;
    // The core has no counter of full resets of its own; the colour
    // generation moves on at every full reset (and at colour changes, which
    // only cost a repaint of the two cursor rows).
    std::uint64_t reset_generation() const { return core_.color_generation; }

    struct Baseline {
        std::uint64_t total = 0, inactive = 0, history = 0, cursor_line = 0, resets = 0;
    };

    Core core_;
    std::optional<std::uint64_t> thawed_page_id_;
    bool full_damage_ = true;
    bool row_map_valid_ = false;
    bool collected_ = false;
    std::vector<std::uint32_t> damaged_;
    std::vector<std::uint32_t> row_map_;
    std::vector<std::uint32_t> identity_;
    Baseline baseline_;
};

}  // namespace pemu::term
