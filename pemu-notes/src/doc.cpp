/*
 * Keeps the text, styles and block ids of a note document consistent while it is edited.
 * Block::replace and add_mark first bring their byte ranges onto character starts, then change
 * text and marks, and both end in normalize, which restores the order and merging of marks.
 * Document numbers its blocks through fresh_id and keeps at least one block when made. Mentions
 * are not stored on their own: in_block derives them from link marks whenever they are asked for.
 */
#include "pemu/notes/doc.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace pemu::notes {

namespace {

constexpr std::array<std::pair<Tone, std::string_view>, 5> kToneTags{{
    {Tone::Note, "NOTE"},
    {Tone::Tip, "TIP"},
    {Tone::Important, "IMPORTANT"},
    {Tone::Warning, "WARNING"},
    {Tone::Caution, "CAUTION"},
}};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The range brought into the text and onto character starts.
std::pair<std::size_t, std::size_t> snap(std::string_view text, std::uint64_t start,
                                         std::uint64_t end) {
    // The end is settled first and then bounds the start, so start never exceeds end, even for
    // reversed input.
    const std::size_t e = snap_back(text, static_cast<std::size_t>(std::min<std::uint64_t>(end, text.size())));
    const std::size_t s = snap_back(text, static_cast<std::size_t>(std::min<std::uint64_t>(start, e)));
    return {s, e};
}

}  // namespace

std::string_view tone_tag(Tone tone) {
    for (const auto& [t, tag] : kToneTags) {
        if (t == tone) return tag;
    }
    return "NOTE";
}

// Only the input is folded to upper case, so the table's names must stay upper case.
std::optional<Tone> tone_from_tag(std::string_view tag) {
    for (const auto& [t, name] : kToneTags) {
        if (tag.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i) same = ascii_upper(tag[i]) == name[i];
        if (same) return t;
    }
    return std::nullopt;
}

// Breaks ties in normalize between marks that start at the same byte: a link comes first, then
// bold, italic, strike and code.
std::uint8_t Style::rank() const {
    switch (kind) {
        case Bold: return 1;
        case Italic: return 2;
        case Strike: return 3;
        case Code: return 4;
        case Link: return 0;
    }
    return 0;
}

// Moves a position inside a character back to its first byte. In a text that is one two-byte
// character, position 1 becomes 0.
std::size_t snap_back(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    while (pos > 0 && is_continuation(text[pos])) --pos;
    return pos;
}

// Replaces a range and carries the marks along. In "abcdef" with bold on 1 to 5, putting "XYZ"
// over 2 to 4 moves the end to 5 - 2 + 3 = 6, so the new text is bold as well. A mark on exactly 2
// to 4 disappears.
void Block::replace(std::uint64_t start, std::uint64_t end, std::string_view with,
                    const std::vector<Style>& styles) {
    const auto [s, e] = snap(text, start, end);
    text.replace(s, e - s, with);
    const std::uint64_t n = with.size();
    // Starts and ends move differently at the edges: a start at the edit goes behind the new text,
    // an end there stays before it. Text inserted at the edge of a mark thus doesn't take on its
    // style.
    const auto moved = [&](std::uint64_t p, bool is_end) -> std::uint64_t {
        if (!is_end) {
            if (p < s) return p;
            if (p < e) return s + n;
            return p - (e - s) + n;
        }
        if (p <= s) return p;
        if (p <= e) return s;
        return p - (e - s) + n;
    };
    for (Mark& m : marks) {
        m.start = moved(m.start, false);
        // A mark wholly inside the replaced range would end before it starts; this makes it empty,
        // and the next step removes it.
        m.end = std::max(m.start, moved(m.end, true));
    }
    std::erase_if(marks, [](const Mark& m) { return m.start >= m.end; });
    if (n > 0) {
        for (const Style& style : styles) add_mark(s, s + n, style);
    }
    normalize();
}

// Links never overlap: the new one cuts its range out of older links. A link on 0 to 10 with a new
// one on 3 to 6 leaves 0 to 3 and 6 to 10. Other styles may overlap freely.
void Block::add_mark(std::uint64_t start, std::uint64_t end, Style style) {
    const auto [s, e] = snap(text, start, end);
    if (s >= e) return;
    if (style.kind == Style::Link) {
        std::vector<Mark> kept;
        kept.reserve(marks.size() + 1);
        for (const Mark& m : marks) {
            if (m.style.kind != Style::Link || m.end <= s || m.start >= e) {
                kept.push_back(m);
                continue;
            }
            if (m.start < s) kept.push_back(Mark{m.style, m.start, s});
            if (e < m.end) kept.push_back(Mark{m.style, e, m.end});
        }
        marks = std::move(kept);
        normalize();
    }
    marks.push_back(Mark{std::move(style), s, e});
    normalize();
}

// Clamps marks to the text, drops empty ones, joins equal styles and sorts by start.
void Block::normalize() {
    const std::uint64_t len = text.size();
    for (Mark& m : marks) {
        m.end = std::min(m.end, len);
        m.start = std::min(m.start, m.end);
    }
    std::erase_if(marks, [](const Mark& m) { return m.start >= m.end; });
    // Sorting by style first puts equal styles side by side, so the merge need only look at the
    // last mark kept.
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
        if (a.style < b.style || b.style < a.style) return a.style < b.style;
        return a.start < b.start;
    });
    std::vector<Mark> merged;
    merged.reserve(marks.size());
    for (Mark& m : marks) {
        // Touching marks join as well: 0 to 3 and 3 to 5 become 0 to 5.
        if (!merged.empty() && merged.back().style == m.style && m.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, m.end);
            continue;
        }
        merged.push_back(std::move(m));
    }
    std::stable_sort(merged.begin(), merged.end(), [](const Mark& a, const Mark& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.style.rank() < b.style.rank();
    });
    marks = std::move(merged);
}

// Ids the blocks came with are overwritten, counting from 1.
Document Document::make(std::string title, std::vector<Block> blocks) {
    Document doc;
    doc.title = std::move(title);
    doc.next_id = 1;
    doc.blocks = std::move(blocks);
    for (Block& b : doc.blocks) b.id = doc.fresh_id();
    doc.ensure_block();
    return doc;
}

// Zero is never given out; a counter at 0 starts at 1.
std::uint64_t Document::fresh_id() {
    const std::uint64_t v = next_id == 0 ? 1 : next_id;
    next_id = v + 1;
    return v;
}

void Document::ensure_block() {
    if (!blocks.empty()) return;
    Block b;
    b.id = fresh_id();
    blocks.push_back(std::move(b));
}

// Empty blocks leave no blank line: "a", "" and "b" give two lines.
std::string Document::plain_text() const {
    std::string out;
    bool first = true;
    for (const Block& b : blocks) {
        if (b.text.empty()) continue;
        if (!first) out += '\n';
        out += b.text;
        first = false;
    }
    return out;
}

// Each target appears once, in order of first mention.
std::vector<MentionTarget> Document::mentions() const {
    std::vector<MentionTarget> out;
    for (const Block& b : blocks) {
        for (Mention& m : in_block(b)) {
            if (std::find(out.begin(), out.end(), m.target) == out.end()) {
                out.push_back(std::move(m.target));
            }
        }
    }
    return out;
}

// Links that don't parse as a mention target, such as web links, are passed over.
std::vector<Mention> in_block(const Block& block) {
    std::vector<Mention> out;
    for (const Mark& m : block.marks) {
        if (m.style.kind != Style::Link) continue;
        if (auto target = MentionTarget::parse(m.style.url)) {
            out.push_back(Mention{std::move(*target), m.start, m.end});
        }
    }
    return out;
}

}  // namespace pemu::notes
