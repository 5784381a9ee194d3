#pragma once
// Helpers of the terminal library's tests.

#include <string>
#include <utility>

namespace pemu::test {

// tmux's capture shows DEC line-drawing cells as the letters that selected
// them; the emulator keeps the drawing characters themselves. Map them back
// before comparing.
inline std::string as_line_drawing_letters(const std::string& text) {
    static const std::pair<const char*, char> kMap[] = {
        {"\u25c6", '`'}, {"\u2592", 'a'}, {"\u00b0", 'f'}, {"\u00b1", 'g'}, {"\u2518", 'j'},
        {"\u2510", 'k'}, {"\u250c", 'l'}, {"\u2514", 'm'}, {"\u253c", 'n'}, {"\u23ba", 'o'},
        {"\u23bb", 'p'}, {"\u2500", 'q'}, {"\u23bc", 'r'}, {"\u23bd", 's'}, {"\u251c", 't'},
        {"\u2524", 'u'}, {"\u2534", 'v'}, {"\u252c", 'w'}, {"\u2502", 'x'}, {"\u2264", 'y'},
        {"\u2265", 'z'}, {"\u03c0", '{'}, {"\u2260", '|'}, {"\u00a3", '}'}, {"\u00b7", '~'},
    };
    std::string out = text;
    for (const auto& [glyph, letter] : kMap) {
        const std::string g(glyph);
        for (std::size_t pos = out.find(g); pos != std::string::npos; pos = out.find(g, pos + 1)) {
            out.replace(pos, g.size(), 1, letter);
        }
    }
    return out;
}

}  // namespace pemu::test
