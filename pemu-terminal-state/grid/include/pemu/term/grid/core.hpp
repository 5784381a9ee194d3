#pragma once
// The emulator state of one terminal session: screen and alternate screen
// (both rows of a paged store), cursor and saved cursor, pen, modes,
// scrolling region, tab stops, character sets, hyperlink pen, titles, colour
// overrides and keyboard-mode stacks; and the operations that write text and
// edit the screen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/term/grid/config.hpp"
#include "pemu/term/grid/event.hpp"
#include "pemu/term/grid/page_cell.hpp"
#include "pemu/term/grid/pages.hpp"
#include "pemu/term/grid/style.hpp"
#include "pemu/term/grid/unicode.hpp"

namespace pemu::term {

// Bits of the mode word.
namespace termmode {
inline constexpr std::uint32_t kShowCursor = 0x1;
inline constexpr std::uint32_t kAppCursor = 0x2;
inline constexpr std::uint32_t kAppKeypad = 0x4;
inline constexpr std::uint32_t kMouseClick = 0x8;
inline constexpr std::uint32_t kBracketedPaste = 0x10;
inline constexpr std::uint32_t kSgrMouse = 0x20;
inline constexpr std::uint32_t kMouseMotion = 0x40;
inline constexpr std::uint32_t kAutowrap = 0x80;
inline constexpr std::uint32_t kNewLine = 0x100;
inline constexpr std::uint32_t kOrigin = 0x200;
inline constexpr std::uint32_t kInsert = 0x400;
inline constexpr std::uint32_t kFocus = 0x800;
inline constexpr std::uint32_t kAltScreen = 0x1000;
inline constexpr std::uint32_t kMouseDrag = 0x2000;
inline constexpr std::uint32_t kUtf8Mouse = 0x4000;
inline constexpr std::uint32_t kAlternateScroll = 0x8000;
inline constexpr std::uint32_t kUrgency = 0x20000;
inline constexpr std::uint32_t kKeyboardShift = 18;
inline constexpr std::uint32_t kKeyboardMask = 0x7C0000;  // bits 18-22
inline constexpr std::uint32_t kColorScheme = 0x800000;
inline constexpr std::uint32_t kInBandResize = 0x1000000;
inline constexpr std::uint32_t kGrapheme = 0x2000000;
inline constexpr std::uint32_t kSgrPixelMouse = 0x4000000;
inline constexpr std::uint32_t kInitial = 0x28081;
}  // namespace termmode

// Character-set selectors.
inline constexpr std::uint8_t kCharsetAscii = 0;
inline constexpr std::uint8_t kCharsetDecSpecial = 1;

// The DECSC slot.
struct SavedCursor {
    std::optional<Link> link;
    Style pen;
    std::size_t row = 0;
    std::size_t col = 0;
    std::array<std::uint8_t, 4> charsets{};
    bool pending_wrap = false;
};

// The screen that is not shown.
struct Inactive {
    Pages pages;
    std::optional<Link> link_pen;
    Style pen;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 0;
    std::array<std::uint8_t, 4> charsets{};
    bool pending_wrap = false;
    SavedCursor saved_cursor;
    std::uint64_t switches = 0;  // raised on every switch
};

// Kinds of alternate-screen switch: 1049, 47, 1047.
enum class AltScreenKind : std::uint8_t { SaveCursor, Plain, ClearOnLeave };

// OSC 133 marks after A: input start (B), output start (C), command end (D).
enum class ShellMark : std::uint8_t { CommandEnd = 1, InputStart = 2, OutputStart = 3 };

class Core {
  public:
    // A core with `rows` blank rows of `cols` cells.
    static Core with_layout(std::size_t rows, std::size_t cols, std::size_t history_limit,
                            std::optional<std::uint64_t> budget = std::nullopt,
                            std::optional<std::size_t> rows_per_page = std::nullopt);

    Core(Core&&) noexcept;
    Core& operator=(Core&&) noexcept;
    ~Core();

    // ---- state and resets ----
    void reset_grid();
    void materialize_row(Page& page, std::size_t row_in_page, std::size_t upto);
    std::optional<Link> link_at(std::size_t row, std::size_t col) const;
    bool wrapped(std::size_t row) const;
    void soft_reset();
    void reset_state();
    void save_cursor_position();
    void restore_cursor_position();
    void set_scrolling_region(std::size_t top, std::optional<std::size_t> bottom);
    void set_private_mode(std::uint32_t mode, bool on);
    // ANSI modes: 4 (insert) and 20 (new-line mode).
    void set_mode(std::uint32_t mode, bool on);
    void set_active_charset(std::size_t index);
    void configure_charset(std::size_t index, std::uint8_t charset);
    void set_title(std::optional<std::string> new_title);
    // The pen changed (SGR): the cached style id no longer applies.
    void set_pen(const Style& style);
    void set_listener(std::unique_ptr<EventListener> l);

    // ---- text input ----
    void input(char32_t ch);
    void input_ascii(std::string_view bytes);
    void input_text(std::string_view text);
    // What the ground-state fast path took: the bytes consumed and the last
    // character printed, kNoCharacter when none. Plain values, so that the
    // result of every text run comes back in registers.
    static constexpr char32_t kNoCharacter = 0xFFFFFFFF;
    struct BytesTaken {
        std::size_t consumed = 0;
        char32_t last = kNoCharacter;
    };
    BytesTaken input_bytes(std::span<const std::uint8_t> bytes);
    BytesTaken input_bytes(std::string_view bytes) {
        return input_bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    void input_repeat(char32_t ch, std::size_t count);
    void wrapline();
    void push_zerowidth(std::size_t row, std::size_t col, char32_t ch);
    void widen_cluster(std::size_t row, std::size_t col);
    void narrow_cluster(std::size_t row, std::size_t col);

    // ---- cursor motion and controls ----
    void goto_line(std::size_t line);
    void goto_col(std::size_t col);
    void goto_pos(std::size_t line, std::size_t col);
    void move_up(std::size_t n);
    void move_down(std::size_t n);
    void move_forward_tabs(std::size_t n);
    void move_backward_tabs(std::size_t n);
    void put_tab(std::size_t n);
    void set_tab_stop();                // HTS
    void clear_tabs(std::size_t mode);  // 0 current column, otherwise all
    void carriage_return();
    void backspace();
    void linefeed();

    // ---- erasing, insert, delete, scrolling ----
    void erase_cells(std::size_t row, std::size_t from, std::size_t to);
    void clear_line(std::size_t mode);
    void clear_screen(std::size_t mode);
    void decaln();
    void shift_cells_right(std::size_t row, std::size_t col, std::size_t n, bool fill);
    void insert_blank_chars(std::size_t n);  // ICH
    void delete_chars(std::size_t n);
    void insert_blank_lines(std::size_t n);
    void delete_lines(std::size_t n);
    void scroll_up_from(std::size_t origin, std::size_t n);
    void scroll_down(std::size_t n);
    void reverse_index();
    void copy_row(std::size_t src, std::size_t dst);

    // ---- hyperlink, marks, alternate screen ----
    void set_hyperlink(std::optional<Link> link);
    void mark_prompt();
    void mark_shell_command(ShellMark kind, std::optional<std::int32_t> exit_status);
    void swap_screens();
    void swap_alt_screen(AltScreenKind kind);

    // ---- size ----
    // Rebuilds both screens at the new size, reflowing the primary screen and
    // its history (defined with the reflow).
    void resize(std::size_t rows, std::size_t cols);

    // ---- row access helpers ----
    struct RowRef {
        Page* page;
        std::size_t row;  // row within the page
    };
    RowRef screen_row(std::size_t r);
    const Page& page_at(std::size_t r) const;
    std::size_t row_in_page(std::size_t r) const;
    PageCell* row_cells(const RowRef& ref) { return ref.page->cells.data() + ref.row * cols; }
    RowMeta& row_meta(const RowRef& ref) { return ref.page->meta[ref.row]; }
    // The cell at (row, col) as stored, or the row's implicit blank when the
    // column lies beyond the written width.
    PageCell cell_at(std::size_t row, std::size_t col) const;
    // The history-or-screen row r rows above the top (negative) or on screen.
    std::optional<RowRef> any_row(std::int64_t r);
    bool alt_screen_active() const { return (mode & termmode::kAltScreen) != 0; }

    // ---- fields (declaration order of the record) ----
    Pages pages;
    std::vector<bool> tab_stops;
    Config config;
    std::vector<std::optional<std::string>> title_stack;
    std::vector<std::uint8_t> keyboard_modes;
    std::vector<std::uint8_t> other_keyboard_modes;
    std::optional<std::string> title;
    std::unique_ptr<EventListener> listener;
    std::uint64_t color_generation = 0;
    std::array<std::optional<Rgb>, kColorSlots> colors{};
    std::optional<CursorStyle> cursor_style;
    std::optional<Link> link_pen;
    SavedCursor saved_cursor;
    Style pen;
    std::size_t rows = 0, cols = 0;
    std::size_t cursor_row = 0, cursor_col = 0;
    std::size_t scroll_top = 0, scroll_bottom = 0;
    std::size_t active_charset = 0;
    std::unique_ptr<Inactive> inactive;
    std::array<std::uint8_t, 4> charsets{};
    std::uint32_t mode = termmode::kInitial;
    bool pending_wrap = false;

  private:
    // The tests look at the caches and mode copies, and drive the general
    // path on its own, through this one probe.
    friend struct CoreProbe;

    Core() = default;

    // ---- caches and mode copies the text paths test instead of the modes ----
    const Tables* tables_ = nullptr;  // the width tables, looked up once
    void recompute_mode_copies();
    void recompute_slow_path();
    // The pen's style id on page style_cache_page. 0 there says that page ids
    // started over (screen swap, resize), which voids the previous pen's
    // entry too; a pen change leaves kPenChanged.
    std::uint64_t style_cache_page = 0;
    std::uint16_t style_cache_id = 0;
    // The pen before the last change and its id on page previous_pen_page
    // (0: none). Programs go back and forth between two pens (a highlight and
    // the plain pen), and a change back finds its id here.
    Style previous_pen;
    std::uint64_t previous_pen_page = 0;
    std::uint16_t previous_pen_id = 0;
    static constexpr std::uint64_t kPenChanged = ~std::uint64_t{0};  // never a page id
    bool grapheme_mode = false;
    bool insert_mode = false;
    bool autowrap = true;
    // Something other than the plain pen's path applies to every character
    // (a hyperlink pen, a character set other than ASCII).
    bool slow_path = false;

    // ---- the text paths ----
    // One character through the grapheme, width and wrap rules.
    void input_general(char32_t ch);
    void write_at_cursor(char32_t ch, std::uint32_t flags);
    // Writes printable text from the cursor on, as far as it stays on the
    // cursor's row, and moves the cursor after it: the bytes consumed (0 when
    // the first character must go through the callers' own handling).
    std::size_t write_text_segment(std::string_view bytes);
    std::size_t append_plain_run(const std::uint8_t* p, std::size_t n, std::size_t i, Page& page,
                                 std::size_t row, RowMeta& m, PageCell* cells, std::size_t& col,
                                 std::uint16_t id, bool logging);
    std::size_t ascii_run(std::string_view bytes);
    // The zero-width characters of a screen cell, read from the live page.
    std::vector<char32_t> zerowidth_hot(std::size_t row, std::size_t col) const;
    void send(EventKind kind);
    std::uint16_t pen_style_id(Page& page);
    std::uint16_t erase_style_id(Page& page);
    void clamp_row_to_region();
    std::size_t row_limit() const;
    void clean_partner(std::size_t row, std::size_t col);
    void push_blank_rows(std::size_t n, const Style& blank);
    void erase_all_rows();
    bool is_default_blank(const Page& page, const PageCell& c, bool last_of_wrapped) const;
    std::size_t ascii_pass(const char* p, std::size_t n);
    bool text_extend_to(Page& page, std::size_t row, const RowMeta& m, std::size_t col,
                        std::uint16_t id);
};

}  // namespace pemu::term
