/*
 * Hands a note's work to an agent session and brings the results back into the note. prompt builds
 * the text the agent starts with, for the whole note or for one to-do. find_todo turns a selector
 * into a block index, which set_checked and link_session then take to change that to-do.
 * append_update files a session's report under the to-do linked to it, or else as an entry at the
 * end of the note. These functions change only the Note in memory; saving it is up to the caller.
 */
#include "pemu/notes/handoff.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "note_files.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::notes {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string lower_trimmed(std::string_view s) { return proto::unicode::to_lower(proto::unicode::trim(s)); }

}  // namespace

namespace handoff {

// Puts together the task, the optional extra instructions, the note's body, the related sessions
// and the working rules. An index outside the note is treated like no to-do, and a block that is
// not a to-do is written without a check box.
std::string prompt(std::string_view note_id, const Note& note, std::optional<std::uint64_t> todo,
                   const std::vector<Related>& related, std::optional<std::string_view> extra) {
    // In bytes, for the body without its front matter.
    constexpr std::size_t kBodyCap = 16'384;
    std::string title(proto::unicode::trim(note.doc.title));
    if (title.empty()) title = "Untitled";
    const std::string id(note_id);
    std::string out;
    if (todo && *todo < note.doc.blocks.size()) {
        const Block& b = note.doc.blocks[static_cast<std::size_t>(*todo)];
        std::string task;
        if (b.kind.type == BlockKind::Todo) task = b.kind.checked ? "- [x] " : "- [ ] ";
        task += markdown::write_inline(b, false);
        out = "Your task is this to-do from the Pemu note \"" + title + "\":\n\n" + task + "\n";
    } else {
        out = "Your task is to carry out the Pemu note \"" + title + "\".\n";
    }
    if (extra) {
        if (const std::string_view t = proto::unicode::trim(*extra); !t.empty()) out += "\n" + std::string(t) + "\n";
    }
    out += "\n--- note " + id + " ---\n";
    const std::string written = note.to_markdown();
    // A view into `written`, which must therefore outlive it.
    std::string_view body = written;
    if (body.starts_with("---\n")) {
        // The search starts at 4, behind the opening fence; the 5 added below is the length of the
        // closing one with both its line breaks. Without a closing fence the text is kept whole.
        if (const std::size_t end = body.find("\n---\n", 4); end != std::string_view::npos) {
            body.remove_prefix(end + 5);
            while (body.starts_with('\n')) body.remove_prefix(1);
        }
    }
    if (body.size() <= kBodyCap) {
        out += body;
    } else {
        // The byte at `cut` is the first one left out. If it continues a character, the cut moves
        // back to that character's start: one that fills bytes 16383 to 16385 is dropped whole.
        std::size_t cut = kBodyCap;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        out += body.substr(0, cut);
        out += "\n[\xe2\x80\xa6 note truncated; read the rest with the read_note tool, note \"" + id + "\"]\n";
    }
    out += "--- end of note ---\n";
    if (!related.empty()) {
        out += "\nThe note mentions these Pemu sessions. They may be working on related things; inspect them with "
               "read_output, get_diff or get_status, or wait on them with wait_for_agent, before you duplicate their "
               "work:\n";
        for (const Related& r : related) out += "- " + r.id + " (" + r.agent + ", " + r.status + "): " + r.title + "\n";
    }
    out += "\nThis note is your parent in Pemu, and people who are not developers read it, so write plainly. Re-read "
           "it any time with read_note (note \"" + id +
           "\" or \"origin\"). When you find something important (a decision, a finding, a blocker, a result, a "
           "link), add one short entry with write_note entry; keep entries sparing, with no progress chatter. Change "
           "the person's text only when they ask (edit_note), and never silently delete it. Tick your own sub-tasks "
           "as you finish them. Finish with a one-paragraph result through report_to_parent with status done: it is "
           "added to the note.\n";
    return out;
}

// The index in each entry is the block's position in the document, not its number among the
// to-dos, so it can be passed straight to set_checked or link_session. It goes stale once blocks
// are added or removed before it.
std::vector<TodoRef> todos(const Note& note) {
    std::vector<TodoRef> out;
    for (std::size_t i = 0; i < note.doc.blocks.size(); ++i) {
        const Block& b = note.doc.blocks[i];
        if (b.kind.type != BlockKind::Todo) continue;
        TodoRef ref{b.text, {}, i, b.kind.checked};
        for (const Mention& m : in_block(b)) {
            if (m.target.kind == MentionTarget::Session) ref.sessions.push_back(m.target.id);
        }
        out.push_back(std::move(ref));
    }
    return out;
}

// An index must point at a to-do block. Text is compared trimmed and in lower case: a single exact
// match wins over partial ones, otherwise exactly one to-do must contain it. With "Ship" and "Ship
// docs", "ship" picks the first, while "sh" is refused with both block numbers.
std::expected<std::uint64_t, std::string> find_todo(const Note& note, const TodoSelector& selector) {
    const std::vector<TodoRef> all = todos(note);
    if (const auto* index = std::get_if<std::uint64_t>(&selector.by)) {
        for (const TodoRef& t : all) {
            if (t.index == *index) return *index;
        }
        return std::unexpected("block " + std::to_string(*index) + " is not a to-do");
    }
    const std::string& s = std::get<std::string>(selector.by);
    const std::string t = lower_trimmed(s);
    // An empty string is contained in every text, so it would match all to-dos.
    if (t.empty()) return std::unexpected(std::string("to-do text is empty"));
    std::vector<std::uint64_t> equal, containing;
    for (const TodoRef& todo : all) {
        if (lower_trimmed(todo.text) == t) equal.push_back(todo.index);
        if (proto::unicode::to_lower(todo.text).find(t) != std::string::npos) containing.push_back(todo.index);
    }
    if (equal.size() == 1) return equal.front();
    if (containing.empty()) return std::unexpected("no to-do matches \"" + s + "\"");
    if (containing.size() == 1) return containing.front();
    std::string blocks;
    for (std::size_t i = 0; i < containing.size(); ++i) blocks += (i ? ", " : "") + std::to_string(containing[i]);
    return std::unexpected("\"" + s + "\" matches " + std::to_string(containing.size()) + " to-dos (blocks " + blocks +
                           "); pass an index");
}

// True only when the note changed. False covers an index out of range, a block that is no to-do
// and a box already in the wanted state.
bool set_checked(Note& note, std::uint64_t index, bool checked) {
    if (index >= note.doc.blocks.size()) return false;
    Block& b = note.doc.blocks[index];
    if (b.kind.type != BlockKind::Todo || b.kind.checked == checked) return false;
    b.kind.checked = checked;
    return true;
}

// Adds a linked label at the end of the block, once per target. With "Ship" and "@Bot", a blank is
// added first, so the label starts at 5 and the link covers 5 to 9.
bool append_chip(Block& block, std::string_view label, const MentionTarget& target) {
    for (const Mention& m : in_block(block)) {
        if (m.target == target) return false;
    }
    if (!block.text.empty() && block.text.back() != ' ') block.replace(block.text.size(), block.text.size(), " ", {});
    const std::uint64_t at = block.text.size();
    // Inserted without styles: Block::replace doesn't stretch a mark that ends here, so a bold
    // ending doesn't spread to the label.
    block.replace(at, at, label, {});
    block.add_mark(at, block.text.size(), Style::link(target.url()));
    return true;
}

// False means either that the block is no to-do or that it already links the session.
bool link_session(Note& note, std::uint64_t index, std::string_view label, std::string_view session_id) {
    if (index >= note.doc.blocks.size() || note.doc.blocks[index].kind.type != BlockKind::Todo) return false;
    return append_chip(note.doc.blocks[index], label, MentionTarget{MentionTarget::Session, std::string(session_id)});
}

// Formats local time, or UTC when the conversion fails. Times before 1970 count as 0, which also
// keeps the remainders below from going negative.
std::string entry_stamp_at(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds < 0 ? 0 : seconds);
    struct tm local {};
    unsigned month = 0, day = 0, hour = 0, minute = 0;
    if (::localtime_r(&t, &local) != nullptr) {
        month = static_cast<unsigned>(local.tm_mon);
        day = static_cast<unsigned>(local.tm_mday);
        hour = static_cast<unsigned>(local.tm_hour);
        minute = static_cast<unsigned>(local.tm_min);
    } else {
        const auto c = files::civil_from_days(static_cast<std::int64_t>(t) / 86400);
        // Brought to the zero-based months of tm_mon, which kMonths is indexed by.
        month = c.month - 1;
        day = c.day;
        // For 90061 seconds the day number is 1 and the remainder 3661, which gives hour 1; the
        // next line gives minute 1, so the stamp is "Jan 2 01:01".
        hour = static_cast<unsigned>(t % 86400 / 3600);
        minute = static_cast<unsigned>(t % 3600 / 60);
    }
    char out[32];
    std::snprintf(out, sizeof out, "%s %u %02u:%02u", std::string(kMonths[month % 12]).c_str(), day, hour, minute);
    return out;
}

std::string entry_stamp() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return entry_stamp_at(s.count());
}

// Tries the to-do that belongs to the session first. If there is none, or it doesn't take the
// update, the entry goes to the end of the note and the returned placement names no to-do.
UpdatePlacement append_update(Note& note, std::string_view stamp, std::string_view label, std::string_view session_id,
                              std::string_view text) {
    if (auto todo = work::todo_for_session(note.doc.blocks, session_id)) {
        if (work::append_todo_update(note, *todo, stamp, label, session_id, text)) return UpdatePlacement{*todo};
    }
    // A heading of any level counts, but its text must be "Updates" in exactly this case.
    const bool has_updates = std::any_of(note.doc.blocks.begin(), note.doc.blocks.end(), [](const Block& b) {
        return b.kind.type == BlockKind::Heading && proto::unicode::trim(b.text) == "Updates";
    });
    if (!has_updates) append_markdown(note, "## Updates");
    // A scratch block, used only to get the chip's Markdown from the same code that writes real
    // blocks.
    Block chip_block;
    (void)append_chip(chip_block, label, MentionTarget{MentionTarget::Session, std::string(session_id)});
    const std::string chip = markdown::write_inline(chip_block, false);
    const work::UpdateLines lines = work::update_lines(text);
    // Without a stamp the middle dot goes too, and the text after the chip starts at the dash.
    const std::string head_text =
        stamp.empty() ? "\xe2\x80\x94 " + lines.summary : "\xc2\xb7 " + std::string(stamp) + " \xe2\x80\x94 " + lines.summary;
    // The summary is written as block text, so characters with a meaning in Markdown come out as
    // literal text when the entry is parsed.
    const std::string head = markdown::write_inline(Block::make(BlockKind::of(BlockKind::Bullet), head_text), false);
    std::string entry = "- " + chip + " " + head;
    // The two blanks of indent nest the items under the entry's bullet.
    for (const std::string& item : lines.items) entry += "\n  - " + item;
    append_markdown(note, entry);
    return UpdatePlacement{};
}

}  // namespace handoff

}  // namespace pemu::notes
