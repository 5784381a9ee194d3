#pragma once
// Colours and styles as the pages intern them.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pemu::term {

// A colour: a tag and its payload. Named colours carry a 16-bit code (0-15 the
// ANSI colours, 256 the default foreground, 257 the default background, further
// named entries after them); RGB carries three bytes; an index one byte.
struct Color {
    enum Tag : std::uint8_t { kNamed = 0, kRgb = 1, kIndexed = 2, kNone = 0xFF };
    std::uint8_t tag = kNamed;
    std::uint8_t r = 0, g = 0, b = 0;  // RGB bytes; index in r; named code in r | g << 8

    static constexpr Color named(std::uint16_t code) {
        return Color{kNamed, static_cast<std::uint8_t>(code & 0xFF),
                     static_cast<std::uint8_t>(code >> 8), 0};
    }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return Color{kRgb, red, green, blue};
    }
    static constexpr Color indexed(std::uint8_t index) { return Color{kIndexed, index, 0, 0}; }
    // The "no colour" value of an optional colour (the underline colour).
    static constexpr Color none() { return Color{kNone, 0, 0, 0}; }

    constexpr bool is_none() const { return tag == kNone; }
    constexpr std::uint16_t named_code() const { return static_cast<std::uint16_t>(r | (g << 8)); }
    constexpr std::uint8_t index() const { return r; }

    // The four bytes as one word, keeping only the tag and the payload bytes
    // that tag uses: equal colours have equal keys, so comparing and hashing
    // need no branch on the tag.
    constexpr std::uint32_t key() const;

    // Equal when the tags are equal and the payload of that tag is equal.
    friend constexpr bool operator==(const Color& a, const Color& c) { return a.key() == c.key(); }
};

namespace detail {
using ColorBytes = std::array<std::uint8_t, 4>;  // tag, r, g, b
// The bytes each tag uses (named, RGB, indexed, none), in the colour's own
// byte order.
inline constexpr std::array<std::uint32_t, 4> kColorKeep = {
    std::bit_cast<std::uint32_t>(ColorBytes{0xFF, 0xFF, 0xFF, 0}),
    std::bit_cast<std::uint32_t>(ColorBytes{0xFF, 0xFF, 0xFF, 0xFF}),
    std::bit_cast<std::uint32_t>(ColorBytes{0xFF, 0xFF, 0, 0}),
    std::bit_cast<std::uint32_t>(ColorBytes{0xFF, 0, 0, 0}),
};
}  // namespace detail

constexpr std::uint32_t Color::key() const {
    static_assert(kNamed == 0 && kRgb == 1 && kIndexed == 2);
    return std::bit_cast<std::uint32_t>(*this) & detail::kColorKeep[tag < 3 ? tag : 3];
}

inline constexpr std::uint16_t kNamedForeground = 256;
inline constexpr std::uint16_t kNamedBackground = 257;
inline constexpr std::uint16_t kNamedCursor = 258;
// Number of colour override slots: 256 palette entries, then the named
// dynamic colours.
inline constexpr std::size_t kColorSlots = 269;

// Style attribute flags (SGR).
namespace attr {
inline constexpr std::uint32_t kInverse = 0x1;
inline constexpr std::uint32_t kBold = 0x2;
inline constexpr std::uint32_t kItalic = 0x4;
inline constexpr std::uint32_t kUnderline = 0x8;
inline constexpr std::uint32_t kDim = 0x80;
inline constexpr std::uint32_t kHidden = 0x100;
inline constexpr std::uint32_t kStrike = 0x200;
inline constexpr std::uint32_t kDoubleUnderline = 0x800;
inline constexpr std::uint32_t kCurlyUnderline = 0x1000;
inline constexpr std::uint32_t kDottedUnderline = 0x2000;
inline constexpr std::uint32_t kDashedUnderline = 0x4000;
inline constexpr std::uint32_t kBlink = 0x100000;
inline constexpr std::uint32_t kOverline = 0x200000;
// The style bits that pages keep.
inline constexpr std::uint32_t kPageMask = 0x307b8f;
// Attributes that show on a blank cell (inverse, the underline kinds,
// strike-out): a blank carrying any of them is content.
inline constexpr std::uint32_t kVisibleOnBlank = 0x7A09;
}  // namespace attr

// The pen and the style of interned cells.
struct Style {
    Color fg = Color::named(kNamedForeground);
    Color bg = Color::named(kNamedBackground);
    Color underline = Color::none();
    std::uint32_t flags = 0;

    constexpr bool is_default() const {
        return flags == 0 && fg == Color::named(kNamedForeground) &&
               bg == Color::named(kNamedBackground) && underline.is_none();
    }
    // The style of erased cells: only the background of this style.
    constexpr Style erase_style() const {
        Style s;
        s.bg = bg;
        return s;
    }
    // The whole style as two words (colour keys and flags): equal styles
    // have equal words.
    constexpr std::uint64_t colour_word() const { return fg.key() | std::uint64_t{bg.key()} << 32; }
    constexpr std::uint64_t rest_word() const {
        return underline.key() | std::uint64_t{flags} << 32;
    }
    friend constexpr bool operator==(const Style& a, const Style& c) {
        return a.colour_word() == c.colour_word() && a.rest_word() == c.rest_word();
    }
};

inline constexpr Style kDefaultStyle{};

// The hash of a style given as its two words.
constexpr std::size_t hash_style_words(std::uint64_t colours, std::uint64_t rest) {
    std::uint64_t h = colours * 0x9E3779B97F4A7C15ull;
    h = (h ^ rest) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

struct StyleHash {
    std::size_t operator()(const Style& s) const noexcept {
        return hash_style_words(s.colour_word(), s.rest_word());
    }
};

}  // namespace pemu::term
