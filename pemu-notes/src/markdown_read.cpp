// The reader of note files. It never fails: malformed markup is literal text,
// an unterminated fence runs to the end, a front block without its closing
// fence is body text.

#include <algorithm>
#include <string>

#include "markdown_blocks.hpp"
#include "markdown_text.hpp"
#include "pemu/notes/markdown.hpp"

namespace pemu::notes {

// With a repeated key the first pair wins. The view points into `pairs`, so it is good only until
// the pairs change.
std::optional<std::string_view> FrontMatter::get(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

// Off removes the key instead of storing "false", so an unset flag leaves no line behind.
void FrontMatter::set_flag(std::string_view key, bool on) {
    set(key, on ? std::optional<std::string_view>("true") : std::nullopt);
}

// No value removes every pair with the key. A value replaces the first match in place, which keeps
// the order of the pairs, and a new key goes to the end.
void FrontMatter::set(std::string_view key, std::optional<std::string_view> value) {
    if (!value) {
        std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
        return;
    }
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::string(*value);
            return;
        }
    }
    pairs.emplace_back(std::string(key), std::string(*value));
}

namespace markdown {

namespace detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Expects a line without its indentation; parse() works out the depth from the full line. The text
// is a view into `t`.
std::optional<ListItem> list_item(std::string_view t) {
    if (t == "-" || t == "*" || t == "+") return ListItem{BlockKind::of(BlockKind::Bullet), {}};
    if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') {
        const std::string_view s = t.substr(2);
        // "- [ ] " is six characters, so a to-do's text starts at 6, and the size of 5 below is a
        // box with nothing after it. Other brackets stay in the text: "- [y] z" is a bullet with
        // "[y] z".
        if (t.size() > 5) {
            if (s.starts_with("[ ] ")) return ListItem{BlockKind::todo(false), t.substr(6)};
            if (s.starts_with("[x] ") || s.starts_with("[X] ")) {
                return ListItem{BlockKind::todo(true), t.substr(6)};
            }
        } else if (t.size() == 5) {
            if (s == "[ ]") return ListItem{BlockKind::todo(false), {}};
            if (s == "[x]" || s == "[X]") return ListItem{BlockKind::todo(true), {}};
        }
        return ListItem{BlockKind::of(BlockKind::Bullet), s};
    }
    std::size_t digits = 0;
    while (digits < t.size() && is_digit(t[digits])) ++digits;
    // At most nine digits count as a list number. The number itself is not kept: "12) tea" gives a
    // Numbered item with the text "tea".
    if (digits == 0 || digits > 9) return std::nullopt;
    const std::string_view rest = t.substr(digits);
    if (rest.starts_with(". ") || rest.starts_with(") ")) {
        return ListItem{BlockKind::of(BlockKind::Numbered), rest.substr(2)};
    }
    if (rest == "." || rest == ")") return ListItem{BlockKind::of(BlockKind::Numbered), {}};
    return std::nullopt;
}

// The characters must be the same and unbroken, so "---" and "_____" are dividers while "* * *"
// and "--" are not.
bool is_divider(std::string_view t) {
    t = text::trim_end(t);
    if (t.size() < 3) return false;
    const char c = t[0];
    if (c != '-' && c != '*' && c != '_') return false;
    return std::all_of(t.begin(), t.end(), [c](char x) { return x == c; });
}

namespace {

// The heading's level and text when the line is one.
std::optional<std::pair<std::uint8_t, std::string_view>> heading(std::string_view t) {
    std::size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n < 1 || n > 6) return std::nullopt;
    // A space must follow the marks, so "#tag" stays text. Marks with nothing after them pass and
    // make an empty heading.
    if (n < t.size() && t[n] != ' ') return std::nullopt;
    // Six levels fold into three: one or two marks give 1, three give 2, four to six give 3. "###
    // Plan" yields level 2 with "Plan".
    const std::uint8_t level = n <= 2 ? 1 : (n == 3 ? 2 : 3);
    const std::string_view rest = n < t.size() ? text::trim(t.substr(n + 1)) : std::string_view{};
    return std::pair{level, rest};
}

}  // namespace

bool is_heading(std::string_view t) { return heading(t).has_value(); }

// A backtick fence may have no further backtick on its line; otherwise "```x```", which is inline
// code, would swallow the lines below it. Tildes have no such limit.
bool opens_fence(std::string_view t) {
    if (t.starts_with("~~~")) return true;
    if (!t.starts_with("```")) return false;
    std::size_t run = 0;
    while (run < t.size() && t[run] == '`') ++run;
    return t.find('`', run) == std::string_view::npos;
}

// The image must fill the whole line. `![A cat](cat.png "Tom")` gives the alt text "A cat" and the
// url "cat.png"; the quoted title is checked only by its first character and then dropped.
std::optional<ImageLine> image_line(std::string_view t) {
    t = text::trim_end(t);
    if (!t.starts_with("![") || t.size() <= 2 || t.back() != ')') return std::nullopt;
    const std::string_view inner = t.substr(2, t.size() - 3);
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i < inner.size();) {
        // Steps over the escaped character, so that "\]" can't end the alt text. The index may
        // pass the end after a final backslash, which just ends the loop.
        if (inner[i] == '\\') {
            i += 2;
            continue;
        }
        if (inner.substr(i, 2) == "](") {
            at = i;
            break;
        }
        ++i;
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view d = text::trim(inner.substr(at + 2));
    std::string_view url;
    // The angle form allows spaces in the url. Whatever follows ">" is ignored.
    if (d.starts_with('<')) {
        const std::size_t gt = d.find('>', 1);
        if (gt == std::string_view::npos) return std::nullopt;
        url = d.substr(1, gt - 1);
    } else {
        std::size_t ws = std::string_view::npos;
        // Goes character by character, not byte by byte, because the space that ends the url may
        // take several bytes.
        for (std::size_t i = 0; i < d.size();) {
            const char32_t c = *text::char_at(d, i);
            if (text::is_space(c)) {
                ws = i;
                break;
            }
            i += text::char_len(d, i);
        }
        if (ws == std::string_view::npos) {
            url = d;
        } else if (text::trim_start(d.substr(ws)).starts_with('"')) {
            url = d.substr(0, ws);
        } else {
            return std::nullopt;
        }
    }
    if (url.empty()) return std::nullopt;
    // The alt text goes through the inline parser to resolve escapes and markup, but only its
    // plain text is kept.
    return ImageLine{parse_into(inner.substr(0, at)).text, std::string(url)};
}

// "| a | b |" has pipes at 0, 4 and 8, which cut it into "", " a ", " b " and ""; the empty outer
// pieces are then removed. Cells come back untrimmed and with "\|" still escaped; table_at() takes
// care of both. A lone "|" gives an empty list, so callers must not assume a first cell.
std::optional<std::vector<std::string_view>> split_row(std::string_view line) {
    line = text::trim(line);
    std::vector<std::size_t> pipes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) pipes.push_back(i);
    }
    if (pipes.empty()) return std::nullopt;
    std::vector<std::string_view> cells;
    std::size_t from = 0;
    for (std::size_t p : pipes) {
        cells.push_back(line.substr(from, p - from));
        from = p + 1;
    }
    cells.push_back(line.substr(from));
    if (pipes.back() == line.size() - 1) cells.pop_back();
    if (pipes.front() == 0 && !cells.empty()) cells.erase(cells.begin());
    return cells;
}

// Each cell must be dashes with optional colons around them, and one bad cell rejects the line.
// ":--|--:" gives Left and Right, ":-:" in a cell gives Center, and plain dashes give Default.
std::optional<std::vector<Align>> delimiter_row(std::string_view line) {
    line = text::trim(line);
    if (line.find('|') == std::string_view::npos || line.find('-') == std::string_view::npos) {
        return std::nullopt;
    }
    auto cells = split_row(line);
    if (!cells || cells->empty()) return std::nullopt;
    std::vector<Align> aligns;
    for (std::string_view cell : *cells) {
        cell = text::trim(cell);
        std::size_t i = 0;
        while (i < cell.size() && cell[i] == ':') ++i;
        const bool lead = i > 0;
        const std::size_t dashes_from = i;
        while (i < cell.size() && cell[i] == '-') ++i;
        if (i == dashes_from) return std::nullopt;
        const std::size_t trail_from = i;
        while (i < cell.size() && cell[i] == ':') ++i;
        if (i != cell.size()) return std::nullopt;
        const bool trail = i > trail_from && cell.size() > 1;
        aligns.push_back(lead && trail ? Align::Center
                         : lead        ? Align::Left
                         : trail       ? Align::Right
                                       : Align::Default);
    }
    return aligns;
}

// Tables are left out because recognising one takes the following line as well; table_at() calls
// this function to let the other blocks win.
bool starts_other_block(std::string_view t) {
    return is_heading(t) || list_item(t) || t.starts_with('>') || opens_fence(t) || is_divider(t) ||
           image_line(t);
}

}  // namespace detail

namespace {

// A backslash before one of these makes it literal and disappears. Before any other character the
// backslash itself stays in the text.
constexpr std::string_view kEscapable = "\\`*_~[]()#>+-.!|";

// One piece of a line in parse_into(): either finished text, whose marks count from the start of
// that text, or a run of one emphasis character that still awaits its partner.
struct Item {
    bool delimiter = false;
    // A text run.
    std::string text;
    std::vector<Mark> marks;
    // A delimiter run.
    char ch = 0;
    // `initial` keeps the full length of the run for the divisible-by-three test, while
    // `remaining` shrinks as pairs use up characters.
    std::size_t initial = 0;
    std::size_t remaining = 0;
    bool can_open = false;
    bool can_close = false;
    // Cleared for items enclosed by a matched pair, which may no longer open anything.
    bool active = true;
    // Offsets of its leftover characters in the assembled text.
    std::size_t out_start = 0;
    std::size_t out_end = 0;
};

// Indices into the item list, with the opener before the closer. Offsets are filled in later, once
// the leftover characters are known.
struct Pair {
    std::size_t opener;
    std::size_t closer;
    Style::Kind style;
};

// Tells whether a run between `a` and `b` sits against the text on the side of `b`. A missing
// neighbour counts as space for `b`. Punctuation at `b` counts only if `a` is not a letter or
// digit, so flanks('a', '.') is false. Swapping the arguments asks about the other side.
bool flanks(std::optional<char32_t> a, std::optional<char32_t> b) {
    if (!b || text::is_space(*b)) return false;
    return text::is_alnum(*b) || !(a && text::is_alnum(*a));
}

bool alnum(std::optional<char32_t> c) { return c && text::is_alnum(*c); }

// Takes the closers from left to right and matches each with the nearest opener before it, as
// CommonMark does. One run can serve several pairs: "***x***" first uses two characters on each
// side for Bold, then the last one for Italic.
std::vector<Pair> resolve_emphasis(std::vector<Item>& items) {
    std::vector<Pair> pairs;
    for (std::size_t c = 0; c < items.size(); ++c) {
        Item& closer = items[c];
        if (!closer.delimiter || !closer.can_close) continue;
        while (closer.remaining > 0) {
            const bool strike = closer.ch == '~';
            // Strike needs two tildes on both sides, so a single "~" stays literal.
            if (strike && closer.remaining < 2) break;
            std::optional<std::size_t> found;
            for (std::size_t o = c; o-- > 0;) {
                const Item& op = items[o];
                if (!op.delimiter || !op.active || op.ch != closer.ch || !op.can_open) continue;
                if (strike) {
                    if (op.remaining < 2) continue;
                } else {
                    if (op.remaining == 0) continue;
                    // Runs that could both open and close don't match if their lengths add up to a
                    // multiple of three, unless both lengths are such multiples. In "*a**b*" this
                    // keeps the "**" from pairing with either "*" (2 + 1 = 3), so the outer two
                    // match and "a**b" is italic.
                    if ((closer.can_open || op.can_close) && (op.initial + closer.initial) % 3 == 0 &&
                        !(op.initial % 3 == 0 && closer.initial % 3 == 0)) {
                        continue;
                    }
                }
                found = o;
                break;
            }
            if (!found) break;
            Item& op = items[*found];
            Style::Kind style = Style::Strike;
            std::size_t used = 2;
            if (!strike) {
                const bool both = op.remaining >= 2 && closer.remaining >= 2;
                style = both ? Style::Bold : Style::Italic;
                used = both ? 2 : 1;
            }
            op.remaining -= used;
            closer.remaining -= used;
            // Keeps pairs from crossing. In "*a _b* c_" the first "_" lies inside the matched
            // stars, so the last one finds no opener and both underscores stay literal.
            for (std::size_t k = *found + 1; k < c; ++k) items[k].active = false;
            pairs.push_back(Pair{*found, c, style});
        }
    }
    return pairs;
}

// The link that starts with "[" at `i`, when there is one: the label's
// range and the destination, and where scanning goes on.
struct LinkAt {
    std::string_view label;
    std::string url;
    std::size_t next;
};

// `i` must be at a "[". Brackets in the label are counted, so "[a [b]](u)" has the label "a [b]".
// An empty label or destination, or a missing part, means no link, and the caller then treats the
// bracket as text.
std::optional<LinkAt> link_at(std::string_view s, std::size_t i) {
    std::size_t k = i + 1;
    int level = 1;
    while (k < s.size()) {
        const char c = s[k];
        // Skipping two places can overshoot the end; the size check after the loop catches that.
        if (c == '\\') {
            k += 2;
            continue;
        }
        if (c == '[') ++level;
        if (c == ']' && --level == 0) break;
        ++k;
    }
    if (k >= s.size() || k == i + 1) return std::nullopt;
    if (k + 1 >= s.size() || s[k + 1] != '(' || k + 2 >= s.size()) return std::nullopt;
    std::string url;
    std::size_t p = k + 2;
    // Balanced parentheses belong to the destination: in "[w](x_(y))" the inner pair takes depth
    // to 1 and back to 0, and the last ")" ends the url "x_(y)".
    int depth = 0;
    while (true) {
        if (p >= s.size()) return std::nullopt;
        const char c = s[p];
        // Drops the backslash and keeps the next character whole, even if it takes several bytes.
        // An escaped parenthesis doesn't change the depth.
        if (c == '\\') {
            if (p + 1 >= s.size()) return std::nullopt;
            const std::size_t n = text::char_len(s, p + 1);
            url.append(s.substr(p + 1, n));
            p += 1 + n;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
        }
        const std::size_t n = text::char_len(s, p);
        // White space rules the link out, so unlike image_line() there is no room for a title
        // here.
        if (text::is_space(*text::char_at(s, p))) return std::nullopt;
        url.append(s.substr(p, n));
        p += n;
    }
    if (url.empty()) return std::nullopt;
    return LinkAt{s.substr(i + 1, k - i - 1), std::move(url), p + 1};
}

}  // namespace

// Works in three steps: cut the text into items, pair the emphasis runs, then join the items and
// turn the pairs into marks. Marks are byte offsets into the joined text, not into `s`. `depth`
// counts how many link labels enclose this call.
Inline parse_into(std::string_view s, int depth) {
    std::vector<Item> items;
    std::string pending;
    // Has to run before any other item is pushed, or the plain text gathered so far would land
    // after it.
    const auto flush = [&] {
        if (pending.empty()) return;
        Item item;
        item.text = std::move(pending);
        items.push_back(std::move(item));
        pending.clear();
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 < s.size() && kEscapable.find(s[i + 1]) != std::string_view::npos) {
                pending += s[i + 1];
                i += 2;
            } else {
                pending += '\\';
                ++i;
            }
            continue;
        }
        if (c == '`') {
            std::size_t run = 0;
            while (i + run < s.size() && s[i + run] == '`') ++run;
            // Only a run of the same length closes the code: "``a`b``" holds "a`b". Without one,
            // the opening backticks are literal and scanning goes on right behind them.
            std::size_t k = i + run;
            std::optional<std::size_t> close;
            while (k < s.size()) {
                if (s[k] != '`') {
                    ++k;
                    continue;
                }
                std::size_t m = 0;
                while (k + m < s.size() && s[k + m] == '`') ++m;
                if (m == run) {
                    close = k;
                    break;
                }
                k += m;
            }
            if (!close) {
                pending.append(run, '`');
                i += run;
                continue;
            }
            std::string_view content = s.substr(i + run, *close - i - run);
            // One space comes off each end, so that code may itself begin or end with a backtick:
            // "`` `x` ``" gives "`x`". Content that is all blank keeps its spaces.
            if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
                !text::is_blank(content)) {
                content = content.substr(1, content.size() - 2);
            }
            flush();
            Item item;
            item.text = std::string(content);
            if (!content.empty()) item.marks.push_back(Mark{Style{Style::Code, {}}, 0, content.size()});
            items.push_back(std::move(item));
            i = *close + run;
            continue;
        }
        // Each nested label is a recursive call, so the limit bounds the stack. At depth 16 a "["
        // is ordinary text.
        if (c == '[' && depth < 16) {
            if (auto link = link_at(s, i)) {
                // The label is parsed on its own, so emphasis characters inside it can't pair with
                // those outside the link.
                Inline label = parse_into(link->label, depth + 1);
                flush();
                Item item;
                item.marks = std::move(label.marks);
                if (!label.text.empty()) {
                    item.marks.push_back(Mark{Style::link(std::move(link->url)), 0, label.text.size()});
                }
                item.text = std::move(label.text);
                items.push_back(std::move(item));
                i = link->next;
                continue;
            }
            pending += '[';
            ++i;
            continue;
        }
        if (c == '*' || c == '_' || c == '~') {
            std::size_t run = 0;
            while (i + run < s.size() && s[i + run] == c) ++run;
            const auto prev = text::char_before(s, i);
            const auto next = text::char_at(s, i + run);
            const bool left = flanks(prev, next);
            const bool right = flanks(next, prev);
            flush();
            Item item;
            item.delimiter = true;
            item.ch = c;
            item.initial = item.remaining = run;
            item.can_open = left;
            item.can_close = right;
            // An underscore run with text on both sides is part of a word: in "snake_case" it can
            // neither open nor close and stays as it is. A star in the same place may do both.
            if (c == '_' && left && right) {
                item.can_open = !alnum(prev);
                item.can_close = !alnum(next);
            }
            items.push_back(std::move(item));
            i += run;
            continue;
        }
        pending += c;
        ++i;
    }
    flush();

    // Pairing waits until all items exist, because whether a run opens anything depends on what
    // comes later.
    const std::vector<Pair> pairs = resolve_emphasis(items);
    Inline out;
    for (Item& item : items) {
        if (item.delimiter) {
            // Characters that found no partner go out as text. Their position is noted because the
            // marks below start after an opener's leftovers and end before a closer's.
            item.out_start = out.text.size();
            out.text.append(item.remaining, item.ch);
            item.out_end = out.text.size();
            continue;
        }
        const std::size_t base = out.text.size();
        out.text += item.text;
        for (Mark& m : item.marks) {
            // Moves the mark from the item's own offsets to those of the joined text.
            m.start += base;
            m.end += base;
            out.marks.push_back(std::move(m));
        }
    }
    for (const Pair& p : pairs) {
        // For "**a*" one star is left over, so the text is "*a" and the italic mark covers 1 to 2,
        // just the letter.
        out.marks.push_back(Mark{Style{p.style, {}}, items[p.opener].out_end, items[p.closer].out_start});
    }
    return out;
}

namespace {

Block inline_block(BlockKind kind, std::string_view raw) {
    Block b;
    b.kind = kind;
    // Blank lines produce no blocks, so an empty paragraph is spelled "&nbsp;" and is turned back
    // into empty text here.
    if (kind.type == BlockKind::Paragraph && raw == "&nbsp;") return b;
    Inline parsed = parse_into(raw);
    b.text = std::move(parsed.text);
    b.marks = std::move(parsed.marks);
    b.normalize();
    return b;
}

// A tab counts as four columns and two columns make one level, with 6 as the deepest. A tab gives
// 2, and so do five spaces.
std::uint8_t indent_of(std::string_view line) {
    std::size_t columns = 0;
    for (char c : line) {
        if (c == '\t') {
            columns += 4;
        } else if (c == ' ') {
            columns += 1;
        } else {
            break;
        }
    }
    return static_cast<std::uint8_t>(std::min<std::size_t>(columns / 2, 6));
}

// `t` must start with ">". At most one space after it is removed, so further indentation stays in
// the quote.
std::string_view strip_quote(std::string_view t) {
    if (t.starts_with("> ")) return t.substr(2);
    return t.substr(1);
}

// The cells of the table that starts at line i, and the count of its lines.
std::optional<std::size_t> table_at(const std::vector<std::string_view>& lines, std::size_t i,
                                    std::vector<Block>* out) {
    const std::string_view head = text::trim(lines[i]);
    // A line that opens another block is not a header row, even if it contains pipes.
    if (detail::starts_other_block(head)) return std::nullopt;
    const auto header = detail::split_row(head);
    if (!header || i + 1 >= lines.size()) return std::nullopt;
    const auto aligns = detail::delimiter_row(lines[i + 1]);
    // The delimiter row must have as many cells as the header; this is what tells a table from a
    // paragraph with a pipe in it.
    if (!aligns || aligns->size() != header->size()) return std::nullopt;
    std::vector<std::vector<std::string_view>> rows{*header};
    std::size_t k = i + 2;
    while (k < lines.size()) {
        const std::string_view t = text::trim(lines[k]);
        if (t.empty() || detail::starts_other_block(t)) break;
        auto row = detail::split_row(t);
        if (!row) break;
        rows.push_back(std::move(*row));
        ++k;
    }
    // Without `out` this is only a test. Blocks are added after all checks have passed, so a
    // refusal leaves `out` untouched.
    if (out) {
        // The header sets the width, capped at 64. Longer rows are cut and shorter ones filled up
        // with empty cells, so each row yields the same number of blocks.
        const std::size_t columns = std::min<std::size_t>(header->size(), 64);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (std::size_t col = 0; col < columns; ++col) {
                std::string cell(col < rows[r].size() ? text::trim(rows[r][col]) : std::string_view{});
                std::string unescaped;
                // "\|" has to become "|" before the inline parser runs, since that parser leaves
                // backslashes inside code alone.
                for (std::size_t p = 0; p < cell.size(); ++p) {
                    if (cell[p] == '\\' && p + 1 < cell.size() && cell[p + 1] == '|') {
                        unescaped += '|';
                        ++p;
                    } else {
                        unescaped += cell[p];
                    }
                }
                Inline parsed = parse_into(unescaped);
                Block b;
                b.kind = BlockKind::cell(static_cast<std::uint16_t>(col), static_cast<std::uint16_t>(columns),
                                         (*aligns)[col], r == 0);
                b.text = std::move(parsed.text);
                b.marks = std::move(parsed.marks);
                out->push_back(std::move(b));
            }
        }
    }
    // Includes the delimiter row, which makes no blocks: a header, a delimiter and two rows give
    // 4.
    return k - i;
}

bool starts_table(const std::vector<std::string_view>& lines, std::size_t i) {
    return table_at(lines, i, nullptr).has_value();
}

// Yields at least one line, even for empty input, and "a\n" gives "a" and "". The lines are views
// into `s`.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (true) {
        const std::size_t nl = s.find('\n', from);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(from));
            break;
        }
        lines.push_back(s.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

}  // namespace

// Reads the front block, then the title, then one block per turn of the main loop. The views used
// on the way point into the local `normalized`, so whatever goes into the result must be an own
// copy.
Parsed parse(std::string_view input) {
    std::string normalized;
    normalized.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Drops a CR only in front of a line feed; a lone CR stays in the text.
        if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
        normalized += input[i];
    }
    std::string_view s = normalized;

    Parsed out;
    std::string_view body = s;
    if (s.starts_with("---\n")) {
        const std::string_view r = s.substr(4);
        std::optional<std::string_view> front;
        if (const std::size_t end = r.find("\n---\n"); end != std::string_view::npos) {
            front = r.substr(0, end);
            body = r.substr(end + 5);
        } else if (r.ends_with("\n---")) {
            front = r.substr(0, r.size() - 4);
            body = {};
        }
        if (front) {
            for (std::string_view line : split_lines(*front)) {
                const std::size_t colon = line.find(':');
                // Lines without a colon are dropped. The first colon splits, so "at: 10:30" gives
                // the value "10:30".
                if (colon == std::string_view::npos) continue;
                out.front.pairs.emplace_back(std::string(text::trim(line.substr(0, colon))),
                                             std::string(text::trim(line.substr(colon + 1))));
            }
        }
    }

    const std::vector<std::string_view> lines = split_lines(body);
    std::size_t i = 0;
    while (i < lines.size() && text::is_blank(lines[i])) ++i;
    std::string title;
    // Only the first line that isn't blank can be the title, and only without indentation. A later
    // "# x" becomes a level 1 heading, and without a title line the title stays empty.
    if (i < lines.size() && lines[i].starts_with("# ")) {
        title = parse_into(text::trim(lines[i].substr(2))).text;
        ++i;
    }

    std::vector<Block> blocks;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        const std::string_view t = text::trim_start(line);
        if (t.empty()) {
            ++i;
            continue;
        }
        // Fences are tested before the other blocks and take their lines as they are, so markup
        // inside code is not read as blocks.
        if (detail::opens_fence(t)) {
            const std::string_view fence = t.substr(0, 3);
            std::string code;
            std::size_t k = i + 1;
            bool first = true;
            // Any line that begins with the same three characters closes the block, whatever its
            // indentation or length. Text after the opening fence is not kept.
            while (k < lines.size() && !text::trim_start(lines[k]).starts_with(fence)) {
                // The flag is needed because `code` can still be empty after a blank first line,
                // whose newline must not get lost.
                if (!first) code += '\n';
                code += lines[k];
                first = false;
                ++k;
            }
            blocks.push_back(Block::make(BlockKind::of(BlockKind::Code), std::move(code)));
            // Skips the closing fence, if there was one; at the end of the input there is nothing
            // to skip.
            i = k < lines.size() ? k + 1 : k;
            continue;
        }
        if (detail::is_divider(t)) {
            blocks.push_back(Block::make(BlockKind::of(BlockKind::Divider), {}));
            ++i;
            continue;
        }
        if (auto h = detail::heading(t)) {
            blocks.push_back(inline_block(BlockKind::heading(h->first), h->second));
            ++i;
            continue;
        }
        if (auto item = detail::list_item(t)) {
            Block b = inline_block(item->kind, item->text);
            // Uses `line`, because `t` has already lost its indentation.
            b.indent = indent_of(line);
            blocks.push_back(std::move(b));
            ++i;
            continue;
        }
        // On success the cells have already been added to `blocks`, so only the line index is left
        // to move.
        if (auto rows = table_at(lines, i, &blocks)) {
            i += *rows;
            continue;
        }
        if (auto image = detail::image_line(t)) {
            Block b = Block::make(BlockKind::of(BlockKind::Image), std::move(image->alt));
            b.url = std::move(image->url);
            blocks.push_back(std::move(b));
            ++i;
            continue;
        }
        if (t.starts_with('>')) {
            // Gathers the whole run of lines starting with ">" into one block. A line without the
            // mark ends it, even if it is plain text.
            std::vector<std::string_view> content{strip_quote(t)};
            std::size_t k = i + 1;
            while (k < lines.size()) {
                const std::string_view next = text::trim_start(lines[k]);
                if (!next.starts_with('>')) break;
                content.push_back(strip_quote(next));
                ++k;
            }
            BlockKind kind = BlockKind::of(BlockKind::Quote);
            const std::string_view first = text::trim_start(content.front());
            if (first.starts_with("[!")) {
                if (const std::size_t close = first.find(']'); close != std::string_view::npos) {
                    // A first line such as "[!tag] text" makes a callout if tone_from_tag() knows
                    // the tag. Otherwise the brackets stay as text in a normal quote.
                    if (auto tone = tone_from_tag(first.substr(2, close - 2))) {
                        kind = BlockKind::callout(*tone);
                        const std::string_view rest = text::trim(first.substr(close + 1));
                        // A tag alone on its line must not leave an empty first line in the
                        // callout, so that line goes; text after the tag takes its place.
                        if (rest.empty()) {
                            content.erase(content.begin());
                        } else {
                            content.front() = rest;
                        }
                    }
                }
            }
            std::string joined;
            for (std::size_t n = 0; n < content.size(); ++n) {
                if (n > 0) joined += '\n';
                joined += content[n];
            }
            // The lines are joined before the inline parser runs, so emphasis and links may span a
            // line break.
            blocks.push_back(inline_block(kind, joined));
            i = k;
            continue;
        }
        // What no test above claimed starts a paragraph, so `k` begins one line further on and the
        // loop always moves ahead.
        std::string joined(text::trim(line));
        std::size_t k = i + 1;
        while (k < lines.size()) {
            const std::string_view next = text::trim_start(lines[k]);
            if (next.empty()) break;
            // Repeats the tests of the main loop, so that a paragraph ends where another block
            // starts without a blank line. A new kind of block must be added in both places.
            if (detail::opens_fence(next) || detail::is_divider(next) || detail::heading(next) ||
                detail::list_item(next) || next.starts_with('>') || detail::image_line(next) ||
                starts_table(lines, k)) {
                break;
            }
            joined += '\n';
            joined += text::trim(lines[k]);
            ++k;
        }
        blocks.push_back(inline_block(BlockKind::of(BlockKind::Paragraph), joined));
        i = k;
    }
    out.doc = Document::make(std::move(title), std::move(blocks));
    return out;
}

}  // namespace markdown
}  // namespace pemu::notes
