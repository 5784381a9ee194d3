/*
 * Splits text into grapheme clusters and measures how many columns they take. grapheme_width_utf8
 * decodes bytes and hands the code points to grapheme_width, which asks breaks() about each
 * neighbouring pair and passes finished clusters to cluster_width. The state that breaks() updates
 * must start at 0 and see the pairs of a text in order. Separately, tables() builds packed widths
 * for simple characters from U+00A0 to U+FFFF.
 */
#include "pemu/term/grid/unicode.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pemu::term {

namespace {

// Takes code points from 0x80 to 0xFFFF; U+3000 gives E3 80 80.
void put_utf8(std::array<std::uint8_t, 3>& out, char32_t cp) {
    if (cp < 0x800) {
        out = {static_cast<std::uint8_t>(0xC0 | (cp >> 6)),
               static_cast<std::uint8_t>(0x80 | (cp & 0x3F)), 0};
    } else {
        out = {static_cast<std::uint8_t>(0xE0 | (cp >> 12)),
               static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<std::uint8_t>(0x80 | (cp & 0x3F))};
    }
}

Tables build_tables() {
    Tables t;
    // Packs four 2-bit widths into a byte: U+4E01 goes to bits 2 and 3 of byte 0x1380. Bits are
    // only added, so a code point must not be set twice.
    auto set = [&t](char32_t cp, unsigned v) {
        t.widths[cp >> 2] = static_cast<std::uint8_t>(t.widths[cp >> 2] | (v << ((cp & 3) * 2)));
    };
    for (char32_t cp = 0xA0; cp <= 0xFFFF; ++cp) {
        // Surrogates are no characters, and the others can change the width of the cluster they
        // join, as cluster_width shows.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == kZwjChar || cp == kKeycap || cp == kVs15 ||
            cp == kVs16) {
            continue;
        }
        const std::uint8_t prop = property(cp);
        const std::uint8_t cls = break_class(prop);
        // A prefix joins what follows it, so it is no simple character either.
        if (cls == kOther || cls == kHangulLV || cls == kHangulLVT) {
            set(cp, width_of(prop));
        }
    }
    std::size_t exceptions = 0;
    // One bit stands for 32 code points, starting at U+0800. A block where only the first code
    // point is not wide still gets its bit if that one can be listed as an exception; there is
    // room for two, and later such blocks stay unmarked.
    for (unsigned block = 64; block < 2048; ++block) {
        const char32_t first = block * 32;
        if (first >= 0xD800 && first <= 0xDFFF) continue;
        bool rest_wide = true;
        for (char32_t cp = first + 1; cp < first + 32 && rest_wide; ++cp) {
            rest_wide = t.width(cp) == 2;
        }
        if (!rest_wide) continue;
        if (t.width(first) != 2) {
            if (exceptions >= 2) continue;
            put_utf8(t.exceptions[exceptions++], first);
        }
        t.wide_blocks[block >> 3] =
            static_cast<std::uint8_t>(t.wide_blocks[block >> 3] | (1u << (block & 7)));
    }
    return t;
}

}  // namespace

const Tables& tables() {
    // Built on the first call; the language makes concurrent first calls wait for it.
    static const Tables instance = build_tables();
    return instance;
}

// Tells whether a cluster ends between `prev` and `cls`; `state` holds what the pair alone cannot
// show. 1 means two regional indicators have been joined, 2 an emoji with extenders or a modifier,
// 3 an Indic consonant with extenders, 4 the same with a linker among them. A break resets it to
// 0.
bool breaks(std::uint8_t prev, std::uint8_t cls, std::uint8_t& state) {
    bool brk;
    if (prev == kHangulL &&
        (cls == kHangulL || cls == kHangulV || cls == kHangulLV || cls == kHangulLVT)) {
        brk = false;
    } else if ((prev == kHangulLV || prev == kHangulV) && (cls == kHangulV || cls == kHangulT)) {
        brk = false;
    } else if ((prev == kHangulLVT || prev == kHangulT) && cls == kHangulT) {
        brk = false;
    } else if (cls == kExtend || cls == kZwj || cls == kZwnj || cls == kIndicLinker ||
               cls == kSpacingMark) {
        brk = false;
    } else if (prev == kPrepend) {
        brk = false;
    } else if (prev == kRegionalIndicator && cls == kRegionalIndicator) {
        // Four indicators in a row join, break and join, giving two pairs.
        brk = state == 1;
    } else if (prev == kZwj && (cls == kPictographic || cls == kModifierBase) && state == 2) {
        brk = false;
    } else if (prev == kModifierBase && cls == kEmojiModifier) {
        brk = false;
    } else if (cls == kIndicConsonant && state == 4) {
        brk = false;
    } else {
        brk = true;
    }

    if (brk) {
        state = 0;
        return true;
    }
    const bool extender = cls == kExtend || cls == kZwj || cls == kZwnj || cls == kIndicLinker;
    if (cls == kRegionalIndicator) {
        state = 1;
    } else if (cls == kEmojiModifier) {
        state = 2;
    } else if (extender) {
        if (prev == kPictographic || prev == kModifierBase || state == 2) {
            state = 2;
        } else if (prev == kIndicConsonant || state == 3 || state == 4) {
            // Once a linker was seen, later extenders keep the 4, so the next consonant still
            // joins.
            state = (cls == kIndicLinker || state == 4) ? 4 : 3;
        } else {
            state = 0;
        }
    } else {
        state = 0;
    }
    return false;
}

namespace {

// Needs at least one code point. An emoji joined with others takes 2 columns, not the sum of its
// parts, and a variation selector counts only directly after the first code point.
unsigned cluster_width(const char32_t* c, std::size_t n) {
    const std::uint8_t fprop = property(c[0]);
    const unsigned wf = width_of(fprop);
    unsigned sum = 0;
    bool ri = false, keycap = false, zwj_or_mod = false;
    for (std::size_t i = 0; i < n; ++i) {
        sum = std::min(sum + width_of(property(c[i])), 65535u);
        ri = ri || is_regional_indicator(c[i]);
        keycap = keycap || c[i] == kKeycap;
        zwj_or_mod = zwj_or_mod || c[i] == kZwjChar || is_emoji_modifier(c[i]);
    }
    sum = std::min(sum, 1023u);
    const bool vs16 = n > 1 && c[1] == kVs16;
    const bool vs15 = n > 1 && c[1] == kVs15;
    if (ri) return (n >= 2 || keycap) ? 2 : 1;
    if (keycap) return 2;
    if (is_emoji(fprop) && zwj_or_mod) return 2;
    if (is_emoji(fprop) || c[0] == 0xA9 || c[0] == 0xAE) {
        if (vs16) return 2;
        if (vs15) return wf;
        return sum;
    }
    if (vs16 || vs15) return wf;
    return sum;
}

}  // namespace

unsigned grapheme_width(std::u32string_view text) {
    unsigned total = 0;
    std::size_t start = 0;
    std::uint8_t state = 0;
    // `i` goes one past the last index so that the final cluster is counted; empty text gives 0.
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i < text.size() &&
            !breaks(break_class(property(text[i - 1])), break_class(property(text[i])), state)) {
            continue;
        }
        if (i <= text.size() && start < text.size()) {
            total += cluster_width(text.data() + start, i - start);
        }
        start = i;
    }
    return total;
}

unsigned grapheme_width_utf8(std::string_view text) {
    std::u32string cps;
    cps.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xF0 && b <= 0xF4 ? 4
                          : b >= 0xE0              ? 3
                          : b >= 0xC2 && b < 0xE0  ? 2
                                                   : 0;
        char32_t cp = 0xFFFD;
        if (len == 1) {
            cp = b;
        } else if (len > 1 && i + len <= n) {
            cp = b & (0x7F >> len);
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) ok = false;
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            // Overlong forms, surrogates and bad continuation bytes become U+FFFD, and decoding
            // resumes one byte on: E0 80 80 gives three of them.
            if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
                len = 1;
            }
        } else {
            len = 1;
        }
        cps.push_back(cp);
        i += len;
    }
    return grapheme_width(cps);
}

}  // namespace pemu::term
