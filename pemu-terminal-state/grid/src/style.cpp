/*
 * Hashes a Style by mixing its flags with a key for each of its three colors. The tag sits above
 * 24 bits of payload, so indexed 5 and rgb(0, 0, 5) get different keys.
 */
#include "pemu/term/style.hpp"

namespace pemu::term {

namespace {
std::uint64_t color_key(const Color& c) {
    switch (c.tag) {
        case Color::kNamed:
            return (std::uint64_t{c.tag} << 24) | c.named_code();
        case Color::kRgb:
            return (std::uint64_t{c.tag} << 24) | (c.r << 16) | (c.g << 8) | c.b;
        case Color::kIndexed:
            return (std::uint64_t{c.tag} << 24) | c.r;
        default:
            return std::uint64_t{c.tag} << 24;
    }
}
}  // namespace

std::size_t StyleHash::operator()(const Style& s) const noexcept {
    std::uint64_t h = s.flags;
    h = h * 0x9E3779B97F4A7C15ull ^ color_key(s.fg);
    h = h * 0x9E3779B97F4A7C15ull ^ color_key(s.bg);
    h = h * 0x9E3779B97F4A7C15ull ^ color_key(s.underline);
    // Folds high bits into the low ones.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace pemu::term
