#pragma once

// Select Graphic Rendition: CSI ... m applied to a pen.

#include <cstdint>
#include <optional>
#include <pemu/term/parser/parser.hpp>
#include <pemu/term/grid/style.hpp>
#include <span>

namespace pemu::term {

// Reads one extended colour (the values after 38, 48 or 58): 5 then an index
// below 256, or 2 then red, green and blue each below 256. `next` yields the
// values one at a time (nothing when they run out); values read stay
// consumed even when they form no colour.
template <typename Next>
std::optional<Color> parse_sgr_color(Next&& next) {
    std::optional<std::uint16_t> kind = next();
    if (!kind) return std::nullopt;
    if (*kind == 5) {
        auto index = next();
        if (!index || *index >= 256) return std::nullopt;
        return Color::indexed(static_cast<std::uint8_t>(*index));
    }
    if (*kind == 2) {
        auto r = next();
        if (!r) return std::nullopt;
        auto g = next();
        if (!g) return std::nullopt;
        auto b = next();
        if (!b || *r >= 256 || *g >= 256 || *b >= 256) return std::nullopt;
        return Color::rgb(static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g),
                          static_cast<std::uint8_t>(*b));
    }
    return std::nullopt;
}

// Applies every parameter group of one SGR sequence to `pen`. Returns whether
// the pen changed.
bool apply_sgr(Style& pen, const Params& params);

}  // namespace pemu::term
