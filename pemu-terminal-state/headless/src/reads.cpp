// Visible-screen reads and row addressing.

#include <pemu/platform/utf8.hpp>

#include <algorithm>

#include "pemu/term/headless/headless_screen.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// Answers reads of the screen's text, cursor and history from the emulator's current state.
// Visible rows count from zero at the top, while absolute rows count from the oldest retained
// history row, so the first visible one equals history_rows(). row_chars translates between the
// two, and absolute_rows_text builds on it.
bool only_white_space(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

CursorPosition HeadlessScreen::cursor() const {
    const Core& core = emu_->screen.core();
    CursorPosition c;
    c.col = static_cast<std::uint16_t>(std::min<std::size_t>(core.cursor_col, 0xFFFF));
    c.row = static_cast<std::uint16_t>(std::min<std::size_t>(core.cursor_row, 0xFFFF));
    c.visible = (core.mode & termmode::kShowCursor) != 0;
    return c;
}

std::string HeadlessScreen::row_text(std::size_t row) const {
    if (row >= rows_) return {};
    return emu_->screen.text(static_cast<std::int32_t>(row));
}

// Drops blank rows at the end only: "a", "", "b", "" gives three lines.
std::vector<std::string> HeadlessScreen::lines() const {
    std::vector<std::string> out;
    out.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) out.push_back(row_text(r));
    while (!out.empty() && only_white_space(out.back())) out.pop_back();
    return out;
}

ScreenSnapshot HeadlessScreen::snapshot() const {
    ScreenSnapshot s;
    s.lines = lines();
    s.title = title_;
    s.has_progress = progress_.has_value();
    // Zero also stands for no progress, so has_progress has to be read first.
    s.progress_state = progress_ ? progress_->state : 0;
    s.content_generation = content_generation_;
    return s;
}

std::uint64_t HeadlessScreen::history_rows() const { return emu_->screen.history_length(); }

std::uint64_t HeadlessScreen::total_rows() const { return history_rows() + rows_; }

std::uint64_t HeadlessScreen::history_origin() const {
    if (history_rows() == 0) return 0;
    return emu_->screen.core().pages.history_origin();
}

void HeadlessScreen::row_chars(std::uint64_t retained_row, std::uint64_t history,
                               std::vector<char32_t>& chars,
                               std::vector<std::pair<std::uint16_t, std::uint16_t>>& spans) const {
    chars.clear();
    spans.clear();
    const auto line = static_cast<std::int64_t>(retained_row) - static_cast<std::int64_t>(history);
    if (line >= static_cast<std::int64_t>(rows_) ||
        line < -static_cast<std::int64_t>(history_rows()))
        return;
    const std::vector<Cell> cells = emu_->screen.row(static_cast<std::int32_t>(line));
    const std::size_t limit = std::min(cells.size(), cols_);
    for (std::size_t c = 0; c < limit; ++c) {
        const Cell& cell = cells[c];
        // A spacer holds no text of its own; the wide cell before a trailing one already covers
        // its column.
        if (cell.flags & (cellflag::kTrailingSpacer | cellflag::kLeadingSpacer)) continue;
        const auto start = static_cast<std::uint16_t>(c);
        // A wide cell at column 4 spans 4 to 6, cut at the screen's width.
        const std::size_t end = std::min(c + ((cell.flags & cellflag::kWide) ? 2 : 1), cols_);
        const std::pair<std::uint16_t, std::uint16_t> span{start, static_cast<std::uint16_t>(end)};
        char32_t ch = cell.c;
        if (ch < 0x20 && ch != U'\t') ch = U' ';
        chars.push_back(ch);
        spans.push_back(span);
        if (const auto* zw = cell.zerowidth()) {
            for (char32_t z : *zw) {
                chars.push_back(z);
                // Zero-width characters take the span of their base, so a match on them still
                // leads to its columns.
                spans.push_back(span);
            }
        }
    }
}

std::vector<std::string> HeadlessScreen::absolute_rows_text(std::uint64_t start,
                                                            std::uint64_t end) const {
    std::vector<std::string> out;
    const std::uint64_t history = history_rows();
    // An end past the last row is cut, and a start at or past it returns nothing.
    const std::uint64_t stop = std::min(end, total_rows());
    std::vector<char32_t> chars;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
    for (std::uint64_t r = start; r < stop; ++r) {
        row_chars(r, history, chars, spans);
        std::string text;
        for (char32_t c : chars) platform::utf8::append(text, c);
        // For a blank row the search returns npos, and adding one wraps to zero, so the whole text
        // is erased.
        text.erase(text.find_last_not_of(" \t\n\r\f\v") + 1);
        out.push_back(std::move(text));
    }
    // Released once after the loop, so that the rows of one call can share the cache but it is not
    // kept afterwards.
    emu_->screen.core().pages.read_cache.reset();
    return out;
}

}  // namespace pemu::term
