// The row hash over cell records and over page-held rows.

#include "pemu/term/fingerprint.hpp"

#include <algorithm>
#include <cstring>

#include "pemu/term/row_reads.hpp"

namespace pemu::term {

namespace {

// These tags separate the kinds of entry folded into marks_: a link boundary is the column with
// bit 63 set, an underline colour has bit 62 set, and a zero-width character has neither. Column 5
// as a boundary is 0x8000000000000005.
constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
constexpr std::uint64_t kUnderlineTag = std::uint64_t{1} << 62;

// An extra record that exists but holds nothing counts as absent, so such a cell can still be
// trimmed as blank.
bool has_extra(const Cell& c) {
    return c.extra && (!c.extra->zerowidth.empty() || c.extra->underline_color ||
                       c.extra->hyperlink);
}

bool is_blank(const Cell& c) {
    return c.c == U' ' && c.fg == Color::named(kNamedForeground) &&
           c.bg == Color::named(kNamedBackground) && c.flags == 0 && !has_extra(c);
}

}  // namespace

WireParts wire_parts(const Cell& cell) {
    const bool spacer = (cell.flags & (cellflag::kTrailingSpacer | cellflag::kLeadingSpacer)) != 0;
    WireParts w;
    w.ch = wire_char(static_cast<std::uint32_t>(cell.c), spacer);
    w.fg = color_word(cell.fg);
    w.bg = color_word(cell.bg);
    w.flags = wire_flags(cell.flags, (cell.flags & cellflag::kWrapLine) != 0, spacer,
                         (cell.flags & cellflag::kMarks) >> cellflag::kMarkShift);
    return w;
}

// The cache is only a shortcut: the word depends on nothing but the four arguments, so a hit and a
// miss give the same hash. A miss replaces the two slots in turn, so a row alternating between two
// styles computes each word once.
std::uint64_t RowHasher::style_word(std::uint32_t flags, std::uint32_t fg, std::uint32_t bg,
                                    std::uint16_t wire) {
    for (const CachedStyle& c : cache_) {
        if (c.valid && c.flags == flags && c.fg == fg && c.bg == bg && c.wire == wire) return c.word;
    }
    std::uint64_t g = 0x243f6a8885a308d3ull ^ ((std::uint64_t{bg} << 32) | fg);
    g = fold(g) ^ ((std::uint64_t{flags & kStyleWordMask} << 32) | wire);
    const std::uint64_t word = fold(g);
    cache_[next_slot_] = CachedStyle{flags, fg, bg, wire, word, true};
    next_slot_ ^= 1;
    return word;
}

// The column is the first one outside the link. Does nothing when no link is open, so it can be
// called for each unlinked cell.
void RowHasher::close_link(std::size_t k) {
    if (!link_open_) return;
    marks_ = fold(marks_ ^ (std::uint64_t{k} | kHigh));
    link_open_ = false;
}

void RowHasher::apply_marks(std::size_t k, const CellMarks& marks) {
    // A caller that sets link_uri must set link_id too, since both are dereferenced here.
    if (marks.link_uri) {
        const std::string& id = *marks.link_id;
        const std::string& uri = *marks.link_uri;
        // Neighbouring cells of one link add nothing after the first. The id is compared but never
        // folded in: it affects the hash only by deciding where a new link starts.
        if (!link_open_ || open_id_ != id || open_uri_ != uri) {
            for (std::size_t at = 0; at < uri.size(); at += 8) {
                unsigned char chunk[8] = {};
                std::memcpy(chunk, uri.data() + at, std::min<std::size_t>(8, uri.size() - at));
                std::uint64_t v = 0;
                // Bytes are assembled lowest first whatever the host's byte order, and the last
                // chunk is padded with zeros: a chunk holding just "ab" becomes 0x6261.
                for (int b = 7; b >= 0; --b) v = (v << 8) | chunk[b];
                marks_ = fold(marks_ ^ v);
            }
            marks_ = fold(marks_ ^ (std::uint64_t{k} | kHigh));
            link_open_ = true;
            open_id_ = id;
            open_uri_ = uri;
        }
    } else {
        close_link(k);
    }
    for (char32_t z : marks.zerowidth) {
        // Column in the upper half, character in the lower: U+0301 on column 3 enters as
        // 0x0000000300000301.
        marks_ = fold(marks_ ^ ((std::uint64_t{k} << 32) | static_cast<std::uint64_t>(z)));
    }
    if (marks.underline_color) {
        marks_ = fold(marks_ ^ ((std::uint64_t{k} << 32) | *marks.underline_color | kUnderlineTag));
    }
}

std::pair<std::uint64_t, std::uint64_t> RowHasher::finish(std::size_t cells, std::size_t width,
                                                          std::size_t n) const {
    // Mixing in the row width and the trimmed length keeps rows apart whose remaining cells agree:
    // two blank rows of 80 and 100 columns both have n = 0 but differ in the upper half.
    const std::uint64_t u = marks_ ^ ((std::uint64_t{std::min(cells, width)} << 32) | n);
    std::uint64_t h = lanes_[0] ^ fold(u);
    h = lanes_[1] ^ fold(h);
    h = lanes_[2] ^ fold(h);
    h = lanes_[3] ^ fold(h);
    return {fold(h), count_};
}

std::pair<std::uint64_t, std::uint64_t> fingerprint_cells(std::span<const Cell> cells,
                                                          std::size_t width) {
    // Only trailing blanks are dropped; blanks between other cells are hashed. "ab" in an
    // otherwise blank row of 80 gives n = 2.
    std::size_t n = std::min(cells.size(), width);
    while (n > 0 && is_blank(cells[n - 1])) --n;
    RowHasher h;
    for (std::size_t k = 0; k < n; ++k) {
        const Cell& c = cells[k];
        const WireParts w = wire_parts(c);
        const std::uint64_t style = h.style_word(c.flags, w.fg, w.bg, w.flags);
        if (has_extra(c)) {
            // The marks only point into the cell's extra record, so they are used within this one
            // cell call.
            CellMarks m;
            if (c.extra->hyperlink) {
                m.link_id = &c.extra->hyperlink->id();
                m.link_uri = &c.extra->hyperlink->uri();
            }
            m.zerowidth = c.extra->zerowidth;
            if (c.extra->underline_color) m.underline_color = color_word(*c.extra->underline_color);
            h.cell(k, style, w.ch, &m);
        } else {
            h.cell(k, style, w.ch, nullptr);
        }
    }
    return h.finish(cells.size(), width, n);
}

// Hashes a row straight from its page through the same RowHasher steps as fingerprint_cells,
// without building Cell records. A change to what one of them feeds the hasher has to be matched
// in the other.
std::pair<std::uint64_t, std::uint64_t> fingerprint_row(const Pages& pages, std::int64_t line,
                                                        std::size_t width) {
    const StoredRow at = stored_row(pages, line);
    const Page& page = *at.page;
    const std::size_t cols = pages.cols;
    const RowMeta* meta = at.meta;
    const PageCell* cells = at.cells;
    const std::vector<Style>* styles = at.styles;
    const Clusters* clusters = at.clusters;
    const std::unordered_map<std::uint32_t, std::uint32_t>* link_cells = at.link_cells;
    const bool row_wrapped = meta->wrapped != 0;
    // Columns from meta->width on are not read from the page; they count as empty cells in the
    // row's blank style.
    auto word_at = [&](std::size_t c) {
        return c < meta->width ? cells[c] : PageCell{0, meta->blank_style, 0};
    };
    auto style_of = [&](std::uint16_t id) -> const Style& {
        return id == 0 || id >= styles->size() ? kDefaultStyle : (*styles)[id];
    };
    auto zerowidth = [&](PageCell w) -> std::span<const char32_t> {
        if (!(w.content & cellbits::kCluster) || w.cluster >= clusters->entries.size()) return {};
        return {clusters->begin_of(w.cluster), clusters->length_of(w.cluster)};
    };
    // Links are keyed by the cell's index in the page: with 80 columns, row 2, column 5 is 165.
    // The link bit alone proves nothing, as a missing entry or an index out of range yields no
    // link.
    auto link = [&](std::size_t c, PageCell w) -> const Link* {
        if (!(w.content & cellbits::kLink) || !link_cells || !page.links) return nullptr;
        auto it = link_cells->find(static_cast<std::uint32_t>(at.row * cols + c));
        if (it == link_cells->end() || it->second >= page.links->links.size()) return nullptr;
        return &page.links->links[it->second];
    };
    // A wrap can be recorded on the cell or on the row; the row's flag counts for the last column
    // only.
    auto wrap_of = [&](std::size_t c, PageCell w) {
        return (w.content & cellbits::kWrapMark) != 0 || (c + 1 == cols && row_wrapped);
    };
    // An empty cell (0) and a space are both blank here. The wrap test keeps the last column of a
    // wrapped row from being trimmed.
    auto blank = [&](std::size_t c) {
        const PageCell w = word_at(c);
        const std::uint32_t ch = w.ch();
        if (ch != 0 && ch != 0x20) return false;
        if (w.content & (cellbits::kWide | cellbits::kSpacers | cellbits::kMarks)) return false;
        if (wrap_of(c, w)) return false;
        if (!style_of(w.style).is_default()) return false;
        return zerowidth(w).empty() && link(c, w) == nullptr;
    };
    std::size_t n = std::min(cols, width);
    // Cells beyond the written width are the row's implicit blanks: default
    // ones need no look each.
    if (!row_wrapped && style_of(meta->blank_style).is_default()) {
        // Skipped for wrapped rows, whose last column matters even if nothing was written there,
        // and for coloured blanks, which must be hashed.
        n = std::min<std::size_t>(n, meta->width);
    }
    while (n > 0 && blank(n - 1)) --n;
    RowHasher h;
    // Runs of cells with the same style and the same spacer, mark and wrap
    // bits share one style word.
    constexpr std::uint32_t kLookBits = cellbits::kSpacers | cellbits::kMarks | cellbits::kWrapMark;
    // No real key has all bits set, since keys use nothing above bit 48, so the first cell is sure
    // to compute its style word.
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint64_t style_word = 0;
    const Style* style = &kDefaultStyle;
    bool underlined = false;
    const std::size_t written = std::min<std::size_t>(n, meta->width);
    for (std::size_t k = 0; k < n; ++k) {
        // Four cells in the current style run, without marks: one block.
        if ((k & 3) == 0 && k + 4 <= written && k + 4 < cols && !underlined && !h.link_open() &&
            last_key != ~std::uint64_t{0}) {
            // The block stays short of the last column, where the row's wrap flag could apply:
            // with 80 columns, cells 76 to 79 go one by one. It also needs stored cells, and no
            // open link or underline, because plain4 takes no marks.
            const PageCell* c4 = cells + k;
            bool same = true;
            for (std::size_t j = 0; j < 4; ++j) {
                // This key has no wrap bit at 48, so a run of wrap-marked cells never matches
                // last_key and takes the slow path.
                const std::uint64_t key4 = std::uint64_t{c4[j].content & kLookBits} |
                                           (std::uint64_t{c4[j].style} << 32);
                same = same && key4 == last_key &&
                       !(c4[j].content & (cellbits::kLink | cellbits::kCluster));
            }
            if (same) {
                // Equal keys mean equal spacer bits, so the first cell speaks for all four.
                const bool spacer = (c4[0].content & cellbits::kSpacers) != 0;
                const std::uint32_t ch[4] = {wire_char(c4[0].ch(), spacer), wire_char(c4[1].ch(), spacer),
                                             wire_char(c4[2].ch(), spacer), wire_char(c4[3].ch(), spacer)};
                h.plain4(style_word, ch);
                // With the loop's own increment this advances by four, keeping k aligned for the
                // next block.
                k += 3;
                continue;
            }
        }
        const PageCell w = word_at(k);
        const bool wrap = wrap_of(k, w);
        const std::uint64_t key = std::uint64_t{w.content & kLookBits} |
                                  (std::uint64_t{w.style} << 32) | (wrap ? std::uint64_t{1} << 48 : 0);
        const bool spacer = (w.content & cellbits::kSpacers) != 0;
        // style and underlined are refreshed only here, which is enough because the style id is
        // part of the key.
        if (key != last_key) {
            style = &style_of(w.style);
            const std::uint16_t wire =
                wire_flags(style->flags, wrap, spacer, (w.content & cellbits::kMarks) >> 26);
            style_word = h.style_word(style->flags, color_word(style->fg), color_word(style->bg), wire);
            underlined = !style->underline.is_none();
            last_key = key;
        }
        const std::uint32_t ch = wire_char(w.ch(), spacer);
        if (!underlined && !(w.content & (cellbits::kLink | cellbits::kCluster))) {
            h.cell(k, style_word, ch, nullptr);
            continue;
        }
        const Link* l = link(k, w);
        const auto zw = zerowidth(w);
        if (l || !zw.empty() || underlined) {
            CellMarks m;
            if (l) {
                // Links without an id share one marker, so neighbouring ones with the same URI
                // hash as a single link.
                m.link_id = l->id ? &*l->id : &kNoIdMarker;
                m.link_uri = &l->uri;
            }
            m.zerowidth = zw;
            if (underlined) m.underline_color = color_word(style->underline);
            h.cell(k, style_word, ch, &m);
        } else {
            h.cell(k, style_word, ch, nullptr);
        }
    }
    return h.finish(cols, width, n);
}

}  // namespace pemu::term
