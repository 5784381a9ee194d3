// A cell's look as one SGR sequence.

#include <string>
#include <vector>

#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {

// Pushes each number as its own parameter for the caller to join: indexed 9 as foreground gives
// 38, 5, 9, and direct 0x0A141E as background gives 48, 2, 10, 20, 30.
void append_color(const proto::GridColor& color, bool foreground,
                  std::vector<std::string>& params) {
    switch (color.form()) {
        // Both default forms share this branch because `foreground`, not the form, picks the slot,
        // so a background holding the default foreground form still gives 49.
        case proto::ColorForm::default_foreground:
        case proto::ColorForm::default_background:
            params.emplace_back(foreground ? "39" : "49");
            return;
        case proto::ColorForm::indexed:
            params.emplace_back(foreground ? "38" : "48");
            params.emplace_back("5");
            params.push_back(std::to_string(color.index()));
            return;
        case proto::ColorForm::direct:
            params.emplace_back(foreground ? "38" : "48");
            params.emplace_back("2");
            params.push_back(std::to_string((color.rgb() >> 16) & 0xFF));
            params.push_back(std::to_string((color.rgb() >> 8) & 0xFF));
            params.push_back(std::to_string(color.rgb() & 0xFF));
            return;
    }
}

std::string sgr(const proto::GridCell& cell, const proto::StyleSpan* style) {
    namespace f = proto::cell_flags;
    using UK = proto::UnderlineKind;
    // The leading 0 drops whatever look was active, so the sequence stands alone. A plain cell
    // with default colours gives ESC[0;39;49m.
    std::vector<std::string> p{"0"};
    if (cell.flags & f::bold) p.emplace_back("1");
    if (cell.flags & f::dim) p.emplace_back("2");
    if (cell.flags & f::italic) p.emplace_back("3");
    // A null style counts as no special underline. A named kind wins over the plain underline
    // flag, so at most one underline parameter is written.
    const UK kind = style ? style->underline : UK::none;
    if (kind == UK::double_) p.emplace_back("4:2");
    else if (kind == UK::curly) p.emplace_back("4:3");
    else if (kind == UK::dotted) p.emplace_back("4:4");
    else if (kind == UK::dashed) p.emplace_back("4:5");
    else if (cell.flags & f::underline) p.emplace_back("4");
    if (cell.flags & f::blink) p.emplace_back("5");
    if (cell.flags & f::inverse) p.emplace_back("7");
    if (cell.flags & f::hidden) p.emplace_back("8");
    if (cell.flags & f::strike) p.emplace_back("9");
    if (style && style->overline) p.emplace_back("53");
    append_color(cell.fg, true, p);
    append_color(cell.bg, false, p);
    // Default forms add nothing, since the leading 0 already reset the underline colour. Colons
    // keep each colour in one parameter, so the joining semicolons below cannot split it.
    if (style && style->underline_color) {
        const proto::GridColor u = proto::GridColor::from_word(*style->underline_color);
        if (u.form() == proto::ColorForm::indexed) {
            p.push_back("58:5:" + std::to_string(u.index()));
        } else if (u.form() == proto::ColorForm::direct) {
            // The empty field after 2 is the colour space, left unset.
            p.push_back("58:2::" + std::to_string((u.rgb() >> 16) & 0xFF) + ":" +
                        std::to_string((u.rgb() >> 8) & 0xFF) + ":" + std::to_string(u.rgb() & 0xFF));
        }
    }
    std::string out = "\x1b[";
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i) out += ';';
        out += p[i];
    }
    out += 'm';
    return out;
}

}  // namespace pemu::term
