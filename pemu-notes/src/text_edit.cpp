/*
 * Edits a note's Markdown, either by replacing quoted text or by swapping the blocks under a
 * heading, and answers with an excerpt around the change or a message that says how to retry. The
 * quoted-text path works on byte offsets into the written form of the note: it finds the matches,
 * builds the new text, parses it back and stores it only if the title check passes. The heading
 * path works on the parsed blocks and rebuilds the document from them. Both assign note.doc after
 * their last check, so a failed call leaves the note as it was.
 */
#include "pemu/notes/text_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "markdown_text.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes::text_edit {

namespace {

constexpr std::size_t kShortChars = 120;
constexpr std::size_t kAmbiguousShown = 5;
// Compared with the number of matching leading characters in no_match. The first line becomes the
// best one even with a score of 0, so this floor keeps unrelated lines out of the message.
constexpr std::size_t kClosestScore = 4;

using Failure = std::unexpected<std::string>;

// The views point into `s`, which must outlive them. The result has at least one entry, and a
// final newline adds an empty last one: "a\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t nl = s.find('\n', from);
        std::string_view line = s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return out;
}

// Folds each run of whitespace, line breaks included, into one space, drops it at both ends and
// lower-cases the rest: "  Foo\n bar " becomes "foo bar". Offsets in the result do not map back to
// `s`, so it serves for a yes-or-no test only.
std::string normal_form(std::string_view s) {
    std::string words;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = text::char_len(s, i);
        if (text::is_space(*text::char_at(s, i))) {
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words.append(s.substr(i, n));
        }
        i += n;
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return proto::unicode::to_lower(words);
}

// Counts code points, not bytes, and ignores case for A-Z only. Undecodable input stands as U+FFFD
// on both sides, so two different broken sequences count as equal.
std::uint64_t common_prefix(std::string_view a, std::string_view b) {
    std::uint64_t count = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ca = platform::utf8::decode(a, i), cb = platform::utf8::decode(b, j);
        char32_t x = ca.kind == platform::utf8::Decoded::Valid ? ca.scalar : 0xFFFD;
        char32_t y = cb.kind == platform::utf8::Decoded::Valid ? cb.scalar : 0xFFFD;
        if (x >= U'A' && x <= U'Z') x += 32;
        if (y >= U'A' && y <= U'Z') y += 32;
        if (x != y) break;
        ++count;
        i += ca.length;
        j += cb.length;
    }
    return count;
}

std::string line_text(std::string_view s, std::size_t offset) {
    // Searching from offset - 1 keeps a newline at `offset` itself from being taken as the start
    // of the line; that newline ends the line wanted here.
    const std::size_t before = s.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t from = (offset == 0 || before == std::string_view::npos) ? 0 : before + 1;
    const std::size_t to = s.find('\n', offset);
    return shorten(s.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

std::string escaped_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto d = platform::utf8::decode(s, i);
        const char32_t c = d.kind == platform::utf8::Decoded::Valid ? d.scalar : 0xFFFD;
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
                    out += hex;
                } else {
                    out.append(s.substr(i, d.length));
                }
        }
        i += d.length;
    }
    return out + "\"";
}

// Builds the failure text in up to three steps: the plain advice, a hint when only spacing or case
// differs, and the note line that looks most like the first non-blank line of `old_string`.
std::string no_match(std::string_view text, std::string_view old_string) {
    std::string message =
        "old_string was not found in the note. Read the note again with read_note and copy the text exactly (the "
        "note is Markdown, title first).";
    if (normal_form(text).find(normal_form(old_string)) != std::string::npos) {
        message += "\nIt matches if spaces, line breaks, or capital letters are ignored: copy the text exactly as "
                   "read_note returns it.";
    }
    std::string probe;
    for (std::string_view line : lines_of(old_string)) {
        if (!proto::unicode::is_blank(line)) {
            probe = std::string(proto::unicode::trim(line));
            break;
        }
    }
    const std::string lowered_probe = proto::unicode::to_lower(probe);
    const auto lines = lines_of(text);
    std::optional<std::size_t> best;
    std::uint64_t best_score = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line that contains the whole probe beats any shared beginning. Otherwise the score is
        // the length of the common start: "Status: open" against "Status: done" scores 8.
        const std::uint64_t score = proto::unicode::to_lower(lines[i]).find(lowered_probe) != std::string::npos
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : common_prefix(proto::unicode::trim(lines[i]), probe);
        // The strict comparison keeps the earliest of equally good lines.
        if (!best || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    if (best && best_score >= kClosestScore) {
        message += "\nClosest text, line " + std::to_string(*best + 1) + ": " + shorten(lines[*best]);
    }
    return message;
}

std::string ambiguous(std::string_view text, const std::vector<std::size_t>& offsets, std::string_view old_string) {
    std::string entries;
    for (std::size_t k = 0; k < offsets.size() && k < kAmbiguousShown; ++k) {
        // Line numbers start at 1, so the newlines ahead of the match are counted and one is
        // added. Two matches on one line produce two entries with the same number.
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offsets[k]), '\n');
        if (k > 0) entries += '\n';
        entries += "line " + std::to_string(line) + ": " + line_text(text, offsets[k]);
    }
    return "old_string appears " + std::to_string(offsets.size()) +
           " times; include more surrounding text so it is unique, or pass replace_all:true to change every one.\n" +
           entries + (offsets.size() > kAmbiguousShown ? "\n\xe2\x80\xa6" : "") + "\n(old_string: " +
           escaped_quote(shorten(old_string)) + ")";
}

// `text` and `origin` grow together, one entry per byte, so a match found in `text` can be carried
// back to the exact bytes of the source.
struct Squeezed {
    std::string text;
    std::vector<std::size_t> origin;  // offset of each kept byte
};

// Spaces next to a bar (ignoring other spaces) dropped from table rows.
Squeezed squeeze(std::string_view s, bool note_text) {
    Squeezed out;
    std::size_t from = 0;
    while (from <= s.size()) {
        const std::size_t nl = s.find('\n', from);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        const std::string_view line = s.substr(from, end - from);
        // In the note a row must begin with a bar. A quoted fragment may start in the middle of a
        // row, so there a bar anywhere in the line is enough.
        const bool row = note_text ? text::trim_start(line).starts_with('|') : line.find('|') != std::string_view::npos;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (row && line[i] == ' ') {
                std::size_t l = i, r = i;
                while (l > 0 && line[l - 1] == ' ') --l;
                while (r < line.size() && line[r] == ' ') ++r;
                // The whole run of spaces is examined, not just the neighbouring byte, so padding
                // of any width goes while spaces between words stay: "| a b   | c |" becomes "|a
                // b|c|".
                if ((l > 0 && line[l - 1] == '|') || (r < line.size() && line[r] == '|')) continue;
            }
            out.text += line[i];
            out.origin.push_back(from + i);
        }
        if (nl == std::string_view::npos) break;
        out.text += '\n';
        out.origin.push_back(nl);
        from = nl + 1;
    }
    return out;
}

// Matches do not overlap, since the search resumes after each one: "aa" in "aaaa" gives 0 and 2.
// The needle must not be empty, because the search would then never advance; edit rules that out
// before both calls.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        out.push_back(at);
    }
    return out;
}

// Last step of both text replacements. `position` and `span` describe the new text, but the
// excerpt is cut from the note as written back after parsing, where offsets can differ; around
// clamps them to its length.
std::expected<Edited, std::string> finish(Note& note, const std::string& new_text, std::size_t position,
                                          std::size_t span, std::uint64_t replacements, bool table_spacing) {
    Document doc = markdown::parse(new_text).doc;
    // A blank title is accepted if the note had none before, or if the text still opens with the
    // "# " marker. Otherwise the edit is refused before note.doc changes.
    const bool keeps_title = !proto::unicode::is_blank(doc.title) || proto::unicode::is_blank(note.doc.title) ||
                             (new_text.size() >= 2 && new_text.starts_with("# "));
    if (!keeps_title) {
        return Failure("that edit would remove the note's title (the first `# ` line); change it rather than delete it");
    }
    note.doc = std::move(doc);
    return Edited{around(body(note), position, std::max<std::size_t>(span, 1)), replacements, table_spacing};
}

}  // namespace

std::string body(const Note& note) { return markdown::write(FrontMatter{}, note.doc); }

// Trims first, then counts characters instead of bytes, so the cut cannot split a multi-byte
// character. The ellipsis comes on top of the kShortChars limit.
std::string shorten(std::string_view s) {
    const std::string_view t = proto::unicode::trim(s);
    if (text::char_count(t) <= kShortChars) return std::string(t);
    return std::string(text::first_chars(t, kShortChars)) + "\xe2\x80\xa6";
}

// Returns whole lines: those touched by the span plus one before and one after. For "a\nb\nc\nd\n"
// with position 4 and span 1 the result is "b\nc\nd". A position or end past the text is clamped.
std::string around(std::string_view text, std::size_t position, std::size_t span) {
    const std::size_t start = std::min(position, text.size());
    const std::size_t end = std::min(start + span, text.size());
    const auto line_start = [&](std::size_t pos) -> std::size_t {
        if (pos == 0) return 0;
        const std::size_t nl = text.rfind('\n', pos - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    };
    // From the line before the one holding `start`.
    std::size_t begin = line_start(start);
    // begin - 1 is the newline that closes the previous line, and line_start searches before it,
    // so this moves back exactly one line.
    if (begin > 0) begin = line_start(begin - 1);
    std::size_t stop = text.find('\n', end);
    if (stop != std::string_view::npos) {
        const std::size_t next = text.find('\n', stop + 1);
        stop = next == std::string_view::npos ? text.size() : next;
    } else {
        stop = text.size();
    }
    return std::string(text::trim_end(text.substr(begin, stop - begin)));
}

std::expected<Edited, std::string> edit(Note& note, std::string_view old_string, std::string_view new_string,
                                        bool replace_all) {
    if (old_string.empty()) return Failure("old_string is empty: copy the exact text to change from read_note");
    if (old_string == new_string) return Failure("old_string and new_string are the same, so nothing would change");
    const std::string text = body(note);
    const std::vector<std::size_t> found = occurrences(text, old_string);
    if (found.empty()) {
        if (old_string.find('|') != std::string_view::npos) {
            // Second try for table rows whose cell padding differs from the quote. It ignores
            // `replace_all` and accepts a single match only; none or several end in the no-match
            // message.
            const Squeezed hay = squeeze(text, true);
            const Squeezed needle = squeeze(old_string, false);
            const auto at = needle.text.empty() ? std::vector<std::size_t>{} : occurrences(hay.text, needle.text);
            if (at.size() == 1) {
                const std::size_t from = hay.origin[at[0]];
                // One past the last matched byte, not the origin of the next kept byte, so padding
                // after the match stays. In "| a   | b |" the quote "|a|" covers bytes 0 to 6, and
                // `to` is 7.
                const std::size_t to = hay.origin[at[0] + needle.text.size() - 1] + 1;
                std::string edited = text.substr(0, from);
                edited.append(new_string).append(text.substr(to));
                return finish(note, edited, from, new_string.size(), 1, true);
            }
        }
        return Failure(no_match(text, old_string));
    }
    if (found.size() > 1 && !replace_all) return Failure(ambiguous(text, found, old_string));
    std::string edited;
    std::size_t copied = 0;
    // Copies the stretch between the previous match and this one, then the replacement. The
    // offsets refer to the unchanged `text`, so a replacement of another length does not disturb
    // later ones.
    for (std::size_t at : found) {
        edited.append(text, copied, at - copied).append(new_string);
        copied = at + old_string.size();
    }
    edited.append(text, copied);
    // Nothing ahead of the first match changed, so its offset is also valid in `edited`.
    return finish(note, edited, found.front(), new_string.size(), found.size(), false);
}

// Replaces what stands under a heading and keeps the heading itself. The name must match exactly
// after trimming, case included; leading # signs are optional and narrow the choice.
std::expected<Edited, std::string> replace_section(Note& note, std::string_view heading, std::string_view markdown) {
    const std::string_view h = proto::unicode::trim(heading);
    std::size_t level = 0;
    while (level < h.size() && h[level] == '#') ++level;
    const std::string name(proto::unicode::trim(h.substr(level)));
    if (name.empty()) return Failure("heading is empty: pass its text, e.g. \"Status\" or \"## Status\"");

    auto& blocks = note.doc.blocks;
    std::vector<std::size_t> candidates;
    std::vector<std::size_t> headings;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].kind.type != BlockKind::Heading) continue;
        headings.push_back(i);
        const std::size_t l = blocks[i].kind.level;
        // A block of level l is written with l + 1 signs, since a single one marks the title. Both
        // counts are accepted, so "## Status" fits a heading of level 1 or 2.
        if (proto::unicode::trim(blocks[i].text) == name && (level == 0 || level == l || level == l + 1)) {
            candidates.push_back(i);
        }
    }
    const bool title_match = proto::unicode::trim(note.doc.title) == name;
    enum { Title, One, Ambiguous, Missing } choice;
    // With no sign or one sign the title competes with the headings, and a heading of the same
    // name makes the call ambiguous. With two or more signs the title is left out.
    if (title_match && level <= 1) {
        choice = candidates.empty() ? Title : Ambiguous;
    } else {
        choice = candidates.empty() ? Missing : candidates.size() == 1 ? One : Ambiguous;
    }
    if (choice == Ambiguous) {
        return Failure("\"" + name + "\" names more than one heading; pass its level too (e.g. \"## " + name +
                       "\") or use edit_note with surrounding text");
    }
    if (choice == Missing) {
        if (headings.empty()) return Failure("no heading \"" + name + "\": this note has no headings; use edit_note instead");
        std::string list;
        for (std::size_t i : headings) {
            if (!list.empty()) list += " \xc2\xb7 ";
            list += std::string(blocks[i].kind.level + 1u, '#') + " " + blocks[i].text;
        }
        return Failure("no heading \"" + name + "\". The note's headings: " + list);
    }
    std::size_t from = 0, to = blocks.size();
    if (choice == Title) {
        // The title's section runs to the first level 1 heading, so deeper headings that come
        // before it are replaced too.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i].kind.type == BlockKind::Heading && blocks[i].kind.level == 1) {
                to = i;
                break;
            }
        }
    } else {
        const std::size_t at = candidates.front();
        from = at + 1;
        for (std::size_t i = from; i < blocks.size(); ++i) {
            // The section ends at the next heading of the same or a higher rank; deeper headings
            // belong to it and are replaced with it.
            if (blocks[i].kind.type == BlockKind::Heading && blocks[i].kind.level <= blocks[at].kind.level) {
                to = i;
                break;
            }
        }
    }
    // The leading newline keeps the first line of the replacement from being the first line of the
    // parsed text, where a note carries its title. Empty paragraphs are dropped below.
    std::string source(1, '\n');
    source.append(markdown);
    std::vector<Block> fresh;
    for (Block& b : markdown::parse(source).doc.blocks) {
        if (b.kind.type == BlockKind::Paragraph && b.text.empty()) continue;
        fresh.push_back(std::move(b));
    }
    // The old heading stays in place, so a replacement that repeats it would show it twice. The
    // repeated one is dropped whatever its level.
    if (choice == One && !fresh.empty() && fresh.front().kind.type == BlockKind::Heading &&
        proto::unicode::trim(fresh.front().text) == name) {
        fresh.erase(fresh.begin());
    }
    // Copied before note.doc is replaced, because `blocks` refers to the vector inside it.
    const std::string anchor = choice == Title ? note.doc.title : blocks[candidates.front()].text;
    std::vector<Block> rebuilt(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(from));
    for (Block& b : fresh) rebuilt.push_back(std::move(b));
    rebuilt.insert(rebuilt.end(), blocks.begin() + static_cast<std::ptrdiff_t>(to), blocks.end());
    note.doc = Document::make(note.doc.title, std::move(rebuilt));
    const std::string written = body(note);
    const std::size_t found = written.find(anchor);
    // The excerpt starts at the beginning of the note when the stored text does not occur verbatim
    // in the written Markdown.
    const std::size_t position = found == std::string::npos ? 0 : found;
    return Edited{around(written, position, std::max(markdown.size(), anchor.size())), 1, false};
}

}  // namespace pemu::notes::text_edit
