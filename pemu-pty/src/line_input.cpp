#include "pemu/pty/line_input.hpp"

#include <termios.h>

namespace pemu::pty {

namespace {

enum class Effect : unsigned char { store, end_line, erase, kill, flush, none };

// What the discipline does with one byte in canonical mode, in the order
// Linux checks it; `literal` carries a pending literal-next across bytes.
Effect classify(unsigned char c, const LineSettings& s, bool& literal) {
    if (s.strip) c &= 0x7f;
    if (literal) {
        literal = false;
        return Effect::store;
    }
    auto is = [c](unsigned char control) { return control != 0 && c == control; };
    if (s.signals && (is(s.interrupt) || is(s.quit) || is(s.suspend))) {
        return s.no_flush ? Effect::none : Effect::flush;
    }
    if (c == '\r') {
        if (s.ignore_cr) return Effect::none;
        if (s.cr_to_nl) c = '\n';
    } else if (c == '\n' && s.nl_to_cr) {
        c = '\r';
    }
    if (is(s.erase)) return Effect::erase;
    if (is(s.kill)) return Effect::kill;
    if (s.extended && is(s.literal_next)) {
        literal = true;
        return Effect::none;
    }
    if (c == '\n' || is(s.end_of_file) || is(s.end_of_line) || (s.extended && is(s.end_of_line2))) {
        return Effect::end_line;
    }
    return Effect::store;
}

// Slots one stored byte may take: with parity marking the discipline
// reserves room three slots at a time.
std::size_t width(const LineSettings& s) { return s.mark_parity ? 3 : 1; }

void apply(Effect effect, std::size_t stored, std::size_t& open) {
    switch (effect) {
        case Effect::store:
            open += stored;
            break;
        case Effect::end_line:
        case Effect::kill:
        case Effect::flush:
            open = 0;
            break;
        case Effect::erase:
            // At least one byte goes (a whole character with IUTF8).
            if (open > 0) --open;
            break;
        case Effect::none:
            break;
    }
}

}  // namespace

LineSettings LineSettings::from(const termios& a) {
    LineSettings s;
    s.canonical = (a.c_lflag & ICANON) != 0;
    s.strip = (a.c_iflag & ISTRIP) != 0;
    s.ignore_cr = (a.c_iflag & IGNCR) != 0;
    s.cr_to_nl = (a.c_iflag & ICRNL) != 0;
    s.nl_to_cr = (a.c_iflag & INLCR) != 0;
    s.mark_parity = (a.c_iflag & PARMRK) != 0;
    s.signals = (a.c_lflag & ISIG) != 0;
    s.no_flush = (a.c_lflag & NOFLSH) != 0;
    s.extended = (a.c_lflag & IEXTEN) != 0;
    s.end_of_file = a.c_cc[VEOF];
    s.end_of_line = a.c_cc[VEOL];
    s.end_of_line2 = a.c_cc[VEOL2];
    s.erase = a.c_cc[VERASE];
    s.kill = a.c_cc[VKILL];
    s.interrupt = a.c_cc[VINTR];
    s.quit = a.c_cc[VQUIT];
    s.suspend = a.c_cc[VSUSP];
    s.literal_next = a.c_cc[VLNEXT];
    return s;
}

std::size_t UnfinishedLine::admissible(std::string_view bytes, const LineSettings& settings) const {
    std::size_t open = open_;
    bool literal = literal_;
    const std::size_t stored = width(settings);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool next_literal = literal;
        const Effect effect =
            classify(static_cast<unsigned char>(bytes[i]), settings, next_literal);
        if (effect == Effect::store && open + stored > capacity) return i;
        literal = next_literal;
        apply(effect, stored, open);
    }
    return bytes.size();
}

void UnfinishedLine::delivered(std::string_view bytes, const LineSettings& settings) {
    const std::size_t stored = width(settings);
    for (const char byte : bytes) {
        apply(classify(static_cast<unsigned char>(byte), settings, literal_), stored, open_);
    }
}

void UnfinishedLine::forget() {
    open_ = 0;
    literal_ = false;
}

}  // namespace pemu::pty
