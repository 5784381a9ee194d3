#pragma once

// The note tools: they work on the notes folder directly through the notes
// store and ask the daemon only for a session snapshot (which sessions stand
// behind notes, whether they are live, and the write policy's facts).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/notes/backlinks.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/notes/wiki.hpp"

namespace pemu::mcp::notes {

using Reply = std::expected<json::Value, std::string>;

// The notes folder of this call, created owner-only when missing.
std::expected<pemu::notes::NoteStore, std::string> note_store(const Bridge& bridge);
// "origin", a note session's id, a note id, a title, part of a title.
std::expected<pemu::notes::NoteMeta, std::string> resolve_note(
    const Bridge& bridge, const pemu::notes::NoteStore& store, std::string_view argument,
    const std::vector<proto::SessionRecord>* sessions);
struct CallerProject {
    std::string root;
    std::string id;
};
std::expected<CallerProject, std::string> caller_project(const Bridge& bridge,
                                                         const proto::SessionListResult& snapshot);
// Refuses a note write the caller may not make.
std::expected<void, std::string> authorize_note_write(const Bridge& bridge, const proto::SessionListResult& snapshot,
                                                      const pemu::notes::NoteMeta& note);

json::Value note_row(const pemu::notes::NoteMeta& meta);
json::Value reference_row(const pemu::notes::Reference& reference);
json::Value session_fact(const proto::SessionRecord& record);
// Note id to the note session standing for it: the first unarchived one,
// else the last.
std::map<std::string, const proto::SessionRecord*, std::less<>> note_sessions(
    const std::vector<proto::SessionRecord>& sessions);
void add_wiki_report(json::Object& reply, const pemu::notes::WikiRewrite& report);

Reply list_notes(const Bridge& bridge, const json::Value& arguments);
Reply read_note(const Bridge& bridge, const json::Value& arguments);
Reply note_links(const Bridge& bridge, const json::Value& arguments);
Reply note_history(const Bridge& bridge, const json::Value& arguments);
Reply write_note(const Bridge& bridge, const json::Value& arguments);
Reply edit_note(const Bridge& bridge, const json::Value& arguments);
Reply replace_section(const Bridge& bridge, const json::Value& arguments);
// report_to_parent's way into a parent that is a note: the report filed
// under the to-do that carries the caller's chip, else in the note's Updates
// section. `status` is one of "update", "done", "blocked", "failed".
Reply report_into_note(const Bridge& bridge, const proto::SessionRecord& parent, const proto::SessionRecord& caller,
                       std::string_view status, std::string_view summary, const std::vector<std::string>& artifacts);

// Why a note could not be opened as a session although nothing went wrong
// with it: the note can still be written as a file.
inline constexpr std::string_view kNotRunning = "Pemu isn't running";
inline constexpr std::string_view kPredates = "the running Pemu Engine predates note sessions";

// The new note session, or a notice (nothing was created), or an error.
struct Spawned {
    std::optional<proto::SessionRecord> record;
    std::string notice;
};
// Asks the daemon for a new note session in `folder` under the bridge's
// caller: the record, or a notice when the daemon is away or too old.
std::expected<Spawned, std::string> spawn_note(const Bridge& bridge, const std::string& folder, const std::string& title,
                                               const std::string& body);

// The note and its note session are made (and trashed) by the daemon.
Reply create_note(const Bridge& bridge, const json::Value& arguments);
Reply delete_note(const Bridge& bridge, const json::Value& arguments);
// Puts an agent to work on a note, or one of its to-dos, as a child of the
// note's session.
Reply start_from_note(const Bridge& bridge, const json::Value& arguments);

}  // namespace pemu::mcp::notes
