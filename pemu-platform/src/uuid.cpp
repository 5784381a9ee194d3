/*
 * Builds a random version 4 UUID as 36 characters of text.
 */
#include "pemu/platform/uuid.hpp"

#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"

namespace pemu::platform {

Result<std::string> uuid_v4() {
    unsigned char b[16];
    if (!random_bytes(b, sizeof b)) return fail(ErrorKind::other, "random");
    // The top four bits become the version, 4, and those of b[8] begin with 10, the variant: 0xFF
    // turns into 0x4F here and 0xBF there.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex_digit(b[i] >> 4));
        // No mask is needed, as hex_digit uses only the low four bits.
        out.push_back(hex_digit(b[i]));
    }
    return out;
}

}  // namespace pemu::platform
