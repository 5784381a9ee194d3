/*
 * Measures how much of a byte string is valid UTF-8 and converts whole strings to and from UTF-32,
 * one character at a time. Checking stops at the first bad sequence, while the lossy decoding puts
 * a replacement in its place and goes on.
 */
#include "pemu/platform/utf8.hpp"

#include <cstring>

namespace pemu::platform::utf8 {

std::size_t valid_prefix(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Text is mostly ASCII: skip it a word at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy because p + i may be unaligned for a 64-bit read.
            std::memcpy(&w, p + i, 8);
            // ASCII bytes have a clear top bit. One set bit sends all eight bytes to the slower
            // path below.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(p + i, n - i);
        // i is still the start of the bad sequence: "ab" followed by 0xFF returns 2.
        if (d.kind != Decoded::Valid) return i;
        i += d.length;
    }
    return n;
}

std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode(s, pos);
        out.push_back(d.kind == Decoded::Valid ? d.scalar : kReplacement);
        // Moving at least one byte guarantees that the loop ends.
        pos += d.length > 0 ? d.length : 1;
    }
    return out;
}

std::string encode_all(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (const char32_t c : chars) append(out, c);
    return out;
}

}  // namespace pemu::platform::utf8
