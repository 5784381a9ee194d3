#include "pemu/notes/mention.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "markdown_text.hpp"
#include "pemu/notes/markdown.hpp"
#include "pemu/notes/wiki.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace {

constexpr std::string_view kNotePrefix = "pemu://note/";
constexpr std::string_view kSessionPrefix = "pemu://session/";

// Two further agents beside the ones the desktop app names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAgentNames{{
    {"claude", "Claude Code"},
    {"claude-code", "Claude Code"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
    {"gemini", "Gemini"},
    {"shell", "Terminal"},
    {"opencode", "OpenCode"},
    {"aider", "Aider"},
}};

// Accepts 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_', with no dot in front. A dot
// further in is allowed here, whereas files::valid_id bars dots altogether.
bool mention_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string MentionTarget::url() const {
    return std::string(kind == Note ? kNotePrefix : kSessionPrefix) + id;
}

std::optional<MentionTarget> MentionTarget::parse(std::string_view url) {
    std::optional<MentionTarget> candidate;
    if (url.starts_with(kSessionPrefix)) {
        if (url.size() == kSessionPrefix.size()) return std::nullopt;
        candidate = MentionTarget{Session, std::string(url.substr(kSessionPrefix.size()))};
    } else if (url.size() > kNotePrefix.size() && url.starts_with(kNotePrefix)) {
        candidate = MentionTarget{Note, std::string(url.substr(kNotePrefix.size()))};
    }
    if (!candidate || !mention_id(candidate->id)) return std::nullopt;
    return candidate;
}

// Folds each run of white space, line breaks included, into one blank and drops it at both ends: "
// a \n b " becomes "a b". Bytes that are not valid UTF-8 count as text and are copied unchanged.
std::string one_line(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = platform::utf8::decode(text, i);
        const bool space = d.kind == platform::utf8::Decoded::Valid && proto::unicode::is_white_space(d.scalar);
        if (space) {
            // A blank is owed only once something has been written, which drops leading space; a
            // blank still owed at the end of the text is not written.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

std::string note_label(std::string_view title) {
    const std::string line = one_line(title);
    return line.empty() ? std::string("@Untitled") : "@" + line;
}

// The agent's name is trimmed only at its ends, the title is folded to one line. "Codex" and "Fix
// build" give "@Codex: Fix build"; a blank part is left out together with the colon.
std::string session_label(std::string_view agent_name, std::string_view title) {
    const std::string a(proto::unicode::trim(agent_name));
    const std::string t = one_line(title);
    if (!a.empty() && !t.empty()) return "@" + a + ": " + t;
    if (!a.empty()) return "@" + a;
    if (!t.empty()) return "@" + t;
    return "@Session";
}

// Looks the id up without regard to ASCII case. An id outside the table is shown lower-cased with
// its first character raised, so "MyAgent" becomes "Myagent". A blank id gives an empty string,
// which session_label treats as no agent.
std::string agent_display_name(std::string_view agent_id) {
    std::string id(proto::unicode::trim(agent_id));
    if (id.empty()) return {};
    for (char& c : id) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [key, name] : kAgentNames) {
        if (key == id) return std::string(name);
    }
    const auto first = platform::utf8::decode(id, 0);
    if (first.kind != platform::utf8::Decoded::Valid) return id;
    std::string out = proto::unicode::upper_scalar(first.scalar);
    out.append(id.substr(first.length));
    return out;
}

}  // namespace pemu::notes

// Wiki links: resolved against the folder's listing and rewritten into
// mention links, in Markdown text or in the blocks of a note.

namespace pemu::notes {

namespace {

constexpr std::size_t kMaxWikiChars = 200;

void add_once(std::vector<std::string>& list, std::string_view value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.emplace_back(value);
}

struct WikiInner {
    std::string target;
    std::optional<std::string> alias;
};

// Splits at the first bar: "Plan | the | plan" gives target "Plan" and alias "the | plan". A blank
// alias counts as none. The length limit covers target, bar and alias together, in characters
// rather than bytes.
std::optional<WikiInner> split_inner(std::string_view inner) {
    if (inner.empty() || inner.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (text::char_count(inner) > kMaxWikiChars) return std::nullopt;
    WikiInner out;
    const std::size_t bar = inner.find('|');
    out.target = std::string(proto::unicode::trim(inner.substr(0, bar)));
    if (bar != std::string_view::npos) {
        const std::string_view alias = proto::unicode::trim(inner.substr(bar + 1));
        if (!alias.empty()) out.alias = std::string(alias);
    }
    return out;
}

// Leading white space is ignored. `kind` is written only when the result is true; the caller needs
// it to tell which marker closes an open fence.
bool is_fence_line(std::string_view line, char& kind) {
    const std::string_view t = text::trim_start(line);
    if (t.starts_with("```")) {
        kind = '`';
        return true;
    }
    if (t.starts_with("~~~")) {
        kind = '~';
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> wiki_target(const std::vector<NoteMeta>& notes,
                                                              std::string_view target) {
    const std::string_view t = proto::unicode::trim(target);
    if (t.empty()) return std::nullopt;
    for (const NoteMeta& m : notes) {
        if (m.id == t) return std::pair{m.id, m.display_title()};
    }
    const std::string wanted = proto::unicode::to_lower(t);
    const NoteMeta* live = nullptr;
    const NoteMeta* archived = nullptr;
    std::size_t live_count = 0, archived_count = 0;
    for (const NoteMeta& m : notes) {
        if (proto::unicode::to_lower(proto::unicode::trim(m.title)) != wanted) continue;
        if (m.archived) {
            ++archived_count;
            archived = &m;
        } else {
            ++live_count;
            live = &m;
        }
    }
    // An ambiguous title is left unresolved rather than guessed. One live and two archived notes
    // called "Plan" give the live one; two live ones give nothing, whatever the archive holds.
    if (live_count == 1) return std::pair{live->id, live->display_title()};
    if (live_count == 0 && archived_count == 1) return std::pair{archived->id, archived->display_title()};
    return std::nullopt;
}

// Builds a one-paragraph block with a link mark over the whole label and has the Markdown writer
// print it, so there is no second set of rules here for writing a label or a link.
std::string mention_markdown(std::string_view label, std::string_view id) {
    Block b = Block::make(BlockKind::of(BlockKind::Paragraph), std::string(label));
    b.add_mark(0, b.text.size(), Style::link(MentionTarget{MentionTarget::Note, std::string(id)}.url()));
    return markdown::write_inline(b, false);
}

// Scans line by line, so a link cannot span a line break. The break is put back before every line
// but the first, which keeps a final newline: "a\n" is read as "a" and an empty line.
WikiRewrite rewrite_wiki_links(std::string_view md, const WikiResolver& resolve) {
    WikiRewrite out;
    out.text.reserve(md.size());
    std::optional<char> fence;
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const std::size_t nl = md.find('\n', from);
        const std::string_view line = md.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (!first) out.text += '\n';
        char kind = 0;
        if (is_fence_line(line, kind)) {
            // An open fence is closed by its own character only; a "~~~" line inside a backtick
            // fence is plain content and is copied like the rest.
            if (!fence) {
                fence = kind;
            } else if (*fence == kind) {
                fence.reset();
            }
            out.text += line;
        } else if (fence) {
            out.text += line;
        } else {
            // `p` is the scan position and `copied` the start of the text not yet written out.
            // Steps that skip something move `p` alone, so the skipped text goes out later with
            // the next link or the end of the line.
            std::size_t copied = 0, p = 0;
            while (p < line.size()) {
                const char c = line[p];
                // Skips the escaped character too, so that "\[[a]]" does not open a link at its
                // first bracket. On a backslash at the end, `p` passes the line's length and the
                // loop stops.
                if (c == '\\') {
                    p += 2;
                    continue;
                }
                if (c == '`') {
                    std::size_t n = 0;
                    while (p + n < line.size() && line[p + n] == '`') ++n;
                    // Jumps over a code span to behind the next run of as many backticks. Without
                    // one in this line, just the opening run is skipped and links after it are
                    // still found.
                    const std::size_t close = line.find(line.substr(p, n), p + n);
                    p = close == std::string_view::npos ? p + n : close + n;
                    continue;
                }
                if (c != '[' || p + 1 >= line.size() || line[p + 1] != '[') {
                    ++p;
                    continue;
                }
                const std::size_t end = line.find("]]", p + 2);
                const auto inner = end == std::string_view::npos ? std::nullopt : split_inner(line.substr(p + 2, end - p - 2));
                // Moves past the two opening brackets and not past the end, because a real link
                // may start inside: in "[[a [[b]]" the first try fails on the inner bracket and
                // the second finds "b".
                if (!inner) {
                    p += 2;
                    continue;
                }
                if (auto note = resolve(inner->target)) {
                    out.text += line.substr(copied, p - copied);
                    out.text += mention_markdown(note_label(inner->alias ? *inner->alias : note->second), note->first);
                    add_once(out.linked_notes, note->first);
                    copied = end + 2;
                } else {
                    add_once(out.unlinked_titles, inner->target);
                }
                p = end + 2;
            }
            out.text += line.substr(std::min(copied, line.size()));
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return out;
}

// Meant to be taken before a change to the note; link_new_blocks then compares against it to tell
// new blocks from old ones.
std::set<std::string> block_texts(const Note& note) {
    std::set<std::string> out;
    for (const Block& b : note.doc.blocks) out.insert(b.text);
    return out;
}

// A block counts as new if its exact text is not in `earlier`, so one that merely moved is left
// alone, and one with a single changed letter has all its links considered.
WikiRewrite link_new_blocks(Note& note, const std::set<std::string>& earlier, const std::vector<NoteMeta>& notes) {
    WikiRewrite report;
    for (Block& b : note.doc.blocks) {
        const auto t = b.kind.type;
        if (t == BlockKind::Code || t == BlockKind::Divider || t == BlockKind::Image) continue;
        if (b.text.find("[[") == std::string::npos || earlier.contains(b.text)) continue;
        struct Found {
            std::uint64_t start, end;
            WikiInner inner;
        };
        std::vector<Found> found;
        std::size_t p = 0;
        // Ranges are collected first and replaced afterwards, since b.replace changes the very
        // text this loop searches.
        while ((p = b.text.find("[[", p)) != std::string::npos) {
            const std::size_t end = b.text.find("]]", p + 2);
            if (end == std::string::npos) break;
            const std::string_view inner_text = std::string_view(b.text).substr(p + 2, end - p - 2);
            auto inner = inner_text.find('\n') == std::string_view::npos ? split_inner(inner_text) : std::nullopt;
            const std::uint64_t s = p, e = end + 2;
            // Ranges are half-open, so touching is no overlap: a mark over 0 to 5 does not cover a
            // link that starts at 5. Text already linked or set as code stays as it is.
            const bool covered = std::any_of(b.marks.begin(), b.marks.end(), [&](const Mark& m) {
                return (m.style.kind == Style::Link || m.style.kind == Style::Code) && m.start < e && s < m.end;
            });
            if (!inner || covered) {
                p += 2;
                continue;
            }
            found.push_back(Found{s, e, std::move(*inner)});
            p = e;
        }
        // From the last to the first, so that earlier ranges stay valid.
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            if (auto target = wiki_target(notes, it->inner.target)) {
                const std::string label = note_label(it->inner.alias ? *it->inner.alias : target->second);
                b.replace(it->start, it->end, label, {Style::link(MentionTarget{MentionTarget::Note, target->first}.url())});
                add_once(report.linked_notes, target->first);
            } else {
                add_once(report.unlinked_titles, it->inner.target);
            }
        }
    }
    // Read back to front above; within a block the ids now follow the text.
    std::reverse(report.linked_notes.begin(), report.linked_notes.end());
    return report;
}

}  // namespace pemu::notes
