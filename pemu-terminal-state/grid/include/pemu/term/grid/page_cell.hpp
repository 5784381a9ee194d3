#pragma once
// The eight-byte cell of a page and the per-row metadata.

#include <cstddef>
#include <cstdint>

namespace pemu::term {

// Bits of a page cell's 32-bit content word.
namespace cellbits {
inline constexpr std::uint32_t kCharMask = 0x1FFFFF;        // bits 0-20: the scalar, 0 = empty
inline constexpr std::uint32_t kWide = 0x200000;            // bit 21
inline constexpr std::uint32_t kTrailingSpacer = 0x400000;  // bit 22
inline constexpr std::uint32_t kLeadingSpacer = 0x800000;   // bit 23
inline constexpr std::uint32_t kCluster = 0x1000000;        // bit 24
inline constexpr std::uint32_t kLink = 0x2000000;           // bit 25
inline constexpr std::uint32_t kMarkPrompt = 0x4000000;     // bit 26, OSC 133 A
inline constexpr std::uint32_t kMarkInput = 0x8000000;      // bit 27, OSC 133 B
inline constexpr std::uint32_t kMarkOutput = 0x10000000;    // bit 28, OSC 133 C
inline constexpr std::uint32_t kMarkEndShift = 29;          // bits 29-30, OSC 133 D
inline constexpr std::uint32_t kMarkEndMask = 0x60000000;
inline constexpr std::uint32_t kMarks = 0x7C000000;     // bits 26-30
inline constexpr std::uint32_t kWrapMark = 0x80000000;  // bit 31
inline constexpr std::uint32_t kSpacers = kTrailingSpacer | kLeadingSpacer;
}  // namespace cellbits

// One cell of a page: content word, 16-bit style id into the page's style
// table, 16-bit cluster index into the page's cluster store. Laid out so that
// the three read together as the little-endian 64-bit cell word.
struct PageCell {
    std::uint32_t content = 0;
    std::uint16_t style = 0;
    std::uint16_t cluster = 0;

    constexpr std::uint32_t ch() const { return content & cellbits::kCharMask; }
    constexpr std::uint64_t word() const {
        return std::uint64_t{content} | (std::uint64_t{style} << 32) |
               (std::uint64_t{cluster} << 48);
    }
    static constexpr PageCell from_word(std::uint64_t w) {
        return PageCell{static_cast<std::uint32_t>(w), static_cast<std::uint16_t>(w >> 32),
                        static_cast<std::uint16_t>(w >> 48)};
    }
    friend constexpr bool operator==(const PageCell&, const PageCell&) = default;
};
static_assert(sizeof(PageCell) == 8);

// Row metadata. Cells at and beyond `width` are implicit blanks of
// `blank_style`; cells before `first_damaged` are empty cells.
struct RowMeta {
    std::uint16_t width = 0;          // written width
    std::uint16_t blank_style = 0;    // style id of the implicit blanks
    std::uint16_t first_damaged = 0;  // first damaged column; only ever lowered
    std::uint8_t wrapped = 0;         // soft wrap: the row continues on the next
    std::uint8_t dirty = 1;           // changed since the owner last cleared it
    std::uint8_t blank = 1;           // every written cell uses the blank style, no marks

    static constexpr RowMeta fresh(std::uint16_t blank_style) {
        return RowMeta{0, blank_style, 0, 0, 1, 1};
    }
};

// A change at column `col`: the first damaged column becomes that column when
// the row had no written cells before, else it is only ever lowered, so the
// cells before it stay empty.
inline void lower_damage(RowMeta& m, std::size_t col, bool was_empty) {
    const auto c = static_cast<std::uint16_t>(col);
    m.first_damaged = was_empty ? c : (c < m.first_damaged ? c : m.first_damaged);
}
static_assert(sizeof(RowMeta) == 10);

}  // namespace pemu::term
