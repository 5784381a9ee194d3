#pragma once
// How an inline image's bytes are encoded, wherever images are described in
// JSON: the lower-case name as a string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/record/record.hpp"

namespace pemu::proto {

// Raw pixels (rgb, rgba) may travel zlib-compressed; the flag sits beside
// the format, not in it.
enum class InlineImageFormat : std::uint8_t { png, jpeg, gif, rgba, rgb };
PEMU_ENUM(InlineImageFormat);

// The link target that marks the cells an inline image covers:
// "pemu-image:" key "/" row "/" column "/" width "/" height, row being the
// image row those cells show.
struct ImageAnchor {
    std::string key;
    std::uint16_t row = 0;
    std::uint16_t column = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;

    // Nothing for any text that is not an anchor.
    static std::optional<ImageAnchor> parse(std::string_view text);
    std::string to_uri() const;
    friend bool operator==(const ImageAnchor&, const ImageAnchor&) = default;
};

// 1 to 40 bytes of ASCII letters, digits, '-' and '.'.
bool valid_key(std::string_view key);

}  // namespace pemu::proto
