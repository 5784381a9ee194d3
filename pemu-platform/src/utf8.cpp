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
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(p + i, n - i);
        if (d.kind != Decoded::Valid) return i;
        i += d.length;
    }
    return n;
}

}  // namespace pemu::platform::utf8
