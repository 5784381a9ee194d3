// Update entries under a to-do: the report split into a summary and items,
// filed after the to-do's children with the reporting session's chip.

#include <algorithm>

#include "markdown_text.hpp"
#include "pemu/notes/handoff.hpp"
#include "pemu/notes/markdown.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace work {

namespace {

// The limits are in bytes. Context, four notes, the section and the earlier attempt may add up to
// 12,288 + 8,192 + 4,096 + 2,048 = 26,624, which is more than kBriefCap, so brief needs its own
// final cut as well.
constexpr std::size_t kContextCap = 12'288;
constexpr std::size_t kNoteCap = 2'048;
constexpr std::size_t kMentionedNotes = 4;
constexpr std::size_t kSectionCap = 4'096;
constexpr std::size_t kAttemptCap = 2'048;
constexpr std::size_t kBriefCap = 24'576;
// Lies 128 bytes below kBriefCap to leave room for the notice that brief appends after cutting.
constexpr std::size_t kBriefCut = 24'448;

// Moves a cut back to the first byte of a UTF-8 character; continuation bytes have the form
// 10xxxxxx. A cut at 1 inside a two-byte character becomes 0. Positions at or past the end give
// the size.
std::size_t char_start(std::string_view s, std::size_t at) {
    at = std::min(at, s.size());
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

std::string untitled_if_empty(std::string s) { return s.empty() ? std::string("Untitled") : s; }

// An update is known by its shape alone: the text opens with a mention of one of the to-do's own
// sessions. append_todo_update writes its entries that way, with the link starting at offset 0.
bool is_update(const Block& block, const std::vector<std::string>& ids) {
    const auto found = in_block(block);
    if (found.empty()) return false;
    const Mention& first = found.front();
    return first.target.kind == MentionTarget::Session && first.start == 0 &&
           std::find(ids.begin(), ids.end(), first.target.id) != ids.end();
}

struct Parts {
    std::vector<std::size_t> context;
    std::vector<std::size_t> updates;
};

// Splits the list items nested under the to-do into what was written with it and what sessions
// reported. The walk stops at the first block that is no list item or is not indented deeper than
// the to-do. The result holds indices into `blocks`, in document order.
Parts partition(const std::vector<Block>& blocks, std::uint64_t todo) {
    Parts out;
    if (todo >= blocks.size() || !blocks[todo].kind.is_list_item()) return out;
    const auto own = sessions(blocks[todo]);
    // The indent of the update entry whose run is being read; -1: none.
    int entry = -1;
    for (std::size_t i = todo + 1; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (!b.kind.is_list_item() || b.indent <= blocks[todo].indent) break;
        // Anything deeper than an update entry belongs to that entry. With the to-do at indent 0,
        // an update at 1 followed by items at 2 gives updates only; a plain bullet at 1 then ends
        // the run, and its own children count as context.
        if (entry >= 0 && b.indent > entry) {
            out.updates.push_back(i);
        } else if (is_update(b, own)) {
            out.updates.push_back(i);
            entry = b.indent;
        } else {
            out.context.push_back(i);
            entry = -1;
        }
    }
    return out;
}

// Takes the blocks by value because it shifts their indents. The smallest indent becomes 0 and
// nesting is kept: 1, 2, 1 turns into 0, 1, 0.
std::string outline(std::vector<Block> blocks, bool dedent = true) {
    std::uint8_t least = 6;
    for (const Block& b : blocks) least = std::min(least, b.indent);
    if (dedent) {
        for (Block& b : blocks) b.indent = static_cast<std::uint8_t>(b.indent - least);
    }
    return markdown::write(FrontMatter{}, Document::make("", std::move(blocks)));
}

std::vector<Block> pick(const std::vector<Block>& blocks, const std::vector<std::size_t>& at) {
    std::vector<Block> out;
    for (std::size_t i : at) out.push_back(blocks[i]);
    return out;
}

// The limit applies to the text kept; the notice with the note id comes on top. Both branches end
// in exactly one newline after trimmed text, which brief relies on for its spacing.
std::string capped(std::string_view text, std::size_t limit, std::string_view note_id) {
    if (text.size() <= limit) return std::string(text::trim_end(text)) + "\n";
    const std::string_view kept = text::trim_end(text.substr(0, char_start(text, limit)));
    return std::string(kept) + "\n[\xe2\x80\xa6 cut; read_note \"" + std::string(note_id) + "\" for the rest]\n";
}

// Gives the to-do's text without its session chips. It works on a copy, so the note keeps them.
std::string task_markdown(const Block& todo) {
    Block copy = todo;
    auto found = in_block(copy);
    // Goes from the last mention to the first, because each removal shifts the offsets of
    // everything behind it.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (it->target.kind == MentionTarget::Session) copy.replace(it->start, it->end, "", {});
    }
    // Taking out chips at the end leaves the spaces that stood before them.
    const std::size_t kept = text::trim_end(copy.text).size();
    copy.replace(kept, copy.text.size(), "", {});
    return std::string(proto::unicode::trim(markdown::write_inline(copy, false)));
}

// Collects the surroundings of the to-do: from the nearest heading above it to the next heading of
// the same or a higher rank. With no heading above, it starts at the first block and ends at the
// first heading below.
std::string section_markdown(const Document& doc, std::size_t todo, const Parts& parts) {
    std::size_t start = 0;
    std::uint8_t level = 0;
    for (std::size_t i = todo; i-- > 0;) {
        if (doc.blocks[i].kind.type == BlockKind::Heading) {
            start = i;
            level = doc.blocks[i].kind.level;
            break;
        }
    }
    std::size_t end = doc.blocks.size();
    for (std::size_t i = todo + 1; i < doc.blocks.size(); ++i) {
        const Block& b = doc.blocks[i];
        if (b.kind.type == BlockKind::Heading && (level == 0 || b.kind.level <= level)) {
            end = i;
            break;
        }
    }
    std::vector<Block> kept;
    bool any_text = false;
    for (std::size_t i = start; i < end; ++i) {
        const Block& b = doc.blocks[i];
        const bool child = std::find(parts.context.begin(), parts.context.end(), i) != parts.context.end() ||
                           std::find(parts.updates.begin(), parts.updates.end(), i) != parts.updates.end();
        // The to-do and its children appear in other parts of the brief, so they are left out
        // here.
        if (i == todo || child || (b.kind.type == BlockKind::Paragraph && b.text.empty())) continue;
        any_text = any_text || b.kind.type != BlockKind::Heading;
        kept.push_back(b);
    }
    // Bare headings say nothing about the task, so without other text the result is empty and
    // brief omits the part. Indents stay as they are in the note.
    return any_text ? outline(std::move(kept), false) : std::string{};
}

}  // namespace

// Lists the targets once each, in order of first appearance, from the to-do and its context.
// Updates are not searched, so what a session linked in its report does not count as a mention by
// the to-do.
std::vector<MentionTarget> mentions(const std::vector<Block>& blocks, std::uint64_t todo) {
    std::vector<MentionTarget> out;
    if (todo >= blocks.size()) return out;
    const auto own = sessions(blocks[todo]);
    std::vector<std::size_t> walk{static_cast<std::size_t>(todo)};
    for (std::size_t i : partition(blocks, todo).context) walk.push_back(i);
    for (std::size_t i : walk) {
        for (const Mention& m : in_block(blocks[i])) {
            // The to-do's own sessions are the ones assigned to it, not references to other work.
            if (m.target.kind == MentionTarget::Session && std::find(own.begin(), own.end(), m.target.id) != own.end()) continue;
            if (std::find(out.begin(), out.end(), m.target) == out.end()) out.push_back(m.target);
        }
    }
    return out;
}

// Assembles the prompt for a session from the to-do outward: task, context, mentioned notes and
// sessions, surrounding section, earlier reports, then how to report back. A part with nothing to
// show is left out with its heading, and an index past the last block gives an empty string.
std::string brief(std::string_view note_id, const Note& note, std::uint64_t todo,
                  const std::vector<ResolvedNote>& notes, const std::vector<ResolvedSession>& sessions_found) {
    const auto& blocks = note.doc.blocks;
    if (todo >= blocks.size()) return {};
    const std::size_t at = static_cast<std::size_t>(todo);
    const std::string id(note_id);
    const Parts parts = partition(blocks, todo);
    std::string out = "Your task is this to-do from the Pemu note \"" + untitled_if_empty(one_line(note.doc.title)) +
                      "\":\n\n" + task_markdown(blocks[at]) + "\n";
    if (!parts.context.empty()) {
        out += "\nContext the person gave with it:\n" + capped(outline(pick(blocks, parts.context)), kContextCap, id);
    }
    const auto targets = mentions(blocks, todo);
    // These point into `notes` and `sessions_found`, which the caller keeps alive during the call.
    // A target with no entry there is passed over silently, and notes beyond kMentionedNotes are
    // dropped.
    std::vector<const ResolvedNote*> shown_notes;
    std::vector<const ResolvedSession*> shown_sessions;
    for (const MentionTarget& t : targets) {
        if (t.kind == MentionTarget::Note) {
            const auto it = std::find_if(notes.begin(), notes.end(), [&](const ResolvedNote& n) { return n.id == t.id; });
            if (it != notes.end() && shown_notes.size() < kMentionedNotes) shown_notes.push_back(&*it);
        } else {
            const auto it = std::find_if(sessions_found.begin(), sessions_found.end(),
                                         [&](const ResolvedSession& s) { return s.id == t.id; });
            if (it != sessions_found.end()) shown_sessions.push_back(&*it);
        }
    }
    if (!shown_notes.empty()) {
        out += "\nNotes it mentions:\n";
        for (const ResolvedNote* n : shown_notes) {
            out += "\n--- note \"" + one_line(n->title) + "\" (" + n->id + ") ---\n" +
                   capped(proto::unicode::trim(n->text), kNoteCap, n->id);
        }
        out += "--- end of notes ---\n";
    }
    if (!shown_sessions.empty()) {
        out += "\nPemu sessions it mentions. Look at them with read_output, get_diff or get_status before you repeat "
               "their work:\n";
        for (const ResolvedSession* s : shown_sessions) {
            out += "- " + s->id + " (" + s->agent + ", " + s->status + "): " + one_line(s->title) + "\n";
        }
    }
    if (const std::string section = section_markdown(note.doc, at, parts); !proto::unicode::is_blank(section)) {
        out += "\nWhere it sits in the note:\n" + capped(section, kSectionCap, id);
    }
    if (!parts.updates.empty()) {
        out += "\nAn earlier attempt reported:\n" + capped(outline(pick(blocks, parts.updates)), kAttemptCap, id);
    }
    out += "\nThis note is your parent in Pemu (note \"" + id +
           "\"; read_note \"origin\" shows all of it). Post progress and your result with report_to_parent: each "
           "report appears under this to-do. Do not tick the to-do; the person reviews your work and ticks it. If the "
           "result is text, put it in your final report so it can be read from the note.\n";
    if (out.size() > kBriefCap) {
        // Cuts on a character boundary, so the notice does not follow half a character.
        out.resize(char_start(out, kBriefCut));
        out += "\n[\xe2\x80\xa6 cut to stay short; read_note \"" + id + "\" has the rest]\n";
    }
    return out;
}

std::vector<std::string> sessions(const Block& block) {
    std::vector<std::string> out;
    if (block.kind.type != BlockKind::Todo) return out;
    for (const Mention& m : in_block(block)) {
        if (m.target.kind == MentionTarget::Session && std::find(out.begin(), out.end(), m.target.id) == out.end()) {
            out.push_back(m.target.id);
        }
    }
    return out;
}

// Plain lines before the first list item form the summary, joined by spaces; list items become
// items. "Done.\n- a\n- b" gives the summary "Done." and the items "a" and "b". Blank lines are
// skipped, and an empty report leaves both parts empty.
UpdateLines update_lines(std::string_view report) {
    UpdateLines out;
    std::vector<std::string> summary;
    std::size_t from = 0;
    while (from <= report.size()) {
        const std::size_t nl = report.find('\n', from);
        std::string_view line = report.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = proto::unicode::trim(line);
        if (!line.empty()) {
            std::optional<std::string_view> item;
            if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
                item = proto::unicode::trim(line.substr(2));
            } else {
                std::size_t d = 0;
                while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
                // The digits must be followed by a dot and a space, so "3. Test" is an item but
                // "3.5 GB" is plain text.
                if (d > 0 && line.substr(d).starts_with(". ")) item = proto::unicode::trim(line.substr(d + 2));
            }
            if (item) {
                out.items.emplace_back(*item);
            } else if (!out.items.empty()) {
                // After the first item, a plain line becomes an item of its own, which keeps the
                // report's order; it neither extends the item above nor returns to the summary.
                out.items.emplace_back(line);
            } else {
                summary.emplace_back(line);
            }
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    // A report that is only a list lends its first item as the summary, so the entry line does not
    // stay bare: "- a\n- b" gives "a" with the one item "b".
    if (summary.empty() && !out.items.empty()) {
        summary.push_back(out.items.front());
        out.items.erase(out.items.begin());
    }
    for (std::size_t i = 0; i < summary.size(); ++i) out.summary += (i ? " " : "") + summary[i];
    return out;
}

// Prefers a to-do whose last session is this one and only then takes any that mentions it. If the
// first to-do lists s1 and s2 and the second lists s1, a search for s1 finds the second. Within
// each pass the earliest block wins.
std::optional<std::uint64_t> todo_for_session(const std::vector<Block>& blocks, std::string_view session_id) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto s = sessions(blocks[i]);
        if (!s.empty() && s.back() == session_id) return i;
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto s = sessions(blocks[i]);
        if (std::find(s.begin(), s.end(), session_id) != s.end()) return i;
    }
    return std::nullopt;
}

// Files one report and returns the index of its entry, or nullopt with the note unchanged when the
// index is not a to-do.
std::optional<std::uint64_t> append_todo_update(Note& note, std::uint64_t todo, std::string_view stamp,
                                                std::string_view label, std::string_view session_id,
                                                std::string_view text) {
    auto& blocks = note.doc.blocks;
    if (todo >= blocks.size() || blocks[todo].kind.type != BlockKind::Todo) return std::nullopt;
    // Keeps the label up to its first colon; without one, find gives npos and the whole label
    // stays.
    const std::string short_label(proto::unicode::trim(label.substr(0, label.find(':'))));
    const std::uint8_t indent = blocks[todo].indent;
    // Skips everything nested under the to-do, so reports pile up in the order they arrive. A
    // to-do at 3 with children at 4 and 5 gets its entry at 6.
    std::size_t at = todo + 1;
    while (at < blocks.size() && blocks[at].kind.is_list_item() && blocks[at].indent > indent) ++at;
    const UpdateLines lines = update_lines(text);
    Block entry = Block::make(BlockKind::of(BlockKind::Bullet), short_label);
    if (!stamp.empty()) entry.text += " \xc2\xb7 " + std::string(stamp);
    entry.text += " \xe2\x80\x94 " + lines.summary;
    // The link covers only the label at the very start of the text. is_update expects the session
    // mention at offset 0, so text put before the label would turn the entry into context.
    entry.add_mark(0, short_label.size(), Style::link(MentionTarget{MentionTarget::Session, std::string(session_id)}.url()));
    // Entries sit one step below the to-do and items two, both held to an indent of 6.
    entry.indent = static_cast<std::uint8_t>(std::min(indent + 1, 6));
    entry.id = note.doc.fresh_id();
    std::vector<Block> inserted{std::move(entry)};
    for (const std::string& item : lines.items) {
        // Items are parsed for inline Markdown and keep their marks, whereas the summary went into
        // the entry as plain text.
        auto parsed = markdown::parse_into(item);
        Block b = Block::make(BlockKind::of(BlockKind::Bullet), std::move(parsed.text));
        b.marks = std::move(parsed.marks);
        b.normalize();
        b.indent = static_cast<std::uint8_t>(std::min(indent + 2, 6));
        b.id = note.doc.fresh_id();
        inserted.push_back(std::move(b));
    }
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    return at;
}

}  // namespace work
}  // namespace pemu::notes
