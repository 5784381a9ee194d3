/*
 * Keeps stored session records, live sessions, reserved launches and projects together in memory,
 * and mirrors the records and projects into a JSON state file. Loading parses the file, repairs
 * the records and ties them to projects; after that, hook reports, store refreshes, resource
 * samples and user actions edit the records in place. Readers that ask for a folded record get a
 * copy with the live session's view and then the lifecycle rules laid over it. A write either
 * happens at once or sets a dirty flag, which a flusher thread turns into a batch and commits
 * without the registry lock. Stopping takes a session out of the live map but leaves its record
 * behind.
 */
#include "pemu/engine/registry/registry.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "pemu/engine/accounts/binding.hpp"
#include "pemu/engine/artifacts/artifacts.hpp"
#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/engine/history/cursor.hpp"
#include "pemu/engine/history/history.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/engine/registry/titles.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/record/record.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

// What the registry reads of `state.json`: every other section is someone
// else's.
struct LoadedState {
    // Both lists stay raw JSON, so that one entry the record reader refuses does not fail the
    // whole file, and members of a project that nothing here looks at survive the next write.
    std::vector<json::Value> projects;
    std::vector<json::Value> sessions;
};
PEMU_RECORD(LoadedState);

PEMU_RECORD(LoadedState) {
    // A function-local static is built once, on first use, and later reads share it.
    static const record::RecordDesc d =
        record::Record<LoadedState>("LoadedState")
            .field("projects", &LoadedState::projects, record::defaulted)
            .field("sessions", &LoadedState::sessions, record::defaulted)
            .no_positional_form();
    return d;
}

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

// One not_found error for an unknown id, so that callers can tell it from an I/O failure by its
// kind.
std::unexpected<Error> no_session(std::string_view id) {
    return std::unexpected(Error::make(ErrorKind::not_found, "no session " + std::string(id)));
}

// reserve_launch gives this same answer for an id that is already live or pending and for a record
// whose presence contradicts the kind of launch asked for.
std::unexpected<Error> cannot_launch() {
    return std::unexpected(
        Error::make(ErrorKind::already_exists, "session cannot be launched in its current state"));
}

// Keeps everything up to and including the last slash: "/a/b/state.json" with the leaf "sessions"
// gives "/a/b/sessions". A bare file name gives the bare leaf, which is then relative to the
// working directory.
std::string folder_beside(const std::string& state_path, std::string_view leaf) {
    const auto slash = state_path.rfind('/');
    if (slash == std::string::npos) return std::string(leaf);
    return state_path.substr(0, slash + 1) + std::string(leaf);
}

proto::ExitInfo exit_info(proto::ExitReason reason) {
    proto::ExitInfo info;
    info.reason = reason;
    return info;
}

// A signal takes precedence over a code: when one is present, the code is left at its default and
// only the signal is recorded.
proto::SessionStatus exited_from(const SessionExitStatus& status) {
    if (status.signal) {
        proto::ExitInfo info = exit_info(proto::ExitReason::signaled);
        info.signal = status.signal;
        return proto::SessionStatus::exited(info);
    }
    proto::ExitInfo info = exit_info(proto::ExitReason::exited);
    info.code = status.code;
    return proto::SessionStatus::exited(info);
}

bool is_exited(const proto::SessionRecord& record) {
    return record.status.which == proto::SessionStatus::Case::exited;
}

// Null covers both a missing key and a member that is not a string, so callers need one test. The
// pointer leads into the value and must not outlive it.
const std::string* string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr ? member->if_string() : nullptr;
}

// The last "/"-separated component, or the root itself when it has none.
std::string project_name(std::string_view root) {
    // Trailing slashes go, but one character is kept: "/a/b//" becomes "/a/b" and yields "b". For
    // "/" the part after the slash is empty, so the name falls back to the root itself.
    std::string_view rest = root;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last.empty()) last = root;
    // The round trip through ICU replaces ill-formed UTF-8 with the replacement character, since a
    // path may hold any bytes but the name ends up in JSON text.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(last.data(), static_cast<std::int32_t>(last.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A missing list equals an empty one. Otherwise a sample that finds no ports would count as a
// change on a record that never had any.
bool same_ports(const std::optional<std::vector<proto::PortInfo>>& stored,
                const std::vector<proto::PortInfo>& given) {
    static const std::vector<proto::PortInfo> none;
    return (stored ? *stored : none) == given;
}

pemu::telemetry::StaticText reason_name(proto::HibernationReason reason) {
    switch (reason) {
        case proto::HibernationReason::idle:
            return "idle";
        case proto::HibernationReason::memory_pressure:
            return "memory_pressure";
        case proto::HibernationReason::manual:
            return "manual";
        // Breaks instead of returning, so that this case and a value outside the enumeration share
        // the return below the switch.
        case proto::HibernationReason::unknown:
            break;
    }
    return "unknown";
}

// Must run before the hibernation info is cleared, because the reason and the start time come from
// it. Without the info both values are sent as null.
void record_wake(std::string_view id, const std::optional<proto::HibernationInfo>& info) {
    pemu::telemetry::Value reason = pemu::telemetry::Value::null();
    pemu::telemetry::Value frozen = pemu::telemetry::Value::null();
    if (info) {
        reason = pemu::telemetry::Value::static_text(reason_name(info->reason));
        // The span can be negative when the wall clock was set back, and then counts as 0.
        // Otherwise the fraction is cut off: frozen at 10000 ms and woken at 12500 ms gives 2.5,
        // sent as 2.
        const double span_ms = proto::DateMillis::now().millis - info->since.millis;
        const double seconds = span_ms > 0 ? span_ms / 1000.0 : 0.0;
        // Converting a double that does not fit the integer type is undefined behaviour, so a huge
        // span is clamped before the cast.
        frozen = pemu::telemetry::Value::u64(
            seconds >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(seconds));
    }
    pemu::telemetry::record("session.wake", pemu::telemetry::Level::info,
                      {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(std::string(id)))},
                       {"reason", std::move(reason)},
                       {"frozen_s", std::move(frozen)}});
}

}  // namespace

// The id depends on nothing but root and host, so the same folder gets the same id on each load
// without a stored counter. load_with_home relies on this when it recomputes the project of each
// record.
proto::ProjectId session_project_id(std::string_view root, const std::optional<std::string>& host) {
    std::string key;
    if (host) {
        // The prefix and the NUL separators keep remote keys apart from local ones, since a path
        // cannot contain a NUL. Host "box" with root "/w" hashes the bytes "ssh", NUL, "box", NUL,
        // "/w".
        key.append("ssh", 3).push_back('\0');
        key.append(*host).push_back('\0');
    }
    key.append(root);
    const std::uint64_t hash = fnv1a_64(key);
    // Two characters of prefix, twelve hex digits and the terminating NUL make 15 bytes, so 16 are
    // enough.
    char text[16];
    // The mask leaves 48 bits, which is at most twelve hex digits, and the padding makes it
    // exactly twelve, so ids have a fixed length.
    std::snprintf(text, sizeof text, "p_%012llx",
                  static_cast<unsigned long long>(hash & 0xffffffffffffULL));
    return proto::ProjectId{text};
}

// Only derives the paths and takes the manifests; no record is read until load() runs. Both
// folders sit next to the state file, so moving the state path moves them too.
Registry::Registry(const std::string& state_path, Manifests manifests)
    : sessions_dir_(folder_beside(state_path, "sessions")),
      completed_dir_(folder_beside(state_path, "completed-terminals")),
      state_file_(JsonStateFile(state_path)),
      manifests_(std::move(manifests)) {}

// Settles what an ended session can still do, and refreshes the capabilities of any record when
// manifests are there. It can run repeatedly on the same record: the shell rule gives the same
// answer each time, and the agent rule acts only while resumability still says live.
void fold_record_lifecycle(const detect::ManifestEngine* manifests, proto::SessionRecord& record) {
    if (is_exited(record)) {
        const bool plain_shell = record.kind.id == "shell" && !record.kind.command;
        if (plain_shell && !record.host) {
            const proto::ExitInfo& exit = record.status.exit;
            // A shell that ended with code 0 was left on purpose and is not resumable. Code 1, or
            // an end by signal, leaves it resumable.
            const bool clean = exit.reason == proto::ExitReason::exited && exit.code == 0;
            record.resumability =
                clean ? proto::Resumability::not_resumable : proto::Resumability::resumable;
        } else if (record.resumability == proto::Resumability::live) {
            // Remote shells and shells with a command of their own come here too, along with the
            // agents. Without manifests, or without an agent section for this kind, the answer is
            // not resumable.
            const detect::Manifest* manifest =
                manifests != nullptr ? manifests->manifest(record.kind.id) : nullptr;
            bool resumable = false;
            if (manifest != nullptr && manifest->agent) {
                const auto& agent = *manifest->agent;
                const agent::ConversationCommandSpec* resume =
                    agent.conversation && agent.conversation->resume ? &*agent.conversation->resume
                                                                     : nullptr;
                const bool can_resume = resume != nullptr || agent.resume.has_value();
                // Without a conversation id only "resume the latest" can work.
                const bool latest_only =
                    resume != nullptr && resume->exact_args.empty() && !resume->latest_args.empty();
                // An agent that resumes by exact id needs a stored conversation id. One whose
                // resume has latest_args and no exact_args is resumable even without an id.
                resumable = can_resume && (record.agent_session_id.has_value() || latest_only);
            }
            record.resumability =
                resumable ? proto::Resumability::resumable : proto::Resumability::not_resumable;
        }
    }
    // Comes last, because the capabilities are worked out from the record as a whole, including
    // the resumability that was just settled.
    if (manifests != nullptr) record.capabilities = manifests->session_capabilities(record);
}

// Swaps the foreground program's old share of listening_ports for its new one and leaves the other
// ports alone. With listening 3000 and 5173, old foreground 5173 and new foreground 8080, the
// result is 3000 and 8080.
void fold_foreground_ports(proto::SessionRecord& record,
                           const std::vector<proto::PortInfo>& foreground, bool exited) {
    const std::vector<proto::PortInfo> old =
        record.foreground_ports.value_or(std::vector<proto::PortInfo>{});
    // An ended session has no foreground ports whatever the caller passes, so its old ones are
    // taken out of listening_ports below.
    const std::vector<proto::PortInfo> fresh = exited ? std::vector<proto::PortInfo>{} : foreground;
    if (fresh.empty()) {
        // No ports is stored as an absent value, not an empty list, which matches how the old
        // value is read above.
        record.foreground_ports.reset();
    } else {
        record.foreground_ports = fresh;
    }
    // With an unchanged foreground, listening_ports keeps what it has, including anything a
    // resource sample wrote there since.
    if (old == fresh) return;
    auto has_port = [](const std::vector<proto::PortInfo>& list, std::int64_t port) {
        return std::ranges::any_of(list,
                                   [port](const proto::PortInfo& p) { return p.port == port; });
    };
    std::vector<proto::PortInfo> listening =
        record.listening_ports.value_or(std::vector<proto::PortInfo>{});
    // Matched by port number alone, so an entry goes even if its other details have changed since
    // it was added.
    std::erase_if(listening, [&](const proto::PortInfo& p) { return has_port(old, p.port); });
    for (const auto& port : fresh) {
        // A port that is already listed keeps its existing entry, so no number is added twice.
        if (!has_port(listening, port.port)) listening.push_back(port);
    }
    // Sorting gives a fixed order, so that comparing two lists does not report a change when only
    // the order of discovery differs.
    std::ranges::stable_sort(listening, {}, &proto::PortInfo::port);
    record.listening_ports = std::move(listening);
}

// Last chance for changes that persist() put off. The result is dropped because a destructor has
// nobody to report it to.
Registry::~Registry() {
    if (dirty_ && state_file_) (void)persist_now();
}

// --- loading ---

platform::Result<std::size_t> Registry::load() { return load_with_home(platform::home_dir()); }

// Takes over the id, transcript and title that Cursor's own store gives for a session. The result
// says whether the record differs afterwards, and callers stamp and save it only then.
bool apply_cursor_conversation(proto::SessionRecord& record, const history::CursorConversation& conversation) {
    bool changed = false;
    if (record.agent_session_id != conversation.id) {
        pemu::telemetry::record(
            "session.conversation", pemu::telemetry::Level::info,
            {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(record.id.value))},
             {"agent", pemu::telemetry::Value::text(pemu::telemetry::value::id(record.kind.id))},
             {"conv", pemu::telemetry::Value::text(pemu::telemetry::value::id(conversation.id))},
             {"previous", record.agent_session_id
                              ? pemu::telemetry::Value::text(pemu::telemetry::value::id(*record.agent_session_id))
                              : pemu::telemetry::Value::null()},
             {"source", pemu::telemetry::Value::static_text("cursor_store")}});
        record.agent_session_id = conversation.id;
        // To fold_record_lifecycle, live means not yet decided. A verdict reached for the previous
        // conversation would otherwise stick to this one when the session ends.
        record.resumability = proto::Resumability::live;
        changed = true;
    }
    // A conversation without a transcript path does not erase one that is already known.
    if (conversation.transcript_path && record.transcript_path != conversation.transcript_path) {
        record.transcript_path = conversation.transcript_path;
        changed = true;
    }
    // Only titles from the four sources tested here give way; a name the user chose is not among
    // them and stays.
    const proto::TitleSource source = record.title_source;
    if (conversation.title &&
        (source == proto::TitleSource::initial || source == proto::TitleSource::prompt ||
         source == proto::TitleSource::terminal || source == proto::TitleSource::unknown)) {
        // The title has to survive normalizing and must not be a generic one for this kind and
        // folder, otherwise the present title is kept.
        if (auto title = normalize_agent_title(*conversation.title);
            title && !is_generic_terminal_title(*title, record.kind, record.cwd) &&
            (record.title != *title || source != proto::TitleSource::agent_reported)) {
            record.title = std::move(*title);
            record.title_source = proto::TitleSource::agent_reported;
            changed = true;
        }
    }
    return changed;
}

// Returns true whenever a root conversation was found, even if the id was already right, because
// the transcript path is rewritten as well. load_with_home takes true as a reason to save.
bool repair_codex_conversation(proto::SessionRecord& record, const std::string& home) {
    // The agent in the foreground counts before the session's own kind, so a shell in which Codex
    // is running is treated as Codex.
    const std::string& effective = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    // The lookup goes through a home folder on this machine, which says nothing about a session on
    // another host.
    if (record.host || effective != "codex" || !record.agent_session_id) return false;
    const proto::AgentAccountProfile* profile = record.account_profile ? &*record.account_profile : nullptr;
    auto root = history::codex_root_conversation(profile, std::filesystem::path(home), *record.agent_session_id,
                                                 record.cwd, record.transcript_path);
    if (!root) return false;
    if (root->first != *record.agent_session_id) {
        pemu::telemetry::record(
            "session.conversation", pemu::telemetry::Level::info,
            {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(record.id.value))},
             {"agent", pemu::telemetry::Value::text(pemu::telemetry::value::id(record.kind.id))},
             {"conv", pemu::telemetry::Value::text(pemu::telemetry::value::id(root->first))},
             {"previous", pemu::telemetry::Value::text(pemu::telemetry::value::id(*record.agent_session_id))},
             {"source", pemu::telemetry::Value::static_text("codex_repair")}});
    }
    record.agent_session_id = root->first;
    record.transcript_path = platform::utf8::lossy(root->second.path);
    return true;
}

// Finds the conversation of Codex sessions that never got an id, by matching folder and launch
// time against the threads on disk. Returns the ids it bound, so that the caller can write
// capsules for just those.
std::vector<std::string> Registry::identify_unbound_codex(const std::string& home) {
    // A launch this old is not looked for: its thread is long written.
    constexpr double window_ms = 691'200'000.0;
    const double now = proto::DateMillis::now().millis;
    // Candidates are gathered first, so that edit() touches only records that qualify and the walk
    // over the map is finished before anything changes.
    std::vector<std::string> candidates;
    for (const auto& [id, record] : records_) {
        const std::string& effective = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
        if (record.host || effective != "codex") continue;
        if (record.agent_session_id && !record.agent_session_id->empty()) continue;
        // The window is 691,200,000 ms, which is 8 days: a session made 9 days ago is skipped. One
        // whose creation time lies in the future, as after a clock change, is skipped as well.
        if (record.created_at.millis > now || now - record.created_at.millis >= window_ms) continue;
        candidates.push_back(id);
    }
    std::vector<std::string> bound;
    if (candidates.empty()) return bound;
    // No session is excepted, since a candidate has no conversation of its own yet that would need
    // to stay available.
    std::set<std::string> claimed = claimed_agent_ids(std::nullopt);
    for (const std::string& id : candidates) {
        proto::SessionRecord* record = records_.edit(id);
        if (record == nullptr) continue;
        // An account profile brings its own config folder; without one the default folder under
        // home is searched.
        const std::filesystem::path codex_home = record->account_profile
                                                     ? std::filesystem::path(record->account_profile->config_home)
                                                     : std::filesystem::path(home) / ".codex";
        const auto launched = std::chrono::system_clock::time_point(std::chrono::duration_cast<
            std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(record->created_at.millis)));
        auto found = history::find_codex_thread_for_launch(codex_home / "sessions", record->cwd, launched, claimed);
        if (!found) continue;
        pemu::telemetry::record("session.conversation", pemu::telemetry::Level::info,
                          {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(id))},
                           {"agent", pemu::telemetry::Value::text(pemu::telemetry::value::id(record->kind.id))},
                           {"conv", pemu::telemetry::Value::text(pemu::telemetry::value::id(found->first))},
                           {"source", pemu::telemetry::Value::static_text("codex_launch")}});
        // Two sessions started in the same folder could match the same thread. Claiming it here
        // means the next candidate has to find another.
        claimed.insert(found->first);
        record->agent_session_id = found->first;
        record->transcript_path = platform::utf8::lossy(found->second);
        bound.push_back(id);
    }
    return bound;
}

// Returns the number of records held after loading; a missing file counts as an empty start. A
// file with bad content is moved aside and reported as an error, so that a later write does not
// replace the only copy. The order matters: records are repaired and given projects before they
// are inserted, and the Codex search and the completed bindings need them in the map.
platform::Result<std::size_t> Registry::load_with_home(const std::optional<std::string>& home) {
    // Set before the early return, because folding and hook handling use it even in a registry
    // without a state file.
    home_ = home;
    if (!state_file_) return std::size_t{0};
    const std::string& path = state_file_->path();
    // Ends in an error either way. The text says where the file went, or that it could not be
    // moved and is still in place.
    auto set_aside = [&](const std::string& text) -> std::unexpected<Error> {
        auto moved = quarantine_state_file(path);
        if (!moved) {
            return std::unexpected(Error::make(
                ErrorKind::other, "state file did not parse (" + text +
                                      ") and could not be set aside: " + moved.error().message));
        }
        return std::unexpected(Error::invalid_data("state file did not parse (" + text +
                                                   "); quarantined at " + *moved));
    };

    auto whole = state_file_->read();
    if (!whole) {
        // Only invalid_data speaks of the content. A failure such as a denied read says nothing
        // about the file being bad, so it stays where it is.
        if (whole.error().kind != ErrorKind::invalid_data) return std::unexpected(whole.error());
        return set_aside(whole.error().message);
    }
    if (!*whole) return std::size_t{0};
    // The parsed object keeps only the last of a repeated key; the reader
    // over the text refuses a repeated `sessions` or `projects`.
    auto bytes = platform::read_file(path);
    // A failed read here is again an I/O matter and does not quarantine the file.
    if (!bytes) return std::unexpected(bytes.error().in_context("cannot read " + path));
    auto loaded = record::read_bytes<LoadedState>(*bytes);
    if (!loaded) return set_aside(loaded.error().display());

    // persisted_sessions appends these entries to each write, so ones left from an earlier load
    // would be saved twice.
    unreadable_.clear();
    std::vector<proto::SessionRecord> read;
    for (auto& entry : loaded->sessions) {
        auto record = record::read_value<proto::SessionRecord>(entry);
        if (record) {
            read.push_back(std::move(*record));
            continue;
        }
        // The id is fetched only for the message, and an entry without a readable one shows as
        // "?".
        const std::string* id = string_member(entry, "id");
        platform::diagnostic_as_is("pemu-engine: keeping unreadable session record " +
                                   (id != nullptr ? *id : std::string("?")) +
                                   " verbatim: " + record.error().display());
        unreadable_.push_back(std::move(entry));
    }

    projects_ = std::move(loaded->projects);
    // Maps a project id to its root for the records below. A project lacking either member stays
    // in projects_ and is written back, but no record can be looked up through it; for a repeated
    // id the last root wins.
    std::map<std::string, std::string, std::less<>> roots;
    for (const auto& project : projects_) {
        const std::string* id = string_member(project, "id");
        const std::string* root = string_member(project, "root");
        if (id != nullptr && root != nullptr) roots.insert_or_assign(*id, *root);
    }

    std::set<std::string, std::less<>> stale;
    std::vector<std::pair<std::string, std::optional<std::string>>> remembered;
    bool repaired = false;
    for (auto& record : read) {
        // Facts of a running process mean nothing once it is gone.
        record.remote_connection.reset();
        record.terminal_progress.reset();
        record.foreground_program.reset();
        // A session bound to a Codex sub-agent's thread is its root's.
        if (home_ && repair_codex_conversation(record, *home_)) repaired = true;
        repair_persisted_agent_title(record);

        // A record whose project is not in the file falls back to its own working folder as the
        // root.
        auto known = roots.find(record.project_id.value);
        std::string root = known != roots.end() ? known->second : record.cwd;
        // Remote worktrees used to be projects of their own; they belong to
        // the folder they were made beside.
        if (record.host && record.worktree_path == root && record.git_branch) {
            const std::string slug = branch_to_path_slug(*record.git_branch);
            const std::string suffix = "-" + slug;
            // With the slug "fix-x", the root "/w/app-fix-x" ends in "-fix-x" and becomes
            // "/w/app". The size test makes sure more than the leading slash remains: "/-fix-x"
            // has 7 characters, not more than 7, and is left whole.
            if (!slug.empty() && root.size() > suffix.size() + 1 && root.ends_with(suffix) &&
                root.starts_with('/')) {
                // Only noted here. Another record may still belong to this project, which is known
                // once all records have been placed.
                stale.insert(record.project_id.value);
                root.resize(root.size() - suffix.size());
            }
        }
        // Recomputed for each record, so that record and project agree on the id even where the
        // file held a different one.
        record.project_id = session_project_id(root, record.host);
        // Root and host are put aside because the record is moved into the map next, and the
        // projects are made after the loop.
        remembered.emplace_back(root, record.host);
        insert(std::move(record));
    }
    for (const auto& [root, host] : remembered) ensure_session_project(root, host);

    // A project leaves the list only if a worktree was moved out of it and no record names it now.
    // A session that runs directly in that folder keeps its project.
    if (!stale.empty()) {
        std::set<std::string, std::less<>> named;
        for (const auto& [id, record] : records_) named.insert(record.project_id.value);
        std::erase_if(projects_, [&](const json::Value& project) {
            const std::string* id = string_member(project, "id");
            return id != nullptr && stale.contains(*id) && !named.contains(*id);
        });
        // The regrouping is written at once rather than debounced, and a failed write makes the
        // load itself fail.
        if (auto written = persist_now(); !written) return std::unexpected(written.error());
    } else if (repaired) {
        persist();
    }
    if (home_) {
        // Runs once the records are in the map, because it searches records_ and needs the ids the
        // others have already claimed.
        const std::vector<std::string> bound = identify_unbound_codex(*home_);
        for (const std::string& id : bound) {
            if (const auto it = records_.find(id); it != records_.end()) {
                (void)write_recovery_capsule(sessions_dir_, it->second);
            }
        }
        // Saved separately from the capsules above, whose failures are ignored; the state file
        // carries the new ids either way.
        if (!bound.empty()) persist();
    }
    seed_completed_bindings();
    return records_.size();
}

// --- persistence ---

std::string Registry::persisted_sessions() const {
    std::string out = "[";
    bool first = true;
    for (const auto& [id, record] : records_) {
        if (!first) out.push_back(',');
        first = false;
        // Writes the folded view, so the file has the status and title a live session shows now,
        // not what the record last stored.
        out += record::write_text(folded(record));
    }
    // Entries this build cannot read are someone's data: keep them.
    for (const auto& entry : unreadable_) {
        if (!first) out.push_back(',');
        first = false;
        out += json::to_text(entry);
    }
    out.push_back(']');
    return out;
}

// Turns everything into text while the caller still has the registry to itself. The batch carries
// its own copy of the state file handle, so it can be committed later without going back to the
// registry.
platform::Result<PersistBatch> Registry::prepare_persist() {
    if (!state_file_) {
        return std::unexpected(Error::make(ErrorKind::other, "the registry has no state file"));
    }
    std::string projects = "[";
    for (std::size_t i = 0; i < projects_.size(); ++i) {
        if (i > 0) projects.push_back(',');
        projects += json::to_text(projects_[i]);
    }
    projects.push_back(']');
    // Each batch gets a higher generation than the one before. The number goes along to
    // commit_sections because the flusher commits outside the lock, so two batches can reach the
    // file in a different order than they were made.
    PersistBatch batch{
        {{"version", "1"}, {"projects", std::move(projects)}, {"sessions", persisted_sessions()}},
        *state_file_,
        ++persist_generation_};
    return batch;
}

// Works on the batch alone and reads no registry member.
platform::Result<void> Registry::commit(const PersistBatch& batch) {
    return batch.state_file.commit_sections("registry", batch.generation, batch.sections);
}

// Writes at once and reports the outcome. On failure dirty_ and last_persist_ stay as they were,
// so the caller chooses between undoing its change, as remove() does, and owing the write, as
// persist() does.
platform::Result<void> Registry::persist_now() {
    auto batch = prepare_persist();
    if (!batch) return std::unexpected(batch.error());
    if (auto committed = commit(*batch); !committed) return committed;
    dirty_ = false;
    last_persist_ = now();
    return {};
}

// The debounced write: inside persist_interval since the last one it only marks the registry dirty
// and leaves the work to the flusher. The first call has no earlier time to compare with and
// writes straight away.
void Registry::persist() {
    if (last_persist_ && now() - *last_persist_ < persist_interval) {
        dirty_ = true;
        return;
    }
    // The caller does not see the failure, so the flusher must retry it.
    if (!persist_now()) dirty_ = true;
}

// Hands the owed write to the caller and clears the flag before anything is on disk. Whoever takes
// the batch must call mark_dirty when the commit fails, or the change is not retried.
std::optional<PersistBatch> Registry::take_dirty_batch() {
    if (!dirty_) return std::nullopt;
    auto batch = prepare_persist();
    // The flag is still set at this point, so a batch that could not be prepared remains owed.
    if (!batch) return std::nullopt;
    dirty_ = false;
    // Taking the batch counts as a write for persist(), which measures its interval from here.
    last_persist_ = now();
    return std::move(*batch);
}

// Wakes once per interval, takes the owed batch under the lock and commits it after letting go. A
// poisoned lock ends the loop for good.
void run_persist_flusher(const SharedRegistry& registry, const std::atomic<bool>& stop) {
    // Sleeping in short steps lets a stop request be noticed after about 50 ms instead of a whole
    // interval.
    constexpr auto step = std::chrono::milliseconds(50);
    while (!stop.load()) {
        for (auto slept = std::chrono::milliseconds(0);
             slept < Registry::persist_interval && !stop.load(); slept += step) {
            std::this_thread::sleep_for(step);
        }
        // Leaves without a last flush; what is still owed is written by the destructor of the
        // registry.
        if (stop.load()) break;
        std::optional<PersistBatch> batch;
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return;
            batch = (*guard)->take_dirty_batch();
        }
        if (!batch) continue;
        // The file work runs without the registry lock.
        if (!batch->state_file.commit_sections("registry", batch->generation, batch->sections)) {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return;
            (*guard)->mark_dirty();
        }
    }
}

std::jthread spawn_persist_flusher(SharedRegistry registry,
                                   std::shared_ptr<std::atomic<bool>> stop) {
    // The thread takes shared ownership of the registry and the stop flag, so both outlive the
    // loop even if every other owner is gone. The flag must be set for the loop to end and release
    // them.
    auto flush = [registry = std::move(registry), stop = std::move(stop)] {
        platform::set_current_thread_name("pemu-persist-flusher");
        run_persist_flusher(registry, *stop);
    };
    try {
        return std::jthread(std::move(flush));
    } catch (const std::system_error&) {
        // Without the flusher, debounced changes would never be written.
        platform::diagnostic_as_is("pemu-engine: spawn persist flusher");
        platform::fatal_error();
    }
}

// --- records ---

void Registry::insert(proto::SessionRecord record) { records_.put(std::move(record)); }

// Goes through edit(), so it is meant for callers that are going to change the record; plain
// readers use stored() or record(). The pointer leads into the map and must not be kept past a
// removal.
platform::Result<proto::SessionRecord*> Registry::find(std::string_view id) {
    proto::SessionRecord* record = records_.edit(id);
    if (record == nullptr) return no_session(id);
    return record;
}

// Stamps updated_at whatever the edit did, and does not save; the caller has to arrange that. An
// unknown id is ignored without a sign.
void Registry::update_record(std::string_view id,
                             const std::function<void(proto::SessionRecord&)>& edit) {
    proto::SessionRecord* record = records_.edit(id);
    if (record == nullptr) return;
    edit(*record);
    record->updated_at = proto::DateMillis::now();
}

bool Registry::is_note(std::string_view id) const {
    auto it = records_.find(id);
    return it != records_.end() && it->second.kind.id == notes_agent;
}

// Builds the record that readers see without touching the stored one. The live view goes first
// because the lifecycle rules depend on the status it brings.
proto::SessionRecord Registry::folded(const proto::SessionRecord& record) const {
    proto::SessionRecord copy = record;
    if (auto live = live_.find(record.id.value); live != live_.end() && live->second) {
        live->second->fold_view(copy, home_);
    }
    fold_record_lifecycle(manifests_.get(), copy);
    return copy;
}

std::optional<proto::SessionRecord> Registry::record(std::string_view id) const {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return folded(it->second);
}

std::vector<proto::SessionRecord> Registry::records() const {
    std::vector<proto::SessionRecord> out;
    out.reserve(records_.size());
    for (const auto& [id, record] : records_) out.push_back(folded(record));
    return out;
}

// Hands out the stored records as they are, without the copy and fold that records() makes for
// each one. A live session's status may therefore lag behind.
void Registry::for_each_stored(const std::function<void(const proto::SessionRecord&)>& visit) const {
    for (const auto& entry : records_) visit(entry.second);
}

// Points at the stored record, not a folded copy. It stays usable only as long as the record is
// neither removed nor replaced.
const proto::SessionRecord* Registry::stored(std::string_view id) const {
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : &it->second;
}

// Gives each caller, through its own cursor, the records of live sessions that moved since its
// last call. It is also where a live session's state reaches the stored record, so exits and new
// titles get noticed and saved from here.
std::vector<std::pair<std::string, proto::SessionRecord>> Registry::changed_since(ChangeCursor& cursor) {
    // Both are in id order: one walk drops the ids that are no longer live.
    auto running = live_.begin();
    // With a, c in the cursor and b, c live: a is behind b and is erased, then the live side moves
    // on to c and the entry is kept.
    for (auto entry = cursor.begin(); entry != cursor.end();) {
        while (running != live_.end() && running->first < entry->first) ++running;
        if (running == live_.end() || running->first != entry->first) {
            entry = cursor.erase(entry);
        } else {
            ++entry;
        }
    }
    // Compares ownership rather than the stored pointer, which also works once the seen session is
    // gone. A session restarted under the same id is a different object, even if its counter
    // happens to match.
    const auto same_object = [](const std::weak_ptr<const LiveSession>& seen,
                                const std::shared_ptr<LiveSession>& live) {
        return !seen.owner_before(live) && !live.owner_before(seen);
    };
    std::vector<std::pair<std::string, proto::SessionRecord>> out;
    bool write_now = false;
    bool write_later = false;
    for (const auto& [id, live] : live_) {
        if (!live) continue;
        // The counter is read before the view: a change made while the view
        // is taken moves it again and is seen next time.
        const std::optional<std::uint64_t> counter = live->change_counter();
        auto seen = cursor.find(id);
        // A session that gives no counter is treated as changed on each call.
        if (seen != cursor.end() && counter && seen->second.counter == counter &&
            same_object(seen->second.session, live)) {
            continue;
        }
        cursor.insert_or_assign(id, SeenRevision{live, counter});
        bind_completed_run(id);
        proto::SessionRecord* stored = records_.edit(id);
        if (stored == nullptr) continue;
        proto::SessionRecord& record = *stored;
        // fold_view below overwrites the record in place, so the values that decide about saving
        // have to be copied first.
        const proto::SessionStatus status = record.status;
        const std::string title = record.title;
        const proto::TitleSource title_source = record.title_source;
        const std::optional<proto::DateMillis> last_turn = record.last_turn_completed_at;
        const std::optional<std::string> terminal_cwd = record.terminal_cwd;
        // Folds into the stored record itself, unlike folded(), which works on a copy.
        live->fold_view(record, home_);
        fold_record_lifecycle(manifests_.get(), record);
        // True only when this pass brought the exit or changed its details. A record that had
        // already ended the same way does not cause another write.
        const bool exited_now = is_exited(record) && !(status == record.status);
        if (exited_now) {
            record.updated_at = proto::DateMillis::now();
            // An end is saved at once, whereas a title, turn or folder change waits for the
            // flusher. A mere change between running states is returned to the caller but neither
            // stamped nor written.
            write_now = true;
        } else if (record.title != title || record.title_source != title_source ||
                   record.last_turn_completed_at != last_turn || record.terminal_cwd != terminal_cwd) {
            record.updated_at = proto::DateMillis::now();
            write_later = true;
        }
        // Added even if none of the compared fields moved, because the counter said that something
        // in the session did.
        out.emplace_back(id, record);
    }
    // A failed write leaves the registry owing it; the flusher retries.
    if (write_now) {
        if (!persist_now()) mark_dirty();
    } else if (write_later) {
        mark_dirty();
    }
    return out;
}

// Picks the sessions whose processes may still exist: the live ones, and those recorded as
// hibernated even when no live session stands behind them.
std::vector<proto::SessionRecord> Registry::governed_records() const {
    std::vector<proto::SessionRecord> out;
    for (const auto& [id, record] : records_) {
        if (record.hibernation || live_.contains(id)) out.push_back(folded(record));
    }
    return out;
}

// Collects the conversations that already belong to a record, ended sessions included. Passing the
// session's own id as the exception leaves its current conversation open to be found again.
std::set<std::string> Registry::claimed_agent_ids(std::optional<std::string_view> except) const {
    std::set<std::string> ids;
    for (const auto& [id, record] : records_) {
        if (except && id == *except) continue;
        if (record.agent_session_id) ids.insert(*record.agent_session_id);
    }
    return ids;
}

namespace {

void record_conversation_refused(std::string_view session, const std::string& conversation,
                                 pemu::telemetry::StaticText reason,
                                 const std::optional<std::string>& holder) {
    pemu::telemetry::record(
        "session.conversation_refused", pemu::telemetry::Level::info,
        {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(std::string(session)))},
         {"conv", pemu::telemetry::Value::text(pemu::telemetry::value::id(conversation))},
         {"reason", pemu::telemetry::Value::static_text(reason)},
         {"holder", holder ? pemu::telemetry::Value::text(pemu::telemetry::value::id(*holder))
                           : pemu::telemetry::Value::null()}});
}

// What is left of a refused report's metadata: who asked, what it needs
// and whether it starts a conversation; nothing that would bind the record.
hooks::HookMetadata stripped(const hooks::HookMetadata& meta) {
    hooks::HookMetadata kept;
    kept.identity = meta.identity;
    kept.needs_input = meta.needs_input;
    kept.start = meta.start;
    return kept;
}

}  // namespace

// Checks what an agent's hook reports and folds the accepted part into the record. First a
// conversation that belongs elsewhere is refused, then the agent's own store is consulted, and
// only then are id, transcript, workspace and title applied. Dropped means the whole report should
// be ignored; unchanged means it was accepted but told nothing new.
HookMetadataOutcome Registry::accept_hook_metadata(std::string_view id,
                                                   const hooks::HookMetadata& reported) {
    auto it = records_.find(id);
    if (it == records_.end()) return HookMetadataOutcome::dropped;
    // Worked on a copy: a report that changes nothing leaves the record
    // unnoted.
    proto::SessionRecord record = it->second;

    // A conversation belongs to one session: another session's agent (a
    // resumed conversation, a copied environment) must not take it over.
    hooks::HookMetadata meta = reported;
    // Only a report that would change the conversation is examined; one that names the current
    // conversation passes straight through.
    if (meta.agent_session_id && record.agent_session_id != meta.agent_session_id) {
        std::optional<pemu::telemetry::StaticText> reason;
        std::optional<std::string> holder;
        // A session bound to one conversation moves to another only when the agent says it is
        // starting it. A stray report for B while the record holds A is refused.
        if (record.agent_session_id && !meta.start) {
            reason = "not_session_start";
        } else {
            for (const auto& [other_id, other] : records_) {
                // Only live sessions hold a conversation against others, so one left by an ended
                // session can be resumed here. Hosts must match too, since the same id on another
                // machine is not the same conversation.
                if (other_id == id || !live_.contains(other_id)) continue;
                if (other.host == record.host && other.agent_session_id == meta.agent_session_id) {
                    reason = "held_by_other_session";
                    holder = other_id;
                    break;
                }
            }
        }
        if (reason) {
            record_conversation_refused(id, *meta.agent_session_id, *reason, holder);
            // Reduced, not dropped: the outcome is still an accepted one, so apply_hook_report
            // passes the report on to the live session.
            meta = stripped(meta);
        }
    }

    // What the agent's own store says, for sessions on this machine only.
    const std::string& effective =
        record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    // The record has not been updated yet, so the reported id comes first and the stored one fills
    // in when the report names none.
    const std::optional<std::string> working =
        meta.agent_session_id ? meta.agent_session_id : record.agent_session_id;
    std::optional<history::TrustedTranscript> trusted;
    if (!record.host && home_ && working) {
        const proto::AgentAccountProfile* profile =
            record.account_profile ? &*record.account_profile : nullptr;
        const std::filesystem::path home(*home_);
        // The reported path is tried before the stored one, and the first that passes validation
        // ends the search.
        for (const std::optional<std::string>* candidate : {&meta.transcript_path, &record.transcript_path}) {
            if (trusted || !*candidate) continue;
            trusted = history::validate_transcript_in(profile, home, effective, *working, record.cwd,
                                                      **candidate);
        }
        // Codex transcripts can also be found by conversation id when neither path holds up.
        if (!trusted && effective == "codex") {
            trusted = history::find_codex_transcript_in(profile, home, *working, record.cwd);
            // Searching without the working folder is the looser match, so it is used only for a
            // session that has no conversation yet.
            if (!trusted && !record.agent_session_id) {
                trusted = history::find_codex_transcript_in(profile, home, *working, std::nullopt);
            }
        }
    }
    // A Codex report counts only from a root thread the store knows: a
    // sub-agent's notify must not move its session.
    if (!record.host && effective == "codex" && meta.agent_session_id) {
        std::optional<pemu::telemetry::StaticText> reason;
        if (!trusted) {
            reason = "no_transcript";
        } else if (auto codex = history::codex_metadata_from(trusted->file.get());
                   !codex || codex->parent_thread_id || codex->subagent) {
            // Also the reason when the transcript's metadata cannot be read, since the thread then
            // cannot be shown to be a root.
            reason = "subagent";
        }
        if (reason) {
            record_conversation_refused(id, *meta.agent_session_id, *reason, std::nullopt);
            // Stricter than the refusal further up: the live session does not get to see this
            // report either.
            return HookMetadataOutcome::dropped;
        }
    }
    std::optional<ProviderTitle> native_title;
    const auto source = record.title_source;
    // The transcript is searched for a title only when the present title could be replaced, which
    // spares the read for sessions the user has named.
    if (!record.host && trusted && record.kind.id == "claude-code" &&
        (source == proto::TitleSource::initial || source == proto::TitleSource::prompt ||
         source == proto::TitleSource::agent_reported || source == proto::TitleSource::terminal ||
         source == proto::TitleSource::unknown)) {
        if (auto title = history::latest_claude_title_from(trusted->file.get())) {
            native_title = ProviderTitle{std::move(*title), proto::TitleSource::agent_reported};
        }
    }

    bool changed = false;
    if (meta.agent_session_id && record.agent_session_id != meta.agent_session_id) {
        pemu::telemetry::record(
            "session.conversation", pemu::telemetry::Level::info,
            {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(std::string(id)))},
             {"agent", pemu::telemetry::Value::text(pemu::telemetry::value::id(record.kind.id))},
             {"conv", pemu::telemetry::Value::text(pemu::telemetry::value::id(*meta.agent_session_id))},
             {"previous", record.agent_session_id
                              ? pemu::telemetry::Value::text(pemu::telemetry::value::id(*record.agent_session_id))
                              : pemu::telemetry::Value::null()},
             {"source", pemu::telemetry::Value::static_text("hook")}});
        record.agent_session_id = meta.agent_session_id;
        // Back to undecided, so that the end of the session is judged by the new conversation.
        record.resumability = proto::Resumability::live;
        changed = true;
    }
    // Only a transcript the agent's store vouches for is kept.
    if (trusted) {
        std::string path = platform::utf8::lossy(trusted->path);
        if (record.transcript_path != path) {
            pemu::telemetry::record(
                "session.transcript", pemu::telemetry::Level::debug,
                {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(std::string(id)))},
                 {"path", pemu::telemetry::Value::text(pemu::telemetry::value::path_hash(path))},
                 {"moved", pemu::telemetry::Value::boolean(record.transcript_path.has_value())}});
            record.transcript_path = std::move(path);
            changed = true;
        }
    }
    // Cursor has no hooks of its own that name its conversation: its store
    // does.
    if (!record.host && home_ && record.kind.id == "cursor" && !record.kind.command) {
        // The session's own id is left out of the claimed ones, otherwise its present conversation
        // would be refused to itself.
        if (auto conversation = history::cursor_conversation(
                std::filesystem::path(*home_), record.cwd, working, record.created_at.millis,
                claimed_agent_ids(id))) {
            if (apply_cursor_conversation(record, *conversation)) changed = true;
        }
    }
    if (repair_persisted_agent_title(record)) changed = true;
    // Where the agent reports working and what it edited.
    if (agent_workspace::fold(record.agent_workspace, meta.workspace, meta.edited_path,
                              proto::DateMillis::now())) {
        changed = true;
    }
    // A prompt with nothing to name the session after leaves its title be.
    if (meta.title && !meta.title->empty() && record.title_source == proto::TitleSource::initial) {
        // The first prompt names the session and later ones do not, because the source moves from
        // initial to prompt here.
        record.title = *meta.title;
        record.title_source = proto::TitleSource::prompt;
        changed = true;
    }
    // Comes after the prompt title, so that the agent's own title has the last word where
    // apply_provider_title accepts it.
    if (native_title && apply_provider_title(record, *native_title)) changed = true;
    if (!changed) return HookMetadataOutcome::unchanged;
    // Stamped only after a real change. apply_cursor_refreshes compares this time to tell whether
    // a record has moved since it asked.
    record.updated_at = proto::DateMillis::now();
    *records_.edit(id) = record;
    // The capsule is a convenience for a later restore; the record change
    // stands without it and is saved with the registry.
    (void)write_recovery_capsule(sessions_dir_, record);
    return HookMetadataOutcome::changed;
}

// Settles the metadata before feeding the live session, because a dropped report must not reach it
// at all. An unchanged one is still fed, as it can affect the session's status. The result says
// only whether the stored record changed.
bool Registry::apply_hook_report(std::string_view id, const hooks::ParsedHook& report) {
    const HookMetadataOutcome outcome = accept_hook_metadata(id, report.metadata());
    if (outcome == HookMetadataOutcome::dropped) return false;
    if (auto live = get(id)) live->feed_hook(report);
    return outcome == HookMetadataOutcome::changed;
}

namespace {

// A session with a command of its own, or on another host, is left out: the local Cursor store is
// not consulted for it.
bool plain_local_cursor(const proto::SessionRecord& record) {
    return !record.host && record.kind.id == "cursor" && !record.kind.command;
}

// The title sources an agent's own title may replace.
bool native_title_may_change(proto::TitleSource source) {
    return source == proto::TitleSource::initial || source == proto::TitleSource::prompt ||
           source == proto::TitleSource::agent_reported || source == proto::TitleSource::terminal ||
           source == proto::TitleSource::unknown;
}

// Requires a conversation id, and native_title_refresh_requests dereferences that id on the
// strength of this test.
bool native_title_candidate(const proto::SessionRecord& record) {
    return !record.host && (record.kind.id == "codex" || record.kind.id == "claude-code") &&
           native_title_may_change(record.title_source) && record.agent_session_id;
}

}  // namespace

// Lists the Cursor sessions to look up, at most once a second. Each request carries copies of the
// fields the answer is later checked against, so the lookup itself needs nothing from the
// registry.
std::vector<history::CursorRefreshRequest> Registry::cursor_refresh_requests() {
    const Clock::time_point at = now();
    // An early call gets an empty list, which looks the same as having nothing to ask.
    if (last_cursor_requests_ && at - *last_cursor_requests_ < std::chrono::seconds(1)) return {};
    last_cursor_requests_ = at;
    std::vector<history::CursorRefreshRequest> requests;
    for (const auto& [id, session] : live_) {
        const proto::SessionRecord* record = stored(id);
        if (session == nullptr || record == nullptr || !plain_local_cursor(*record)) continue;
        requests.push_back({id, record->cwd, record->agent_session_id, claimed_agent_ids(id), record->created_at,
                            record->updated_at});
    }
    return requests;
}

// Applies the answers to cursor_refresh_requests and returns the records that ended up different.
// An answer can change the stored record, the live status, or both, and the two are tracked apart
// because only the first calls for a save.
std::vector<std::pair<std::string, proto::SessionRecord>> Registry::apply_cursor_refreshes(
    const std::vector<history::CursorRefreshResult>& results) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    for (const history::CursorRefreshResult& result : results) {
        const history::CursorRefreshRequest& asked = result.request;
        const std::shared_ptr<LiveSession> live = get(asked.session_id);
        const proto::SessionRecord* now_stored = stored(asked.session_id);
        // Anything that moved the record since the request makes the answer
        // stale, whatever it was.
        if (live == nullptr || now_stored == nullptr || !plain_local_cursor(*now_stored) ||
            now_stored->cwd != asked.cwd || now_stored->created_at != asked.created_at ||
            now_stored->updated_at != asked.updated_at || now_stored->agent_session_id != asked.agent_session_id) {
            continue;
        }
        bool record_changed = false;
        if (result.conversation) {
            // Tried on a copy, so an answer without news does not touch the stored record.
            proto::SessionRecord record = *now_stored;
            if (apply_cursor_conversation(record, *result.conversation)) {
                record.updated_at = proto::DateMillis::now();
                *records_.edit(asked.session_id) = std::move(record);
                mark_dirty();
                record_changed = true;
            }
        }
        bool status_changed = false;
        // Any other turn state leaves the live session as it is.
        if (result.turn == history::CursorTurnState::working) {
            status_changed = live->feed_cursor_turn(true, result.transcript_size);
        } else if (result.turn == history::CursorTurnState::turn_ended) {
            status_changed = live->feed_cursor_turn(false, result.transcript_size);
        }
        if (!record_changed && !status_changed) continue;
        // The record was found at the top of this round and nothing has removed it since, so the
        // pointer is not null.
        proto::SessionRecord* record = records_.edit(asked.session_id);
        // Brings in the status that the turn has just changed, so the caller is given the new one.
        live->fold_view(*record, home_);
        changed.emplace_back(asked.session_id, *record);
    }
    return changed;
}

// Works like cursor_refresh_requests but with a timer of its own, so neither kind of request
// delays the other.
std::vector<history::NativeTitleRefreshRequest> Registry::native_title_refresh_requests() {
    const Clock::time_point at = now();
    if (last_title_requests_ && at - *last_title_requests_ < std::chrono::seconds(1)) return {};
    last_title_requests_ = at;
    std::vector<history::NativeTitleRefreshRequest> requests;
    for (const auto& [id, session] : live_) {
        const proto::SessionRecord* record = stored(id);
        if (session == nullptr || record == nullptr || !native_title_candidate(*record)) continue;
        requests.push_back({id, record->cwd, *record->agent_session_id, record->account_profile, record->kind,
                            record->transcript_path});
    }
    return requests;
}

// Takes an answer only while the session is live and still has the kind, folder and conversation
// it was asked for. Unlike the Cursor refresh it does not compare updated_at, so an unrelated edit
// in between does not discard the title.
std::vector<std::pair<std::string, proto::SessionRecord>> Registry::apply_native_title_refreshes(
    const std::vector<history::NativeTitleRefreshResult>& results) {
    std::vector<std::pair<std::string, proto::SessionRecord>> changed;
    for (const history::NativeTitleRefreshResult& result : results) {
        if (!result.title) continue;
        const history::NativeTitleRefreshRequest& asked = result.request;
        const proto::SessionRecord* now_stored = stored(asked.session_id);
        if (!is_live(asked.session_id) || now_stored == nullptr || !native_title_candidate(*now_stored) ||
            now_stored->kind != asked.kind || now_stored->cwd != asked.cwd ||
            now_stored->agent_session_id != asked.conversation_id) {
            continue;
        }
        proto::SessionRecord record = *now_stored;
        // The title can still be turned down here, for instance when it is no news; then nothing
        // is stamped or marked dirty.
        if (!apply_provider_title(record, ProviderTitle{result.title->text, result.title->source})) continue;
        record.updated_at = proto::DateMillis::now();
        *records_.edit(asked.session_id) = record;
        mark_dirty();
        changed.emplace_back(asked.session_id, std::move(record));
    }
    return changed;
}

// --- live sessions and launches ---

std::shared_ptr<LiveSession> Registry::get(std::string_view id) const {
    // Null means no live session under this id; the record may still exist.
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::live_ids() const {
    std::vector<std::string> ids;
    ids.reserve(live_.size());
    for (const auto& entry : live_) ids.push_back(entry.first);
    return ids;
}

void Registry::for_each_live(
    const std::function<void(const std::string&, LiveSession&)>& visit) const {
    for (const auto& [id, session] : live_) {
        if (session) visit(id, *session);
    }
}

// A reserved launch counts as running, since its process may be starting before the session is
// installed.
bool Registry::has_running_session() const {
    if (!pending_launches_.empty()) return true;
    for (const auto& [id, session] : live_) {
        if (session && session->status().which != proto::SessionStatus::Case::exited) return true;
    }
    return false;
}

// Blocks a second start of the same id until end_launch releases it, so each success has to be
// paired with that call, also when the launch fails.
platform::Result<void> Registry::reserve_launch(std::string_view id, bool brings_new_record) {
    if (live_.contains(id) || pending_launches_.contains(id)) return cannot_launch();
    // A new session must not have a record yet, and a relaunch must have one. Both mismatches show
    // as equality: present with true, or absent with false.
    if (records_.contains(id) == brings_new_record) return cannot_launch();
    pending_launches_.emplace(id);
    return {};
}

// Makes the same ownership test as reserve_launch but reserves nothing, so the answer holds only
// while the registry stays locked.
platform::Result<void> Registry::ensure_unowned(std::string_view id) const {
    if (live_.contains(id) || pending_launches_.contains(id)) {
        return std::unexpected(Error::make(ErrorKind::already_exists,
                                           "session already has an owner or pending launch"));
    }
    return {};
}

// An id that was not reserved is ignored, so cleanup can call this without checking first.
void Registry::end_launch(std::string_view id) {
    if (auto it = pending_launches_.find(id); it != pending_launches_.end()) {
        pending_launches_.erase(it);
    }
}

// Returns null on success. If the id is already live, the rejected session comes back, so the
// caller still has it and can wind it down.
std::shared_ptr<LiveSession> Registry::install_session(std::shared_ptr<LiveSession> session,
                                                       std::optional<proto::SessionRecord> record) {
    // Copied, because the session pointer is moved into the map below while the id is still
    // needed.
    const std::string id = session->id();
    if (live_.contains(id)) return session;
    if (record) {
        insert(std::move(*record));
    } else if (proto::SessionRecord* stored = records_.edit(id)) {
        // A relaunch brings no record, so the old one is put back to starting and its pending
        // request for input is cleared. Title, folder and conversation are kept.
        stored->status = proto::SessionStatus::starting();
        stored->needs_input.reset();
        stored->updated_at = proto::DateMillis::now();
    }
    live_.insert_or_assign(id, std::move(session));
    // Both calls come after the session and its record are in place, so they work on the new run.
    bind_completed_run(id);
    close_completed_views(id);
    return nullptr;
}

// Notes, generic sessions and shells do not count as agents here, nor does a live session without
// a record.
bool Registry::other_live_agent(std::string_view id) const {
    for (const auto& [live_id, session] : live_) {
        if (live_id == id) continue;
        auto it = records_.find(live_id);
        if (it == records_.end()) continue;
        const std::string& kind = it->second.kind.id;
        if (kind != notes_agent && kind != "generic" && kind != "shell") return true;
    }
    return false;
}

// --- stopping and deleting ---

std::shared_ptr<LiveSession> Registry::finish_remote_stop(std::string_view id, const LiveSession* owner,
                                                          const SessionExitStatus& status) {
    auto it = live_.find(id);
    // The owner pointer is only compared, not followed. If another session was installed under the
    // id while the stop was under way, the newer one is left alone.
    if (it == live_.end() || it->second.get() != owner) return nullptr;
    std::shared_ptr<LiveSession> removed = std::move(it->second);
    live_.erase(it);
    if (proto::SessionRecord* record = records_.edit(id)) {
        // The last view the record took may be from before the stop (the
        // connection reconnecting while the host ended the Holder); the
        // record keeps what became of the session.
        if (removed) removed->fold_view(*record, home_);
        // Set after the fold, because the view may still carry a running status that would
        // overwrite the exit.
        record->status = exited_from(status);
    }
    return removed;
}

// Having nothing live to stop is a success with an empty value, not an error. The exit is put in
// the record but as a rule not saved here; remove() and archive_record() write afterwards.
platform::Result<std::optional<SessionExitStatus>> Registry::terminate(
    std::string_view id, std::chrono::milliseconds grace) {
    auto it = live_.find(id);
    if (it == live_.end()) return std::optional<SessionExitStatus>();
    std::shared_ptr<LiveSession> session = std::move(it->second);
    live_.erase(it);
    auto status = session->terminate(grace);
    if (!status) {
        // A session that could not be stopped goes back into the map, so it remains reachable and
        // the stop can be tried again.
        live_.insert_or_assign(std::string(id), std::move(session));
        return std::unexpected(status.error());
    }
    proto::SessionRecord* record = records_.edit(id);
    if (record != nullptr) record->status = exited_from(*status);
    // Ended before its program ever started: the launch its capsule keeps
    // for a restart goes with the end, or a daemon that dies before the end
    // is saved, or a later one that lost state.json, would start a program
    // the user ended. The end is written first, so that a crash in between
    // still finds the session, ended; with no holder, the capsule has
    // nothing left to recover.
    if (session->launch_unstarted()) {
        // The result is ignored, so a failed write does not keep the capsule from being removed.
        if (record != nullptr) (void)persist_now();
        (void)proto::SessionRecoveryStore(std::filesystem::path(sessions_dir_) / std::string(id))
            .remove_recovery();
    }
    // The final screen of a held run is kept, under the exit it was taken
    // with; any other capture goes.
    if (std::shared_ptr<CompletedCapture> capture = session->take_completed_capture()) {
        // Without a child run or a record there is nothing to tie the screen to, and the capture
        // is dropped when it goes out of scope.
        if (const std::optional<ChildRun> run = session->child_run(); run && record != nullptr) {
            // Replaces the exit set above, so that the record and the kept screen tell the same
            // end.
            record->status = proto::SessionStatus::exited(capture->exit);
            if (auto publication = publication_for(id, std::move(capture), *run)) {
                // Only queued here; no file is written for it in this call.
                pending_publications_.push_back(std::move(*publication));
            }
        }
    }
    return std::optional<SessionExitStatus>(*status);
}

// Asks whether a change could be saved at all before something that cannot be undone is done, such
// as stopping a process.
platform::Result<void> Registry::preflight_lifecycle(std::string_view id) const {
    if (!records_.contains(id)) return no_session(id);
    if (!state_file_) {
        return std::unexpected(Error::make(ErrorKind::other, "the registry has no state file"));
    }
    return state_file_->verify_editable();
}

// The order protects the user's data: check that the state file can be edited, stop the session,
// drop the record, save, and only then delete files. If the save fails, the files are untouched
// and the record comes back.
platform::Result<void> Registry::remove(std::string_view id, const std::string& logs_dir) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    // Taken before the stop and the erase, since the pointer from find() does not survive the
    // erase. It can still carry a running status, which reopen_last_closed corrects.
    const proto::SessionRecord copy = **found;
    if (auto editable = preflight_lifecycle(id); !editable) return editable;
    if (live_.contains(id)) {
        if (auto stopped = terminate(id, std::chrono::milliseconds(500)); !stopped) {
            return std::unexpected(stopped.error());
        }
    }
    // A full copy, because making room may drop the oldest entry, which undoing just the new one
    // would not bring back.
    const std::deque<proto::SessionRecord> closed_before = recently_closed_;
    records_.erase(id);
    if (recently_closed_.size() >= recently_closed_limit) recently_closed_.pop_front();
    recently_closed_.push_back(copy);
    if (auto written = persist_now(); !written) {
        // Memory goes back to what the file still says.
        insert(copy);
        recently_closed_ = closed_before;
        return written;
    }
    // The removal is on disk: the files may go. A failure here leaves
    // orphans for the start-up sweep, never a broken record.
    const std::string key(id);
    // A screen still waiting to be published would otherwise be stored for a session that no
    // longer exists.
    std::erase_if(pending_publications_, [&](const completed_terminal::Publication& publication) {
        return publication.record.id.value == key;
    });
    // The binding tells which stored screen belongs to this session, so it is used for the discard
    // first and erased afterwards.
    if (auto bound = completed_bindings_.find(key); bound != completed_bindings_.end()) {
        if (auto made = completed_terminal::bind(copy, bound->second.child, bound->second.epoch_offset)) {
            if (auto store = completed_terminal::Store::open(completed_dir_)) (void)store->discard(*made);
        }
        completed_bindings_.erase(bound);
    }
    (void)remove_log_files(logs_dir, key);
    // The id becomes part of a path whose files are deleted, so only ids in the expected form get
    // that far.
    if (is_daemon_session_id(key)) {
        (void)proto::SessionRecoveryStore(std::filesystem::path(sessions_dir_) / key)
            .remove_owned_files();
    }
    return {};
}

// Restores the session closed last, in memory only; the caller has to save. Entries that cannot be
// restored are used up on the way to the next one.
std::optional<proto::SessionRecord> Registry::reopen_last_closed() {
    while (!recently_closed_.empty()) {
        proto::SessionRecord record = std::move(recently_closed_.back());
        recently_closed_.pop_back();
        // The folder of a remote session is not on this machine, so only local ones are checked. A
        // local session whose folder is gone is skipped and forgotten.
        if (!record.host) {
            if (!platform::files::facts_following(record.cwd)) continue;
        }
        // The record may have been copied while its session was running, but no process stands
        // behind it now. Notes have no process to end and keep their status.
        if (record.kind.id != notes_agent && !is_exited(record)) {
            record.status = proto::SessionStatus::exited(exit_info(proto::ExitReason::exited));
            record.needs_input.reset();
        }
        insert(record);
        return record;
    }
    return std::nullopt;
}

// Archives in the same order as remove(): check the file, stop the session, change the record,
// save, and put the given record back if that fails.
platform::Result<void> Registry::archive_record(const proto::SessionRecord& current) {
    const proto::DateMillis stamp = proto::DateMillis::now();
    proto::SessionRecord archived = current;
    archived.archived_at = stamp;
    archived.updated_at = stamp;
    archived.needs_input.reset();
    // Only a session that was still running gets the archived reason; one that had already ended
    // keeps its own exit.
    if (!is_exited(archived)) {
        archived.status = proto::SessionStatus::exited(exit_info(proto::ExitReason::archived));
    }
    if (!state_file_) {
        return std::unexpected(Error::make(ErrorKind::other, "the registry has no state file"));
    }
    if (auto editable = state_file_->verify_editable(); !editable) return editable;
    const std::string& id = current.id.value;
    if (live_.contains(id)) {
        if (auto stopped = terminate(id, std::chrono::milliseconds(500)); !stopped) {
            return std::unexpected(stopped.error());
        }
    }
    // Comes after the stop on purpose: it replaces the status terminate() wrote, so the record
    // shows the archived reason and not the signal used to end it.
    insert(std::move(archived));
    if (auto written = persist_now(); !written) {
        insert(current);
        return written;
    }
    return {};
}

platform::Result<void> Registry::unarchive(std::string_view id) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    // A session that is not archived succeeds without a write and without a new updated_at.
    if (!(*found)->archived_at) return {};
    // find() points at the stored record, which is edited in place next, so the undo needs a copy.
    const proto::SessionRecord previous = **found;
    (*found)->archived_at.reset();
    (*found)->updated_at = proto::DateMillis::now();
    if (auto written = persist_now(); !written) {
        insert(previous);
        return written;
    }
    return {};
}

// --- names and marks ---

platform::Result<void> Registry::rename(std::string_view id, std::string title) {
    // The user source set below is what stops name_by_agent from replacing the title later.
    // Nothing is saved here.
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    (*found)->title = std::move(title);
    (*found)->title_source = proto::TitleSource::user;
    (*found)->updated_at = proto::DateMillis::now();
    return {};
}

// Names a session on an agent's behalf, or through an agent at the user's wish when by_user is
// set. A rejected or refused name is a normal outcome with its own kind; only an unknown session
// is an error.
platform::Result<NameOutcome> Registry::name_by_agent(std::string_view id, std::string_view name,
                                                      bool by_user) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    proto::SessionRecord& record = **found;
    auto normalized = by_user ? proto::naming::normalize_user_name(name)
                              : proto::naming::normalize_agent_name(name);
    if (!normalized) return NameOutcome{NameOutcome::Kind::rejected, {}, normalized.error()};
    const proto::TitleSource source =
        by_user ? proto::TitleSource::named_for_user : proto::TitleSource::agent;
    // An agent's own idea does not replace a name the user chose, directly or through an agent.
    // With by_user set, both kinds can be replaced.
    if (!by_user && (record.title_source == proto::TitleSource::named_for_user ||
                     record.title_source == proto::TitleSource::user)) {
        return NameOutcome{NameOutcome::Kind::kept, record.title, std::nullopt};
    }
    // The source counts as well as the text. If an agent chose "Build" and the user then asks for
    // "Build", the title stays the same but is from then on protected as the user's.
    if (record.title == *normalized && record.title_source == source) {
        return NameOutcome{NameOutcome::Kind::unchanged, record.title, std::nullopt};
    }
    record.title = *normalized;
    record.title_source = source;
    record.updated_at = proto::DateMillis::now();
    return NameOutcome{NameOutcome::Kind::changed, record.title, std::nullopt};
}

// Leaves updated_at alone: looking at a session does not change it, and a new stamp would make
// pending Cursor answers count as stale.
platform::Result<void> Registry::mark_seen(std::string_view id) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    (*found)->last_seen_at = proto::DateMillis::now();
    return {};
}

// A session reads as unread when it was last seen before its last finished turn, so the mark is
// set 1 ms earlier: a turn at 5000 gives 4999. Without a finished turn there is nothing to be
// unread, and the result is false.
platform::Result<bool> Registry::mark_unread(std::string_view id) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->last_turn_completed_at) return false;
    (*found)->last_seen_at = proto::DateMillis((*found)->last_turn_completed_at->millis - 1);
    return true;
}

// --- hibernation ---

platform::Result<void> Registry::hibernate(std::string_view id, proto::HibernationReason reason) {
    // Freezes the process tree first and marks the session only when that worked, so a failed stop
    // leaves no record claiming to be frozen.
    std::shared_ptr<LiveSession> session = get(id);
    if (!session) return no_session(id);
    auto stopped = session->signal_tree(SIGSTOP);
    if (!stopped) return std::unexpected(stopped.error());
    (void)session->set_hibernated(true);
    proto::HibernationInfo info;
    info.since = proto::DateMillis::now();
    info.reason = reason;
    // A process id can be reused after its process ends. The start time kept beside it tells the
    // recorded process from a later one with the same number.
    std::map<std::int32_t, std::int64_t> start_times;
    for (const auto& process : *stopped) {
        info.tree_pids.push_back(process.pid);
        start_times.insert_or_assign(process.pid, process.start_time);
    }
    info.tree_start_times = std::move(start_times);
    set_hibernation(id, std::move(info));
    return {};
}

// Null clears the mark. The change is only in memory, and an unknown id is ignored.
void Registry::set_hibernation(std::string_view id, std::optional<proto::HibernationInfo> info) {
    proto::SessionRecord* record = records_.edit(id);
    if (record == nullptr) return;
    record->hibernation = std::move(info);
    record->updated_at = proto::DateMillis::now();
}

// Does nothing unless the record or the live session says it is hibernated; either one is enough,
// as the two can disagree.
platform::Result<void> Registry::wake_session(std::string_view id) {
    auto it = records_.find(id);
    if (it != records_.end() && it->second.hibernation) return ensure_session_awake(id);
    std::shared_ptr<LiveSession> session = get(id);
    if (session && session->hibernated()) return ensure_session_awake(id);
    return {};
}

// Unlike wake_session, this signals any live session, marked or not. Continuing a process that is
// not stopped has no effect on it, so the call can be repeated.
platform::Result<void> Registry::ensure_session_awake(std::string_view id) {
    auto it = records_.find(id);
    std::shared_ptr<LiveSession> session = get(id);
    // Worked out before anything is cleared, because both sources are reset further down.
    const bool hibernated =
        (it != records_.end() && it->second.hibernation) || (session && session->hibernated());
    if (session) {
        // If the signal fails, the marks stay in place and the session still counts as hibernated,
        // so waking can be tried again.
        if (auto continued = session->signal_tree(SIGCONT); !continued) {
            return std::unexpected(continued.error());
        }
        // The queued input is best effort: the session is awake either way.
        (void)session->set_hibernated(false);
    }
    if (hibernated) {
        // Has to come before the info is cleared below, as the event reports the reason and the
        // time spent frozen.
        if (pemu::telemetry::is_enabled())
            record_wake(id, it != records_.end() ? it->second.hibernation : std::nullopt);
        set_hibernation(id, std::nullopt);
    }
    return {};
}

// --- projects, worktrees, samples, recovery files ---

json::Value Registry::ensure_session_project(std::string_view root,
                                             const std::optional<std::string>& host) {
    // Returns the existing project for this root and host, or adds one. The result is a copy, so
    // changing it does not change the list.
    const proto::ProjectId id = session_project_id(root, host);
    for (auto& project : projects_) {
        const std::string* known = string_member(project, "id");
        if (known == nullptr || *known != id.value) continue;
        if (host) {
            // A project that matches by id but lacks its host gets it filled in; a host that is
            // already there is not overwritten.
            if (json::Object* object = project.if_object(); object && !object->contains("host")) {
                object->insert_or_assign("host", json::Value(*host));
            }
        }
        return project;
    }
    json::Object project{{"id", json::Value(id.value)},
                         {"name", json::Value(project_name(root))},
                         {"root", json::Value(std::string(root))}};
    if (host) project.insert_or_assign("host", json::Value(*host));
    projects_.emplace_back(std::move(project));
    return projects_.back();
}

// Points a session at a new worktree and saves at once. If the write fails, the record is put
// back, so memory and file keep telling the same. The project id is not touched.
platform::Result<proto::SessionRecord> Registry::reparent_worktree(
    std::string_view id, const std::string& path, std::optional<std::string> branch) {
    auto found = find(id);
    if (!found) return std::unexpected(found.error());
    proto::SessionRecord& record = **found;
    const proto::SessionRecord before = record;
    const bool dirty_before = dirty_;
    record.cwd = path;
    record.worktree_path = path;
    record.git_branch = std::move(branch);
    // The last terminal folder and the agent's workspace describe the old place, so they are
    // cleared until new reports arrive.
    record.terminal_cwd.reset();
    record.agent_workspace.reset();
    record.updated_at = proto::DateMillis::now();
    if (auto written = persist_now(); !written) {
        record = before;
        dirty_ = dirty_before;
        return std::unexpected(written.error());
    }
    return record;
}

// Folds one measurement into the record and returns an event that holds only the fields that
// changed, or nothing. An absent argument means the value was not part of this sample and leaves
// the stored one alone.
std::optional<SessionResourcesEvent> Registry::apply_resource_sample(
    std::string_view id, std::optional<std::uint64_t> memory_bytes,
    std::optional<std::vector<proto::PortInfo>> ports,
    std::optional<std::vector<proto::SessionArtifact>> artifacts) {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    // Samples come on a timer: the record is changed (and noted) only
    // when the sample tells something new.
    proto::SessionRecord record = it->second;
    SessionResourcesEvent event{std::string(id), {}, {}, {}};
    bool changed = false;
    if (memory_bytes && record.memory_bytes != memory_bytes) {
        record.memory_bytes = memory_bytes;
        event.memory_bytes = memory_bytes;
        changed = true;
    }
    // Compared through same_ports, so an empty result for a record without ports is not announced.
    if (ports && !same_ports(record.listening_ports, *ports)) {
        record.listening_ports = *ports;
        event.listening_ports = std::move(*ports);
        changed = true;
    }
    if (artifacts) {
        // The stored ones first, so an artifact keeps its first sighting.
        std::vector<proto::SessionArtifact> sequence =
            record.artifacts.value_or(std::vector<proto::SessionArtifact>{});
        sequence.insert(sequence.end(), artifacts->begin(), artifacts->end());
        std::vector<proto::SessionArtifact> merged = artifacts::merge(sequence);
        // Compares the merged list, not the sample, so seeing the same artifacts again is no
        // change.
        if (merged != record.artifacts.value_or(std::vector<proto::SessionArtifact>{})) {
            record.artifacts = merged;
            event.artifacts = std::move(merged);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    // A sample is announced, not written: the governor measures every few
    // seconds, and state.json would otherwise be rewritten as often for a
    // memory figure. The next change that persists carries it along.
    *records_.edit(id) = std::move(record);
    return event;
}

// Gathers each id that something still refers to, so that files belonging to it are not taken for
// orphans. Closed sessions count because they can be reopened, and unreadable entries because they
// are still in the state file.
std::set<std::string> Registry::referenced_session_ids() const {
    std::vector<proto::SessionId> stored;
    for (const auto& [id, record] : records_) stored.push_back(proto::SessionId{id});
    std::vector<proto::SessionId> live;
    for (const auto& [id, session] : live_) live.push_back(proto::SessionId{id});
    std::vector<proto::SessionId> pending;
    for (const auto& id : pending_launches_) pending.push_back(proto::SessionId{id});
    const std::vector<proto::SessionRecord> closed(recently_closed_.begin(),
                                                   recently_closed_.end());
    return proto::referenced_session_ids(
        proto::SessionIdSources{stored, live, pending, closed, unreadable_});
}

// The counts overlap: a held session that is working adds to live, held and working, so they do
// not sum to a total.
SessionCounts Registry::telemetry_counts() const {
    SessionCounts counts;
    counts.records = records_.size();
    counts.live = live_.size();
    for (const auto& [id, session] : live_) {
        if (session->held()) ++counts.held;
        if (session->hibernated()) ++counts.hibernated;
        if (auto it = records_.find(id); it != records_.end() && it->second.host) ++counts.remote;
        const proto::SessionStatus status = session->status();
        if (status.which == proto::SessionStatus::Case::working) ++counts.working;
        if (status.which == proto::SessionStatus::Case::needs_input) ++counts.needs_input;
    }
    return counts;
}

// Saves what is needed to bring a session back if the registry's own file is lost, together with
// its launch when one is given. A remote session has nothing to recover here and succeeds without
// writing.
platform::Result<void> write_recovery_capsule(const std::string& sessions_dir,
                                              const proto::SessionRecord& record,
                                              std::optional<proto::PendingLaunch> launch) {
    if (record.host) return {};
    // The id becomes a folder name under sessions_dir, so anything not in the expected form is
    // refused.
    if (!is_daemon_session_id(record.id.value)) {
        return std::unexpected(Error::invalid_input("not a session id: " + record.id.value));
    }
    proto::SessionRecoveryCapsule capsule;
    capsule.version = 1;
    capsule.session_id = record.id;
    capsule.manifest_id = record.kind.id;
    capsule.cwd = record.cwd;
    capsule.created_at = record.created_at;
    capsule.agent_session_id = record.agent_session_id;
    capsule.transcript_path = record.transcript_path;
    capsule.account_profile = record.account_profile;
    const proto::SessionRecoveryStore store(std::filesystem::path(sessions_dir) / record.id.value);
    // Without a launch only the capsule goes to the store, which is the usual case after a hook
    // report.
    if (!launch) return store.write_capsule(capsule);
    return store.write_recovery(proto::RecoveryFile{std::move(launch), std::move(capsule)});
}

// The pairs are taken in order, so A=1 followed by A=2 leaves A=2 in the environment.
proto::PendingLaunch pending_launch_of(const SessionSpec& spec) {
    proto::PendingLaunch launch;
    launch.argv = spec.argv;
    // As the holder is told: a later pair with the same name replaces an
    // earlier one.
    for (const auto& [name, value] : spec.env) launch.environment[name] = value;
    launch.cwd = spec.cwd;
    launch.cols = spec.cols;
    launch.rows = spec.rows;
    return launch;
}

// Forgets the launch but keeps the capsule. With no recovery file, or no launch in it, there is
// nothing to do and the call succeeds.
platform::Result<void> drop_pending_launch(const std::string& sessions_dir, std::string_view id) {
    const proto::SessionRecoveryStore store(std::filesystem::path(sessions_dir) / std::string(id));
    auto read = store.read_recovery();
    if (!read) return std::unexpected(read.error());
    if (!*read || !(*read)->pending_launch) return {};
    // Writing back the capsule by itself is what leaves the launch out.
    return store.write_capsule((*read)->capsule);
}

// Makes a registry without a state path, where load() finds nothing and preparing a write is
// refused.
SharedRegistry make_registry() { return std::make_shared<RegistryMutex>("registry"); }

// The registry sits inside its mutex from the start, so users reach it by taking the lock. Call
// load() afterwards; building it reads nothing.
SharedRegistry make_registry(const std::string& state_path, Manifests manifests) {
    return std::make_shared<RegistryMutex>("registry", state_path, std::move(manifests));
}

}  // namespace pemu::engine
