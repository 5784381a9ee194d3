// Note sessions: spawning them, deleting them with their note, and the
// start-up pass that gives every note written while the daemon was away its
// session.

#include "pemu/engine/control/notes.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/telemetry/session_spawn.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;

// Encodes the text as a JSON string, so quotes and control characters in a caller's id arrive
// escaped in an error message: a"b is shown as "a\"b".
std::string quoted_id(std::string_view text) { return json::to_text(json::Value(std::string(text))); }

// Cuts ASCII blanks from both ends and returns a copy. Text made up of blanks alone gives an empty
// string, which the callers here read as "nothing given".
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    // Both positions are inclusive, hence the + 1: for "  ab " first is 2 and last is 3, which
    // takes two characters.
    return std::string(text.substr(first, last - first + 1));
}

// The first note session that shows the note.
std::optional<proto::SessionRecord> record_of_note(const Registry& registry, std::string_view note_id) {
    // Walks the records in registry order and hands back a copy, so the result stays usable after
    // the lock is released. The caller must hold the registry during the walk.
    for (auto& record : registry.records()) {
        // A note session whose link was lost has an empty note_id and does not match here. That is
        // why adopt_orphan_notes restores links before it adopts anything.
        if (record.kind.id == Registry::notes_agent && record.note_id && *record.note_id == note_id) {
            return record;
        }
    }
    return std::nullopt;
}

// A note spawned under a parent session is credited to that session; without a parent it is
// credited to the user.
notes::Author author_of(const std::optional<proto::SessionId>& parent) {
    return parent ? notes::Author::of_session(parent->value) : notes::Author::user();
}

// Stores, saves and announces the record; the caller holds the registry.
// The record stays when the save fails: the next write that succeeds
// stores it.
std::expected<void, ControlError> store_note_record(const HandlerContext& server, Registry& registry,
                                                    const proto::SessionRecord& record) {
    ensure_published_project(server, registry, record.cwd);
    registry.insert(record);
    // A failed save returns before the announcement below, so this call does not announce a record
    // that did not reach the disk.
    if (auto written = registry.persist_now(); !written) {
        return std::unexpected(io_control_error(written.error()));
    }
    publish_session_updated(server, registry, record.id.value);
    return {};
}

// Costs no more than the check when telemetry is off.
void record_count(pemu::telemetry::StaticText event, std::uint64_t count) {
    if (!pemu::telemetry::is_enabled()) return;
    pemu::telemetry::record(event, pemu::telemetry::Level::info, {{"count", pemu::telemetry::Value::u64(count)}});
}

}  // namespace

// Opens the note folder, making it first if needed. The server's own setting comes before the
// resolved default, and having neither is an error. Each request that needs notes calls this anew,
// so a folder deleted while the daemon runs is made again.
std::expected<notes::NoteStore, ControlError> note_store(const HandlerContext& server) {
    std::optional<std::filesystem::path> folder = server.notes_dir();
    if (!folder) folder = notes::NoteStore::resolve_dir();
    if (!folder) return std::unexpected(ControlError(ControlCode::internal, "no home directory for notes"));
    const std::string path = folder->string();
    if (auto made = platform::private_files::create_dir_all(path); !made) {
        return std::unexpected(io_control_error(made.error()));
    }
    // Set on every call, not just after creation, so a folder that already existed with wider
    // permissions is narrowed to its owner too. The leading 0 makes the number octal.
    if (auto mode = platform::change_mode(path, 0700); !mode) {
        return std::unexpected(io_control_error(mode.error()));
    }
    return notes::NoteStore(*folder);
}

// Builds the record in memory and stores nothing; insert_note_record or adopt_note does that. The
// id must already be chosen, and folder becomes the record's cwd.
proto::SessionRecord note_record(const proto::SessionId& id, const std::string& folder,
                                 std::string_view title, const std::string& note_id,
                                 const std::optional<proto::SessionId>& parent) {
    proto::SessionRecord record = new_record(id, Registry::notes_agent, folder);
    const std::string shown = trimmed(title);
    // A blank title gets the placeholder and keeps the title source that new_record gave it. The
    // source is marked as named for the user just when there is a real title, so the placeholder
    // does not pass for a chosen name.
    if (shown.empty()) {
        record.title = "Untitled";
    } else {
        record.title = shown;
        record.title_source = proto::TitleSource::named_for_user;
    }
    record.parent = parent;
    // From here on, the fields that new_record filled for a session in general are set to what a
    // note needs: no branch, idle from the start, and nothing to resume.
    record.git_branch.reset();
    record.status = proto::SessionStatus::idle();
    record.resumability = proto::Resumability::not_resumable;
    record.note_id = note_id;
    return record;
}

// Takes the registry itself, for callers that do not hold it. adopt_note already holds it when it
// inserts, so it calls store_note_record directly.
std::expected<void, ControlError> insert_note_record(const HandlerContext& server,
                                                     const proto::SessionRecord& record) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    return store_note_record(server, **guard, record);
}

// Returns the session that shows the note, making one if there is none, and sees to it that the
// note's front matter names that session. The given session_id is used just for a new record, so
// the returned record may carry another id. A repeat is harmless: it finds the record and goes
// straight to the link.
std::expected<proto::SessionRecord, ControlError> adopt_note(
    const HandlerContext& server, const notes::NoteStore& store, const std::string& note_id,
    const std::optional<std::string>& folder_hint, const std::optional<proto::SessionId>& parent,
    const proto::SessionId& session_id) {
    auto meta = store.meta(note_id);
    if (!meta) {
        if (meta.error().kind == platform::ErrorKind::not_found) {
            return std::unexpected(ControlError(ControlCode::not_found, "no note " + quoted_id(note_id)));
        }
        if (meta.error().kind == platform::ErrorKind::invalid_input) {
            return std::unexpected(ControlError(ControlCode::bad_request, "invalid note id " + quoted_id(note_id)));
        }
        return std::unexpected(io_control_error(meta.error()));
    }
    std::optional<proto::SessionRecord> found;
    {
        // Held for this look alone. The folder checks below touch the file system, and other
        // requests should not wait for the registry meanwhile.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        found = record_of_note(**guard, note_id);
    }
    if (!found) {
        std::string folder;
        // The note's own project comes first, then the caller's hint, then the home folder. Each
        // must be a folder now, so a project that has since been deleted falls through to the next
        // choice.
        if (meta->project && is_folder(*meta->project)) {
            folder = *meta->project;
        } else if (folder_hint && is_folder(*folder_hint)) {
            folder = *folder_hint;
        } else if (server.environment().home && is_folder(*server.environment().home)) {
            folder = *server.environment().home;
        } else {
            return std::unexpected(ControlError(ControlCode::internal, "no folder to place the note in"));
        }
        proto::SessionRecord fresh = note_record(session_id, folder, meta->display_title(), note_id, parent);
        // The note keeps its own dates instead of the moment of adoption. Creation is stored in
        // seconds and the record wants milliseconds, so 1700 becomes 1700000; the modification
        // time is in milliseconds already.
        fresh.created_at = proto::DateMillis(static_cast<double>(meta->created_secs) * 1000.0);
        fresh.updated_at = proto::DateMillis(static_cast<double>(meta->modified_ms));
        {
            // Another request (or the start-up pass) may have adopted the
            // note while it was read.
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            // Repeats the earlier look, since the lock was released in between. If another adopter
            // won, its record is used and fresh is dropped.
            found = record_of_note(**guard, note_id);
            if (!found) {
                // Inserted under this same hold, so that no second adopter
                // can slip in between the look and the insert.
                if (auto stored = store_note_record(server, **guard, fresh); !stored) {
                    return std::unexpected(std::move(stored.error()));
                }
                // Prefers the registry's copy to the local one, so the caller sees the record as
                // it was stored.
                found = (*guard)->record(fresh.id.value).value_or(fresh);
            }
        }
    }
    // The file is written only when its link is missing or names another session. This runs after
    // the registry is released. If the write fails, the record stays, and the next call finds it
    // and tries the link again.
    if (!meta->session || *meta->session != found->id.value) {
        const std::string link = found->id.value;
        auto linked = store.update<bool>(note_id, notes::Author::user(), [&](notes::Note& note) -> notes::Result<bool> {
            note.front.set("session", link);
            return true;
        });
        if (!linked) return std::unexpected(io_control_error(linked.error()));
    }
    return *found;
}

// Spawns a note session in one of two ways. With a note_id it adopts the existing note; without
// one it writes a new note file and then stores a record for it. A note runs no agent on another
// host and has no worktree, so both requests are refused before anything is touched.
MethodResult session_spawn_note(const HandlerContext& server, const proto::SessionSpawnParams& params,
                                const std::optional<proto::SessionId>& preset) {
    if (params.host) return fail(ControlCode::bad_request, std::string(note_on_remote_refusal));
    if (params.new_worktree.value_or(false)) return fail(ControlCode::bad_request, "a note has no worktree");
    const auto started = std::chrono::steady_clock::now();
    // Measures from started to the moment of the call, so it belongs at the end of each successful
    // path.
    const auto recorded = [&](const proto::SessionRecord& spawned, bool concurrent) {
        telemetry::record_session_spawn(spawned, telemetry::SpawnMode::fresh,
                                        std::chrono::steady_clock::now() - started, concurrent);
    };
    auto store = note_store(server);
    if (!store) return std::unexpected(std::move(store.error()));
    // An id fixed by the caller is used as it stands, which lets the caller know the session
    // before it exists.
    const proto::SessionId id = preset ? *preset : next_session_id();
    const std::string cwd = trimmed(params.cwd);
    if (params.note_id) {
        std::optional<std::string> hint;
        // A blank cwd counts as no hint. In this path cwd is a fallback, so one that is not a
        // folder does not fail the request as it does for a new note below.
        if (!cwd.empty()) hint = cwd;
        auto adopted = adopt_note(server, *store, *params.note_id, hint, params.parent, id);
        if (!adopted) return std::unexpected(std::move(adopted.error()));
        if (pemu::telemetry::is_enabled()) {
            // The lock is taken for the telemetry alone. If the registry is poisoned the
            // measurement is skipped, because the adoption has already succeeded.
            auto guard = server.registry()->lock_unless_poisoned();
            if (guard) recorded(*adopted, (*guard)->other_live_agent(adopted->id.value));
        }
        return record::write_value(*adopted);
    }
    if (!is_folder(cwd)) return fail(ControlCode::cwd_missing, "cwd " + quoted_id(cwd) + " is not a directory");
    const std::string title = trimmed(params.title.value_or(""));
    // The added newline puts an empty line ahead of the prompt, so the prompt's own first line is
    // not the first line of the parsed text. Just the blocks are kept; the title comes from the
    // parameters.
    notes::markdown::Parsed body = notes::markdown::parse("\n" + params.initial_prompt.value_or(""));
    notes::Document doc = notes::Document::make(title, std::move(body.doc.blocks));
    // The file comes before the record, because the record needs the note id that creation returns
    // in first. The session id goes into the call, so the two can refer to each other.
    auto created = store->create_for_session(std::move(doc), cwd, id.value, author_of(params.parent));
    if (!created) return std::unexpected(io_control_error(created.error()));
    proto::SessionRecord record = note_record(id, cwd, title, created->first, params.parent);
    if (auto stored = insert_note_record(server, record); !stored) return std::unexpected(std::move(stored.error()));
    // insert_note_record has released its own hold by now, so the registry is taken again to read
    // the stored record back. If the record has gone in between, the local copy answers.
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    const proto::SessionRecord spawned = (*guard)->record(id.value).value_or(record);
    recorded(spawned, (*guard)->other_live_agent(id.value));
    return record::write_value(spawned);
}

// Removes the session first and then moves its note to the trash. The note id is copied out under
// the lock, because the record that holds it is gone after the removal.
MethodResult session_delete_note(const HandlerContext& server, const proto::SessionIdParams& params) {
    const std::string& id = params.session_id.value;
    std::optional<std::string> note_id;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto record = (*guard)->record(id);
        if (!record) return fail(ControlCode::not_found, id);
        if (record->kind.id != Registry::notes_agent) {
            return fail(ControlCode::bad_request, "session " + quoted_id(id) + " is not a note");
        }
        note_id = record->note_id;
    }
    // Opened before the removal, so that an unusable note folder fails the request while session
    // and note are both still there.
    auto store = note_store(server);
    if (!store) return std::unexpected(std::move(store.error()));
    // Goes through the ordinary removal method, with the registry already released. If it refuses,
    // its error is passed on and the note stays where it is.
    auto removed = server.dispatch_method("session.remove", record::write_value(params));
    if (!removed) return removed;
    // A record without a link has no file to trash, and removing the session completes the
    // request.
    if (note_id) {
        auto trashed = store->trash(*note_id);
        // A note already gone leaves nothing to trash.
        if (!trashed && trashed.error().kind != platform::ErrorKind::not_found) {
            return std::unexpected(io_control_error(trashed.error()));
        }
    }
    return json::Value(json::Object{});
}

// Works in three stages: restore lost links on existing records, collect the notes that have a
// session, then adopt the rest. The result counts just the notes with no session in that
// collection; restored links are counted separately in telemetry.
std::expected<std::uint64_t, ControlError> adopt_orphan_notes(const HandlerContext& server) {
    auto store = note_store(server);
    if (!store) return std::unexpected(std::move(store.error()));

    // Records that lost their note link get it back from the note that
    // names them; the newest note first wins.
    auto listed = store->list();
    if (!listed) return std::unexpected(io_control_error(listed.error()));
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        std::uint64_t relinked = 0;
        for (const notes::NoteMeta& note : *listed) {
            if (!note.session) continue;
            auto record = registry.record(*note.session);
            // Skips sessions that are gone, are not notes, or have a link. Since each relink is
            // stored at once, a second note naming the same session finds note_id set and is
            // passed over.
            if (!record || record->kind.id != Registry::notes_agent || record->note_id) continue;
            record->note_id = note.id;
            // An exited note session goes back to idle once it has its note again; other states
            // are left as they are.
            if (record->status.which == proto::SessionStatus::Case::exited) record->status = proto::SessionStatus::idle();
            registry.insert_record(*record);
            publish_session_updated(server, registry, record->id.value);
            ++relinked;
        }
        // One save covers the whole batch, and a pass that relinked nothing writes nothing.
        if (relinked > 0) {
            if (auto written = registry.persist_now(); !written) {
                return std::unexpected(io_control_error(written.error()));
            }
            record_count("notes.relinked", relinked);
        }
    }

    // Read afresh, so links written to notes since the first listing are taken into account.
    listed = store->list();
    if (!listed) return std::unexpected(io_control_error(listed.error()));
    std::vector<notes::NoteMeta> oldest_first = std::move(*listed);
    // Oldest first, with the id deciding between notes of the same second, so the order does not
    // depend on the listing. Notes (5, b), (5, a) and (3, c) come out as c, a, b.
    std::stable_sort(oldest_first.begin(), oldest_first.end(), [](const notes::NoteMeta& a, const notes::NoteMeta& b) {
        if (a.created_secs != b.created_secs) return a.created_secs < b.created_secs;
        return a.id < b.id;
    });
    std::set<std::string, std::less<>> linked;
    {
        // A snapshot: the lock must be released before the loop, because adopt_note takes it
        // itself and looks again before it inserts.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        for (const auto& record : (*guard)->records()) {
            if (record.kind.id == Registry::notes_agent && record.note_id) linked.insert(*record.note_id);
        }
    }
    std::uint64_t adopted = 0;
    for (const notes::NoteMeta& note : oldest_first) {
        // A note that names a session (even a removed one) keeps to it.
        if (note.session) continue;
        const bool was_linked = linked.contains(note.id);
        // An archived note without a session is left alone. One that a session already shows goes
        // on, so that its file gets the missing link.
        if (note.archived && !was_linked) continue;
        auto done = adopt_note(server, *store, note.id, std::nullopt, std::nullopt, next_session_id());
        // One note that cannot be adopted must not hold up the others, so its error code is
        // recorded and the loop goes on.
        if (!done) {
            if (pemu::telemetry::is_enabled()) {
                pemu::telemetry::record("notes.adopt_failed", pemu::telemetry::Level::info,
                                  {{"code", pemu::telemetry::Value::text(done.error().code)}});
            }
            continue;
        }
        // A note that was linked before only had the session written into its file, so it is not
        // counted as adopted.
        if (!was_linked) ++adopted;
    }
    return adopted;
}

// Runs the pass on a thread of its own, so start-up does not wait for it. The lambda holds a
// shared pointer, which keeps the server alive until the pass ends. It does not look at its stop
// token, so a pass that has begun runs through.
void spawn_note_adoption(const std::shared_ptr<ControlServer>& server) {
    try {
        (void)server->threads()->start("pemutald-note-adoption", [server](std::stop_token) {
            auto adopted = adopt_orphan_notes(*server);
            // A failed pass and one that adopted nothing both go without this record.
            if (adopted && *adopted > 0) record_count("notes.adopted", *adopted);
        });
    } catch (const std::system_error&) {
        // Without the pass the notes get their sessions when next opened.
    }
}

}  // namespace pemu::engine::control
