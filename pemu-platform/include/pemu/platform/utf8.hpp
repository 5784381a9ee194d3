#pragma once

// UTF-8 for the whole tree: one encoder, one decoder of a single character,
// one validator. Strict in the Unicode sense: no overlong forms, no
// surrogates, nothing above U+10FFFF. Header-only and allocation-free so the
// terminal's hot paths can use it as well as the file and record code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemu::platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::size_t kMaxBytes = 4;

constexpr bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Bytes that `c` takes in UTF-8; 0 when it is not a scalar value.
constexpr std::size_t encoded_length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (!is_scalar(c)) return 0;
    return c < 0x10000 ? 3 : 4;
}

// The length of the sequence a lead byte starts (1 to 4), or 0 for a byte
// that never starts a well-formed sequence (a continuation byte, C0, C1,
// F5 to FF).
constexpr std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// Writes `c` to `out` (room for kMaxBytes); returns the byte count, 0 when
// `c` is not a scalar value (nothing is written then).
inline std::size_t encode(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (!is_scalar(c)) return 0;
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Appends `c`; a value that is not a scalar appends U+FFFD, as a text
// encoder would.
inline void append(std::string& out, char32_t c) {
    char buf[kMaxBytes];
    std::size_t n = encode(c, buf);
    if (n == 0) n = encode(kReplacement, buf);
    out.append(buf, n);
}

inline std::string encode(char32_t c) {
    std::string s;
    append(s, c);
    return s;
}

// One step of decoding.
struct Decoded {
    enum Kind : std::uint8_t {
        Valid,       // `scalar` holds the character, `length` its bytes
        Invalid,     // `length` bytes (at least 1) form one maximal ill-formed
                     // subpart: a decoder shows one U+FFFD for them
        Incomplete,  // the input ends inside a sequence that may still become
                     // valid; `length` bytes are that sequence's start
    };
    Kind kind;
    std::uint8_t length;
    char32_t scalar;
};

// Decodes the character that starts at p (n >= 1 bytes available).
inline Decoded decode(const unsigned char* p, std::size_t n) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {Decoded::Valid, 1, b0};
    const std::size_t len = sequence_length(b0);
    if (len == 0) return {Decoded::Invalid, 1, 0};
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= n) return {Decoded::Incomplete, static_cast<std::uint8_t>(k), 0};
        const unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
            return {Decoded::Invalid, static_cast<std::uint8_t>(k), 0};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Decoded::Valid, static_cast<std::uint8_t>(len), cp};
}

inline Decoded decode(std::string_view s, std::size_t pos = 0) {
    return decode(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
}

// The offset of the first byte that is not part of well-formed UTF-8 (a
// sequence cut off by the end counts as ill-formed), or `s.size()`.
std::size_t valid_prefix(std::string_view s);

inline bool valid(std::string_view s) { return valid_prefix(s) == s.size(); }

// The Unicode White_Space property. The set is small and closed, so it is
// listed here: the statically linked remote agent carries no ICU data.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Valid UTF-8 text without White_Space characters at either end.
inline std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const Decoded d = decode(s, start);
        if (d.kind != Decoded::Valid || !is_white_space(d.scalar)) break;
        start += d.length;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the lead byte of the last character.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        const Decoded d = decode(s.substr(0, end), lead);
        if (d.kind != Decoded::Valid || lead + d.length != end || !is_white_space(d.scalar)) break;
        end = lead;
    }
    return s.substr(start, end - start);
}

// Valid UTF-8 text without White_Space characters at its end.
inline std::string_view trim_end_white_space(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t lead = end - 1;
        while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
        const Decoded d = decode(s.substr(0, end), lead);
        if (d.kind != Decoded::Valid || lead + d.length != end || !is_white_space(d.scalar)) break;
        end = lead;
    }
    return s.substr(0, end);
}

// The text's characters, one by one, for rules that count or classify
// them; a byte that does not start a valid sequence stands for U+FFFD.
std::u32string decode_lossy(std::string_view s);
// The characters back as UTF-8.
std::string encode_all(std::u32string_view chars);

// The text with every maximal ill-formed part replaced by one U+FFFD.
inline std::string lossy(std::string_view s) {
    const std::size_t good = valid_prefix(s);
    if (good == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    out.append(s.substr(0, good));
    std::size_t pos = good;
    while (pos < s.size()) {
        const Decoded d = decode(s, pos);
        if (d.kind == Decoded::Valid) {
            out.append(s.substr(pos, d.length));
        } else {
            append(out, kReplacement);
        }
        pos += d.length;
    }
    return out;
}

}  // namespace pemu::platform::utf8
