// The note tools of the bridge: listing, reading, links and history, and the
// three tools that change an existing note inside one locked update of the
// notes store. Nothing is kept between calls.

#include "pemu/mcp/notes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "pemu/mcp/policy.hpp"
#include "pemu/notes/handoff.hpp"
#include "pemu/notes/history.hpp"
#include "pemu/notes/text_edit.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::mcp::notes {

namespace {

namespace pn = pemu::notes;

// Limits append in write_note and the markdown of create_note and replace_section, counted in
// bytes. The error texts spell the number out, so they have to change with it.
constexpr std::size_t kMaxAppendBytes = 65'536;
// Counted in decoded characters, not bytes; the message in write_note repeats the number.
constexpr std::size_t kMaxEntryChars = 500;
// Caps only the rows in read_note; backlinks_total still gives the full count.
constexpr std::size_t kReadBacklinks = 20;
// Applied to the outgoing links and to the backlinks separately, so a reply can hold 200 rows in
// all.
constexpr std::size_t kLinkRows = 100;
constexpr std::size_t kUnlinkedMentions = 20;
constexpr std::size_t kHistoryRows = 50;
constexpr std::string_view kUndo = "Every earlier version is kept: note_history lists them, and the person can restore one.";
constexpr std::string_view kRestore =
    "Only the person can restore a version, from the app (Version history\xe2\x80\xa6) or `pemutal note restore`.";
constexpr std::string_view kLooseMatch =
    "ignoring table spacing: Pemu re-aligns tables after each change, so your text matched one row once spaces "
    "around | were ignored";
constexpr std::string_view kUnlinkedHint =
    "No single note has these titles, so they stay as text. Check the title with list_notes, or pass the note's "
    "id: [[<id>]].";

// Maps the agent id found in session records to the word used in chip labels and as the kind of a
// new session; ids other than this one pass through unchanged.
std::string offered(std::string_view kind) { return kind == "claude-code" ? std::string("claude") : std::string(kind); }

// The agent running in the foreground takes precedence over the kind the session was created with.
// The reference points into the record, so it must not outlive it.
const proto::AgentKind& agent_of(const proto::SessionRecord& r) { return r.foreground_agent ? *r.foreground_agent : r.kind; }

// A non-negative integer argument.
std::optional<std::uint64_t> count_argument(const json::Value& arguments, std::string_view key) {
    const json::Value* v = arguments.find(key);
    const json::Number* n = v ? v->if_number() : nullptr;
    // An absent key, a string such as "2", a negative number and a fraction all count as not
    // given, so callers fall back to their default instead of failing.
    if (!n || !n->is_u64()) return std::nullopt;
    return n->u64();
}

// Returns absent both for a missing key and for a value that is not a boolean, so "true" in quotes
// does not switch a flag on.
bool flag_argument(const json::Value& arguments, std::string_view key, bool absent) {
    const json::Value* v = arguments.find(key);
    const bool* b = v ? v->if_bool() : nullptr;
    return b ? *b : absent;
}

json::Value strings(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
}

// Keeps two cases apart. Without a snapshot nothing is known about the session, so only its id is
// given; with a snapshot that lacks it, missing is set to true.
json::Value linked_session(const std::string& id, const std::expected<proto::SessionListResult, std::string>& snapshot) {
    if (!snapshot) return json::Object{{"id", json::Value(id)}};
    for (const auto& r : snapshot->sessions) {
        if (r.id.value == id) return session_fact(r);
    }
    return json::Object{{"id", json::Value(id)}, {"missing", json::Value(true)}};
}

std::string session_chip_label(const proto::SessionRecord& r) {
    return pn::session_label(offered(agent_of(r).id), r.title);
}

// Differs from the chip label in using the display name of the agent, as this text signs an entry
// in the note.
std::string entry_label(const proto::SessionRecord& r) {
    return pn::session_label(pn::agent_display_name(agent_of(r).id), r.title);
}

// Carries a changed note title over to the session that shows the note. Nothing happens when the
// note has no session. The result of the request is dropped on purpose: the note is already
// written, and a failed rename must not make that look like a failure.
void retitle_note_session(const Bridge& bridge, const std::vector<proto::SessionRecord>& sessions,
                          std::string_view note_id, std::string_view title) {
    const auto map = note_sessions(sessions);
    const auto it = map.find(note_id);
    if (it == map.end()) return;
    // A title of "  Plan " becomes "Plan", and one made of spaces becomes "Untitled". The
    // comparison comes after this, so no request is sent when the session already has the
    // resulting name.
    std::string wanted(proto::unicode::trim(title));
    if (wanted.empty()) wanted = "Untitled";
    if (it->second->title == wanted) return;
    (void)bridge.request("session.rename",
                         json::Object{{"sessionID", json::Value(it->second->id.value)}, {"title", json::Value(wanted)}},
                         std::chrono::seconds(3));
}

// Takes the first entry of the history as the newest. An unreadable or empty history gives
// nothing, and change_note then reports the version as null.
std::optional<std::uint64_t> newest_version(const pn::NoteStore& store, std::string_view id) {
    auto versions = store.history().list(id);
    if (!versions || versions->empty()) return std::nullopt;
    return versions->front().time_ms;
}

// What every tool that names one note does first: the store, the sessions
// as the daemon lists them (an error when it cannot), and the note that the
// "note" argument names.
struct Named {
    pn::NoteStore store;
    std::expected<proto::SessionListResult, std::string> snapshot;
    pn::NoteMeta note;
};

// A failed snapshot is kept in the result and does not end the call, so a note can still be found
// by its id or title while the daemon is away. Each tool decides for itself whether it can go on
// without sessions. A missing "note" argument or an unresolved note is an error.
std::expected<Named, std::string> named_note(const Bridge& bridge, const json::Value& arguments) {
    auto store = note_store(bridge);
    if (!store) return std::unexpected(store.error());
    auto snapshot = bridge.snapshot();
    auto argument = required_string(arguments, "note");
    if (!argument) return std::unexpected(argument.error());
    auto meta = resolve_note(bridge, *store, *argument, snapshot ? &snapshot->sessions : nullptr);
    if (!meta) return std::unexpected(meta.error());
    return Named{std::move(*store), std::move(snapshot), std::move(*meta)};
}

// What every changing tool does first: the store, the snapshot, the note,
// the write check and the listing that wiki links resolve against.
struct Target {
    pn::NoteStore store;
    proto::SessionListResult snapshot;
    pn::NoteMeta note;
    std::vector<pn::NoteMeta> listing;
};

std::expected<Target, std::string> writable_target(const Bridge& bridge, const json::Value& arguments) {
    auto named = named_note(bridge, arguments);
    if (!named) return std::unexpected(named.error());
    pn::NoteStore& store = named->store;
    auto& snapshot = named->snapshot;
    pn::NoteMeta& meta = named->note;
    // Without a snapshot the policy has no facts to judge by.
    proto::SessionListResult facts = snapshot ? std::move(*snapshot) : proto::SessionListResult{};
    // Has to come before the return below, which moves facts and meta away.
    if (auto allowed = authorize_note_write(bridge, facts, meta); !allowed) return std::unexpected(allowed.error());
    // Read before the store is moved into the result. A failed listing does not stop the edit; it
    // goes on with an empty one.
    auto listing = store.list();
    return Target{std::move(store), std::move(facts), std::move(meta), listing ? std::move(*listing) : std::vector<pn::NoteMeta>{}};
}

}  // namespace

// Opens the folder set on the bridge or, without one, the default that NoteStore works out. The
// folder is created if needed, so a first call on a new machine works.
std::expected<pn::NoteStore, std::string> note_store(const Bridge& bridge) {
    std::optional<std::filesystem::path> dir = bridge.notes_folder;
    if (!dir) dir = pn::NoteStore::resolve_dir();
    if (!dir) return std::unexpected(std::string("cannot find a home directory for notes"));
    if (auto made = platform::private_files::create_dir_all(dir->string()); !made) {
        return std::unexpected("cannot open notes: " + made.error().message);
    }
    // Set on each call and not just at creation, so a folder that already existed also ends up
    // open to its owner alone.
    if (auto mode = platform::change_mode(dir->string(), 0700); !mode) {
        return std::unexpected("cannot open notes: " + mode.error().message);
    }
    return pn::NoteStore(*dir);
}

// Turns what the agent wrote into one note. The word "origin" means the note its work was started
// from, the id of a note session means the note of that session, and anything else goes to
// pn::resolve as it stands. sessions may be null when the daemon cannot be reached; the last form
// still works then.
std::expected<pn::NoteMeta, std::string> resolve_note(const Bridge& bridge, const pn::NoteStore& store,
                                                      std::string_view argument,
                                                      const std::vector<proto::SessionRecord>* sessions) {
    std::string key(argument);
    if (argument == "origin") {
        if (!bridge.caller) return std::unexpected(std::string(caller_required_text));
        if (!sessions) return std::unexpected(std::string("\"origin\" needs the Pemu Engine, which is not reachable"));
        const Lineage lineage(*sessions, bridge.caller);
        const proto::SessionRecord* origin = nullptr;
        // Walks the ancestors of the caller in the order Lineage gives and stops at the first note
        // session. If that one has no note id the call fails below; the search does not go on past
        // it.
        for (const proto::SessionRecord* a : lineage.ancestors(*bridge.caller)) {
            if (is_note_session(*a)) {
                origin = a;
                break;
            }
        }
        if (!origin || !origin->note_id) {
            return std::unexpected(std::string("this session was not started from a note (no note session among its ancestors)"));
        }
        key = *origin->note_id;
    } else if (sessions) {
        for (const auto& r : *sessions) {
            if (r.id.value == argument) {
                // The id of an ordinary session leaves key as it was, so it is then looked up like
                // any other text.
                if (is_note_session(r) && r.note_id) key = *r.note_id;
                break;
            }
        }
    }
    auto listed = store.list();
    if (!listed) return std::unexpected("cannot list notes: " + listed.error().message);
    auto found = pn::resolve(*listed, key);
    switch (found.kind) {
        case pn::Resolution::Found: return std::move(found.notes.front());
        case pn::Resolution::NotFound: return std::unexpected("no note matches \"" + key + "\"");
        case pn::Resolution::Ambiguous: {
            // Two notes called Plan are listed as "Plan (id1), Plan (id2)", so the agent can call
            // again with an id without having to list the notes first.
            std::string candidates;
            for (const auto& m : found.notes) {
                if (!candidates.empty()) candidates += ", ";
                candidates += m.display_title() + " (" + m.id + ")";
            }
            return std::unexpected("\"" + key + "\" matches " + std::to_string(found.notes.size()) +
                                   " notes; pass an id: " + candidates);
        }
    }
    // Each case above returns, but the compiler cannot rely on an enum holding only its named
    // values, so the function needs a result here too.
    return std::unexpected("no note matches \"" + key + "\"");
}

// Goes from the calling session to its record and from there, by project id, to the root folder.
// list_notes uses both parts for its "mine" filter, and create_note uses the root as its folder.
std::expected<CallerProject, std::string> caller_project(const Bridge& bridge, const proto::SessionListResult& snapshot) {
    if (!bridge.caller) return std::unexpected(std::string(caller_required_text));
    const proto::SessionRecord* self = nullptr;
    for (const auto& r : snapshot.sessions) {
        if (r.id.value == *bridge.caller) {
            self = &r;
            break;
        }
    }
    if (!self) return std::unexpected("no such session: " + *bridge.caller);
    // The session can outlast its project in the snapshot. That is an error with advice and not an
    // empty filter, which would quietly match the wrong notes.
    for (const auto& p : snapshot.projects) {
        if (p.id == self->project_id) return CallerProject{p.root, p.id.value};
    }
    return std::unexpected("calling session " + *bridge.caller + " has no live project; pass project:\"all\" or a path");
}

// Collects the facts the policy judges a write by: the session that shows the note, if there is
// one, and the sessions mentioned in it. The decision itself is left to McpPolicy; the changing
// tools come here through writable_target before they touch the file.
std::expected<void, std::string> authorize_note_write(const Bridge& bridge, const proto::SessionListResult& snapshot,
                                                      const pn::NoteMeta& note) {
    const auto map = note_sessions(snapshot.sessions);
    std::optional<std::string> note_session;
    if (const auto it = map.find(note.id); it != map.end()) note_session = it->second->id.value;
    std::vector<std::string> mentioned;
    for (const auto& t : note.mentions) {
        if (t.kind == pn::MentionTarget::Session) mentioned.push_back(t.id);
    }
    auto policy = McpPolicy::create(snapshot.sessions, snapshot.projects, bridge.caller);
    if (!policy) return std::unexpected(policy.error());
    auto allowed = policy->authorize(action::WriteNote{std::move(note_session), std::move(mentioned)});
    if (!allowed) return std::unexpected(allowed.error());
    return {};
}

// The part that list_notes and read_note have in common, built from the metadata alone so that a
// listing need not load each note.
json::Value note_row(const pn::NoteMeta& m) {
    json::Array mentions;
    for (const auto& t : m.mentions) {
        // Each mention is an object with one key, which tells its kind: {"note": id} or
        // {"session": id}.
        mentions.emplace_back(json::Object{{t.kind == pn::MentionTarget::Note ? "note" : "session", json::Value(t.id)}});
    }
    return json::Object{
        {"id", json::Value(m.id)},
        {"title", json::Value(m.display_title())},
        {"snippet", json::Value(m.snippet)},
        {"project", m.project ? json::Value(*m.project) : json::Value(nullptr)},
        {"pinned", json::Value(m.pinned)},
        {"archived", json::Value(m.archived)},
        {"modified_ms", json::Value(m.modified_ms)},
        {"todos", json::Object{{"done", json::Value(m.todos_done)},
                               {"total", json::Value(m.todos_total)},
                               {"open", json::Value(static_cast<std::uint64_t>(m.open_todos.size()))}}},
        {"mentions", json::Value(std::move(mentions))},
    };
}

json::Value reference_row(const pn::Reference& r) {
    return json::Object{{"note", json::Value(r.note)},
                        {"title", json::Value(r.title)},
                        {"block", json::Value(r.block)},
                        {"context", json::Value(r.context)}};
}

json::Value session_fact(const proto::SessionRecord& record) {
    json::Value view = compact(record);
    // Both conditions are needed: an archived session is not live whatever its status says, and
    // one that has exited is not live even when it was never archived.
    view.as_object().insert_or_assign("live", json::Value(!record.archived_at && status_name(record.status) != "exited"));
    return view;
}

// Maps each note id to one session. The values point into the given vector, so it must outlive the
// map and must not be changed meanwhile.
std::map<std::string, const proto::SessionRecord*, std::less<>> note_sessions(const std::vector<proto::SessionRecord>& sessions) {
    std::map<std::string, const proto::SessionRecord*, std::less<>> out;
    for (const auto& r : sessions) {
        if (!is_note_session(r) || !r.note_id) continue;
        auto it = out.find(*r.note_id);
        if (it == out.end()) {
            out.emplace(*r.note_id, &r);
        } else if (it->second->archived_at) {
            // A later session takes over only from an archived one. For an archived A followed by
            // live B and C the result is B: it replaces A, and C no longer finds an archived
            // entry. If all are archived, the last one stays.
            it->second = &r;
        }
    }
    return out;
}

// Adds its keys only when there is something to report, so a reply without wiki links does not
// grow. The hint goes with the unlinked titles, since it tells how to repair them.
void add_wiki_report(json::Object& reply, const pn::WikiRewrite& report) {
    if (!report.linked_notes.empty()) reply.insert_or_assign("linked_notes", strings(report.linked_notes));
    if (!report.unlinked_titles.empty()) {
        reply.insert_or_assign("unlinked_titles", strings(report.unlinked_titles));
        reply.insert_or_assign("unlinked_hint", json::Value(kUnlinkedHint));
    }
}

// Resolves the filters first and then runs each note of the listing through them. A note has to
// pass all the filters given. The daemon is needed only for "mine", for mentions and for some
// forms of links_to; otherwise the list comes back without session ids.
Reply list_notes(const Bridge& bridge, const json::Value& arguments) {
    auto store = note_store(bridge);
    if (!store) return std::unexpected(store.error());
    auto listed = store->list();
    if (!listed) return std::unexpected("cannot list notes: " + listed.error().message);
    // Inside a session the default is the caller's own project; outside there is none to go by, so
    // all notes are listed.
    const std::string project = optional_string(arguments, "project").value_or(bridge.caller ? "mine" : "all");
    const auto mentions = optional_string(arguments, "mentions");
    const auto query = optional_string(arguments, "query");
    const auto links_to = optional_string(arguments, "links_to");
    const bool include_archived = flag_argument(arguments, "include_archived", false);
    std::size_t limit = 50;
    // Out-of-range values are pulled in and not refused: 0 becomes 1 and 500 becomes 200.
    if (auto n = count_argument(arguments, "limit")) limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 200));

    // Unset means that no such filter was asked for, while an empty set means that nothing links
    // to the note and lets no note through.
    std::optional<std::set<std::string, std::less<>>> link_filter;
    std::optional<std::string> links_to_id;
    if (links_to) {
        auto first = bridge.snapshot();
        auto target = resolve_note(bridge, *store, *links_to, first ? &first->sessions : nullptr);
        if (!target) return std::unexpected(target.error());
        auto index = pn::LinkIndex::read(*store);
        if (!index) return std::unexpected("cannot read notes: " + index.error().message);
        // Switches the filter on before the loop, so that a note without any backlinks gives an
        // empty result and not the full list.
        link_filter.emplace();
        for (std::string_view from : index->linking_notes(target->id)) link_filter->emplace(from);
        links_to_id = target->id;
    }
    auto snapshot = bridge.snapshot();
    std::optional<std::string> filter_path, filter_project;
    if (project == "mine") {
        if (!snapshot) return std::unexpected("this filter needs the Pemu Engine: " + snapshot.error());
        auto mine = caller_project(bridge, *snapshot);
        if (!mine) return std::unexpected(mine.error());
        filter_path = mine->root;
        filter_project = mine->id;
    } else if (project != "all") {
        // Any other word is taken as a folder path and compared with same_path below; it is not
        // checked for existence.
        filter_path = project;
    }
    const auto sessions_of = snapshot ? note_sessions(snapshot->sessions)
                                      : std::map<std::string, const proto::SessionRecord*, std::less<>>{};
    // The sessions whose mention counts for the filter, each with the reason reported as
    // mentioned_via. A note that mentions an ancestor of the session reaches it too.
    std::map<std::string, std::string, std::less<>> reach;
    if (mentions) {
        std::string who = *mentions;
        if (who == "me") {
            if (!bridge.caller) return std::unexpected(std::string(caller_required_text));
            who = *bridge.caller;
        }
        if (!snapshot) return std::unexpected("this filter needs the Pemu Engine: " + snapshot.error());
        // Entered before the ancestors, because emplace keeps an existing entry and so "self"
        // cannot be replaced.
        reach.emplace(who, "self");
        const Lineage lineage(snapshot->sessions, bridge.caller);
        for (const auto* a : lineage.ancestors(who)) reach.emplace(a->id.value, "ancestor");
    }
    // Only the query is lowered here; search_text is searched as the store supplies it.
    const std::string lowered_query = query ? proto::unicode::to_lower(*query) : std::string{};
    json::Array rows;
    std::uint64_t total = 0;
    for (const pn::NoteMeta& m : *listed) {
        const auto session = sessions_of.find(m.id);
        const proto::SessionRecord* note_session = session == sessions_of.end() ? nullptr : session->second;
        // A note counts as archived when either its own mark or its session says so.
        if (!include_archived && (m.archived || (note_session && note_session->archived_at))) continue;
        if (filter_path) {
            const bool same = m.project && same_path(*m.project, *filter_path);
            // Applies only to "mine", where the project id is known. It lets in a note that
            // carries no project path of its own but whose session belongs to the project.
            const bool by_session = filter_project && note_session && note_session->project_id.value == *filter_project;
            if (!same && !by_session) continue;
        }
        if (query && m.search_text.find(lowered_query) == std::string::npos) continue;
        if (link_filter && !link_filter->contains(m.id)) continue;
        std::optional<std::string> via;
        if (mentions) {
            for (const auto& t : m.mentions) {
                if (t.kind != pn::MentionTarget::Session) continue;
                if (auto it = reach.find(t.id); it != reach.end()) {
                    // The first matching mention in the note decides the reason, so a note that
                    // mentions an ancestor before the session itself is reported as "ancestor".
                    via = it->second;
                    break;
                }
            }
            if (!via) continue;
        }
        ++total;
        // The loop goes on counting after the rows are full. With a limit of 50 and 73 matches the
        // reply has 50 rows, a total of 73 and truncated set.
        if (rows.size() >= limit) continue;
        json::Value row = note_row(m);
        if (note_session) row.as_object().insert_or_assign("session_id", json::Value(note_session->id.value));
        if (via) row.as_object().insert_or_assign("mentioned_via", json::Value(*via));
        rows.push_back(std::move(row));
    }
    // Compared now because the next statement moves rows away.
    const bool truncated = rows.size() < total;
    json::Object reply{{"notes", json::Value(std::move(rows))},
                       {"total", json::Value(total)},
                       {"truncated", json::Value(truncated)},
                       {"project", filter_path ? json::Value(*filter_path) : json::Value(nullptr)},
                       {"notes_dir", json::Value(store->dir().string())}};
    if (links_to_id) reply.insert_or_assign("links_to", json::Value(*links_to_id));
    return json::Value(std::move(reply));
}

// Puts together the text of one note with its to-dos, mentions and backlinks. Sessions are an
// extra: without the daemon the reply still comes, with bare session ids and the reason under
// sessions_unavailable.
Reply read_note(const Bridge& bridge, const json::Value& arguments) {
    auto named = named_note(bridge, arguments);
    if (!named) return std::unexpected(named.error());
    pn::NoteStore& store = named->store;
    auto& snapshot = named->snapshot;
    pn::NoteMeta& meta = named->note;
    // The metadata found so far does not hold the blocks, so the note itself is loaded.
    auto note = store.load(meta.id);
    if (!note) return std::unexpected("cannot read note " + meta.id + ": " + note.error().message);

    json::Array todos;
    for (const pn::TodoRef& t : pn::handoff::todos(*note)) {
        json::Array linked;
        for (const auto& s : t.sessions) linked.push_back(linked_session(s, snapshot));
        todos.emplace_back(json::Object{{"index", json::Value(t.index)},
                                        {"text", json::Value(t.text)},
                                        {"checked", json::Value(t.checked)},
                                        {"sessions", json::Value(std::move(linked))}});
    }
    // Serves twice: for the titles of mentioned notes here and as the list of files to index for
    // backlinks below.
    const std::vector<pn::NoteMeta> listing = store.list().value_or(std::vector<pn::NoteMeta>{});
    json::Array mentions;
    for (std::size_t i = 0; i < note->doc.blocks.size(); ++i) {
        const pn::Block& b = note->doc.blocks[i];
        for (const pn::Mention& m : pn::in_block(b)) {
            // start and end are offsets into the text of the block with end left out, so a mention
            // from 4 to 9 gives the five bytes from offset 4 on.
            json::Object entry{{"label", json::Value(b.text.substr(static_cast<std::size_t>(m.start),
                                                                   static_cast<std::size_t>(m.end - m.start)))},
                               {"block", json::Value(static_cast<std::uint64_t>(i))}};
            if (m.target.kind == pn::MentionTarget::Note) {
                const auto it = std::find_if(listing.begin(), listing.end(), [&](const pn::NoteMeta& n) { return n.id == m.target.id; });
                entry.insert_or_assign("note", it == listing.end()
                                                   ? json::Value(json::Object{{"id", json::Value(m.target.id)}, {"missing", json::Value(true)}})
                                                   : json::Value(json::Object{{"id", json::Value(m.target.id)}, {"title", json::Value(it->display_title())}}));
            } else {
                entry.insert_or_assign("session", linked_session(m.target.id, snapshot));
            }
            mentions.emplace_back(std::move(entry));
        }
    }
    json::Value reply = note_row(meta);
    // Refers to the object inside reply, so what is added through it below ends up in the reply.
    // reply must not be assigned anew while it is in use.
    json::Object& object = reply.as_object();
    if (snapshot) {
        const auto map = note_sessions(snapshot->sessions);
        if (const auto it = map.find(meta.id); it != map.end()) object.insert_or_assign("session", session_fact(*it->second));
    }
    object.insert_or_assign("markdown", json::Value(pn::text_edit::body(*note)));
    object.insert_or_assign("path", json::Value(meta.path.string()));
    object.insert_or_assign("todos", json::Value(std::move(todos)));
    object.insert_or_assign("mentions", json::Value(std::move(mentions)));
    // The index is filled here by hand so that the note already in memory is used as loaded, and
    // so that another note that cannot be read is left out without failing the call.
    pn::LinkIndex index;
    for (const pn::NoteMeta& m : listing) {
        if (m.id == meta.id) {
            index.upsert_doc(m.id, note->doc);
        } else if (auto other = store.load(m.id)) {
            index.upsert_doc(m.id, other->doc);
        }
    }
    const auto backlinks = index.backlinks(meta.id);
    json::Array rows;
    for (std::size_t i = 0; i < backlinks.size() && i < kReadBacklinks; ++i) rows.push_back(reference_row(backlinks[i]));
    object.insert_or_assign("backlinks", json::Value(std::move(rows)));
    object.insert_or_assign("backlinks_total", json::Value(static_cast<std::uint64_t>(backlinks.size())));
    if (!snapshot) object.insert_or_assign("sessions_unavailable", json::Value(snapshot.error()));
    return reply;
}

// Shows the links of one note in both directions, with plain-text mentions and a graph on request.
// The whole folder is read into the index first, since backlinks can come from any note; unlike in
// read_note, a failure to read it ends the call.
Reply note_links(const Bridge& bridge, const json::Value& arguments) {
    auto named = named_note(bridge, arguments);
    if (!named) return std::unexpected(named.error());
    pn::NoteStore& store = named->store;
    pn::NoteMeta& meta = named->note;
    auto index = pn::LinkIndex::read(store);
    if (!index) return std::unexpected("cannot read notes: " + index.error().message);
    json::Array links;
    // Borrowed from the index, which has to stay alive through the loop.
    const auto& outgoing = index->outgoing(meta.id);
    for (std::size_t i = 0; i < outgoing.size() && i < kLinkRows; ++i) {
        const pn::OutLink& l = outgoing[i];
        json::Object row{{"note", json::Value(l.note)}, {"label", json::Value(l.label)}, {"block", json::Value(l.block)},
                         {"context", json::Value(l.context)}};
        // A link whose target has no title in the index points at a note that is not there, and is
        // marked as missing instead of being dropped.
        if (auto title = index->title(l.note)) {
            row.insert_or_assign("title", json::Value(*title));
        } else {
            row.insert_or_assign("missing", json::Value(true));
        }
        links.emplace_back(std::move(row));
    }
    const auto backlinks = index->backlinks(meta.id);
    json::Array back;
    for (std::size_t i = 0; i < backlinks.size() && i < kLinkRows; ++i) back.push_back(reference_row(backlinks[i]));
    json::Object reply{{"note", json::Value(meta.id)},
                       {"title", json::Value(meta.display_title())},
                       {"links", json::Value(std::move(links))},
                       {"backlinks", json::Value(std::move(back))},
                       {"backlinks_total", json::Value(static_cast<std::uint64_t>(backlinks.size()))}};
    // On unless the agent turns it off, unlike the other flags here, which start off.
    if (flag_argument(arguments, "unlinked", true)) {
        json::Array unlinked;
        for (const auto& r : index->unlinked_mentions(meta.id, kUnlinkedMentions)) unlinked.push_back(reference_row(r));
        reply.insert_or_assign("unlinked_mentions", json::Value(std::move(unlinked)));
    }
    // The graph is built only when depth is given as a number. 0 is raised to 1 and 9 is lowered
    // to 3, which bounds how far it spreads.
    if (auto depth = count_argument(arguments, "depth")) {
        const auto graph = index->neighborhood(meta.id, std::clamp<std::uint64_t>(*depth, 1, 3));
        json::Array nodes, edges;
        for (const auto& n : graph.nodes) {
            nodes.emplace_back(json::Object{{"note", json::Value(n.note)}, {"title", json::Value(n.title)}, {"links", json::Value(n.links)}});
        }
        for (const auto& [a, b] : graph.edges) {
            // The note holding the link first.
            const auto& x = graph.nodes[a].note;
            const auto& y = graph.nodes[b].note;
            const auto& out_x = index->outgoing(x);
            // The edge names two nodes by position and does not say who links to whom, so the
            // outgoing links of the first are searched. If only node 1 links to node 0, the edge
            // (0, 1) is written as [note 1, note 0]. When both link to each other, the order of
            // the pair is kept.
            const bool x_links = std::any_of(out_x.begin(), out_x.end(), [&](const pn::OutLink& l) { return l.note == y; });
            edges.emplace_back(json::Array{json::Value(x_links ? x : y), json::Value(x_links ? y : x)});
        }
        reply.insert_or_assign("graph", json::Object{{"nodes", json::Value(std::move(nodes))}, {"edges", json::Value(std::move(edges))}});
    }
    return json::Value(std::move(reply));
}

// Has two forms: with a version it returns the text of that one, without it the list of versions.
// The number to pass is the version field of a row, which is the time of that version in
// milliseconds.
Reply note_history(const Bridge& bridge, const json::Value& arguments) {
    auto named = named_note(bridge, arguments);
    if (!named) return std::unexpected(named.error());
    pn::NoteStore& store = named->store;
    pn::NoteMeta& meta = named->note;
    const pn::History history = store.history();
    if (auto version = count_argument(arguments, "version")) {
        auto text = history.read(meta.id, *version);
        if (!text) return std::unexpected("cannot read that version: " + text.error().message);
        return json::Value(json::Object{{"note", json::Value(meta.id)},
                                        {"version", json::Value(*version)},
                                        {"when", json::Value(pn::describe_time(*version))},
                                        {"markdown", json::Value(std::move(*text))}});
    }
    auto versions = history.list(meta.id);
    if (!versions) return std::unexpected("cannot read the history: " + versions.error().message);
    json::Array rows;
    // Only the first 50 are shown; total below still counts them all.
    for (std::size_t i = 0; i < versions->size() && i < kHistoryRows; ++i) {
        const pn::Version& v = (*versions)[i];
        rows.emplace_back(json::Object{{"version", json::Value(v.time_ms)},
                                       {"when", json::Value(pn::describe_time(v.time_ms))},
                                       {"by", json::Value(v.author.describe())},
                                       {"size", json::Value(v.size)},
                                       {"summary", json::Value(v.summary)}});
    }
    return json::Value(json::Object{{"note", json::Value(meta.id)},
                                    {"title", json::Value(meta.display_title())},
                                    {"versions", json::Value(std::move(rows))},
                                    {"total", json::Value(static_cast<std::uint64_t>(versions->size()))},
                                    {"times_are", json::Value("UTC")},
                                    {"restore", json::Value(kRestore)}});
}

// Makes one or more changes to a note in a single update: checking a to-do, linking a session,
// filing an entry and appending text. All arguments are checked before the note is looked up, so a
// bad combination leaves everything as it was. What happened is listed in changes.
Reply write_note(const Bridge& bridge, const json::Value& arguments) {
    const auto todo_index = count_argument(arguments, "todo_index");
    const auto todo_text = optional_string(arguments, "todo");
    const auto entry = optional_string(arguments, "entry");
    const auto append = optional_string(arguments, "append");
    const auto link = optional_string(arguments, "link_session");
    const json::Value* checked_value = arguments.find("checked");
    // A value that is not a boolean is treated as not given, so it cannot uncheck a to-do by
    // mistake.
    const std::optional<bool> checked = checked_value && checked_value->if_bool() ? std::optional<bool>(*checked_value->if_bool()) : std::nullopt;
    // Plain copies for the change below, which g++ cannot see through an
    // optional inside the locked cycle.
    const bool check_wanted = checked.has_value();
    const bool check_to = checked.value_or(false);
    const bool selector = todo_index || todo_text;
    if (todo_index && todo_text) return std::unexpected(std::string("pass todo or todo_index, not both"));
    if (!entry && !checked && !link && !append) {
        return std::unexpected(std::string("write_note needs entry, checked, link_session, or append"));
    }
    // Both act on one to-do, so they mean nothing without a selector. An entry may go without one
    // and then belongs to the note as a whole.
    if (!selector && (checked || link)) return std::unexpected(std::string("checked and link_session need todo or todo_index"));
    // The only thing left at this point is append, which does not use the to-do; the call is
    // refused so that the agent does not believe its text went under it.
    if (selector && !entry && !checked && !link) {
        return std::unexpected(std::string("todo selects a to-do for entry, checked, or link_session; pass one"));
    }
    if (append && append->size() > kMaxAppendBytes) return std::unexpected(std::string("append is larger than 65536 bytes"));
    // The text is decoded before it is measured, so an é, two bytes in UTF-8, counts once against
    // the limit.
    if (entry && platform::utf8::decode_lossy(*entry).size() > kMaxEntryChars) {
        return std::unexpected(std::string(
            "an entry is at most 500 characters: one or two short sentences. Put longer write-ups in a note of their "
            "own with create_note."));
    }
    auto target = writable_target(bridge, arguments);
    if (!target) return std::unexpected(target.error());
    std::string chip;
    if (link) {
        // Looked up before the update starts, so an unknown session is refused while the note is
        // still unchanged.
        auto found = find_session(target->snapshot.sessions, *link);
        if (!found) return std::unexpected(found.error());
        chip = session_chip_label(**found);
    }
    // Stays as the signature when there is no calling session or the snapshot does not have it. A
    // missing label is no reason to refuse the entry.
    std::string label = "@agent";
    std::string author_id;
    if (bridge.caller) {
        author_id = *bridge.caller;
        if (auto self = find_session(target->snapshot.sessions, *bridge.caller)) label = entry_label(**self);
    }
    // Without a selector this holds an empty text, which is not used, because the update looks for
    // a to-do only when selector is set.
    const pn::TodoSelector chosen = todo_index ? pn::TodoSelector{*todo_index} : pn::TodoSelector{todo_text.value_or("")};
    struct Outcome {
        std::optional<std::uint64_t> todo;
        std::vector<std::string> changes;
        pn::WikiRewrite wiki;
    };
    // The history records who made each version: the calling session or, outside one, the user.
    const pn::Author author = bridge.caller ? pn::Author::of_session(*bridge.caller) : pn::Author::user();
    // The to-do is found in the note passed to the callback and not in the metadata read earlier,
    // so the choice is made against the text that will be changed.
    auto updated = target->store.update<Outcome>(target->note.id, author, [&](pn::Note& note) -> pn::Result<Outcome> {
        Outcome out;
        // Has to be taken before the first change; link_new_blocks compares against it to tell
        // which blocks are new, so that older text is left alone.
        const auto earlier = pn::block_texts(note);
        if (selector) {
            auto found = pn::handoff::find_todo(note, chosen);
            if (!found) return platform::fail(platform::ErrorKind::invalid_input, found.error());
            out.todo = *found;
        }
        // The change is listed only when set_checked reports one, so changes shows what was done
        // and not what was asked.
        if (check_wanted && out.todo && pn::handoff::set_checked(note, *out.todo, check_to)) {
            out.changes.emplace_back(check_to ? "checked" : "unchecked");
        }
        if (link && out.todo && pn::handoff::link_session(note, *out.todo, chip, *link)) out.changes.emplace_back("linked");
        if (entry) {
            const std::string stamp = pn::handoff::entry_stamp();
            // Tried under the chosen to-do first. If there is none, or the entry could not be
            // filed there, the next line adds it through append_update, so the entry is not lost.
            const bool filed = out.todo && pn::work::append_todo_update(note, *out.todo, stamp, label, author_id, *entry);
            if (!filed) (void)pn::handoff::append_update(note, stamp, label, author_id, *entry);
            out.changes.emplace_back("entry");
        }
        if (append) {
            pn::append_markdown(note, *append);
            out.changes.emplace_back("appended");
        }
        // Comes last so that links in the entry and in the appended text are both covered.
        out.wiki = pn::link_new_blocks(note, earlier, target->listing);
        return out;
    });
    if (!updated) return std::unexpected("cannot write note " + target->note.id + ": " + updated.error().message);
    // These names refer into updated and copy nothing, so it must stay alive until the reply is
    // built.
    const auto& [note, outcome] = *updated;
    json::Object reply{{"note", json::Value(target->note.id)}, {"changes", strings(outcome.changes)}};
    if (outcome.todo) {
        // Built from the note as the update returned it, so the reply shows the to-do after the
        // change, with its new check mark and linked sessions.
        for (const pn::TodoRef& t : pn::handoff::todos(note)) {
            if (t.index != *outcome.todo) continue;
            reply.insert_or_assign("todo", json::Object{{"index", json::Value(t.index)},
                                                        {"text", json::Value(t.text)},
                                                        {"checked", json::Value(t.checked)},
                                                        {"sessions", strings(t.sessions)}});
        }
    }
    add_wiki_report(reply, outcome.wiki);
    return json::Value(std::move(reply));
}

namespace {

using TextChange = std::function<std::expected<pn::Edited, std::string>(pn::Note&)>;

// The frame around edit_note and replace_section: resolve and authorise, run the change inside the
// update, link new wiki titles, pass a new title on to the session and report the version. The
// change is called before this function returns, so it may refer to locals of its caller.
Reply change_note(const Bridge& bridge, const json::Value& arguments, const TextChange& change) {
    auto target = writable_target(bridge, arguments);
    if (!target) return std::unexpected(target.error());
    struct Outcome {
        pn::Edited edited;
        pn::WikiRewrite wiki;
    };
    const pn::Author author = bridge.caller ? pn::Author::of_session(*bridge.caller) : pn::Author::user();
    auto updated = target->store.update<Outcome>(target->note.id, author, [&](pn::Note& note) -> pn::Result<Outcome> {
        const auto earlier = pn::block_texts(note);
        auto edited = change(note);
        // The error kind is a marker. Below, invalid_input is passed on as it is because it
        // explains the agent's own mistake, while other kinds are wrapped as a failure to change
        // the note.
        if (!edited) return platform::fail(platform::ErrorKind::invalid_input, edited.error());
        // The members are initialised from left to right, and by then change has already altered
        // the note, so linking works on the new text.
        return Outcome{std::move(*edited), pn::link_new_blocks(note, earlier, target->listing)};
    });
    if (!updated) {
        if (updated.error().kind == platform::ErrorKind::invalid_input) return std::unexpected(updated.error().message);
        return std::unexpected("cannot change note " + target->note.id + ": " + updated.error().message);
    }
    const auto& [note, outcome] = *updated;
    // target->note still holds the title from before the change, which is what makes this
    // comparison possible. The session is renamed only when the edit touched the title.
    if (note.doc.title != target->note.title) retitle_note_session(bridge, target->snapshot.sessions, target->note.id, note.doc.title);
    const auto version = newest_version(target->store, target->note.id);
    json::Object reply{{"note", json::Value(target->note.id)},
                       {"replacements", json::Value(outcome.edited.replacements)},
                       {"changed", json::Value(outcome.edited.changed)},
                       {"version", version ? json::Value(*version) : json::Value(nullptr)},
                       {"undo", json::Value(kUndo)}};
    // Tells the agent that its text was not found exactly as written, so that it can check that
    // the right row was changed.
    if (outcome.edited.table_spacing) reply.insert_or_assign("matched", json::Value(kLooseMatch));
    add_wiki_report(reply, outcome.wiki);
    return json::Value(std::move(reply));
}

}  // namespace

namespace {

constexpr std::string_view kDeletedRestore =
    "The file is in the notes .trash/ folder: the person can bring it back with Reopen Closed Tab (\xe2\x87\xa7\xe2\x8c\x98T) "
    "or by moving it back.";

}  // namespace

// Asks the daemon to create a note session, which creates the note with it. There are three
// outcomes: a record; a notice without a record, when the Engine is not running or does not know
// the note kind; or an error. Callers have to test record before using it.
std::expected<Spawned, std::string> spawn_note(const Bridge& bridge, const std::string& folder, const std::string& title,
                                               const std::string& body) {
    json::Object params{{"kind", json::Value("note")}, {"cwd", json::Value(folder)}};
    // A blank title or body is left out of the request, so the daemon sees no value and not one
    // made of spaces.
    if (!proto::unicode::is_blank(title)) params.insert_or_assign("title", json::Value(title));
    if (!proto::unicode::is_blank(body)) params.insert_or_assign("initialPrompt", json::Value(body));
    if (bridge.caller) params.insert_or_assign("parent", json::Value(*bridge.caller));
    // The clock starts before the connection is made, so connecting and the request share ten
    // seconds: if connecting takes four, six are left for the answer.
    const auto opened = platform::Clock::now();
    auto client = bridge.connect(std::chrono::seconds(10));
    if (!client) return Spawned{std::nullopt, std::string(kNotRunning)};
    auto reply = client->request_until("session.spawn", bridge.stamp_actor("session.spawn", json::Value(std::move(params))),
                                       opened + std::chrono::seconds(10));
    if (!reply) {
        const ControlFailure& f = reply.error();
        // This case is known only by its message text, so it depends on the wording the daemon
        // uses.
        if (f.kind == ControlFailure::Kind::Remote && f.remote.message.find("no manifest for agent") != std::string::npos) {
            return Spawned{std::nullopt, std::string(kPredates)};
        }
        return std::unexpected(render_failure(f));
    }
    auto record = record::read_value<proto::SessionRecord>(*reply);
    if (!record) return std::unexpected("invalid session.spawn response: " + record.error().display());
    // create_note reads note_id without testing it, and this check is what allows that.
    if (!is_note_session(*record) || !record->note_id) {
        return std::unexpected("the Engine created session " + record->id.value + " but not a note");
    }
    return Spawned{std::move(*record), {}};
}

namespace {

// The body with its wiki links rewritten against the folder's notes.
pn::WikiRewrite link_wiki_markdown(const pn::NoteStore& store, const std::string& markdown) {
    // Without "[[" there can be no wiki link, so the folder is not listed at all.
    if (markdown.find("[[") == std::string::npos) return pn::WikiRewrite{markdown, {}, {}};
    const auto listing = store.list().value_or(std::vector<pn::NoteMeta>{});
    return pn::rewrite_wiki_links(markdown, [&](std::string_view target) { return pn::wiki_target(listing, target); });
}

}  // namespace

// Creates a note through the daemon, not by writing a file, so it needs a calling session and a
// reachable daemon, where the reading tools can do without. Wiki links are rewritten before the
// body is sent, because the note does not go through the update of the other tools.
Reply create_note(const Bridge& bridge, const json::Value& arguments) {
    auto title = required_string(arguments, "title");
    if (!title) return std::unexpected(title.error());
    const json::Value* md_value = arguments.find("markdown");
    const std::string markdown = md_value && md_value->if_string() ? *md_value->if_string() : std::string{};
    if (markdown.size() > kMaxAppendBytes) return std::unexpected(std::string("markdown is larger than 65536 bytes"));
    if (!bridge.caller) return std::unexpected(std::string(caller_required_text));
    auto snapshot = bridge.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto policy = McpPolicy::create(snapshot->sessions, snapshot->projects, bridge.caller);
    if (!policy) return std::unexpected(policy.error());
    if (auto allowed = policy->authorize(action::CreateNote{}); !allowed) return std::unexpected(allowed.error());
    std::string folder;
    if (auto project = optional_string(arguments, "project")) {
        std::error_code ec;
        // The form with an error code does not throw, so an unreadable path is reported the same
        // way as one that is not a folder.
        if (!std::filesystem::is_directory(*project, ec)) return std::unexpected(*project + " is not a folder");
        folder = *project;
    } else {
        auto mine = caller_project(bridge, *snapshot);
        if (!mine) return std::unexpected(mine.error());
        folder = mine->root;
    }
    // Starts as the text unchanged. If the notes folder cannot be opened here, the note is still
    // created with its links left as text.
    pn::WikiRewrite wiki{markdown, {}, {}};
    if (auto store = note_store(bridge)) wiki = link_wiki_markdown(*store, markdown);
    auto spawned = spawn_note(bridge, folder, *title, wiki.text);
    if (!spawned) return std::unexpected(spawned.error());
    if (!spawned->record) return std::unexpected("cannot create the note: " + spawned->notice);
    const bool open = flag_argument(arguments, "open", false);
    if (open) {
        auto revealed = bridge.request("session.reveal", json::Object{{"sessionID", json::Value(spawned->record->id.value)}},
                                       std::chrono::seconds(3));
        // The note exists by now, so this error is about showing it only; nothing is taken back.
        if (!revealed) return std::unexpected(revealed.error());
    }
    json::Object reply{{"note", json::Value(*spawned->record->note_id)},
                       {"session_id", json::Value(spawned->record->id.value)},
                       {"title", json::Value(spawned->record->title)},
                       {"opened", json::Value(open)}};
    add_wiki_report(reply, wiki);
    return json::Value(std::move(reply));
}

// The policy judges the deletion by the session that shows the note, and the daemon carries it
// out, so this process does not touch the file itself.
Reply delete_note(const Bridge& bridge, const json::Value& arguments) {
    auto named = named_note(bridge, arguments);
    if (!named) return std::unexpected(named.error());
    auto& snapshot = named->snapshot;
    pn::NoteMeta& meta = named->note;
    // Has to stay alive as long as map, whose values point into its session list.
    const proto::SessionListResult facts = snapshot ? std::move(*snapshot) : proto::SessionListResult{};
    const auto map = note_sessions(facts.sessions);
    std::optional<std::string> note_session;
    if (const auto it = map.find(meta.id); it != map.end()) note_session = it->second->id.value;
    auto policy = McpPolicy::create(facts.sessions, facts.projects, bridge.caller);
    if (!policy) return std::unexpected(policy.error());
    if (auto allowed = policy->authorize(action::DeleteNote{note_session}); !allowed) return std::unexpected(allowed.error());
    auto deleted = bridge.request("session.delete_note", json::Object{{"sessionID", json::Value(note_session.value_or(""))}},
                                  std::chrono::seconds(3));
    if (!deleted) return std::unexpected(deleted.error());
    return json::Value(json::Object{{"note", json::Value(meta.id)},
                                    {"title", json::Value(meta.display_title())},
                                    {"deleted", json::Value(true)},
                                    {"restore", json::Value(kDeletedRestore)}});
}

// Starts an agent on a note or on one of its to-dos. In order: find the note, make sure that it
// has a session, ask the policy, build the prompt, spawn, and link the new session under the
// to-do. The steps before the spawn can fail without an agent having been started.
Reply start_from_note(const Bridge& bridge, const json::Value& arguments) {
    if (!bridge.caller) return std::unexpected(std::string(caller_required_text));
    auto store = note_store(bridge);
    if (!store) return std::unexpected(store.error());
    auto snapshot = bridge.snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    auto argument = required_string(arguments, "note");
    if (!argument) return std::unexpected(argument.error());
    auto meta = resolve_note(bridge, *store, *argument, &snapshot->sessions);
    if (!meta) return std::unexpected(meta.error());

    // A copy of its own, since it is replaced by a fresh list if the note needs a session first.
    std::vector<proto::SessionRecord> sessions = snapshot->sessions;
    std::optional<std::string> note_session;
    // The id is copied out because the map ends with this statement.
    if (const auto map = note_sessions(sessions); map.contains(meta->id)) note_session = map.find(meta->id)->second->id.value;
    if (!note_session) {
        // A note never opened as a session gets one first; it stays even
        // when a later step fails.
        json::Object params{{"kind", json::Value("note")}, {"cwd", json::Value("")}, {"noteId", json::Value(meta->id)}};
        auto spawned = bridge.request("session.spawn", bridge.stamp_actor("session.spawn", json::Value(std::move(params))),
                                      std::chrono::seconds(10));
        if (!spawned) return std::unexpected(spawned.error());
        auto record = record::read_value<proto::SessionRecord>(*spawned);
        if (!record) return std::unexpected("invalid session.spawn response: " + record.error().display());
        note_session = record->id.value;
        // The list is read again so that the policy and find below know the session just created.
        // The projects still come from the first snapshot.
        auto listed = bridge.sessions();
        if (!listed) return std::unexpected(listed.error());
        sessions = std::move(*listed);
    }
    auto policy = McpPolicy::create(sessions, snapshot->projects, bridge.caller);
    if (!policy) return std::unexpected(policy.error());
    if (auto allowed = policy->authorize(action::StartFromNote{*note_session}); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto note = store->load(meta->id);
    if (!note) return std::unexpected("cannot read note " + meta->id + ": " + note.error().message);

    const auto index = count_argument(arguments, "todo_index");
    const auto text = optional_string(arguments, "todo");
    if (index && text) return std::unexpected(std::string("pass todo or todo_index, not both"));
    std::optional<std::uint64_t> todo;
    if (index || text) {
        const pn::TodoSelector chosen = index ? pn::TodoSelector{*index} : pn::TodoSelector{*text};
        auto found = pn::handoff::find_todo(*note, chosen);
        if (!found) return std::unexpected(found.error());
        // The index found now is used for the brief, the name and the link after the spawn.
        todo = *found;
    }
    const auto extra = optional_string(arguments, "prompt");
    // Returns a pointer into sessions, which is not changed any more from here on. Both the prompt
    // and the spawn arguments rely on it.
    const auto find = [&](std::string_view id) -> const proto::SessionRecord* {
        for (const auto& record : sessions) {
            if (record.id.value == id) return &record;
        }
        return nullptr;
    };
    const auto resolved = [&](const proto::SessionRecord& record) {
        return pn::ResolvedSession{record.id.value, offered(agent_of(record).id), record.title, status_name(record.status)};
    };
    std::string work;
    if (todo) {
        // For a to-do the agent gets the content behind its mentions: the text of the notes,
        // written with an empty front matter, and the facts of the sessions. A mention that no
        // longer leads anywhere is left out.
        std::vector<pn::ResolvedNote> notes_named;
        std::vector<pn::ResolvedSession> sessions_named;
        for (const pn::MentionTarget& target : pn::work::mentions(note->doc.blocks, *todo)) {
            if (target.kind == pn::MentionTarget::Note) {
                if (auto other = store->load(target.id)) {
                    notes_named.push_back({target.id, other->doc.title, pn::markdown::write(pn::FrontMatter{}, other->doc)});
                }
            } else if (const auto* record = find(target.id)) {
                sessions_named.push_back(resolved(*record));
            }
        }
        work = pn::work::brief(meta->id, *note, *todo, notes_named, sessions_named);
        const std::string lead = extra ? std::string(proto::unicode::trim(*extra)) : std::string();
        // The extra prompt goes in front, set off by a blank line. One made only of spaces is
        // trimmed to nothing above and adds no empty lead.
        if (!lead.empty()) work = lead + "\n\n" + work;
    } else {
        // Without a to-do the mentions of the whole note count. Note sessions are passed over, so
        // only sessions of other kinds are offered as related work.
        std::vector<pn::Related> related;
        for (const pn::MentionTarget& target : meta->mentions) {
            if (target.kind != pn::MentionTarget::Session) continue;
            const auto* record = find(target.id);
            if (record && !is_note_session(*record)) related.push_back(resolved(*record));
        }
        std::optional<std::string_view> instructions;
        if (extra) instructions = *extra;
        work = pn::handoff::prompt(meta->id, *note, std::nullopt, related, instructions);
    }
    std::string kind;
    if (auto given = optional_string(arguments, "kind")) {
        kind = *given;
    } else if (const auto* me = find(*bridge.caller)) {
        // Without a kind the work goes to the same agent as the caller, whose id is first turned
        // into the offered word: "claude-code" is passed on as "claude".
        kind = offered(agent_of(*me).id);
    } else {
        return std::unexpected(std::string("pass kind: which agent should do the work"));
    }
    // The new session is named after the note or, when a to-do was chosen, after the text of that
    // to-do.
    std::string name = meta->display_title();
    if (todo) {
        for (const auto& ref : pn::handoff::todos(*note)) {
            if (ref.index == *todo) name = ref.text;
        }
    }
    json::Object spawn{{"kind", json::Value(kind)},
                       {"cwd", json::Value(find(*note_session) ? find(*note_session)->cwd : std::string())},
                       {"name", json::Value(name)},
                       {"prompt", json::Value(work)}};
    // Passed on under the name worktree, and only when it is a boolean; otherwise the key is left
    // out and spawn_session decides.
    if (const json::Value* copy = arguments.find("separate_copy"); copy && copy->if_bool()) spawn.insert_or_assign("worktree", *copy);
    // Handed over as they came, without a check here.
    for (const std::string_view key : {"task", "result_schema", "operation_id"}) {
        if (const json::Value* value = arguments.find(key)) spawn.insert_or_assign(std::string(key), *value);
    }
    auto started = bridge.spawn_session(json::Value(std::move(spawn)), note_session);
    if (!started) return std::unexpected(started.error());
    std::optional<std::string> new_session;
    // The id is looked for in the receipt first and at the top level second, so both shapes of the
    // answer work.
    if (const json::Value* receipt = started->find("spawn_receipt")) {
        if (const json::Value* id = receipt->find("session_id"); id && id->if_string()) new_session = *id->if_string();
    }
    if (!new_session) {
        if (const json::Value* id = started->find("id"); id && id->if_string()) new_session = *id->if_string();
    }
    const json::Value* ok = started->find("ok");
    // Only an explicit false counts as a failure; an answer without ok is taken as a success.
    const bool failed = ok && ok->if_bool() && !*ok->if_bool();
    // The link is written only after a start that worked and gave an id, so the to-do does not
    // point at a session that never ran.
    if (todo && new_session && !failed) {
        const std::string label = pn::session_label(pn::agent_display_name(kind), "");
        auto linked = store->update<bool>(meta->id, pn::Author::of_session(*bridge.caller), [&](pn::Note& changed) -> pn::Result<bool> {
            return pn::handoff::link_session(changed, *todo, label, *new_session);
        });
        // The agent is already running, so the message names its session; without that the caller
        // might start the same work a second time.
        if (!linked) return std::unexpected("started " + *new_session + ", but could not link it in the note: " + linked.error().message);
    }
    // ok and id point into started and must not be used after this move.
    json::Value reply = std::move(*started);
    if (json::Object* members = reply.if_object()) {
        members->insert_or_assign("note", json::Value(meta->id));
        members->insert_or_assign("note_session", json::Value(*note_session));
        if (todo) members->insert_or_assign("todo", json::Value(*todo));
    }
    return reply;
}

// Files the report of a finished or running child into the note of its parent, for the case where
// the parent is a note and not an agent that could read a message. A parent without a note id is
// refused before the store is opened.
Reply report_into_note(const Bridge& bridge, const proto::SessionRecord& parent, const proto::SessionRecord& caller,
                       std::string_view status, std::string_view summary, const std::vector<std::string>& artifacts) {
    if (!parent.note_id) return std::unexpected("note session " + parent.id.value + " has no note file");
    auto store = note_store(bridge);
    if (!store) return std::unexpected(store.error());
    std::string text;
    // A plain update gets no prefix. Status "done" with summary "Fixed it" and artifacts a.txt and
    // b.txt becomes "Done: Fixed it (a.txt, b.txt)".
    if (status != "update" && !status.empty()) {
        text = std::string(status);
        // Raises a plain ASCII letter only and leaves any other first byte alone. The empty status
        // was ruled out above, so there is a first byte to look at.
        if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        text += ": ";
    }
    text += summary;
    if (!artifacts.empty()) {
        text += " (";
        for (std::size_t i = 0; i < artifacts.size(); ++i) text += (i ? ", " : "") + artifacts[i];
        text += ")";
    }
    const std::string label = entry_label(caller);
    const std::string stamp = pn::handoff::entry_stamp();
    auto updated = store->update<pn::UpdatePlacement>(
        *parent.note_id, pn::Author::of_session(caller.id.value), [&](pn::Note& note) -> pn::Result<pn::UpdatePlacement> {
            // The place is chosen by append_update, which gets the id of the reporting session;
            // the placement it returns says whether the entry went under a to-do.
            return pn::handoff::append_update(note, stamp, label, caller.id.value, text);
        });
    if (!updated) return std::unexpected("cannot write note " + *parent.note_id + ": " + updated.error().message);
    const auto& placement = updated->second;
    return json::Value(json::Object{
        {"ok", json::Value(true)},
        {"parent", json::Value(parent.id.value)},
        {"status", json::Value(status)},
        {"recorded_in_note", json::Value(*parent.note_id)},
        {"todo", placement.under_todo ? json::Value(*placement.under_todo) : json::Value(nullptr)},
        {"note", json::Value(placement.under_todo
                                 ? "Your parent is a note: the report was added under the to-do you were started from."
                                 : "Your parent is a note: the report was added to its Updates section.")},
    });
}

// Replaces text that the agent quotes from the note. old_string is read by hand, so that its
// absence gets a message saying what to copy and from where.
Reply edit_note(const Bridge& bridge, const json::Value& arguments) {
    const json::Value* old_value = arguments.find("old_string");
    const std::string* old_string = old_value ? old_value->if_string() : nullptr;
    if (!old_string) return std::unexpected(std::string("old_string is required: the exact text to change, copied from read_note"));
    const json::Value* new_value = arguments.find("new_string");
    // A missing new_string counts as empty, so leaving it out deletes the quoted text.
    const std::string new_string = new_value && new_value->if_string() ? *new_value->if_string() : std::string{};
    const bool all = flag_argument(arguments, "replace_all", false);
    // The references stay valid because change_note runs the function before it returns;
    // old_string points into arguments.
    return change_note(bridge, arguments, [&](pn::Note& note) { return pn::text_edit::edit(note, *old_string, new_string, all); });
}

// Exchanges the content under one heading. The heading and the size are checked before change_note
// opens the store, and a missing markdown argument is passed on as empty text.
Reply replace_section(const Bridge& bridge, const json::Value& arguments) {
    auto heading = required_string(arguments, "heading");
    if (!heading) return std::unexpected(heading.error());
    const json::Value* md_value = arguments.find("markdown");
    const std::string markdown = md_value && md_value->if_string() ? *md_value->if_string() : std::string{};
    if (markdown.size() > kMaxAppendBytes) return std::unexpected(std::string("markdown is larger than 65536 bytes"));
    return change_note(bridge, arguments,
                       [&](pn::Note& note) { return pn::text_edit::replace_section(note, *heading, markdown); });
}

}  // namespace pemu::mcp::notes
