#pragma once
// How an inline image's bytes are encoded, wherever images are described in
// JSON: the lower-case name as a string.

#include <cstdint>

#include "pemu/record/record.hpp"

namespace pemu::proto {

// Raw pixels (rgb, rgba) may travel zlib-compressed; the flag sits beside
// the format, not in it.
enum class InlineImageFormat : std::uint8_t { png, jpeg, gif, rgba, rgb };
PEMU_ENUM(InlineImageFormat);

}  // namespace pemu::proto
