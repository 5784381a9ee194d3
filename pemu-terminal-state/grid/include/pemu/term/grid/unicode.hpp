#pragma once
// Character properties: break class, display width and emoji flag of every
// Unicode scalar, the fast-path width table of the BMP, and the width of a
// grapheme cluster.

#include <array>
#include <cstdint>
#include <string_view>

namespace pemu::term {

// Segmentation classes (grapheme cluster break combined with the Indic
// conjunct and emoji properties).
enum BreakClass : std::uint8_t {
    kOther = 0,
    kPrepend = 1,
    kRegionalIndicator = 2,
    kSpacingMark = 3,
    kHangulL = 4,
    kHangulV = 5,
    kHangulT = 6,
    kHangulLV = 7,
    kHangulLVT = 8,
    kZwj = 9,
    kZwnj = 10,
    kPictographic = 11,
    kModifierBase = 12,
    kEmojiModifier = 13,
    kExtend = 14,
    kIndicLinker = 15,
    kIndicConsonant = 16,
};

// The generated two-stage property table: STAGE1[cp >> 8] is a block number
// below 128, STAGE2[block * 256 + (cp & 0xFF)] the property byte (bits 0-4
// break class, bits 5-6 width class with 3 = ambiguous or private use, bit 7
// emoji flag).
extern const std::array<std::uint8_t, 4352> STAGE1;
extern const std::array<std::uint8_t, 128 * 256> STAGE2;

inline std::uint8_t property(char32_t cp) {
    if (cp > 0x10FFFF) return 0;
    return STAGE2[std::size_t{STAGE1[cp >> 8]} * 256 + (cp & 0xFF)];
}
inline std::uint8_t break_class(std::uint8_t prop) { return prop & 0x1F; }
// Width 0, 1 or 2 (the ambiguous class counts as 1).
inline unsigned width_of(std::uint8_t prop) {
    unsigned w = (prop >> 5) & 3;
    return w == 3 ? 1 : w;
}
inline unsigned raw_width_class(std::uint8_t prop) { return (prop >> 5) & 3; }
inline bool is_emoji(std::uint8_t prop) { return (prop & 0x80) != 0; }

// Named code points.
inline constexpr char32_t kZwjChar = 0x200D;
inline constexpr char32_t kKeycap = 0x20E3;
inline constexpr char32_t kVs15 = 0xFE0E;
inline constexpr char32_t kVs16 = 0xFE0F;
inline bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
inline bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

// Fast-path tables of the BMP, built once per process.
struct Tables {
    // 2 bits per code point: 0 = not a simple stand-alone character (one
    // that may join a neighbour, or a prefix), 1 or 2 = its width. Lowest
    // code point in the lowest bits.
    std::array<std::uint8_t, 16384> widths{};
    // One bit per block of 32 code points: the whole block is wide.
    std::array<std::uint8_t, 256> wide_blocks{};
    // UTF-8 of up to two code points that start a block marked wide without
    // being wide themselves; unused slots are zero.
    std::array<std::array<std::uint8_t, 3>, 2> exceptions{};

    unsigned width(char32_t cp) const {
        return cp > 0xFFFF ? 0u : static_cast<unsigned>((widths[cp >> 2] >> ((cp & 3) * 2)) & 3);
    }
    bool block_wide(char32_t cp) const {
        const unsigned block = (cp >> 5) & 2047;
        return (wide_blocks[block >> 3] >> (block & 7)) & 1;
    }
};

// The shared instance; the first caller builds it.
const Tables& tables();

// Cells the text occupies: the sum of the widths of its grapheme clusters.
unsigned grapheme_width(std::u32string_view text);
// The same for UTF-8 text (invalid sequences count as U+FFFD).
unsigned grapheme_width_utf8(std::string_view text);

// The extended-grapheme-cluster boundary test between two adjacent classes,
// with a state carried across one cluster: 0 none, 1 one regional indicator
// of a pair seen, 2 inside a pictographic sequence, 3 after an Indic
// consonant and extenders, 4 after an Indic linker.
bool breaks(std::uint8_t prev_class, std::uint8_t cls, std::uint8_t& state);

}  // namespace pemu::term
