// Text, scrollback, history and find reads, and the housekeeping of the
// history store: the read cache, idle compaction, paging out, clearing.

#include <pemu/platform/utf8.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "pemu/term/headless/headless_screen.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// Turns the rows of a terminal screen and its history into text, encoded cells, link sources and
// search captures, and shrinks, pages out or clears that history. Rows are numbered from the top
// of the screen: 0 is its first row, and negative numbers run back into history, with -1 the
// newest. Reading history can fill a read cache held by the pages, so the long walks drop it every
// read_cache_stride() rows and once more at the end. The text calls share one renderer and differ
// in where they start and stop. Housekeeping has to consider two sets of pages, the active
// screen's and the inactive one's.
constexpr std::size_t kReadCacheBytes = 131072;
// Divided by the width to get a row limit for a find capture: 80 columns allow 2000 rows, 200
// columns allow 800.
constexpr std::size_t kFindCells = 160000;
// Takes over from the cell limit only at 19 columns or fewer, where 160000 / 19 = 8421 rows would
// exceed it; 20 columns already give 8000.
constexpr std::uint64_t kFindRows = 8192;
constexpr std::size_t kFindMetadataBudget = 65536;
constexpr std::size_t kLinkUriLimit = 2048;
constexpr std::uint64_t kPageOutMinBytes = 65536;
constexpr std::uint64_t kPageOutKeepRows = 256;

// The wrap mark sits on the last cell of a row and says that the next row continues the same
// logical line. A row without cells counts as not wrapped.
bool soft_wrapped(const std::vector<Cell>& cells) {
    return !cells.empty() && (cells.back().flags & cellflag::kWrapLine) != 0;
}

// Spacers fill the columns a wide character leaves over. Text readers skip them, otherwise each
// wide character would bring an extra blank.
bool spacer(const Cell& c) {
    return (c.flags & (cellflag::kTrailingSpacer | cellflag::kLeadingSpacer)) != 0;
}

// The text of one cell as row text writes it.
void append_cell_text(std::string& out, const Cell& c) {
    // Everything below 33 becomes a space, so empty cells and control codes never reach the text
    // as raw bytes.
    platform::utf8::append(out, c.c < 33 ? U' ' : c.c);
    if (const auto* zw = c.zerowidth()) {
        for (char32_t z : *zw) platform::utf8::append(out, z);
    }
}

// Only ASCII white space is cut, so a no-break space at the end stays. Text of nothing but white
// space becomes empty, because npos is mapped to 0.
void trim_end(std::string& s) {
    const std::size_t end = s.find_last_not_of(" \t\n\r\f\v");
    s.erase(end == std::string::npos ? 0 : end + 1);
}

bool only_white_space(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Wider than the set trim_end cuts: it takes a decoded code point, counts 0 (an empty cell) as
// blank and includes the Unicode spaces. Styled rendering uses it to find the end of a row.
bool unicode_space(std::uint32_t c) {
    return c == 0 || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// A blank cell that carries a link, combining characters or an underline colour still holds
// something, so styled trimming must stop at it.
bool has_extra(const Cell& c) {
    return c.extra && (c.extra->hyperlink || !c.extra->zerowidth.empty() || c.extra->underline_color);
}

// The style last written to a styled line. A default Look stands for the state after a reset,
// which is why rendering starts from it and returns to it after each line.
struct Look {
    proto::GridColor fg = proto::GridColor::default_foreground();
    proto::GridColor bg = proto::GridColor::default_background();
    std::uint8_t flags = 0;
    bool operator==(const Look&) const = default;
};

// Only the low eight bits of the cell flags are kept, so a difference in higher bits alone does
// not cause a new escape sequence.
Look look_of(const GridCell& g) { return Look{g.fg, g.bg, static_cast<std::uint8_t>(g.flags)}; }

}  // namespace

void HeadlessScreen::count_history_read() const {
    // The counter is a plain integer, so concurrent access has to go through atomic_ref here and
    // in history_reads(). Relaxed order is enough for a count that guards no other data.
    std::atomic_ref<std::uint64_t>(history_reads_).fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HeadlessScreen::history_reads() const {
    return std::atomic_ref<std::uint64_t>(history_reads_).load(std::memory_order_relaxed);
}

// Rows to read between two cache releases, estimated at 24 bytes per cell plus one cell per row.
// 80 columns give 131072 / 1944 = 67, capped to 64; 200 columns give 131072 / 4824 = 27. The
// result is at least 1, so callers can use it as a divisor.
std::size_t HeadlessScreen::read_cache_stride() const {
    const std::size_t per_row = 24 * (cols_ + 1);
    if (per_row > kReadCacheBytes) return 1;
    return std::min<std::size_t>(64, kReadCacheBytes / per_row);
}

void HeadlessScreen::release_history_read_cache() const {
    emu_->screen.core().pages.read_cache.reset();
    // The inactive screen has pages of its own with their own cache, and may not exist.
    if (const Inactive* other = emu_->screen.core().inactive.get()) other->pages.read_cache.reset();
}

// ---- text ----

std::int64_t HeadlessScreen::first_text_row(std::uint32_t flags) const {
    return (flags & text_flags::kWithHistory) != 0 ? -static_cast<std::int64_t>(history_rows()) : 0;
}

// Renders rows from first to the bottom of the screen and returns the row after the last one
// consumed, which is rows_ when the end was reached. The budget is checked only after a finished
// line, so a call with rows to read yields at least one line, may overshoot, and never stops
// inside a joined line.
std::int64_t HeadlessScreen::render_text(std::uint32_t flags, std::int64_t first, std::size_t budget,
                                         std::vector<std::string>& out) const {
    const bool join = (flags & text_flags::kJoinWrapped) != 0;
    const bool styled = (flags & text_flags::kStyled) != 0;
    const bool with_history = (flags & text_flags::kWithHistory) != 0;
    const Screen& s = emu_->screen;
    const auto last = static_cast<std::int64_t>(rows_);
    const std::size_t stride = read_cache_stride();

    std::string line;
    Look look;
    std::vector<GridCell> wire(cols_);
    std::size_t since_release = 0;
    std::size_t bytes = 0;
    std::int64_t r = first;
    while (r < last) {
        const auto at = static_cast<std::int32_t>(r);
        const std::vector<Cell> cells = s.row(at);
        // The last screen row never counts as continued, even if it is marked as wrapped;
        // otherwise its text would stay in the buffer and not be pushed.
        const bool continued = join && soft_wrapped(cells) && r + 1 < last;
        if (!styled) {
            for (const Cell& c : cells) {
                if (spacer(c)) continue;
                append_cell_text(line, c);
            }
        } else {
            // The buffer is shared by all rows, so it is reset first and no cell of the previous
            // row can show through.
            std::fill(wire.begin(), wire.end(), GridCell{});
            s.wire_row(at, wire_cell, wire, WireRowMode::Snapshot, nullptr, nullptr);
            // Both arrays are indexed below with the same column, so the shorter one sets the
            // limit. Blanks at the end of a continued row are kept, since they lie inside the
            // joined line.
            std::size_t end = std::min(cells.size(), wire.size());
            if (!continued) {
                while (end > 0 && unicode_space(wire[end - 1].ch) && !has_extra(cells[end - 1])) --end;
            }
            for (std::size_t c = 0; c < end; ++c) {
                const GridCell& g = wire[c];
                if (g.flags & proto::cell_flags::wide_spacer) continue;
                // An escape sequence is written only where the look changes. The look survives a
                // wrapped row, so a joined line does not repeat it at the seam.
                if (const Look l = look_of(g); l != look) {
                    line += sgr(g);
                    look = l;
                }
                platform::utf8::append(line, g.ch == 0 ? U' ' : static_cast<char32_t>(g.ch));
                if (const auto* zw = cells[c].zerowidth()) {
                    for (char32_t z : *zw) platform::utf8::append(line, z);
                }
            }
        }
        // Counted before the jump for continued rows, so one very long wrapped line still releases
        // the cache on time.
        if (with_history && r < 0 && ++since_release >= stride) {
            release_history_read_cache();
            since_release = 0;
        }
        ++r;
        if (continued) continue;
        if (styled) {
            // Each line closes its own styling, so lines can be shown or cut apart without colours
            // running into the next.
            if (look != Look{}) line += "\x1b[0m";
            look = Look{};
        } else {
            // Trimming waits until the logical line is complete; doing it per row would eat spaces
            // at the wrap.
            trim_end(line);
        }
        bytes += line.size() + 1;
        out.push_back(std::move(line));
        // A moved-from string has no guaranteed content, so it is cleared before the next line
        // builds on it.
        line.clear();
        if (bytes >= budget) break;
    }
    if (with_history) release_history_read_cache();
    return r;
}

// Renders everything in one go with no effective budget, then drops blank lines at the bottom.
// Blank lines above the last text stay.
std::vector<std::string> HeadlessScreen::text_lines(std::uint32_t flags) const {
    std::vector<std::string> out;
    (void)render_text(flags, first_text_row(flags), SIZE_MAX, out);
    while (!out.empty() && only_white_space(out.back())) out.pop_back();
    return out;
}

// Pages are addressed by stable rows, which keep their number while history grows. With origin 100
// and 50 history rows the base is 150, so from_row 120 starts at screen row -30. A from_row of 20
// is older than what is kept and, with history requested, is clamped to -50; first_row then
// reports 100.
TextPage HeadlessScreen::text_page(std::uint32_t flags, std::uint64_t from_row, std::size_t budget) const {
    // Stable row of screen row r: origin + history + r.
    const auto base = static_cast<std::int64_t>(history_origin() + history_rows());
    const std::int64_t first = first_text_row(flags);
    // Capped before the cast, as a larger unsigned value would turn negative and land at the
    // oldest row instead of the end.
    const auto asked = static_cast<std::int64_t>(std::min<std::uint64_t>(from_row, INT64_MAX)) - base;
    const std::int64_t start = std::clamp(asked, first, static_cast<std::int64_t>(rows_));
    TextPage page;
    page.first_row = static_cast<std::uint64_t>(base + start);
    const std::int64_t next = render_text(flags, start, std::max<std::size_t>(budget, 1), page.lines);
    if (next < static_cast<std::int64_t>(rows_)) {
        // Set only while rows remain. Blank lines are dropped on the final page alone, because on
        // earlier pages text may still follow them.
        page.next_row = static_cast<std::uint64_t>(base + next);
    } else {
        while (!page.lines.empty() && only_white_space(page.lines.back())) page.lines.pop_back();
    }
    return page;
}

// Returns the last count lines, not counting blank ones at the bottom. Joining and blank lines
// make the number of rows needed unknown, so the span starts at count + 64 and doubles until
// enough lines appear or the first row is reached.
std::vector<std::string> HeadlessScreen::text_tail(std::uint32_t flags, std::size_t count) const {
    const bool join = (flags & text_flags::kJoinWrapped) != 0;
    const std::int64_t first = first_text_row(flags);
    const auto last = static_cast<std::int64_t>(rows_);
    std::vector<std::string> out;
    if (count == 0) return out;
    // Render ever larger tails until they hold enough lines; a tail starts
    // where a line starts, never inside a wrapped line.
    std::int64_t span = static_cast<std::int64_t>(std::min<std::size_t>(count, INT32_MAX)) + 64;
    while (true) {
        std::int64_t start = std::max(first, last - span);
        while (join && start > first && soft_wrapped(emu_->screen.row(static_cast<std::int32_t>(start - 1)))) {
            --start;
        }
        // Each attempt renders its whole span again, so the lines of the shorter attempt must go
        // first.
        out.clear();
        (void)render_text(flags, start, SIZE_MAX, out);
        while (!out.empty() && only_white_space(out.back())) out.pop_back();
        if (out.size() >= count || start == first) break;
        span *= 2;
    }
    // The surplus is at the front, since rendering runs from older to newer.
    if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
    return out;
}

// Reads the newest history rows, up to kScrollbackReadRows, plus the screen, one line per row
// without joining. A line whose characters do not match columns one to one also gets a column map.
ScrollbackText HeadlessScreen::scrollback() const {
    count_history_read();
    const Screen& s = emu_->screen;
    ScrollbackText t;
    t.history_rows = history_rows();
    const std::uint64_t taken = std::min(t.history_rows, kScrollbackReadRows);
    t.first_row = t.history_rows - taken;
    t.cols = cols_;
    t.rows = rows_;
    t.content_generation = content_generation_;
    t.alt_screen = s.core().alt_screen_active();
    const std::size_t stride = read_cache_stride();
    std::size_t since_release = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> map;
    for (auto r = -static_cast<std::int64_t>(taken); r < static_cast<std::int64_t>(rows_); ++r) {
        const std::vector<Cell> cells = s.row(static_cast<std::int32_t>(r));
        std::string text;
        map.clear();
        // Byte length of the text after each character, to cut the map
        // where trimming cuts the text.
        std::vector<std::size_t> ends;
        for (std::size_t c = 0; c < cells.size() && c < cols_; ++c) {
            const Cell& cell = cells[c];
            if (spacer(cell)) continue;
            const auto start = static_cast<std::uint16_t>(c);
            // A wide character covers two columns, clamped to the width. Combining characters
            // repeat the range of their base, so the map has one entry per code point of the text.
            const auto end = static_cast<std::uint16_t>(
                std::min(c + ((cell.flags & cellflag::kWide) ? 2 : 1), cols_));
            platform::utf8::append(text, cell.c < 33 ? U' ' : cell.c);
            map.emplace_back(start, end);
            ends.push_back(text.size());
            if (const auto* zw = cell.zerowidth()) {
                for (char32_t z : *zw) {
                    platform::utf8::append(text, z);
                    map.emplace_back(start, end);
                    ends.push_back(text.size());
                }
            }
        }
        trim_end(text);
        std::size_t kept = 0;
        while (kept < ends.size() && ends[kept] <= text.size()) ++kept;
        map.resize(kept);
        // A map is stored only if some character k does not cover exactly column k. For a, a wide
        // character and b the ranges are 0-1, 1-3 and 3-4, so the second breaks the identity.
        bool identity = true;
        for (std::size_t k = 0; k < map.size() && identity; ++k) {
            identity = map[k].first == k && map[k].second == k + 1;
        }
        // Keyed by the index the line is about to get, so this has to run before the push.
        if (!identity) t.column_maps.emplace(t.lines.size(), map);
        t.lines.push_back(std::move(text));
        if (r < 0 && ++since_release >= stride) {
            release_history_read_cache();
            since_release = 0;
        }
    }
    release_history_read_cache();
    return t;
}

// Here row 0 is the oldest history row and the screen follows the history. The range is clamped to
// what exists: with 100 rows in total, start 95 and count 10 give five rows, while start -5 and
// count 10 give rows 0 to 4. A count of zero or less gives an empty result.
CapturedCells HeadlessScreen::scrollback_cells(std::int64_t start, std::int64_t count) const {
    count_history_read();
    CapturedCells out;
    out.history_rows = history_rows();
    out.total_rows = out.history_rows + rows_;
    out.cols = cols_;
    out.content_generation = content_generation_;
    const auto total = static_cast<std::int64_t>(out.total_rows);
    const std::int64_t from = std::clamp<std::int64_t>(start, 0, total);
    std::int64_t to = from;
    // Comparing against total - count first avoids overflow in start + count when both are large.
    if (count > 0) to = start > total - count ? total : std::clamp<std::int64_t>(start + count, 0, total);
    to = std::max(to, from);
    out.first_row = static_cast<std::uint64_t>(from);
    out.row_count = static_cast<std::uint64_t>(to - from);
    if (out.row_count == 0) return out;

    const std::optional<Palette> palette = substitution_palette();
    // The metadata budget is split evenly over the rows; the early return above keeps the divisor
    // from being zero.
    const std::size_t budget = kMetadataBudget / out.row_count;
    const std::size_t stride = read_cache_stride();
    std::vector<std::vector<GridCell>> rows(out.row_count);
    out.metadata.resize(out.row_count);
    for (std::int64_t r = from; r < to; ++r) {
        const std::size_t i = static_cast<std::size_t>(r - from);
        const auto line = static_cast<std::int32_t>(r - static_cast<std::int64_t>(out.history_rows));
        wire_row_with_metadata(line, palette ? &*palette : nullptr, budget, rows[i], out.metadata[i]);
        if ((i + 1) % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    if (auto encoded = proto::GridRowCodec::encode_rows(rows)) out.encoded_rows = std::move(*encoded);
    return out;
}

// Encodes the newest history rows, oldest first, leaving out the screen. The count returned is of
// rows the codec accepted, not of rows read.
std::pair<std::uint64_t, std::vector<std::uint8_t>> HeadlessScreen::history_payload() const {
    count_history_read();
    const std::uint64_t taken = std::min(history_rows(), kScrollbackReadRows);
    const std::size_t stride = read_cache_stride();
    std::vector<std::uint8_t> bytes;
    std::vector<GridCell> cells(cols_);
    std::uint64_t written = 0;
    for (auto r = -static_cast<std::int64_t>(taken); r < 0; ++r) {
        std::fill(cells.begin(), cells.end(), GridCell{});
        emu_->screen.wire_row(static_cast<std::int32_t>(r), wire_cell, cells, WireRowMode::Snapshot,
                              nullptr, nullptr);
        // Rows are at most 65,535 cells wide, which the row codec takes.
        if (proto::GridRowCodec::append_row(bytes, cells)) ++written;
        if (written % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    return {written, std::move(bytes)};
}

std::vector<proto::RowMetadata> HeadlessScreen::history_metadata() const {
    count_history_read();
    const std::uint64_t taken = std::min(history_rows(), kScrollbackReadRows);
    const std::size_t budget = kMetadataBudget / std::max<std::size_t>(rows_, 1);
    const std::size_t stride = read_cache_stride();
    std::vector<proto::RowMetadata> out;
    out.reserve(taken);
    for (auto r = -static_cast<std::int64_t>(taken); r < 0; ++r) {
        auto m = row_metadata_budgeted(static_cast<std::int32_t>(r), budget, false);
        // A row without a result still gets an empty entry, so the index keeps matching the row,
        // oldest first, as in history_snapshot().
        out.push_back(m ? std::move(m->first) : proto::RowMetadata{});
        if (out.size() % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    return out;
}

std::vector<std::vector<GridCell>> HeadlessScreen::history_snapshot() const {
    count_history_read();
    const std::uint64_t taken = std::min(history_rows(), kScrollbackReadRows);
    const std::size_t stride = read_cache_stride();
    std::vector<std::vector<GridCell>> out;
    out.reserve(taken);
    for (auto r = -static_cast<std::int64_t>(taken); r < 0; ++r) {
        std::vector<GridCell> cells(cols_);
        emu_->screen.wire_row(static_cast<std::int32_t>(r), wire_cell, cells, WireRowMode::Snapshot,
                              nullptr, nullptr);
        out.push_back(std::move(cells));
        if (out.size() % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    return out;
}

std::expected<CapturedCells, std::string> HeadlessScreen::find_capture_cells() const {
    count_history_read();
    const std::uint64_t history = history_rows();
    const std::uint64_t total = history + rows_;
    // The tightest of three limits applies, and the whole screen has to fit in it. At 1000 columns
    // the limit is 160 rows, so a screen of 200 rows is refused.
    const std::uint64_t limit = std::min({std::max<std::uint64_t>(kFindCells / cols_, 1), total, kFindRows});
    if (limit < rows_) return std::unexpected(std::string(kCaptureTooLarge));

    const std::size_t stride = read_cache_stride();
    std::size_t budget = kFindMetadataBudget;
    std::vector<std::vector<GridCell>> rows;
    std::vector<proto::RowMetadata> metadata;
    for (std::uint64_t k = 0; k < limit; ++k) {
        // Walks from the bottom row upwards so that the screen and the newest history use the
        // metadata budget first. Running out within history only shortens the capture; running out
        // within the screen is an error, checked after the loop.
        const auto line = static_cast<std::int32_t>(static_cast<std::int64_t>(rows_) - 1 -
                                                    static_cast<std::int64_t>(k));
        auto m = row_metadata_budgeted(line, budget, true);
        if (!m) break;
        // Clamped so that the unsigned budget stops at zero and cannot wrap around.
        budget -= std::min(budget, m->second);
        std::vector<GridCell> cells(cols_);
        emu_->screen.wire_row(line, wire_cell, cells, WireRowMode::Snapshot, nullptr, nullptr);
        rows.push_back(std::move(cells));
        metadata.push_back(std::move(m->first));
        if ((k + 1) % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    if (rows.size() < rows_) return std::unexpected(std::string(kCaptureAnnotationsTooLarge));
    // The rows were collected bottom up, while the capture is delivered from top to bottom.
    std::reverse(rows.begin(), rows.end());
    std::reverse(metadata.begin(), metadata.end());
    auto encoded = proto::GridRowCodec::encode_rows(rows);
    if (!encoded) return std::unexpected(std::string(kCaptureInvalid));
    CapturedCells out;
    out.metadata = std::move(metadata);
    out.encoded_rows = std::move(*encoded);
    out.row_count = rows.size();
    out.first_row = total - out.row_count;
    out.total_rows = total;
    out.history_rows = history;
    out.cols = cols_;
    out.content_generation = content_generation_;
    return out;
}

// Builds one text with a newline per logical line, plus link targets with the byte offset at which
// each begins. With max_history_rows of 0 it reads the screen alone and leaves the read counter
// untouched.
LinkSource HeadlessScreen::link_source(std::uint64_t max_history_rows) const {
    if (max_history_rows != 0) count_history_read();
    const std::uint64_t taken = std::min(max_history_rows, history_rows());
    const std::size_t stride = read_cache_stride();
    LinkSource out;
    out.cols = cols_;
    const std::string* previous = nullptr;
    std::size_t row_start = 0;
    for (auto r = -static_cast<std::int64_t>(taken); r < static_cast<std::int64_t>(rows_); ++r) {
        const std::vector<Cell> cells = emu_->screen.row(static_cast<std::int32_t>(r));
        row_start = out.text.size();
        for (const Cell& c : cells) {
            if (c.extra && c.extra->hyperlink) {
                const std::string& uri = c.extra->hyperlink->uri();
                // Compared with the last target kept, so a run of cells with one target gives one
                // entry, even across rows or with plain text between them. Overlong targets are
                // skipped.
                if (uri.size() <= kLinkUriLimit && (!previous || *previous != uri)) {
                    out.links.emplace_back(out.text.size(), uri);
                    previous = &out.links.back().second;
                }
            }
            if (spacer(c)) continue;
            append_cell_text(out.text, c);
        }
        // Only the final row of a logical line is trimmed and ended; wrapped rows keep their
        // blanks so that the text joins exactly.
        if (!soft_wrapped(cells)) {
            std::string tail = out.text.substr(row_start);
            trim_end(tail);
            out.text.resize(row_start);
            out.text += tail;
            out.text += '\n';
        }
        if (r < 0 && static_cast<std::uint64_t>(r + static_cast<std::int64_t>(taken) + 1) % stride == 0)
            release_history_read_cache();
    }
    if (taken != 0) release_history_read_cache();
    return out;
}

std::uint64_t HeadlessScreen::history_storage_bytes() const {
    if (history_rows() == 0) return 0;
    return emu_->screen.core().pages.history_footprint();
}

// ---- housekeeping ----

namespace {

// What only speeds up the next busy stretch: the spare page and buffers
// kept for reuse and the packing scratch. The rows stay as they are.
void release_spare_storage(Pages& pages) {
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    pages.spare_page.reset();
    std::vector<PageBuffers>().swap(pages.spare_buffers);
    std::vector<std::uint8_t>().swap(pages.pack_scratch);
    std::vector<std::uint8_t>().swap(pages.style_refs_scratch);
    std::vector<std::uint8_t>().swap(pages.lz_scratch);
}

}  // namespace

void HeadlessScreen::compact_idle(const std::shared_ptr<ColdStore>&) {
    emu_->screen.refreeze_thawed();
    release_history_read_cache();
    // Spare pages and packing buffers of the last busy stretch: an idle
    // screen that scrolled kept up to three pages of them.
    release_spare_storage(emu_->screen.core().pages);
    if (Inactive* other = emu_->screen.core().inactive.get()) release_spare_storage(other->pages);
    emu_->processor.release_idle_storage();
    // Shrinking keeps the contents, so pending entries survive. The scratch vectors below are
    // emptied outright, so their users must cope with finding them empty.
    replies_.shrink_to_fit();
    reports_.shrink_to_fit();
    pending_progress_.shrink_to_fit();
    std::vector<std::uint32_t>().swap(index_scratch_);
    std::vector<std::uint64_t>().swap(snap_fingerprints_);
    std::vector<std::uint64_t>().swap(snap_counts_);
    std::vector<std::uint8_t>().swap(snap_stale_);
}

std::expected<PageOutReport, ColdStoreError> HeadlessScreen::page_out_history(
    const std::shared_ptr<ColdStore>& store) {
    compact_idle(store);
    release_history_read_cache();
    Core& core = emu_->screen.core();
    // While the alternate screen is active the primary pages sit in inactive, and those are the
    // ones to page out.
    Pages& primary = core.alt_screen_active() && core.inactive ? core.inactive->pages : core.pages;
    // Two screens of rows, but at least 256: 50 rows keep 256, 200 rows keep 400.
    const std::uint64_t keep = std::max<std::uint64_t>(kPageOutKeepRows, 2 * rows_);
    return page_out(primary, store, keep, kPageOutMinBytes);
}

// Moves the cursor's logical line to the top before clearing, so a wrapped prompt stays whole.
// Returns false and changes nothing while the alternate screen is active.
bool HeadlessScreen::clear_scrollback() {
    Screen& s = emu_->screen;
    Core& core = s.core();
    if (core.alt_screen_active()) return false;
    // The first row of the cursor's logical line.
    std::size_t n = std::min(core.cursor_row, rows_ - 1);
    while (n > 0 && soft_wrapped(s.row(static_cast<std::int32_t>(n - 1)))) --n;
    if (n > 0) {
        s.refreeze_thawed();
        // The core keeps the cursor row counted from the top of the screen
        // in origin mode as well.
        const bool origin = (core.mode & termmode::kOrigin) != 0;
        core.scroll_up_from(core.scroll_top, n);
        const auto R = static_cast<std::int64_t>(core.cursor_row);
        const auto B = static_cast<std::int64_t>(origin ? core.scroll_bottom : rows_);
        // The cursor moves up with its text. In row 10 of a line that starts in row 9, n is 9 and
        // the cursor lands in row 1. Origin mode limits it to the scroll region instead of the
        // screen.
        const std::int64_t row = std::max<std::int64_t>(0, std::min<std::int64_t>(B - 1, R - static_cast<std::int64_t>(n)));
        core.cursor_row = static_cast<std::size_t>(row);
        core.cursor_col = std::min(core.cursor_col, cols_ - 1);
        core.pending_wrap = false;
    }
    // Follows the scroll, so rows the scroll has just pushed into history are covered as well.
    core.clear_screen(3);
    settle();
    raise_generation();
    return true;
}

}  // namespace pemu::term
