/*
 * Names the image formats on the wire and converts an image anchor to and from a URI of the form
 * prefix, key, row, column, width, height, with slashes between the last five. For example,
 * pemu-image:ab/1/0/4/3 is key ab, row 1, column 0, width 4, height 3. Parsing gives nothing on
 * any malformed part, while to_uri writes the members without checking them.
 */
#include "pemu/wire/inline_image.hpp"

#include <array>

namespace pemu::proto {

PEMU_ENUM(InlineImageFormat) {
    static const record::EnumDesc d =
        record::case_enum("InlineImageFormat", {"png", "jpeg", "gif", "rgba", "rgb"});
    return d;
}

namespace {

constexpr std::string_view kPrefix = "pemu-image:";

// Accepts one leading plus and leading zeros, so "+7" and "007" both give 7; a lone "+" gives
// nothing.
std::optional<std::uint16_t> field(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps v at 655,359 or less before the return, so it cannot
        // wrap.
        if (v > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// The slash is not among the allowed characters, so a valid key cannot disturb the split in parse.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 40) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<ImageAnchor> ImageAnchor::parse(std::string_view text) {
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || !valid_key(text.substr(0, slash))) return std::nullopt;
    ImageAnchor a;
    a.key = std::string(text.substr(0, slash));
    std::string_view rest = text.substr(slash + 1);
    std::array<std::uint16_t, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t next = rest.find('/');
        // The first three numbers need a slash after them and the fourth must have none, which
        // refuses both missing and extra parts.
        if ((i < 3) != (next != std::string_view::npos)) return std::nullopt;
        const auto n = field(rest.substr(0, next));
        if (!n) return std::nullopt;
        v[i] = *n;
        if (i < 3) rest.remove_prefix(next + 1);
    }
    a.row = v[0];
    a.column = v[1];
    a.width = v[2];
    a.height = v[3];
    if (a.width == 0 || a.height == 0 || a.row >= a.height) return std::nullopt;
    return a;
}

std::string ImageAnchor::to_uri() const {
    return std::string(kPrefix) + key + "/" + std::to_string(row) + "/" + std::to_string(column) +
           "/" + std::to_string(width) + "/" + std::to_string(height);
}

}  // namespace pemu::proto
