#pragma once
// The kitty keyboard protocol flags a program has switched on.

#include <cstdint>

#include "pemu/record/record.hpp"

namespace pemu::proto {

// Bits 0 to 4 only (values 0 to 31); a JSON integer on the wire.
struct KeyboardEnhancements {
    std::uint8_t bits = 0;

    static constexpr std::uint8_t all = 0x1F;
    friend bool operator==(const KeyboardEnhancements&, const KeyboardEnhancements&) = default;
};
PEMU_CODEC(KeyboardEnhancements);

}  // namespace pemu::proto
