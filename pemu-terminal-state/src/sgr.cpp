#include <cstring>
#include <pemu/term/sgr.hpp>

namespace pemu::term {
namespace {

constexpr std::uint32_t kUnderlineBits = attr::kUnderline | attr::kDoubleUnderline |
                                         attr::kCurlyUnderline | attr::kDottedUnderline |
                                         attr::kDashedUnderline;

void set_underline(Style& pen, std::uint32_t bit) {
    pen.flags = (pen.flags & ~kUnderlineBits) | bit;
}

// The colour slot SGR 38, 48 and 58 write to.
Color* colour_target(Style& pen, std::uint16_t code) {
    switch (code) {
        case 38:
            return &pen.fg;
        case 48:
            return &pen.bg;
        case 58:
            return &pen.underline;
        default:
            return nullptr;
    }
}

void apply_single(Style& pen, std::uint16_t v) {
    switch (v) {
        case 0:
            pen = Style{};
            return;
        case 1:
            pen.flags |= attr::kBold;
            return;
        case 2:
            pen.flags |= attr::kDim;
            return;
        case 3:
            pen.flags |= attr::kItalic;
            return;
        case 4:
            set_underline(pen, attr::kUnderline);
            return;
        case 5:
        case 6:
            pen.flags |= attr::kBlink;
            return;
        case 7:
            pen.flags |= attr::kInverse;
            return;
        case 8:
            pen.flags |= attr::kHidden;
            return;
        case 9:
            pen.flags |= attr::kStrike;
            return;
        case 21:
            pen.flags &= ~attr::kBold;
            return;
        case 22:
            pen.flags &= ~(attr::kBold | attr::kDim);
            return;
        case 23:
            pen.flags &= ~attr::kItalic;
            return;
        case 24:
            pen.flags &= ~kUnderlineBits;
            return;
        case 25:
            pen.flags &= ~attr::kBlink;
            return;
        case 27:
            pen.flags &= ~attr::kInverse;
            return;
        case 28:
            pen.flags &= ~attr::kHidden;
            return;
        case 29:
            pen.flags &= ~attr::kStrike;
            return;
        case 39:
            pen.fg = Color::named(kNamedForeground);
            return;
        case 49:
            pen.bg = Color::named(kNamedBackground);
            return;
        case 53:
            pen.flags |= attr::kOverline;
            return;
        case 55:
            pen.flags &= ~attr::kOverline;
            return;
        case 59:
            pen.underline = Color::none();
            return;
        default:
            break;
    }
    if (v >= 30 && v <= 37)
        pen.fg = Color::named(v - 30);
    else if (v >= 40 && v <= 47)
        pen.bg = Color::named(v - 40);
    else if (v >= 90 && v <= 97)
        pen.fg = Color::named(v - 82);
    else if (v >= 100 && v <= 107)
        pen.bg = Color::named(v - 92);
}

// Whether two pens are different styles. The flags have no unused bits, so
// they settle most changes at once; byte-equal styles are equal; only what is
// left needs the colour comparison that ignores unused colour bytes.
bool differs(const Style& a, const Style& b) {
    if (a.flags != b.flags) return true;
    if (std::memcmp(&a, &b, sizeof(Style)) == 0) return false;
    return a.fg != b.fg || a.bg != b.bg || a.underline != b.underline;
}

}  // namespace

bool apply_sgr(Style& pen, const Params& params) {
    const Style before = pen;
    // Walked by index rather than through Params::Iter: every SGR of the
    // output passes here, and the groups are almost always single values.
    const std::size_t total = params.size();
    if (total == 1) {
        // One value, the commonest form (0, 7, 27...). A lone 38, 48 or 58
        // has no colour values after it and changes nothing, as apply_single
        // leaves it.
        apply_single(pen, params.value(0));
        return differs(pen, before);
    }
    std::size_t i = 0;
    while (i < total) {
        const std::size_t len = params.group_len(i);
        const std::uint16_t first = params.value(i);
        const std::size_t group_start = i;
        i += len;
        if (len == 1) {
            if (Color* target = colour_target(pen, first)) {
                // Semicolon form: the colour comes from the first values of
                // the following groups.
                auto next = [&params, &i, total]() -> std::optional<std::uint16_t> {
                    if (i >= total) return std::nullopt;
                    const std::uint16_t v = params.value(i);
                    i += params.group_len(i);
                    return v;
                };
                if (auto c = parse_sgr_color(next)) *target = *c;
            } else {
                apply_single(pen, first);
            }
            continue;
        }
        const std::span<const std::uint16_t> group(&params.value_ref(group_start), len);
        if (first == 4) {
            if (group.size() == 2) {
                switch (group[1]) {
                    case 0:
                        pen.flags &= ~kUnderlineBits;
                        break;
                    case 2:
                        set_underline(pen, attr::kDoubleUnderline);
                        break;
                    case 3:
                        set_underline(pen, attr::kCurlyUnderline);
                        break;
                    case 4:
                        set_underline(pen, attr::kDottedUnderline);
                        break;
                    case 5:
                        set_underline(pen, attr::kDashedUnderline);
                        break;
                    default:
                        set_underline(pen, attr::kUnderline);
                        break;
                }
            } else {
                set_underline(pen, attr::kUnderline);
            }
            continue;
        }
        if (Color* target = colour_target(pen, first)) {
            // Colon form: 38:5:n, 38:2:r:g:b, or 38:2:space:r:g:b where the
            // colour-space value is skipped.
            std::span<const std::uint16_t> values = group;
            std::size_t pos = 1;
            std::size_t count = 0;
            auto next = [&]() -> std::optional<std::uint16_t> {
                if (count == 1 && values.size() >= 6) ++pos;  // skip the colour space
                ++count;
                if (pos >= values.size()) return std::nullopt;
                return values[pos++];
            };
            if (auto c = parse_sgr_color(next)) *target = *c;
        }
    }
    return differs(pen, before);
}

}  // namespace pemu::term
