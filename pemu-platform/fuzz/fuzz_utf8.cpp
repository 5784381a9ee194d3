// The decoder, the validator and the encoder must agree on any bytes: what
// the decoder walks as valid is what the validator accepts, and re-encoding
// the decoded characters gives the same bytes back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pemu/platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utf8 = pemu::platform::utf8;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string again;
    std::size_t i = 0;
    std::size_t first_bad = size;
    while (i < size) {
        const auto d = utf8::decode(text, i);
        if (d.length == 0 || i + d.length > size) __builtin_trap();
        if (d.kind != utf8::Decoded::Valid) {
            if (first_bad == size) first_bad = i;
            if (d.kind == utf8::Decoded::Incomplete && i + d.length != size) __builtin_trap();
            again.append(text.substr(i, d.length));
        } else {
            if (!utf8::is_scalar(d.scalar) || utf8::encoded_length(d.scalar) != d.length) __builtin_trap();
            utf8::append(again, d.scalar);
        }
        i += d.length;
    }
    if (again != text) __builtin_trap();
    if (utf8::valid_prefix(text) != first_bad) __builtin_trap();
    return 0;
}
