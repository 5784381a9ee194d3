#pragma once
// Notes as sessions: a note of the notes folder shown in the session list as
// a record of the kind "note" (a folder, a project, a parent, no process).
// The record names its note (`noteId`), the note names its record (the
// front-matter key "session"). The notes folder's lock is never taken while
// the registry lock is held: notes are read and written between the
// registry's short sections.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::control {

class ControlServer;

// The note sessions' refusal of a remote host.
inline constexpr std::string_view note_on_remote_refusal =
    "notes are stored on this computer; they cannot be opened on a remote host";

// The store of the server's notes folder (else the store's own choice),
// the folder made owner-only first.
std::expected<notes::NoteStore, proto::ControlError> note_store(const HandlerContext& server);

// The record of a note session; pure.
proto::SessionRecord note_record(const proto::SessionId& id, const std::string& folder,
                                 std::string_view title, const std::string& note_id,
                                 const std::optional<proto::SessionId>& parent);

// Stores, saves at once and announces a note session record (its project
// made first).
std::expected<void, proto::ControlError> insert_note_record(const HandlerContext& server,
                                                            const proto::SessionRecord& record);

// The note's session record: the one that shows it already, else a new one
// under `session_id`; the note's "session" key then names it.
std::expected<proto::SessionRecord, proto::ControlError> adopt_note(
    const HandlerContext& server, const notes::NoteStore& store, const std::string& note_id,
    const std::optional<std::string>& folder_hint, const std::optional<proto::SessionId>& parent,
    const proto::SessionId& session_id);

// The spawn of kind "note": a new note, or the session of an existing one
// (`noteId`).
MethodResult session_spawn_note(const HandlerContext& server, const proto::SessionSpawnParams& params,
                                const std::optional<proto::SessionId>& preset);

// session.delete_note: the session removed, then its note moved to the trash.
MethodResult session_delete_note(const HandlerContext& server, const proto::SessionIdParams& params);

// Brings the session list and the notes folder into agreement once: notes
// naming a note session without a note get linked back, notes naming no
// session get one. The number of notes that got a new session.
std::expected<std::uint64_t, proto::ControlError> adopt_orphan_notes(const HandlerContext& server);

// Runs `adopt_orphan_notes` once on "pemutald-note-adoption"; returns at once.
void spawn_note_adoption(const std::shared_ptr<ControlServer>& server);

}  // namespace pemu::engine::control
