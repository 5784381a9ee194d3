// The writer of note files: only the subset the reader understands, literal
// text escaped so that it reads back as text, delimiters chosen so that marks
// read back as the same marks.

#include <algorithm>
#include <string>

#include "markdown_blocks.hpp"
#include "markdown_text.hpp"
#include "pemu/notes/markdown.hpp"

namespace pemu::notes::markdown {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void escape_block_start(std::string& s) {
    const std::string_view t = text::trim_start(s);
    if (t.empty() || t.front() == '\\') return;
    const bool opens = detail::is_heading(t) || detail::list_item(t) || t.starts_with('>') ||
                       detail::opens_fence(t) || detail::is_divider(t) || detail::delimiter_row(t);
    if (!opens) return;
    std::size_t at = s.size() - t.size();
    if (t.front() == ':') {
        // A backslash before ":" would stay literal; an escaped first pipe
        // reads back as "|" and makes the line no table row.
        at = s.find('|', at);
    }
    while (at < s.size() && is_digit(s[at])) ++at;
    s.insert(at, 1, '\\');
}

// The shortest run of backticks that does not occur in the code: the
// reader closes a span only at a run of exactly its opener's length. It is
// also never longer than the reader's own opener was, so a span that starts
// a line does not become a fence.
std::size_t fence_length(std::string_view s) {
    std::vector<bool> seen(s.size() + 2, false);
    std::size_t run = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] == '`') {
            ++run;
            continue;
        }
        seen[run] = true;
        run = 0;
    }
    std::size_t n = 1;
    while (n < seen.size() && seen[n]) ++n;
    return n;
}

bool parens_balanced(std::string_view url) {
    long depth = 0;
    for (char c : url) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

std::string link_destination(std::string_view url) {
    const bool balanced = parens_balanced(url);
    std::string out;
    for (std::size_t i = 0; i < url.size(); i += text::char_len(url, i)) {
        const std::size_t n = text::char_len(url, i);
        const char c = url[i];
        if (c != ' ' && text::is_space(*text::char_at(url, i))) {
            // The reader ends a destination at white space but takes any
            // character after a backslash, so other white space survives.
            out += '\\';
            out.append(url.substr(i, n));
            continue;
        }
        if (n > 1) {
            out.append(url.substr(i, n));
            continue;
        }
        if (c == ' ') {
            out += "%20";
        } else if (c == '\\') {
            out += "\\\\";
        } else if ((c == '(' || c == ')') && !balanced) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

struct Open {
    Style style;
    std::string closer;
    // Where its opener starts and ends in the output.
    std::size_t opened_at = 0;
    std::size_t content_at = 0;
};

// The end of the run of `style` that covers `at`: the largest end among its
// marks over that position.
std::uint64_t run_end(const Block& b, const Style& style, std::uint64_t at) {
    std::uint64_t end = at;
    for (const Mark& m : b.marks) {
        if (m.style == style && m.start <= at && m.end > at) end = std::max(end, m.end);
    }
    return end;
}

}  // namespace

std::string escape_text(std::string_view s, bool at_block_start) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::char_len(s, i);
        const char c = s[i];
        if (c == '\\' || c == '`' || c == '*' || c == '~' || c == '[' || c == ']') {
            out += '\\';
        } else if (c == '_') {
            const auto before = text::char_before(s, i);
            const auto after = text::char_at(s, i + 1);
            if (!(before && after && text::is_alnum(*before) && text::is_alnum(*after))) out += '\\';
        }
        out.append(s.substr(i, n));
        i += n;
    }
    // Each line on its own: the first only at a block's start, every later
    // one always, since it begins a line of the file.
    std::string joined;
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const std::size_t nl = out.find('\n', from);
        std::string line = out.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (!first) joined += '\n';
        if (!first || at_block_start) escape_block_start(line);
        joined += line;
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    out = std::move(joined);
    return out;
}

namespace {

bool opens_block(std::string_view t) {
    return detail::is_heading(t) || detail::list_item(t) || t.starts_with('>') || detail::opens_fence(t) ||
           detail::is_divider(t) || detail::delimiter_row(t) || detail::image_line(t);
}

// A code span whose text goes on with a line that would open a block cannot
// be written as a span: nothing inside it can be escaped. Its text is kept as
// plain text instead.
bool unwritable_code(std::string_view t, const Mark& m) {
    if (m.style.kind != Style::Code) return false;
    const std::string_view code = t.substr(static_cast<std::size_t>(m.start), static_cast<std::size_t>(m.end - m.start));
    for (std::size_t nl = code.find('\n'); nl != std::string_view::npos; nl = code.find('\n', nl + 1)) {
        std::string_view line = code.substr(nl + 1);
        line = line.substr(0, line.find('\n'));
        if (opens_block(text::trim(line))) return true;
    }
    return false;
}

}  // namespace

std::string write_inline(const Block& original, bool at_block_start) {
    Block copy;
    const bool drop = std::any_of(original.marks.begin(), original.marks.end(),
                                  [&](const Mark& m) { return unwritable_code(original.text, m); });
    if (drop) {
        copy = original;
        std::erase_if(copy.marks, [&](const Mark& m) { return unwritable_code(copy.text, m); });
    }
    const Block& b = drop ? copy : original;
    const std::string_view t = b.text;
    std::vector<std::uint64_t> bounds{0, t.size()};
    for (const Mark& m : b.marks) {
        bounds.push_back(std::min<std::uint64_t>(m.start, t.size()));
        bounds.push_back(std::min<std::uint64_t>(m.end, t.size()));
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    std::string out;
    std::vector<Open> stack;
    std::string held;
    const auto last_char = [&]() -> std::optional<char32_t> { return text::char_before(out, out.size()); };
    const auto close_top = [&] {
        // Held-back white space stays inside a link or code span: only
        // emphasis must not end in it.
        if (!stack.back().style.is_emphasis()) {
            out += held;
            held.clear();
        }
        // A run left with nothing inside (its white space held back) would
        // read back as literal delimiters; it is dropped instead.
        if (out.size() == stack.back().content_at) {
            out.resize(stack.back().opened_at);
        } else {
            out += stack.back().closer;
        }
        stack.pop_back();
    };

    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const std::uint64_t a = bounds[k], e = bounds[k + 1];
        std::vector<Style> active;
        for (const Mark& m : b.marks) {
            if (m.start <= a && m.end >= e &&
                std::find(active.begin(), active.end(), m.style) == active.end()) {
                active.push_back(m.style);
            }
        }
        const auto group = [](const Style& s) { return s.kind == Style::Link ? 0 : s.kind == Style::Code ? 2 : 1; };
        std::stable_sort(active.begin(), active.end(), [&](const Style& x, const Style& y) {
            if (group(x) != group(y)) return group(x) < group(y);
            const auto rx = run_end(b, x, a), ry = run_end(b, y, a);
            if (rx != ry) return rx > ry;
            return x.rank() < y.rank();
        });

        // Close from the lowest entry that no longer applies.
        std::size_t lowest = stack.size();
        for (std::size_t s = 0; s < stack.size(); ++s) {
            if (std::find(active.begin(), active.end(), stack[s].style) == active.end()) {
                lowest = s;
                break;
            }
        }
        if (lowest < stack.size()) {
            const bool emphasis_closes = std::any_of(stack.begin() + static_cast<std::ptrdiff_t>(lowest), stack.end(),
                                                     [](const Open& o) { return o.style.is_emphasis(); });
            if (!emphasis_closes) {
                out += held;
                held.clear();
            }
            while (stack.size() > lowest) close_top();
        }
        out += held;
        held.clear();

        // Inside a word every opener must join one run of "*": only such a
        // run can open after a letter.
        const auto before_openers = last_char();
        const bool in_word = before_openers && text::is_alnum(*before_openers);
        for (const Style& style : active) {
            if (std::any_of(stack.begin(), stack.end(), [&](const Open& o) { return o.style == style; })) continue;
            std::uint64_t after_at = run_end(b, style, a);
            for (const Open& o : stack) after_at = std::min(after_at, run_end(b, o.style, a));
            const auto after = text::char_at(t, static_cast<std::size_t>(after_at));
            const bool after_alnum = after && text::is_alnum(*after);
            std::string opener, closer;
            switch (style.kind) {
                case Style::Bold: {
                    // After a "*" that opens on its own, "**" would merge with
                    // it into one run; after one inside a word it must merge,
                    // as only the longer run can open there.
                    const auto last = last_char();
                    const auto before_last = out.empty() ? std::nullopt : text::char_before(out, out.size() - 1);
                    const bool lone_star = last && *last == U'*' && !(before_last && text::is_alnum(*before_last));
                    opener = closer = (!in_word && lone_star && !after_alnum) ? "__" : "**";
                    break;
                }
                case Style::Italic: {
                    const auto last = last_char();
                    const bool word_before = last && (text::is_alnum(*last) || *last == U'_');
                    opener = closer = (!in_word && !word_before && !after_alnum) ? "_" : "*";
                    break;
                }
                case Style::Strike: opener = closer = "~~"; break;
                case Style::Code: {
                    std::string_view code;
                    for (const Mark& m : b.marks) {
                        if (m.style.kind == Style::Code && m.start <= a && m.end > a) {
                            code = t.substr(static_cast<std::size_t>(m.start),
                                            static_cast<std::size_t>(m.end - m.start));
                            break;
                        }
                    }
                    const std::string fence(fence_length(code), '`');
                    const bool pad = !code.empty() &&
                                     (code.front() == '`' || code.back() == '`' ||
                                      (code.front() == ' ' && code.back() == ' ' && !text::is_blank(code)));
                    opener = pad ? fence + " " : fence;
                    closer = pad ? " " + fence : fence;
                    break;
                }
                case Style::Link:
                    opener = "[";
                    closer = "](" + link_destination(style.url) + ")";
                    break;
            }
            const std::size_t opened_at = out.size();
            out += opener;
            stack.push_back(Open{style, std::move(closer), opened_at, out.size()});
        }

        std::string_view segment = t.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(e - a));
        const bool code_open = std::any_of(stack.begin(), stack.end(), [](const Open& o) { return o.style.kind == Style::Code; });
        if (code_open) {
            out += segment;
            continue;
        }
        if (std::any_of(stack.begin(), stack.end(), [](const Open& o) { return o.style.is_emphasis(); })) {
            const std::string_view kept = text::trim_end(segment);
            held = std::string(segment.substr(kept.size()));
            segment = kept;
        }
        out += escape_text(segment, at_block_start && a == 0);
    }
    while (!stack.empty()) close_top();
    out += held;
    return out;
}

namespace {

bool list_item(const Block& b) { return b.kind.is_list_item(); }

std::size_t number_of(const std::vector<Block>& blocks, std::size_t at) {
    std::size_t n = 1;
    const Block& self = blocks[at];
    for (std::size_t k = at; k-- > 0;) {
        const Block& b = blocks[k];
        if (!list_item(b) || b.indent < self.indent) break;
        if (b.indent > self.indent) continue;
        if (b.kind.type != BlockKind::Numbered) break;
        ++n;
    }
    return n;
}

std::string image_destination(std::string_view url) {
    bool angle = false;
    for (std::size_t i = 0; i < url.size(); i += text::char_len(url, i)) {
        const char c = url[i];
        // Any white space, not only blanks: the reader takes none outside
        // angle brackets, and a tab would otherwise lose the image.
        if (c == '(' || c == ')' || c == '<' || c == '>' || text::is_space(*text::char_at(url, i))) angle = true;
    }
    if (!angle) return std::string(url);
    std::string out = "<";
    for (char c : url) {
        if (c != '<' && c != '>') out += c;
    }
    return out + ">";
}

void append_padded(std::string& out, const std::string& cell, std::size_t width, Align align) {
    const std::size_t pad = width - std::min(width, text::char_count(cell));
    std::size_t before = 0;
    if (align == Align::Right) before = pad;
    if (align == Align::Center) before = pad / 2;
    out.append(before, ' ');
    out += cell;
    out.append(pad - before, ' ');
}

// Writes the table that starts at `at`; returns the index after its last cell.
std::size_t write_table(const std::vector<Block>& blocks, std::size_t at, std::size_t end, std::string& out) {
    std::size_t k = at + 1;
    while (k < end && blocks[k].kind.type == BlockKind::TableCell &&
           !(blocks[k].kind.header && blocks[k].kind.column == 0)) {
        ++k;
    }
    const std::size_t columns = std::max<std::size_t>(1, blocks[at].kind.columns);
    std::vector<Align> aligns(columns, Align::Default);
    for (std::size_t c = 0; c < columns && at + c < k; ++c) aligns[c] = blocks[at + c].kind.align;
    std::vector<std::string> cells;
    for (std::size_t i = at; i < k; ++i) {
        Block copy = blocks[i];
        std::replace(copy.text.begin(), copy.text.end(), '\n', ' ');
        std::string s = write_inline(copy, false);
        std::string escaped;
        for (char c : s) {
            if (c == '|') escaped += '\\';
            escaped += c;
        }
        cells.push_back(std::move(escaped));
    }
    while (cells.size() % columns != 0) cells.emplace_back();
    std::vector<std::size_t> widths(columns, 3);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        widths[i % columns] = std::max(widths[i % columns], text::char_count(cells[i]));
    }
    for (std::size_t row = 0; row * columns < cells.size(); ++row) {
        if (row > 0) out += '\n';
        out += '|';
        for (std::size_t c = 0; c < columns; ++c) {
            out += ' ';
            append_padded(out, cells[row * columns + c], widths[c], aligns[c]);
            out += " |";
        }
        if (row == 0) {
            out += "\n|";
            for (std::size_t c = 0; c < columns; ++c) {
                const std::size_t w = widths[c];
                out += ' ';
                switch (aligns[c]) {
                    case Align::Default: out.append(w, '-'); break;
                    case Align::Left: out += ':'; out.append(w - 1, '-'); break;
                    case Align::Center: out += ':'; out.append(w - 2, '-'); out += ':'; break;
                    case Align::Right: out.append(w - 1, '-'); out += ':'; break;
                }
                out += " |";
            }
        }
    }
    return k;
}

// Every line of the text as "> " + line; with `after_tag` each line also
// starts on a line of its own (a callout's lines follow its tag line).
void write_quoted(std::string& out, std::string_view lines, bool after_tag) {
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const std::size_t nl = lines.find('\n', from);
        if (after_tag || !first) out += '\n';
        out += "> ";
        out += lines.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
}

void write_block(const std::vector<Block>& blocks, std::size_t at, std::string& out) {
    const Block& b = blocks[at];
    const std::string indent(2u * b.indent, ' ');
    switch (b.kind.type) {
        case BlockKind::Paragraph: out += b.text.empty() ? std::string("&nbsp;") : write_inline(b, true); break;
        case BlockKind::Heading:
            out += b.kind.level <= 1 ? "##" : b.kind.level == 2 ? "###" : "####";
            out += ' ';
            out += write_inline(b, false);
            break;
        case BlockKind::Bullet: out += indent + "- " + write_inline(b, false); break;
        case BlockKind::Numbered:
            out += indent + std::to_string(number_of(blocks, at)) + ". " + write_inline(b, false);
            break;
        case BlockKind::Todo:
            out += indent + (b.kind.checked ? "- [x] " : "- [ ] ") + write_inline(b, false);
            break;
        case BlockKind::Quote: write_quoted(out, write_inline(b, false), false); break;
        case BlockKind::Callout:
            out += "> [!";
            out += tone_tag(b.kind.tone);
            out += ']';
            if (!b.text.empty()) write_quoted(out, write_inline(b, false), true);
            break;
        case BlockKind::Code: {
            const std::string fence = b.text.find("```") != std::string::npos ? "~~~" : "```";
            out += fence + "\n" + b.text + "\n" + fence;
            break;
        }
        case BlockKind::Divider: out += "---"; break;
        case BlockKind::Image: {
            std::string alt = b.text;
            std::replace(alt.begin(), alt.end(), '\n', ' ');
            out += "![" + escape_text(alt, false) + "](" + image_destination(b.url) + ")";
            break;
        }
        case BlockKind::TableCell: break;
    }
}

}  // namespace

std::string write(const FrontMatter& front, const Document& doc) {
    std::string out;
    if (!front.pairs.empty()) {
        out += "---\n";
        for (const auto& [k, v] : front.pairs) out += k + ": " + v + "\n";
        out += "---\n";
    }
    // The reader trims the title line, so white space at its ends (which a
    // code span can carry in) is not written.
    if (const std::string_view title = text::trim(doc.title); !title.empty()) {
        out += "# " + escape_text(title, true) + "\n\n";
    }
    std::size_t end = doc.blocks.size();
    while (end > 0 && doc.blocks[end - 1].kind.type == BlockKind::Paragraph && doc.blocks[end - 1].text.empty()) --end;
    const Block* previous = nullptr;
    for (std::size_t i = 0; i < end;) {
        const Block& b = doc.blocks[i];
        if (previous) out += (list_item(*previous) && list_item(b)) ? "\n" : "\n\n";
        if (b.kind.type == BlockKind::TableCell) {
            const std::size_t next = write_table(doc.blocks, i, end, out);
            previous = &doc.blocks[next - 1];
            i = next;
            continue;
        }
        if (out.empty() && b.kind.type == BlockKind::Divider) {
            // "---" as the file's first line would open a front block that
            // the next divider closes; this form reads back as the same rule.
            out += "***";
        } else {
            write_block(doc.blocks, i, out);
        }
        previous = &b;
        ++i;
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

}  // namespace pemu::notes::markdown
