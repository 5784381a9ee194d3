#pragma once
// Page codes of the packed row form: 100 byte values that never start a UTF-8
// character or are control characters cells do not hold, each standing for
// one page of 256 code points (CJK punctuation and kana, CJK ideographs,
// Hangul, full-width forms), so such a character costs two bytes instead of
// three. Text input logs rows in the same form, so both use this one table.

#include <array>
#include <cstdint>

namespace pemu::term {

struct PageCodeRange {
    std::uint8_t first_byte, last_byte, first_page;
};
inline constexpr PageCodeRange kPageCodes[] = {
    {0x06, 0x08, 0x30}, {0x0A, 0x0A, 0x33}, {0x0B, 0x1F, 0x4E}, {0x80, 0xBC, 0x63},
    {0xBD, 0xBF, 0xAC}, {0xF5, 0xFE, 0xAF}, {0xFF, 0xFF, 0xFF},
};

// Byte value -> page (0 = not a page code).
inline constexpr std::array<std::uint8_t, 256> kByteToPage = [] {
    std::array<std::uint8_t, 256> t{};
    for (const PageCodeRange& r : kPageCodes)
        for (unsigned b = r.first_byte; b <= r.last_byte; ++b)
            t[b] = static_cast<std::uint8_t>(r.first_page + (b - r.first_byte));
    return t;
}();

// Page -> byte value (0 = the page has no code).
inline constexpr std::array<std::uint8_t, 256> kPageToByte = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        if (kByteToPage[b] != 0) t[kByteToPage[b]] = static_cast<std::uint8_t>(b);
    return t;
}();

// The code of c's page, or 0 when c is beyond the Basic Multilingual Plane or
// its page has none.
constexpr std::uint8_t page_code(char32_t c) { return c > 0xFFFF ? 0 : kPageToByte[c >> 8]; }

}  // namespace pemu::term
