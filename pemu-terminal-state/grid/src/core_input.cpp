// Text input: the general one-character path with its width and grapheme
// rules, the cell writer, soft wrapping and the bulk paths for runs.

#include <algorithm>
#include <array>
#include <memory>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>

#include <pemu/platform/utf8.hpp>

#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/fatal.hpp"
#include "pemu/term/grid/page_codes.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pemu::term {

namespace {

// VT100 DEC Special Graphics for U+005F..U+007E.
constexpr std::array<char32_t, 32> kDecSpecial = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

bool is_special_joiner(char32_t c) {
    return c == kZwjChar || c == kKeycap || c == kVs15 || c == kVs16;
}

bool starts_cell_class(std::uint8_t cls) {
    return cls == kOther || cls == kPrepend || cls == kHangulLV || cls == kHangulLVT;
}

// One UTF-8 sequence of two to four bytes at p (lead byte >= 0xC2), for the
// paths that the inlined three- and four-byte cases leave: its length, 0 when
// invalid, or -1 when the input ends inside it.
int decode_multibyte(const std::uint8_t* p, std::size_t n, char32_t& out) {
    const platform::utf8::Decoded d = platform::utf8::decode(p, n);
    switch (d.kind) {
        case platform::utf8::Decoded::Valid:
            out = d.scalar;
            return d.length;
        case platform::utf8::Decoded::Invalid:
            return 0;
        case platform::utf8::Decoded::Incomplete:
            break;
    }
    return -1;
}

// Length of the run of printable ASCII at the start of p, sixteen bytes at a
// time where the processor allows: terminal output is mostly such runs.
std::size_t printable_ascii_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t j = 0;
#if defined(__SSE2__)
    // As signed bytes, exactly the printable ones lie in 32..126.
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i above = _mm_set1_epi8(0x7F);
    while (j + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
        if (mask != 0xFFFF) return j + static_cast<std::size_t>(std::countr_one(mask));
        j += 16;
    }
#endif
    while (j < n && p[j] >= 0x20 && p[j] <= 0x7E) ++j;
    return j;
}

// Appends one character of a row stream to the row's text-log entry.
void text_push(TextLog& log, std::size_t row, char32_t c) {
    const std::size_t before = log.bytes.size();
    if (c < 0x80) {
        log.bytes.push_back(static_cast<std::uint8_t>(c));
    } else if (const std::uint8_t code = page_code(c); code != 0) {
        log.bytes.push_back(code);
        log.bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    } else {
        char buf[platform::utf8::kMaxBytes];
        const std::size_t len = platform::utf8::encode(c, buf);
        log.bytes.insert(log.bytes.end(), buf, buf + len);
    }
    log.entries[row].length += static_cast<std::uint32_t>(log.bytes.size() - before);
}

}  // namespace

// A write at column col in style id extends the row's pre-encoded stream
// when it lands at or beyond the written width in the row's blank style,
// without a hyperlink, and the row's stream can still grow: a row without
// written cells starts a new stream, any other row only while its stream is
// the last one in the log. Otherwise the row's entry is invalidated.
bool Core::text_extend_to(Page& page, std::size_t row, const RowMeta& m, std::size_t col,
                          std::uint16_t id) {
    TextLog& log = page.text;
    if (!log.enabled) return false;
    if (col < m.width || id != m.blank_style || link_pen) {
        log.invalidate(row);
        return false;
    }
    if (m.width == 0) {
        log.entries[row] = TextLog::Entry{static_cast<std::uint32_t>(log.bytes.size()), 0};
        const std::size_t before = log.bytes.size();
        log.bytes.push_back(0x7F);
        if (col <= 254) {
            log.bytes.push_back(static_cast<std::uint8_t>(col));
        } else {
            log.bytes.push_back(0xFF);
            log.bytes.push_back(static_cast<std::uint8_t>(col & 0xFF));
            log.bytes.push_back(static_cast<std::uint8_t>(col >> 8));
        }
        log.entries[row].length += static_cast<std::uint32_t>(log.bytes.size() - before);
        return true;
    }
    if (!log.is_last(row)) {
        log.invalidate(row);
        return false;
    }
    log.blanks(row, col - m.width);
    return true;
}

// ---- the cell writer ----

void Core::clean_partner(std::size_t row, std::size_t col) {
    RowRef ref = screen_row(row);
    RowMeta& m = row_meta(ref);
    if (col >= m.width) return;
    PageCell* cells = row_cells(ref);
    const std::uint32_t content = cells[col].content;
    std::size_t wide_col;
    if (content & cellbits::kWide) {
        wide_col = col;
        if (col + 1 < cols) {
            materialize_row(*ref.page, ref.row, col + 2);
            PageCell& spacer = cells[col + 1];
            if (spacer.content & cellbits::kTrailingSpacer) {
                spacer.content &= cellbits::kMarks;
            }
        }
    } else if (content & cellbits::kTrailingSpacer) {
        if (col == 0) return;
        wide_col = col - 1;
        PageCell& wide = cells[wide_col];
        if (wide.content & cellbits::kLink) {
            ref.page->clear_link(static_cast<std::uint32_t>(ref.row * cols + wide_col));
        }
        wide.content = (wide.content & cellbits::kMarks) | 0x20;
    } else {
        return;
    }
    m.dirty = 1;
    m.first_damaged = static_cast<std::uint16_t>(std::min(std::size_t{m.first_damaged}, wide_col));
    ref.page->text.invalidate(ref.row);
    if (wide_col != 0) return;
    // The wide character may have been wrapped here from the row above,
    // which then ends in a leading spacer that no longer leads anywhere.
    std::optional<RowRef> above = any_row(static_cast<std::int64_t>(row) - 1);
    if (!above) return;
    RowMeta& am = row_meta(*above);
    if (am.width < cols) return;
    PageCell& last = row_cells(*above)[cols - 1];
    if (!(last.content & cellbits::kLeadingSpacer)) return;
    last.content &= cellbits::kMarks | cellbits::kWrapMark;
    am.dirty = 1;
    above->page->text.invalidate(above->row);
}

void Core::write_at_cursor(char32_t ch, std::uint32_t flags) {
    if (charsets[active_charset & 3] == kCharsetDecSpecial && ch >= 0x5F && ch <= 0x7E) {
        ch = kDecSpecial[ch - 0x5F];
    }
    RowRef ref = screen_row(cursor_row);
    Page& page = *ref.page;
    const std::uint16_t id = pen_style_id(page);
    clean_partner(cursor_row, cursor_col);
    RowMeta& m = row_meta(ref);
    const bool was_empty = m.width == 0;
    if (text_extend_to(page, ref.row, m, cursor_col, id)) {
        if (flags == cellbits::kLeadingSpacer) {
            page.text.leading(ref.row);
        } else if (flags == cellbits::kTrailingSpacer) {
            // Implied by the wide character just before it.
        } else if ((width_of(property(ch)) == 2) == (flags == cellbits::kWide)) {
            text_push(page.text, ref.row, ch);
        } else {
            page.text.invalidate(ref.row);
        }
    }
    materialize_row(page, ref.row, cursor_col + 1);
    PageCell& cell = row_cells(ref)[cursor_col];
    const auto index = static_cast<std::uint32_t>(ref.row * cols + cursor_col);
    if (cell.content & cellbits::kLink) page.clear_link(index);
    const std::uint32_t marks = cell.content & cellbits::kMarks;
    cell.content = marks | (ch & cellbits::kCharMask) | flags;
    cell.style = id;
    cell.cluster = 0;
    m.dirty = 1;
    m.first_damaged =
        was_empty ? static_cast<std::uint16_t>(cursor_col)
                  : static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, cursor_col));
    if (id != m.blank_style || marks) m.blank = 0;
    if (cursor_col == cols - 1) m.wrapped = 0;
    if (link_pen) {
        if (const std::uint32_t link = page.link_id(*link_pen); link != kNoLink) {
            page.set_link(index, link);
            cell.content |= cellbits::kLink;
        }
        m.blank = 0;
    }
}

void Core::wrapline() {
    if (!autowrap) return;
    RowRef ref = screen_row(cursor_row);
    RowMeta& m = row_meta(ref);
    if (cursor_col == cols - 1) {
        m.wrapped = 1;
        m.dirty = 1;
    } else {
        const bool was_empty = m.width == 0;
        materialize_row(*ref.page, ref.row, cursor_col + 1);
        row_cells(ref)[cursor_col].content |= cellbits::kWrapMark;
        m.dirty = 1;
        m.blank = 0;
        lower_damage(m, cursor_col, was_empty);
        ref.page->text.invalidate(ref.row);
    }
    cursor_col = 0;
    if (cursor_row + 1 == scroll_bottom) {
        scroll_up_from(scroll_top, 1);
    } else if (cursor_row + 1 < rows) {
        ++cursor_row;
    }
    pending_wrap = false;
}

void Core::push_zerowidth(std::size_t row, std::size_t col, char32_t ch) {
    RowRef ref = screen_row(row);
    RowMeta& m = row_meta(ref);
    const bool was_empty = m.width == 0;
    materialize_row(*ref.page, ref.row, col + 1);
    ref.page->push_zerowidth(static_cast<std::uint32_t>(ref.row * cols + col), ch);
    m.dirty = 1;
    m.blank = 0;
    lower_damage(m, col, was_empty);
    ref.page->text.invalidate(ref.row);
}

std::vector<char32_t> Core::zerowidth_hot(std::size_t row, std::size_t col) const {
    const PageCell c = cell_at(row, col);
    if (!(c.content & cellbits::kCluster)) return {};
    const Page& page = page_at(row);
    return std::vector<char32_t>(
        page.clusters.begin_of(c.cluster),
        page.clusters.begin_of(c.cluster) + page.clusters.length_of(c.cluster));
}

// ---- cluster widths ----

namespace {

// What the width of a cluster depends on, gathered over its zero-width
// characters.
struct ClusterFacts {
    bool ri = false, keycap = false, mod_or_zwj = false, vs15 = false, vs16 = false;
    unsigned sum = 0;  // the base's width plus every character's, at most 1023

    void add(char32_t c, std::uint8_t prop) {
        ri = ri || is_regional_indicator(c);
        keycap = keycap || c == kKeycap;
        mod_or_zwj = mod_or_zwj || is_emoji_modifier(c) || c == kZwjChar;
        vs15 = vs15 || c == kVs15;
        vs16 = vs16 || c == kVs16;
        sum = std::min(sum + width_of(prop), 1023u);
    }

    // Cells the cluster takes on a base of property bprop.
    unsigned width(char32_t base, std::uint8_t bprop, bool grapheme_mode) const {
        const unsigned bw = width_of(bprop);
        if (ri || keycap) return 2;
        const bool emoji_base = is_emoji(bprop);
        if (emoji_base && mod_or_zwj) return 2;
        if (emoji_base || base == 0xA9 || base == 0xAE) {
            if (vs16) return 2;
            if (grapheme_mode) return vs15 ? 1 : bw;
            return vs15 ? bw : sum;
        }
        if (vs15 || vs16 || grapheme_mode) return bw;
        return sum;
    }
};

}  // namespace

void Core::widen_cluster(std::size_t row, std::size_t col) {
    if (cols < 2) return;
    RowRef ref = screen_row(row);
    if (col == cols - 1) {
        if (!autowrap) return;
        materialize_row(*ref.page, ref.row, col + 1);
        const PageCell lifted = row_cells(ref)[col];
        const Style style = ref.page->styles.get(lifted.style);
        std::vector<char32_t> zw = zerowidth_hot(row, col);
        std::optional<Link> link;
        if (lifted.content & cellbits::kLink) link = link_at(row, col);
        cursor_row = row;
        cursor_col = col;
        write_at_cursor(0x20, cellbits::kLeadingSpacer);
        wrapline();
        // The base goes to column 0 of the next row with its own style, list
        // and link, followed by its spacer.
        const Style saved_pen = pen;
        const std::optional<Link> saved_link = link_pen;
        set_pen(style);
        link_pen = link;
        write_at_cursor(lifted.content & cellbits::kCharMask, cellbits::kWide);
        for (char32_t c : zw) push_zerowidth(cursor_row, 0, c);
        cursor_col = 1;
        link_pen.reset();
        write_at_cursor(0x20, cellbits::kTrailingSpacer);
        set_pen(saved_pen);
        link_pen = saved_link;
        if (cols == 2) {
            cursor_col = 1;
            pending_wrap = true;
        } else {
            cursor_col = 2;
        }
        return;
    }
    if (insert_mode) {
        shift_cells_right(row, col + 1, 1, true);
        ref = screen_row(row);
    }
    Page& page = *ref.page;
    RowMeta& m = row_meta(ref);
    if (col + 1 < m.width && (row_cells(ref)[col + 1].content & cellbits::kWide) &&
        col + 2 < cols) {
        materialize_row(page, ref.row, col + 3);
        PageCell& orphan = row_cells(ref)[col + 2];
        if (orphan.content & cellbits::kTrailingSpacer) orphan.content &= cellbits::kMarks;
    }
    materialize_row(page, ref.row, col + 2);
    PageCell* cells = row_cells(ref);
    cells[col].content |= cellbits::kWide;
    const auto next = static_cast<std::uint32_t>(ref.row * cols + col + 1);
    if (cells[col + 1].content & cellbits::kLink) page.clear_link(next);
    cells[col + 1].content =
        (cells[col + 1].content & cellbits::kMarks) | 0x20 | cellbits::kTrailingSpacer;
    cells[col + 1].style = cells[col].style;
    cells[col + 1].cluster = 0;
    if (cells[col + 1].style != m.blank_style) m.blank = 0;
    if (col + 1 == cols - 1) m.wrapped = 0;
    m.dirty = 1;
    m.first_damaged = static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, col));
    page.text.invalidate(ref.row);
    if (col + 2 >= cols) {
        cursor_col = cols - 1;
        pending_wrap = true;
    } else {
        cursor_col = col + 2;
        pending_wrap = false;
    }
}

void Core::narrow_cluster(std::size_t row, std::size_t col) {
    RowRef ref = screen_row(row);
    RowMeta& m = row_meta(ref);
    if (col + 1 >= m.width) return;
    PageCell* cells = row_cells(ref);
    if (!(cells[col + 1].content & cellbits::kTrailingSpacer)) return;
    cells[col].content &= ~cellbits::kWide;
    cells[col + 1].content &= cellbits::kMarks;
    m.dirty = 1;
    m.first_damaged = static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, col));
    ref.page->text.invalidate(ref.row);
    cursor_row = row;
    cursor_col = col + 1;
    pending_wrap = false;
}

// ---- the general path ----

namespace {

// What a character that may belong to the cell before the cursor does there.
enum class Placement : std::uint8_t {
    Attach,   // joins that cell's cluster as it is
    Reshape,  // joins it, and the cluster changes its width to `after`
    NewCell,  // starts a cell of its own
    Drop,     // a zero-width character with nothing to join
};

struct ClusterDecision {
    Placement how = Placement::NewCell;
    unsigned after = 0;
};

// The one decision of the grapheme and width rules for ch after `prev`
// (meaningful when has_prev) with its zero-width characters zw; at_column_0
// tells a cursor at the row's first column, where a zero-width character
// with no cell before it still attaches there.
[[gnu::noinline]] ClusterDecision cluster_decision(char32_t ch, std::uint8_t prop, bool has_prev,
                                                   bool at_column_0, PageCell prev,
                                                   std::span<const char32_t> zw,
                                                   bool grapheme_mode) {
    const unsigned w = width_of(prop);
    const std::uint8_t cls = break_class(prop);
    const char32_t prev_ch = prev.content & cellbits::kCharMask;
    const bool prev_cluster = has_prev && (prev.content & cellbits::kCluster);

    bool test = false;
    if (is_special_joiner(ch)) {
        test = true;
    } else if (w == 0) {
        if (has_prev) {
            if (prev_cluster || !(prev_ch == kKeycap || is_regional_indicator(prev_ch) ||
                                  is_emoji_modifier(prev_ch))) {
                return {Placement::Attach};
            }
            test = true;
        } else if (at_column_0) {
            return {Placement::Attach};
        }
    } else if (!starts_cell_class(cls)) {
        test = true;
    }

    if (test && has_prev && zw.size() < 32) {
        // One pass over the cluster gathers what the grapheme test, the
        // emoji rules and both widths need.
        const std::uint8_t bprop = property(prev_ch);
        ClusterFacts facts;
        facts.sum = width_of(bprop);
        std::uint8_t state = 0;
        std::uint8_t pc = break_class(bprop);
        bool chain = true;  // the cluster so far holds together
        for (char32_t c : zw) {
            const std::uint8_t cprop = property(c);
            if (chain) {
                const std::uint8_t cc = break_class(cprop);
                if (breaks(pc, cc, state)) {
                    chain = false;
                } else {
                    pc = cc;
                }
            }
            facts.add(c, cprop);
        }
        bool join = true;
        if (w != 0 && !grapheme_mode) {
            const char32_t last = zw.empty() ? prev_ch : zw.back();
            join = cls == kRegionalIndicator || cls == kPictographic || cls == kModifierBase ||
                   cls == kEmojiModifier || last == kKeycap || is_regional_indicator(last) ||
                   is_emoji_modifier(last) || facts.mod_or_zwj || facts.keycap || facts.vs15 ||
                   facts.vs16 || facts.ri;
        }
        if (join) join = chain && !breaks(pc, cls, state);
        if (join && !grapheme_mode && w != 0) {
            const bool ok = is_regional_indicator(ch) || ch == kKeycap ||
                            is_regional_indicator(prev_ch) || facts.ri || facts.keycap;
            const bool vs = facts.vs15 || facts.vs16 || ch == kVs15 || ch == kVs16;
            const bool mod_or_zwj = facts.mod_or_zwj || is_emoji_modifier(ch) || ch == kZwjChar;
            join = ok || vs || (is_emoji(bprop) && mod_or_zwj);
        }
        if (join) {
            const unsigned before = facts.width(prev_ch, bprop, grapheme_mode);
            ClusterFacts with = facts;
            with.add(ch, prop);
            const unsigned after = with.width(prev_ch, bprop, grapheme_mode);
            const unsigned actual = (prev.content & cellbits::kWide) ? 2 : 1;
            if (before == actual && after != before && (after == 1 || after == 2)) {
                return {Placement::Reshape, after};
            }
            return {Placement::Attach};
        }
    }
    if (w == 0) return {has_prev ? Placement::Attach : Placement::Drop};
    return {Placement::NewCell};
}

// The decision depends on nothing but its arguments, and text repeats the
// same few clusters (an emoji sequence, a flag, an accent) over and over: the
// recent decisions for clusters of up to three zero-width characters are
// kept per thread.
[[gnu::always_inline]] inline ClusterDecision remembered_cluster_decision(
    char32_t ch, std::uint8_t prop, bool has_prev, bool at_column_0, PageCell prev,
    std::span<const char32_t> zw, bool grapheme_mode) {
    if (zw.size() > 3)
        return cluster_decision(ch, prop, has_prev, at_column_0, prev, zw, grapheme_mode);
    // The arguments the decision depends on, packed into two words: scalars
    // take 21 bits (prop is a function of ch).
    std::uint64_t shape =
        (at_column_0 ? 8u : 0u) | (grapheme_mode ? 16u : 0u) | (std::uint64_t{zw.size()} << 5);
    std::uint64_t prev_ch = 0;
    if (has_prev) {
        prev_ch = prev.content & cellbits::kCharMask;
        shape |= ((prev.content & cellbits::kWide) ? 1u : 0u) |
                 ((prev.content & cellbits::kCluster) ? 2u : 0u) | 4u;
    }
    const std::uint64_t head = std::uint64_t{ch} | (prev_ch << 21) | (shape << 42);
    std::uint64_t tail = 0;
    for (std::size_t k = 0; k < zw.size(); ++k) tail |= std::uint64_t{zw[k]} << (21 * k);
    struct Slot {
        std::uint64_t head = ~std::uint64_t{0};  // no key has every bit set
        std::uint64_t tail = 0;
        ClusterDecision result;
    };
    // On the heap, made by the first call of a thread: in the thread's own
    // storage the 12 KB would be copied into every thread the process
    // starts, most of which never see a cluster.
    thread_local std::unique_ptr<std::array<Slot, 512>> slots;
    if (!slots) slots = std::make_unique<std::array<Slot, 512>>();
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full);
    Slot& slot = (*slots)[h >> 55];
    if (slot.head == head && slot.tail == tail) return slot.result;
    slot.result = cluster_decision(ch, prop, has_prev, at_column_0, prev, zw, grapheme_mode);
    slot.head = head;
    slot.tail = tail;
    return slot.result;
}

}  // namespace

void Core::input_general(char32_t ch) {
    // Controls, and values that are not characters (beyond U+10FFFF,
    // surrogates), never become cells.
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || !platform::utf8::is_scalar(ch)) return;
    const std::uint8_t prop = property(ch);
    const unsigned w = width_of(prop);

    // The previous cell: left of the cursor, or the cursor cell itself with
    // a pending wrap; a trailing spacer stands for the wide character.
    bool has_prev = false;
    std::size_t prev_col = 0;
    if (pending_wrap) {
        has_prev = true;
        prev_col = cursor_col;
    } else if (cursor_col > 0) {
        has_prev = true;
        prev_col = cursor_col - 1;
    }
    PageCell prev{};
    if (has_prev) {
        prev = cell_at(cursor_row, prev_col);
        if ((prev.content & cellbits::kTrailingSpacer) && prev_col > 0) {
            --prev_col;
            prev = cell_at(cursor_row, prev_col);
        }
        if (prev.content & cellbits::kSpacers) has_prev = false;
    }
    // The previous cell's zero-width characters, read in place: nothing adds
    // to the page's cluster list before the decision is made.
    std::span<const char32_t> zw;
    if (has_prev && (prev.content & cellbits::kCluster)) {
        const Page& page = page_at(cursor_row);
        zw = std::span<const char32_t>(page.clusters.begin_of(prev.cluster),
                                       page.clusters.length_of(prev.cluster));
    }
    const ClusterDecision r =
        remembered_cluster_decision(ch, prop, has_prev, cursor_col == 0, prev, zw, grapheme_mode);
    switch (r.how) {
        case Placement::Drop:
            return;
        case Placement::Attach:
            push_zerowidth(cursor_row, prev_col, ch);
            return;
        case Placement::Reshape:
            push_zerowidth(cursor_row, prev_col, ch);
            if (r.after == 1) {
                narrow_cluster(cursor_row, prev_col);
            } else {
                widen_cluster(cursor_row, prev_col);
            }
            return;
        case Placement::NewCell:
            break;
    }

    // ch starts a new cell.
    if (pending_wrap) wrapline();
    if (insert_mode && cursor_col + w < cols) shift_cells_right(cursor_row, cursor_col, w, true);
    if (w == 2) {
        if (cols < 2) return;  // a wide character cannot be shown at all
        if (cursor_col == cols - 1) {
            if (!autowrap) {
                pending_wrap = true;
                return;
            }
            write_at_cursor(0x20, cellbits::kLeadingSpacer);
            wrapline();
        }
        write_at_cursor(ch, cellbits::kWide);
        ++cursor_col;
        write_at_cursor(0x20, cellbits::kTrailingSpacer);
    } else {
        write_at_cursor(ch, 0);
    }
    if (cursor_col + 1 >= cols) {
        cursor_col = cols - 1;
        pending_wrap = true;
    } else {
        ++cursor_col;
    }
}

// ---- the bulk paths ----

namespace {

constexpr std::uint64_t kNotPlainCell =
    cellbits::kWide | cellbits::kTrailingSpacer | cellbits::kLink;

// Rewrites cells[0, j) with the bytes p[0, j) in the style word, keeping
// only each cell's mark bits, for the longest prefix of whole groups of four
// cells of which none is part of a wide character or linked (a repaint of
// plain text), so that the loop needs no branch per cell. Returns j and ors
// the overwritten cell words into `seen`.
#if defined(__SSE2__)
std::size_t repaint_sse2(PageCell* cells, const char* p, std::size_t n, std::uint64_t style_word,
                         std::uint64_t& seen) {
    // Two cells a register: the content word in the low half of each 64-bit
    // lane, the style id above it, the cluster index on top.
    const __m128i bad = _mm_set1_epi64x(kNotPlainCell);
    const __m128i keep = _mm_set1_epi64x(cellbits::kMarks);
    const __m128i style = _mm_set1_epi64x(static_cast<long long>(style_word));
    const __m128i zero = _mm_setzero_si128();
    __m128i seen_marks = zero;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        auto* at = reinterpret_cast<__m128i*>(&cells[j]);
        const __m128i a = _mm_loadu_si128(at);
        const __m128i b = _mm_loadu_si128(at + 1);
        const __m128i any = _mm_or_si128(a, b);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, bad), zero)) != 0xFFFF) break;
        seen_marks = _mm_or_si128(seen_marks, any);
        std::int32_t four;
        std::memcpy(&four, p + j, sizeof four);
        const __m128i bytes32 =
            _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
        const __m128i lo = _mm_unpacklo_epi32(bytes32, zero);
        const __m128i hi = _mm_unpackhi_epi32(bytes32, zero);
        _mm_storeu_si128(at, _mm_or_si128(_mm_or_si128(_mm_and_si128(a, keep), lo), style));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_or_si128(_mm_and_si128(b, keep), hi), style));
    }
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), seen_marks);
    seen |= lanes[0] | lanes[1];
    return j;
}

// The same with four cells a register, eight a step, on processors that
// have AVX2 (chosen at run time: the build targets the baseline).
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i four_bytes_avx2(const char* p) {
    std::int32_t four;
    std::memcpy(&four, p, sizeof four);
    return _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four));
}

[[gnu::target("avx2")]] std::size_t repaint_avx2(PageCell* cells, const char* p, std::size_t n,
                                                 std::uint64_t style_word, std::uint64_t& seen) {
    const __m256i bad = _mm256_set1_epi64x(kNotPlainCell);
    const __m256i keep = _mm256_set1_epi64x(cellbits::kMarks);
    const __m256i style = _mm256_set1_epi64x(static_cast<long long>(style_word));
    __m256i seen_marks = _mm256_setzero_si256();
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        auto* at = reinterpret_cast<__m256i*>(&cells[j]);
        const __m256i a = _mm256_loadu_si256(at);
        const __m256i b = _mm256_loadu_si256(at + 1);
        const __m256i any = _mm256_or_si256(a, b);
        if (!_mm256_testz_si256(any, bad)) break;
        seen_marks = _mm256_or_si256(seen_marks, any);
        _mm256_storeu_si256(at, _mm256_or_si256(_mm256_and_si256(a, keep),
                                                _mm256_or_si256(four_bytes_avx2(p + j), style)));
        _mm256_storeu_si256(at + 1,
                            _mm256_or_si256(_mm256_and_si256(b, keep),
                                            _mm256_or_si256(four_bytes_avx2(p + j + 4), style)));
    }
    if (j + 4 <= n) {
        auto* at = reinterpret_cast<__m256i*>(&cells[j]);
        const __m256i a = _mm256_loadu_si256(at);
        if (_mm256_testz_si256(a, bad)) {
            seen_marks = _mm256_or_si256(seen_marks, a);
            _mm256_storeu_si256(at,
                                _mm256_or_si256(_mm256_and_si256(a, keep),
                                                _mm256_or_si256(four_bytes_avx2(p + j), style)));
            j += 4;
        }
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), seen_marks);
    seen |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
    return j;
}

std::size_t repaint_plain_cells(PageCell* cells, const char* p, std::size_t n,
                                std::uint64_t style_word, std::uint64_t& seen) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? repaint_avx2(cells, p, n, style_word, seen)
                : repaint_sse2(cells, p, n, style_word, seen);
}
#else
std::size_t repaint_plain_cells(PageCell* cells, const char* p, std::size_t n,
                                std::uint64_t style_word, std::uint64_t& seen) {
    const auto word_at = [&](std::size_t k) {
        std::uint64_t w;
        std::memcpy(&w, &cells[k], sizeof w);
        return w;
    };
    const auto put = [&](std::size_t k, std::uint64_t w) {
        std::memcpy(static_cast<void*>(&cells[k]), &w, sizeof w);
    };
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const std::uint64_t w0 = word_at(j), w1 = word_at(j + 1), w2 = word_at(j + 2),
                            w3 = word_at(j + 3);
        const std::uint64_t all = w0 | w1 | w2 | w3;
        if (all & kNotPlainCell) break;
        seen |= all;
        put(j, (w0 & cellbits::kMarks) | static_cast<unsigned char>(p[j]) | style_word);
        put(j + 1, (w1 & cellbits::kMarks) | static_cast<unsigned char>(p[j + 1]) | style_word);
        put(j + 2, (w2 & cellbits::kMarks) | static_cast<unsigned char>(p[j + 2]) | style_word);
        put(j + 3, (w3 & cellbits::kMarks) | static_cast<unsigned char>(p[j + 3]) | style_word);
    }
    return j;
}
#endif

}  // namespace

std::size_t Core::ascii_pass(const char* p, std::size_t n) {
    RowRef ref = screen_row(cursor_row);
    Page& page = *ref.page;
    RowMeta& m = row_meta(ref);
    PageCell* cells = row_cells(ref);
    const std::size_t col = cursor_col;
    std::size_t k = std::min(n, cols - col);
    const std::size_t old_width = m.width;
    const std::size_t overlap = old_width > col ? std::min(old_width - col, k) : 0;
    constexpr std::uint32_t kWideParts = cellbits::kWide | cellbits::kTrailingSpacer;
    // A target that is part of a wide character goes through the general
    // path, which cleans up its partner; the run stops before any other.
    if (overlap > 0 && (cells[col].content & kWideParts)) {
        input_general(static_cast<unsigned char>(p[0]));
        return 1;
    }
    const std::uint16_t id = pen_style_id(page);
    const bool was_empty = old_width == 0;
    // Overwritten cells keep only their mark bits: whole groups of plain
    // cells first, then cell by cell from the first group that needs care.
    static_assert(std::is_trivially_copyable_v<PageCell>);
    const std::uint64_t style_word = std::uint64_t{id} << 32;
    const auto put = [&](std::size_t j, std::uint64_t w) {
        std::memcpy(static_cast<void*>(&cells[col + j]), &w, sizeof w);
    };
    std::uint64_t marks_seen = 0;
    std::size_t j = repaint_plain_cells(cells + col, p, overlap, style_word, marks_seen);
    for (; j < overlap; ++j) {
        PageCell& c = cells[col + j];
        if (c.content & kWideParts) {
            k = j;
            break;
        }
        if (c.content & cellbits::kLink)
            page.clear_link(static_cast<std::uint32_t>(ref.row * cols + col + j));
        marks_seen |= c.content;
        put(j, (c.content & cellbits::kMarks) | static_cast<unsigned char>(p[j]) | style_word);
    }
    marks_seen &= cellbits::kMarks;
    // Past the written width (and any gap up to the cursor) nothing stays.
    for (j = overlap; j < k; ++j) put(j, static_cast<unsigned char>(p[j]) | style_word);
    if (text_extend_to(page, ref.row, m, col, id)) {
        TextLog& log = page.text;
        log.bytes.insert(log.bytes.end(), reinterpret_cast<const std::uint8_t*>(p),
                         reinterpret_cast<const std::uint8_t*>(p) + k);
        log.entries[ref.row].length += static_cast<std::uint32_t>(k);
    } else {
        page.text.invalidate(ref.row);
    }
    materialize_row(page, ref.row, col);
    if (col + k > m.width) m.width = static_cast<std::uint16_t>(col + k);
    m.dirty = 1;
    m.first_damaged = was_empty
                          ? static_cast<std::uint16_t>(col)
                          : static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, col));
    if (id != m.blank_style || marks_seen) m.blank = 0;
    if (col + k == cols) m.wrapped = 0;
    if (col + k >= cols) {
        cursor_col = cols - 1;
        pending_wrap = true;
    } else {
        cursor_col = col + k;
    }
    return k;
}

std::size_t Core::ascii_run(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        if (pending_wrap && !insert_mode && !slow_path && autowrap) wrapline();
        if (pending_wrap || insert_mode || slow_path) {
            input_general(static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        i += ascii_pass(bytes.data() + i, n - i);
    }
    return n;
}

// After the first character of a segment the text lands at the written width
// in one style, so a run of plain characters of the Basic Multilingual Plane
// (one or two columns, nothing joining them), and of emoji after them, needs
// only its cells and its stream bytes. Returns where the run ends; whatever
// needs more care is left to the character-by-character loop.
[[gnu::always_inline]] inline std::size_t Core::append_plain_run(
    const std::uint8_t* p, std::size_t n, std::size_t i, Page& page, std::size_t row, RowMeta& m,
    PageCell* cells, std::size_t& col, std::uint16_t id, bool logging) {
    const Tables& t = *tables_;
    TextLog& log = page.text;
    // Stream bytes gather here and go to the log in pieces: every character
    // takes at most four of them.
    std::array<std::uint8_t, 192> buf;
    std::size_t held = 0;
    std::size_t logged = 0;
    const auto flush = [&] {
        if (held == 0) return;
        log.bytes.insert(log.bytes.end(), buf.data(), buf.data() + held);
        logged += held;
        held = 0;
    };
    const std::size_t start_col = col;
    // Writes c (w columns) at col; false when it does not fit or would land
    // on what is left of a link, which the careful path clears.
    const auto put_cell = [&](char32_t c, unsigned w) __attribute__((always_inline)) {
        if (col + w > cols) return false;
        if ((cells[col].content | (w == 2 ? cells[col + 1].content : 0)) & cellbits::kLink)
            return false;
        cells[col] = PageCell{c | (w == 2 ? cellbits::kWide : 0), id, 0};
        if (w == 2) cells[col + 1] = PageCell{0x20 | cellbits::kTrailingSpacer, id, 0};
        return true;
    };
    for (;;) {
        while (i < n) {
            const std::uint8_t b = p[i];
            char32_t c;
            std::size_t len;
            unsigned w;
            if (b >= 0x20 && b < 0x7F) {
                c = b;
                len = 1;
                w = 1;
            } else {
                if (b >= 0xE1 && b <= 0xEC && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
                    (p[i + 2] & 0xC0) == 0x80) {
                    c = (char32_t{b & 0x0Fu} << 12) | (char32_t{p[i + 1] & 0x3Fu} << 6) |
                        (p[i + 2] & 0x3Fu);
                    len = 3;
                } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
                    c = (char32_t{b & 0x1Fu} << 6) | (p[i + 1] & 0x3Fu);
                    if (c < 0xA0) break;
                    len = 2;
                } else {
                    break;
                }
                w = t.width(c);
                if (w == 0) break;
            }
            if (!put_cell(c, w)) break;
            if (logging) {
                if (held + 3 > buf.size()) flush();
                if (c < 0x80) {
                    buf[held++] = static_cast<std::uint8_t>(c);
                } else if (const std::uint8_t code = page_code(c); code != 0) {
                    buf[held] = code;
                    buf[held + 1] = static_cast<std::uint8_t>(c & 0xFF);
                    held += 2;
                } else {
                    held += platform::utf8::encode(c, reinterpret_cast<char*>(buf.data() + held));
                }
            }
            col += w;
            i += len;
        }
        // A pictograph of the emoji planes starts a cell of its own after a
        // character of this run, which is neither part of a cluster nor one
        // of the prefixes that join what follows; then the run goes on.
        // (What may join the pictograph, it meets outside the run.)
        if (col == start_col || i + 3 >= n || p[i] != 0xF0 || p[i + 1] < 0x90 || p[i + 1] > 0xBF ||
            (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) {
            break;
        }
        const char32_t c = (char32_t{p[i + 1] & 0x3Fu} << 12) | (char32_t{p[i + 2] & 0x3Fu} << 6) |
                           (p[i + 3] & 0x3Fu);
        const std::uint8_t prop = property(c);
        if (break_class(prop) != kPictographic && break_class(prop) != kModifierBase) break;
        const unsigned w = width_of(prop);
        if (w == 0 || !put_cell(c, w)) break;
        if (logging) {
            // The stream holds such a character as it came.
            if (held + 4 > buf.size()) flush();
            std::memcpy(buf.data() + held, p + i, 4);
            held += 4;
        }
        col += w;
        i += 4;
    }
    if (col != start_col) {
        m.width = static_cast<std::uint16_t>(col);
        if (id != m.blank_style) m.blank = 0;
        if (col == cols) m.wrapped = 0;
    }
    if (logging && col != start_col) {
        flush();
        log.entries[row].length += static_cast<std::uint32_t>(logged);
    }
    return i;
}

std::size_t Core::write_text_segment(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    RowRef ref = screen_row(cursor_row);
    Page& page = *ref.page;
    RowMeta& m = row_meta(ref);
    PageCell* cells = row_cells(ref);
    const Tables& t = *tables_;
    std::uint16_t id = 0;
    bool have_id = false;
    int logging = -1;  // whether this segment extends the row's logged stream
    // The cell before column c (c > 0) of this row, a trailing spacer standing
    // for its wide character; pc gets the cell's column.
    const auto cell_before = [&](std::size_t c, std::size_t& pc) {
        const auto at = [&](std::size_t k) {
            return k < m.width ? cells[k] : PageCell{0, m.blank_style, 0};
        };
        pc = c - 1;
        PageCell prev = at(pc);
        if ((prev.content & cellbits::kTrailingSpacer) && pc > 0) prev = at(--pc);
        return prev;
    };
    // Adds a zero-width character to the cluster of the cell at pc.
    const auto attach = [&](std::size_t pc, char32_t ch) {
        const bool was_empty = m.width == 0;
        if (m.width < pc + 1) materialize_row(page, ref.row, pc + 1);
        page.push_zerowidth(static_cast<std::uint32_t>(ref.row * cols + pc), ch);
        m.dirty = 1;
        m.blank = 0;
        lower_damage(m, pc, was_empty);
    };
    std::size_t i = 0;
    std::size_t col = cursor_col;
    while (i < n) {
        if (have_id && logging >= 0 && col == m.width && p[i] >= 0x20 && p[i] <= 0xEC) {
            i = append_plain_run(p, n, i, page, ref.row, m, cells, col, id, logging == 1);
            if (i == n) break;
        }
        const std::uint8_t b0 = p[i];
        // Controls, and bytes that cannot start a character, end the segment.
        if (b0 < 0x20 || b0 == 0x7F || (b0 >= 0x80 && b0 < 0xC2)) break;
        char32_t cp = 0;
        int len;
        unsigned w;
        // The property byte once looked up; no character has this one (its
        // break class would be 31).
        constexpr std::uint8_t kUnknown = 0xFF;
        std::uint8_t prop = kUnknown;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
            w = 1;
        } else {
            // Most text outside ASCII is three-byte sequences of the common
            // lead bytes, which need no range checks beyond the continuation
            // bytes; emoji are four-byte sequences of the first planes.
            if (i + 2 < n && b0 >= 0xE1 && b0 <= 0xEC && (p[i + 1] & 0xC0) == 0x80 &&
                (p[i + 2] & 0xC0) == 0x80) {
                cp = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{p[i + 1] & 0x3Fu} << 6) |
                     (p[i + 2] & 0x3Fu);
                len = 3;
            } else if (i + 1 < n && b0 <= 0xDF && (p[i + 1] & 0xC0) == 0x80) {
                cp = (char32_t{b0 & 0x1Fu} << 6) | (p[i + 1] & 0x3Fu);
                len = 2;
                if (cp < 0xA0) break;
            } else if (i + 3 < n && b0 == 0xF0 && p[i + 1] >= 0x90 && p[i + 1] <= 0xBF &&
                       (p[i + 2] & 0xC0) == 0x80 && (p[i + 3] & 0xC0) == 0x80) {
                cp = (char32_t{p[i + 1] & 0x3Fu} << 12) | (char32_t{p[i + 2] & 0x3Fu} << 6) |
                     (p[i + 3] & 0x3Fu);
                len = 4;
            } else {
                len = decode_multibyte(p + i, n - i, cp);
                if (len <= 0 || cp < 0xA0) break;
            }
            w = t.width(cp);
        }
        if (w == 0) {
            prop = property(cp);
            if (is_special_joiner(cp)) goto general;
            const unsigned pw = width_of(prop);
            const std::uint8_t cls = break_class(prop);
            if (pw == 0) {
                // A zero-width character joins the previous cell.
                if (col == 0) goto general;
                std::size_t pc;
                const PageCell prev = cell_before(col, pc);
                if (prev.content & cellbits::kSpacers) goto general;
                const char32_t prev_ch = prev.content & cellbits::kCharMask;
                if (!(prev.content & cellbits::kCluster) &&
                    (prev_ch == kKeycap || is_regional_indicator(prev_ch) ||
                     is_emoji_modifier(prev_ch))) {
                    goto general;
                }
                if (page.clusters.full()) goto general;
                // A mark on the last cell of a logged row is logged after it.
                TextLog& log = page.text;
                const bool capped = (prev.content & cellbits::kCluster) &&
                                    page.clusters.length_of(prev.cluster) >= kMaxZeroWidthPerCell;
                if (log.enabled && !capped && m.width == col && log.is_last(ref.row)) {
                    log.bytes.push_back(0xC1);
                    log.bytes.insert(log.bytes.end(), p + i, p + i + len);
                    log.entries[ref.row].length += 1 + static_cast<std::uint32_t>(len);
                } else {
                    log.invalidate(ref.row);
                    logging = 0;
                }
                attach(pc, cp);
                i += static_cast<std::size_t>(len);
                continue;
            }
            if (!starts_cell_class(cls)) {
                if (cls != kPictographic && cls != kModifierBase && cls != kIndicConsonant)
                    goto general;
                if (col > 0) {
                    std::size_t pc;
                    const PageCell prev = cell_before(col, pc);
                    if (prev.content & cellbits::kCluster) goto general;
                    const char32_t prev_ch = prev.content & cellbits::kCharMask;
                    if (!(prev.content & cellbits::kSpacers) &&
                        break_class(property(prev_ch)) == kPrepend) {
                        goto general;
                    }
                }
            }
            w = pw;
        }
        if (col + w > cols) goto general;
        if (col < m.width && (cells[col].content & (cellbits::kWide | cellbits::kTrailingSpacer)))
            goto general;
        if (w == 2 && col + 1 < m.width &&
            (cells[col + 1].content & (cellbits::kWide | cellbits::kTrailingSpacer))) {
            goto general;
        }
    write_cell : {
        if (!have_id) {
            id = pen_style_id(page);
            have_id = true;
        }
        // Once one character of the segment has extended the row's logged
        // stream, the next ones land exactly at the written width in the same
        // style and link, so the stream can take them without asking again.
        if (logging < 0 || col != m.width) {
            logging = text_extend_to(page, ref.row, m, col, id) ? 1 : 0;
        }
        if (logging) text_push(page.text, ref.row, cp);
        const bool was_empty = m.width == 0;
        std::uint32_t m0 = 0, m1 = 0;  // mark bits of the two target cells
        if (col == m.width) {
            // Appending: the cells past the written width hold nothing that
            // stays, but may still carry a link entry of what stood there.
            for (unsigned k = 0; k < w; ++k) {
                if (cells[col + k].content & cellbits::kLink)
                    page.clear_link(static_cast<std::uint32_t>(ref.row * cols + col + k));
            }
            m.width = static_cast<std::uint16_t>(col + w);
        } else {
            if (m.width < col + w) materialize_row(page, ref.row, col + w);
            for (unsigned k = 0; k < w; ++k) {
                if (cells[col + k].content & cellbits::kLink)
                    page.clear_link(static_cast<std::uint32_t>(ref.row * cols + col + k));
            }
            m0 = cells[col].content & cellbits::kMarks;
            if (w == 2) m1 = cells[col + 1].content & cellbits::kMarks;
        }
        cells[col] = PageCell{m0 | cp | (w == 2 ? cellbits::kWide : 0), id, 0};
        if (w == 2) cells[col + 1] = PageCell{m1 | 0x20 | cellbits::kTrailingSpacer, id, 0};
        const std::uint32_t marks = m0 | m1;
        m.dirty = 1;
        m.first_damaged =
            was_empty ? static_cast<std::uint16_t>(col)
                      : static_cast<std::uint16_t>(std::min<std::size_t>(m.first_damaged, col));
        if (id != m.blank_style || marks) m.blank = 0;
        if (col + w == cols) m.wrapped = 0;
        col += w;
        i += static_cast<std::size_t>(len);
        continue;
    }
    general:
        // Characters that join or reshape clusters, or land on a wide
        // character, take the general path; taken from here, the segment goes
        // on without being set up again. Near the end of the row that path
        // may wrap to another row, which only the callers handle.
        if (col + 1 >= cols) break;
        if (col > 0) {
            // The common case, a character that joins the cluster before it
            // as it is, is done here on the row in hand.
            std::size_t pc;
            const PageCell prev = cell_before(col, pc);
            const bool has_prev = !(prev.content & cellbits::kSpacers);
            std::span<const char32_t> zw;
            if (has_prev && (prev.content & cellbits::kCluster)) {
                zw = std::span<const char32_t>(page.clusters.begin_of(prev.cluster),
                                               page.clusters.length_of(prev.cluster));
            }
            if (prop == kUnknown) prop = property(cp);
            const ClusterDecision r =
                remembered_cluster_decision(cp, prop, has_prev, false, prev, zw, grapheme_mode);
            if (r.how == Placement::Attach || r.how == Placement::Reshape) {
                attach(pc, cp);
                page.text.invalidate(ref.row);
                logging = 0;
                i += static_cast<std::size_t>(len);
                if (r.how == Placement::Attach) continue;
                // The cluster takes one column more or less; neither can
                // leave this row, as the cell is not in the last column.
                if (r.after == 2 && pc + 1 == col && col == m.width) {
                    // Widening the narrow cell just before the written width
                    // (a flag's second half, mostly): its spacer is appended.
                    if (cells[col].content & cellbits::kLink)
                        page.clear_link(static_cast<std::uint32_t>(ref.row * cols + col));
                    cells[pc].content |= cellbits::kWide;
                    cells[col] = PageCell{0x20 | cellbits::kTrailingSpacer, cells[pc].style, 0};
                    m.width = static_cast<std::uint16_t>(col + 1);
                    ++col;
                    continue;
                }
                cursor_col = col;
                if (r.after == 1) {
                    narrow_cluster(cursor_row, pc);
                } else {
                    widen_cluster(cursor_row, pc);
                }
                if (pending_wrap) return i;
                col = cursor_col;
                continue;
            }
            if (r.how == Placement::Drop) {
                i += static_cast<std::size_t>(len);
                continue;
            }
            // A cell of its own, written here when it fits as any other.
            w = width_of(prop);
            if (w != 0 && col + w <= cols &&
                !(col < m.width &&
                  (cells[col].content & (cellbits::kWide | cellbits::kTrailingSpacer))) &&
                !(w == 2 && col + 1 < m.width &&
                  (cells[col + 1].content & (cellbits::kWide | cellbits::kTrailingSpacer)))) {
                goto write_cell;
            }
        }
        cursor_col = col;
        input_general(cp);
        i += static_cast<std::size_t>(len);
        if (pending_wrap) return i;
        col = cursor_col;
        logging = -1;
    }
    if (col >= cols) {
        cursor_col = cols - 1;
        pending_wrap = true;
    } else {
        cursor_col = col;
    }
    return i;
}

void Core::input(char32_t ch) {
    if (slow_path) {
        input_general(ch);
        return;
    }
    if (ch >= 0x20 && ch <= 0x7E) {
        const char c = static_cast<char>(ch);
        ascii_run(std::string_view(&c, 1));
        return;
    }
    if (ch >= 0xA0 && !insert_mode && !pending_wrap) {
        char buf[platform::utf8::kMaxBytes];
        const std::size_t len = platform::utf8::encode(ch, buf);
        if (len > 0 && write_text_segment(std::string_view(buf, len)) > 0) return;
    }
    input_general(ch);
}

void Core::input_ascii(std::string_view bytes) { ascii_run(bytes); }

void Core::input_text(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!pending_wrap && !insert_mode && !slow_path) {
            if (const std::size_t used = write_text_segment(text.substr(i)); used > 0) {
                i += used;
                continue;
            }
        }
        char32_t cp = p[i];
        int len = 1;
        if (p[i] >= 0x80) {
            len = decode_multibyte(p + i, text.size() - i, cp);
            if (len <= 0) {
                cp = 0xFFFD;
                len = 1;
            }
        }
        input_general(cp);
        i += static_cast<std::size_t>(len);
    }
}

Core::BytesTaken Core::input_bytes(std::span<const std::uint8_t> bytes) {
    if (slow_path) return {};
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    char32_t last = kNoCharacter;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b >= 0x20 && b <= 0x7E) {
            const std::size_t j = i + 1 + printable_ascii_prefix(p + i + 1, n - i - 1);
            ascii_run(std::string_view(reinterpret_cast<const char*>(p + i), j - i));
            last = p[j - 1];
            i = j;
            continue;
        }
        switch (b) {
            case 0x08:
                backspace();
                ++i;
                continue;
            case 0x09:
                put_tab(1);
                ++i;
                continue;
            case 0x0D:
                carriage_return();
                ++i;
                continue;
            case 0x0A:
            case 0x0B:
            case 0x0C:
                linefeed();
                ++i;
                continue;
            default:
                break;
        }
        if (b < 0xC2) break;
        char32_t cp = 0;
        const int len = decode_multibyte(p + i, n - i, cp);
        if (len <= 0 || cp < 0xA0) break;
        const unsigned tw = tables_->width(cp);
        if (!insert_mode) {
            if (pending_wrap && autowrap && tw != 0) wrapline();
            if (!pending_wrap && tw == 2 && cursor_col == cols - 1 && autowrap && cols >= 2) {
                write_at_cursor(0x20, cellbits::kLeadingSpacer);
                wrapline();
            }
        }
        if (!pending_wrap && !insert_mode) {
            // The segment stops by itself at the first byte below 0xC2, so it
            // gets the rest of the input rather than a scanned run: a run
            // broken up by characters of the general path would otherwise be
            // scanned again after each of them.
            const std::size_t used =
                write_text_segment(std::string_view(reinterpret_cast<const char*>(p + i), n - i));
            if (used > 0) {
                std::size_t k = i + used - 1;
                while (k > i && (p[k] & 0xC0) == 0x80) --k;
                char32_t lc = p[k];
                if (lc >= 0x80) decode_multibyte(p + k, n - k, lc);
                last = lc;
                i += used;
                continue;
            }
        }
        input_general(cp);
        last = cp;
        i += static_cast<std::size_t>(len);
    }
    return {i, last};
}

void Core::input_repeat(char32_t ch, std::size_t count) {
    if (ch >= 0x20 && ch <= 0x7E && !slow_path) {
        std::array<char, 256> buf;
        buf.fill(static_cast<char>(ch));
        while (count > 0) {
            const std::size_t k = std::min<std::size_t>(count, buf.size());
            ascii_run(std::string_view(buf.data(), k));
            count -= k;
        }
        return;
    }
    char enc[platform::utf8::kMaxBytes];
    const std::size_t len = platform::utf8::encode(ch, enc);
    for (; count > 0; --count) {
        if (len > 0 && ch >= 0xA0 && !pending_wrap && !insert_mode && !slow_path) {
            if (write_text_segment(std::string_view(enc, len)) > 0)
                continue;
        }
        input_general(ch);
    }
}

}  // namespace pemu::term
