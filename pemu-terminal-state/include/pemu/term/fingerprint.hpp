#pragma once
// Row fingerprints: a 64-bit hash of one row's look (characters, colours,
// attributes, hyperlinks, zero-width characters, underline colours) that a
// publisher compares to learn which rows changed. The same hash is taken
// over plain cell records and over rows held in the pages, one cell at a
// time through RowHasher, so both give identical values for identical rows.
// A cell's wire form (character, colour words, 16-bit flags) is defined here
// too, since the hash mixes it in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/page_cell.hpp"
#include "pemu/term/grid/pages.hpp"
#include "pemu/term/grid/style.hpp"

namespace pemu::term {

__extension__ typedef unsigned __int128 Wide128;

// High 64 bits xor low 64 bits of x times 0x9e3779b97f4a7c15.
constexpr std::uint64_t fold(std::uint64_t x) {
    const Wide128 p = static_cast<Wide128>(x) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
}

// The colour word of an emulator colour: default foreground 0x00000000,
// default background 0x01000000, palette index i 0x02000000 + i, RGB
// 0x03RRGGBB. Named colours 0-15 are palette entries, the eight dim named
// colours palette 0-7, every other named colour the default foreground.
constexpr std::uint32_t color_word(const Color& c) {
    switch (c.tag) {
        case Color::kNamed: {
            const std::uint16_t code = c.named_code();
            if (code == kNamedBackground) return 0x01000000u;
            if (code < 16) return 0x02000000u | code;
            if (code >= 259 && code <= 266) return 0x02000000u | (code - 259u);
            return 0;
        }
        case Color::kIndexed:
            return 0x02000000u | c.index();
        case Color::kRgb:
            return 0x03000000u | (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
        default:
            return 0;
    }
}

// The wire character: 0 for either spacer of a wide character, 32 for an
// empty cell.
constexpr std::uint32_t wire_char(std::uint32_t ch, bool spacer) {
    return spacer ? 0 : (ch == 0 ? 0x20 : ch);
}

// The 16-bit wire flags from the style flags and the cell's own bits: bold,
// any underline, blink, inverse, hidden, dim, italic, strike-out, soft wrap,
// spacer, then the five shell-integration marks.
constexpr std::uint16_t wire_flags(std::uint32_t style_flags, bool wrap, bool spacer,
                                   std::uint32_t marks5) {
    std::uint32_t f = 0;
    if (style_flags & attr::kBold) f |= 0x1;
    if (style_flags & (attr::kUnderline | attr::kDoubleUnderline | attr::kCurlyUnderline |
                       attr::kDottedUnderline | attr::kDashedUnderline))
        f |= 0x2;
    if (style_flags & attr::kBlink) f |= 0x4;
    if (style_flags & attr::kInverse) f |= 0x8;
    if (style_flags & attr::kHidden) f |= 0x10;
    if (style_flags & attr::kDim) f |= 0x20;
    if (style_flags & attr::kItalic) f |= 0x40;
    if (style_flags & attr::kStrike) f |= 0x80;
    if (wrap) f |= 0x100;
    if (spacer) f |= 0x200;
    f |= (marks5 & 0x1F) << 10;
    return static_cast<std::uint16_t>(f);
}

// The wire form of one plain cell record.
struct WireParts {
    std::uint32_t ch = 0x20;
    std::uint32_t fg = 0;
    std::uint32_t bg = 0x01000000u;
    std::uint16_t flags = 0;
};
WireParts wire_parts(const Cell& cell);

// Emulator flag bits that enter the style word beside the wire flags: the
// five underline kinds and the overline.
inline constexpr std::uint32_t kStyleWordMask = 0x207808;

// What one cell adds to the marks hash beyond its look.
struct CellMarks {
    const std::string* link_id = nullptr;  // with link_uri: the cell's hyperlink
    const std::string* link_uri = nullptr;
    std::span<const char32_t> zerowidth;
    std::optional<std::uint32_t> underline_color;  // a colour word
};

// The row hash fed one cell at a time, in column order, for the cells up to
// the last one that is not blank.
class RowHasher {
  public:
    // Cell k: its style word (style_word below), wire character, and its
    // marks when it carries extra data (none otherwise).
    void cell(std::size_t k, std::uint64_t style, std::uint32_t ch, const CellMarks* marks) {
        if (marks) {
            apply_marks(k, *marks);
        } else if (link_open_) {
            close_link(k);
        }
        std::uint64_t& lane = lanes_[k & 3];
        lane = fold(lane ^ style ^ ch);
        if (ch != 0x20 && ch != 0) ++count_;
    }
    // Four cells k .. k+3 (k a multiple of 4) in one style word, none with
    // marks, while no hyperlink is open: what four `cell` calls give.
    bool link_open() const { return link_open_; }
    void plain4(std::uint64_t style, const std::uint32_t (&ch)[4]) {
        lanes_[0] = fold(lanes_[0] ^ style ^ ch[0]);
        lanes_[1] = fold(lanes_[1] ^ style ^ ch[1]);
        lanes_[2] = fold(lanes_[2] ^ style ^ ch[2]);
        lanes_[3] = fold(lanes_[3] ^ style ^ ch[3]);
        for (std::uint32_t c : ch) count_ += (c != 0x20 && c != 0) ? 1 : 0;
    }
    // (fingerprint, visible-character count) for a row of `cells` cells
    // hashed at `width`, of which the first `n` were fed.
    std::pair<std::uint64_t, std::uint64_t> finish(std::size_t cells, std::size_t width,
                                                   std::size_t n) const;

    // The style word, with the last two results kept.
    std::uint64_t style_word(std::uint32_t flags, std::uint32_t fg, std::uint32_t bg,
                             std::uint16_t wire);

  private:
    void apply_marks(std::size_t k, const CellMarks& marks);
    void close_link(std::size_t k);
    std::uint64_t lanes_[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull,
                               0x243f6a8885a308d3ull, 0x13198a2e03707344ull};
    std::uint64_t marks_ = 0x0a4093822299f31dull;
    std::uint64_t count_ = 0;
    bool link_open_ = false;
    std::string open_id_, open_uri_;
    struct CachedStyle {
        std::uint32_t flags = 0, fg = 0, bg = 0;
        std::uint16_t wire = 0;
        std::uint64_t word = 0;
        bool valid = false;
    };
    CachedStyle cache_[2];
    unsigned next_slot_ = 0;
};

// The row hash of a row of cell records, hashed at `width` columns:
// (fingerprint, count of cells whose character is neither a space nor NUL).
std::pair<std::uint64_t, std::uint64_t> fingerprint_cells(std::span<const Cell> cells,
                                                          std::size_t width);

// The same hash of screen line `line` (negative: history) read from the
// pages in place, without building cell records.
std::pair<std::uint64_t, std::uint64_t> fingerprint_row(const Pages& pages, std::int64_t line,
                                                        std::size_t width);

}  // namespace pemu::term
