#pragma once

// The to-dos of a note and the entries agents file into it: finding and
// ticking to-dos, putting a session's chip on one, and filing a report
// under the agent's to-do or in the note's "Updates" section. Pure changes
// of a loaded note; the callers lock and write.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/notes/store.hpp"

namespace pemu::notes {

struct TodoRef {
    std::string text;
    std::vector<std::string> sessions;
    std::uint64_t index = 0;
    bool checked = false;
};

struct TodoSelector {
    std::variant<std::uint64_t, std::string> by;
};

struct ResolvedNote {
    std::string id;
    std::string title;
    std::string text;
};

// A session a to-do or a note mentions, as the caller found it.
struct ResolvedSession {
    std::string id;
    std::string agent;
    std::string title;
    std::string status;
};
using Related = ResolvedSession;

struct UpdatePlacement {
    // The to-do's block index, or none for the "Updates" section.
    std::optional<std::uint64_t> under_todo;
};

namespace work {

struct UpdateLines {
    std::string summary;
    std::vector<std::string> items;
};

// The distinct session chips of a to-do, in mark order.
std::vector<std::string> sessions(const Block& block);
UpdateLines update_lines(std::string_view report);
std::optional<std::uint64_t> todo_for_session(const std::vector<Block>& blocks, std::string_view session_id);
// The brief of an agent started on one to-do: the task, what the person
// wrote under it, the notes and sessions it mentions, where it sits and
// what an earlier attempt reported; empty when the index is no block.
std::string brief(std::string_view note_id, const Note& note, std::uint64_t todo,
                  const std::vector<ResolvedNote>& notes, const std::vector<ResolvedSession>& sessions);
// The notes and sessions the to-do and its context mention, for the caller
// to resolve; the to-do's own session chips are left out.
std::vector<MentionTarget> mentions(const std::vector<Block>& blocks, std::uint64_t todo);
// Inserts an entry (chip, stamp, summary; items below) after the to-do's
// children; the entry's block index, or none when the index is no to-do.
std::optional<std::uint64_t> append_todo_update(Note& note, std::uint64_t todo, std::string_view stamp,
                                                std::string_view label, std::string_view session_id,
                                                std::string_view text);

}  // namespace work

namespace handoff {

// The prompt of an agent started on a whole note (or one of its to-dos).
std::string prompt(std::string_view note_id, const Note& note, std::optional<std::uint64_t> todo,
                   const std::vector<Related>& related, std::optional<std::string_view> extra);
std::vector<TodoRef> todos(const Note& note);
std::expected<std::uint64_t, std::string> find_todo(const Note& note, const TodoSelector& selector);
bool set_checked(Note& note, std::uint64_t index, bool checked);
bool append_chip(Block& block, std::string_view label, const MentionTarget& target);
bool link_session(Note& note, std::uint64_t index, std::string_view label, std::string_view session_id);
// "Mar 5 09:07" in local time.
std::string entry_stamp();
std::string entry_stamp_at(std::int64_t unix_seconds);
UpdatePlacement append_update(Note& note, std::string_view stamp, std::string_view label, std::string_view session_id,
                              std::string_view text);

}  // namespace handoff
}  // namespace pemu::notes
