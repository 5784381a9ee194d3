#pragma once

// Hexadecimal text of bytes: identifiers made from random bytes, digests,
// escapes. Two digits per byte, the high half first.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pemu::platform {

// The digit for the low four bits of `value`: 0-9, then a-f (A-F with `upper`).
constexpr char hex_digit(unsigned value, bool upper = false) noexcept {
    constexpr char lower_digits[] = "0123456789abcdef";
    constexpr char upper_digits[] = "0123456789ABCDEF";
    return (upper ? upper_digits : lower_digits)[value & 0x0f];
}

// Appends two lower-case digits for each byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
// Lower-case digits, two for each byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace pemu::platform
