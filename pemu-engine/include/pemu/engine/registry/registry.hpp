#pragma once
// The registry: the daemon's one table of session records and live
// sessions, behind one named mutex ("registry") that every connection, the
// hook applier and the daemon's long-running threads share. Lock order:
// "registry" is taken before any lock of a session, the attach hub or the
// event bus, and never while a control connection's writer is held.
//
// The registry owns the `version`, `projects` and `sessions` sections of
// `state.json`. Every operation runs with the registry mutex held by its
// caller; the registry itself takes no lock. Changes are written at once
// (`persist_now`) when a session ends or an operation needs them on disk,
// debounced otherwise (`persist`), and the persist flusher thread writes a
// dirty registry every 500 ms with the registry mutex released during its
// file work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/history/cursor.hpp"
#include "pemu/engine/history/title_refresh.hpp"
#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/registry/completed_run.hpp"
#include "pemu/engine/registry/live_session.hpp"
#include "pemu/engine/registry/record_table.hpp"
#include "pemu/engine/registry/state_file.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/proto/methods/engine_results.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/naming.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

// One write of the registry's sections, prepared under the registry mutex
// and committed outside it.
struct PersistBatch {
    JsonStateFile::SectionList sections;  // `version`, `projects`, `sessions`
    JsonStateFile state_file;
    std::uint64_t generation = 0;
};

// The seven session counts behind the sessions gauge.
struct SessionCounts {
    std::uint64_t records = 0;
    std::uint64_t live = 0;
    std::uint64_t held = 0;
    std::uint64_t remote = 0;
    std::uint64_t hibernated = 0;
    std::uint64_t working = 0;
    std::uint64_t needs_input = 0;
    friend bool operator==(const SessionCounts&, const SessionCounts&) = default;
};

// What a resource sample changed in a record; also the payload of
// "session.resources".
using SessionResourcesEvent = proto::SessionResourcesEvent;

using Manifests = std::shared_ptr<const detect::ManifestEngine>;

// The lifecycle facts a record owes its agent's manifest: whether an ended
// session can be resumed and what its agent can do.
void fold_record_lifecycle(const detect::ManifestEngine* manifests, proto::SessionRecord& record);

// Swaps the foreground process tree's ports of a local shell in and out of
// the record's listening ports; `exited` empties them.
void fold_foreground_ports(proto::SessionRecord& record,
                           const std::vector<proto::PortInfo>& foreground, bool exited);

// "p_" and the low 48 bits of the FNV-1a hash of the root (on a host:
// "ssh", NUL, host, NUL, root) as 12 lower-case hexadecimal digits.
proto::ProjectId session_project_id(std::string_view root, const std::optional<std::string>& host);
// A local Codex record bound to a thread its store names: bound to the root
// of that thread's sub-agent chain with the root's transcript. True when
// the root was found, also when the record already named it.
bool repair_codex_conversation(proto::SessionRecord& record, const std::string& home);
// Binds the record to a Cursor conversation found in its store: its id (a
// new one makes the session resumable again), transcript and title (over a
// default, prompt or terminal title only). True when anything changed.
bool apply_cursor_conversation(proto::SessionRecord& record, const history::CursorConversation& conversation);

struct RemoteAdoptSpec;
struct RemoteRestart;

// The status authority an agent's manifest names; process when none.
StatusAuthority authority_of(const detect::ManifestEngine* manifests, const std::string& agent);

// Folder names of branches follow the git area's one rule.
using git::branch_to_path_slug;

// What became of a name chosen by the user or by the agent.
struct NameOutcome {
    enum class Kind : std::uint8_t { changed, unchanged, kept, rejected };
    Kind kind = Kind::unchanged;
    std::string title;  // the new title, or the current one for `kept`
    std::optional<proto::naming::SessionNameError> reason;  // for `rejected`
};

// What became of a hook report's facts: a dropped report is not applied at
// all, its status signal included.
enum class HookMetadataOutcome : std::uint8_t { unchanged, changed, dropped };

class Registry {
  public:
    // The agent kind of a note: a session without a terminal.
    static constexpr std::string_view notes_agent = "note";
    static constexpr std::size_t recently_closed_limit = 10;
    static constexpr std::chrono::milliseconds persist_interval{500};

    using Clock = std::chrono::steady_clock;

    // A registry without a state file: it keeps records in memory only and
    // every write fails.
    Registry() = default;
    // The registry of `state.json` at `state_path`; no I/O.
    explicit Registry(const std::string& state_path, Manifests manifests = nullptr);
    // The agents' manifests the registry was made with (may be none).
    const Manifests& manifests() const { return manifests_; }
    // Writes once more when a write is owed; a failure is ignored.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // --- loading and persistence ---

    // Loads `state.json` with the home folder from `HOME` (when absolute).
    platform::Result<std::size_t> load();
    // Loads `state.json` with the given home folder, which the registry
    // keeps: a shell whose folder is the home is titled "~".
    platform::Result<std::size_t> load_with_home(const std::optional<std::string>& home);
    // Binds each recent local Codex record that names no conversation to
    // the thread its launch started (one thread to one record at most);
    // the ids of the records it bound.
    std::vector<std::string> identify_unbound_codex(const std::string& home);
    // The home folder the records were loaded with; none before a load.
    const std::optional<std::string>& home() const { return home_; }

    // Once at start-up, after `load` and before the registry is shared:
    // adopts every live holder session of the holders folder (rebuilding a
    // missing record from its recovery capsule) and marks the local
    // sessions that nothing runs any more as ended by the restart. Never
    // fails; answers the adopted ids.
    std::vector<std::string> restore(const HolderConfig& holders, const std::string& logs_dir);

    platform::Result<PersistBatch> prepare_persist();
    // Writes now; on failure the dirty flag stays as it was.
    platform::Result<void> persist_now();
    // Writes now unless the last write is less than 500 ms old; then only
    // marks the registry dirty for the flusher. Never fails.
    void persist();
    // A batch when a write is owed (the dirty flag is cleared), else none.
    std::optional<PersistBatch> take_dirty_batch();

    // Asks for `state.json` to be written later.
    void mark_dirty() noexcept { dirty_ = true; }
    bool dirty() const noexcept { return dirty_; }

    const std::optional<JsonStateFile>& state_file() const noexcept { return state_file_; }
    const std::string& sessions_dir() const noexcept { return sessions_dir_; }
    const std::string& completed_terminals_dir() const noexcept { return completed_dir_; }
    const std::vector<json::Value>& projects() const noexcept { return projects_; }
    const std::vector<json::Value>& unreadable_entries() const noexcept { return unreadable_; }

    // Replaces the monotonic clock of the debounce (for tests that must not
    // depend on how fast the machine is).
    void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

    // --- records ---

    // Adds or replaces the record under its id.
    void insert(proto::SessionRecord record);
    void insert_record(proto::SessionRecord record) { insert(std::move(record)); }
    // Applies the edit to the record and stamps `updatedAt`; an unknown id
    // changes nothing.
    void update_record(std::string_view id, const std::function<void(proto::SessionRecord&)>& edit);

    // True when a record with that id exists and its agent is the notes
    // agent; false for any other kind and for an unknown id.
    bool is_note(std::string_view id) const;
    // A copy of the session's record with its lifecycle facts folded in,
    // or none for an unknown id.
    std::optional<proto::SessionRecord> record(std::string_view id) const;
    // Copies of every record, folded, in byte order of their ids.
    std::vector<proto::SessionRecord> records() const;
    // Copies of the records that are hibernated or live, by id.
    std::vector<proto::SessionRecord> governed_records() const;

    // What a caller last saw of each live session: the session object and
    // its change counter. The object is kept so that a session replaced
    // under the same id is never mistaken for the one seen.
    struct SeenRevision {
        std::weak_ptr<const LiveSession> session;
        std::optional<std::uint64_t> counter;
    };
    using ChangeCursor = std::map<std::string, SeenRevision, std::less<>>;
    // Folds into the stored records the views of the live sessions whose
    // change counter moved since `cursor` last saw them, and answers a copy
    // of each such record (changed or not). Sessions that did not move cost
    // no view. A session found ended is written to state.json before this
    // returns (the dirty flag is set if that write fails); a new title,
    // turn time or folder only marks the registry dirty.
    std::vector<std::pair<std::string, proto::SessionRecord>> changed_since(ChangeCursor& cursor);
    // Visits every stored record, as stored (no live view is taken), in
    // byte order of their ids.
    void for_each_stored(const std::function<void(const proto::SessionRecord&)>& visit) const;
    // The ids of the stored records added, changed or removed since the
    // last call (the registry watcher's), in id order.
    std::set<std::string, std::less<>> take_changed_records() { return records_.take_changed(); }
    // The stored record as it is, without any live view; none when unknown.
    const proto::SessionRecord* stored(std::string_view id) const;

    // Takes what a hook report says about the agent into the record and
    // hands its status signal to the live session; true when the stored
    // record changed. A report for an unknown session changes nothing.
    bool apply_hook_report(std::string_view id, const hooks::ParsedHook& report);
    // The record's side of a report (also used when a restore replays the
    // last stored activity): the conversation it names, unless another live
    // session holds it or the record already has another and this is no
    // session start; the transcript; the prompt title of an untitled record.
    HookMetadataOutcome accept_hook_metadata(std::string_view id, const hooks::HookMetadata& meta);
    // The conversation ids of every record but `except`.
    std::set<std::string> claimed_agent_ids(std::optional<std::string_view> except = {}) const;
    // What the periodic Cursor refresh asks of the store, one request per
    // live local Cursor session; none when the previous requests are less
    // than a second old.
    std::vector<history::CursorRefreshRequest> cursor_refresh_requests();
    // Takes what the store answered into the records and the sessions'
    // status; a result whose record changed since its request is dropped
    // (the next pass asks again). Answers the records to publish.
    std::vector<std::pair<std::string, proto::SessionRecord>> apply_cursor_refreshes(
        const std::vector<history::CursorRefreshResult>& results);
    // The same for the titles Codex keeps for its conversations: one request
    // per live local Codex or Claude Code session with a conversation whose
    // title an agent may still set, at most once a second.
    std::vector<history::NativeTitleRefreshRequest> native_title_refresh_requests();
    std::vector<std::pair<std::string, proto::SessionRecord>> apply_native_title_refreshes(
        const std::vector<history::NativeTitleRefreshResult>& results);

    // --- live sessions and launches ---

    std::shared_ptr<LiveSession> get(std::string_view id) const;
    bool is_live(std::string_view id) const { return live_.contains(id); }
    // Whether a live session's program still runs (or is being launched):
    // what keeps an idle engine up.
    bool has_running_session() const;
    // The ids of the live sessions, in id order.
    std::vector<std::string> live_ids() const;
    // Visits every live session, in id order.
    void for_each_live(const std::function<void(const std::string&, LiveSession&)>& visit) const;
    // Reserves the id for a launch spawned outside the registry lock.
    platform::Result<void> reserve_launch(std::string_view id, bool brings_new_record);
    // Ends a reservation, whatever became of the launch.
    void end_launch(std::string_view id);
    bool launch_pending(std::string_view id) const { return pending_launches_.contains(id); }
    // Refuses an id that already has a live session or a reserved launch,
    // before an adoption gives it an owner.
    platform::Result<void> ensure_unowned(std::string_view id) const;
    // Makes a remote session whose Holder outlived the previous daemon live
    // again under its record (which is not changed).
    platform::Result<std::string> adopt_remote(const SessionSpec& spec, const RemoteAdoptSpec& remote);
    // After a remote stop done without the lock: when `owner` is still the
    // live session of `id`, it leaves the live table (handed back, for the
    // caller to drop unlocked) and the record turns exited.
    std::shared_ptr<LiveSession> finish_remote_stop(std::string_view id, const LiveSession* owner,
                                                    const SessionExitStatus& status);
    // After the host confirmed a failed remote session without the lock:
    // restarts its channel when `owner` is still its live session.
    platform::Result<RemoteRestart> reconnect_remote(std::string_view id, const LiveSession* owner,
                                                     const std::optional<proto::RemoteProcessExited>& ended);
    // Makes a session spawned outside the lock live. When its id became live
    // meanwhile the session is handed back (the caller stops it).
    std::shared_ptr<LiveSession> install_session(std::shared_ptr<LiveSession> session,
                                                 std::optional<proto::SessionRecord> record);
    // Starts the session of `spec` with the registry lock held and makes it
    // live under `record` (replacing a record or session of that id). A held
    // local session's recovery capsule is written first, and a launch that
    // waits for its first size leaves its plan in it until its holder has
    // started; a failed start deletes what it wrote and changes no table.
    platform::Result<std::string> spawn(const SessionSpec& spec, proto::SessionRecord record);
    // Starts a new program for the existing record of `spec`'s id, in place
    // of any live session of that id: the record becomes "starting" with its
    // needs-input detail cleared. A held local session's recovery capsule is
    // written first. A failed start leaves the tables as they were.
    platform::Result<void> respawn(const SessionSpec& spec);
    // True when a live session other than `id` runs an agent (a record
    // whose kind is none of "note", "generic", "shell").
    bool other_live_agent(std::string_view id) const;

    // --- completed runs ---
    // Binds the current run of a held local session as the one whose final
    // screen counts, writing its key into the session's recovery folder once.
    void bind_completed_run(std::string_view id);
    // Every live session's run bound (what the watcher does each pass).
    void bind_completed_runs();
    // Where the final screen of an ended local session is found; none while
    // it runs or launches, for a remote or unended record, and without a
    // bound or recorded run.
    std::optional<completed_terminal::RunHandle> completed_run(std::string_view id) const;
    // The publications queued by stops, then the captures of the held
    // sessions that ended since.
    std::vector<completed_terminal::Publication> take_completed_publications();
    completed_terminal::Retention completed_retention() const;
    // A client reading the final screen of an ended session: its socket
    // (a duplicate) is kept here so that running the session again shuts
    // it down and the client reconnects to the live screen.
    void watch_completed_view(std::string_view id, std::uint64_t view_id, platform::UniqueFd socket);
    void forget_completed_view(std::string_view id, std::uint64_t view_id);
    std::size_t completed_view_count(std::string_view id) const;

    // --- attached clients ---
    // The window size of the latest resize from any attached client.
    void set_last_client_size(std::uint16_t cols, std::uint16_t rows) {
        last_client_size_ = std::pair{cols, rows};
    }
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_client_size() const {
        return last_client_size_;
    }

    // --- stopping and deleting ---

    // Stops a live session; none when it was not live. A failed stop puts
    // the session back.
    platform::Result<std::optional<SessionExitStatus>> terminate(std::string_view id,
                                                                 std::chrono::milliseconds grace);
    // Deletes the session for good: its record goes to recently closed and
    // its files are deleted once the removal is on disk.
    platform::Result<void> remove(std::string_view id, const std::string& logs_dir);
    std::optional<proto::SessionRecord> reopen_last_closed();
    const std::deque<proto::SessionRecord>& recently_closed() const noexcept {
        return recently_closed_;
    }
    platform::Result<void> archive_record(const proto::SessionRecord& current);
    platform::Result<void> unarchive(std::string_view id);
    // The record exists and the state file can be edited.
    platform::Result<void> preflight_lifecycle(std::string_view id) const;

    // --- names and marks ---

    platform::Result<void> rename(std::string_view id, std::string title);
    // A title chosen by the user (`by_user`) or by the agent itself; the
    // agent cannot replace a title the user gave.
    platform::Result<NameOutcome> name_by_agent(std::string_view id, std::string_view name,
                                                bool by_user);
    platform::Result<void> mark_seen(std::string_view id);
    platform::Result<bool> mark_unread(std::string_view id);

    // --- hibernation ---

    platform::Result<void> hibernate(std::string_view id, proto::HibernationReason reason);
    void set_hibernation(std::string_view id, std::optional<proto::HibernationInfo> info);
    platform::Result<void> wake_session(std::string_view id);
    platform::Result<void> ensure_session_awake(std::string_view id);

    // --- projects, worktrees, samples, recovery files ---

    // The project of the root (on the host), created when missing.
    json::Value ensure_session_project(std::string_view root,
                                       const std::optional<std::string>& host);
    platform::Result<proto::SessionRecord> reparent_worktree(std::string_view id,
                                                             const std::string& path,
                                                             std::optional<std::string> branch);
    // Takes one resource sample into the stored record: the memory when
    // given and different, the ports when given and different, and the
    // links folded after the record's own (first sightings kept). The
    // record's `updatedAt` is left alone, since a sample is no activity of
    // the session; a change marks the registry dirty. Answers what changed,
    // none when nothing did or the id is unknown.
    std::optional<SessionResourcesEvent> apply_resource_sample(
        std::string_view id, std::optional<std::uint64_t> memory_bytes,
        std::optional<std::vector<proto::PortInfo>> ports,
        std::optional<std::vector<proto::SessionArtifact>> artifacts);
    // Stores the pull-request statuses the monitor fetched for a session
    // when a user would see a difference: the lists differ in length, or
    // some position differs in a field other than `fetchedAt`. An empty list
    // clears the field. A change stamps `updatedAt` and answers true; the
    // caller persists and announces. An unknown id answers false.
    bool apply_pull_request_statuses(std::string_view id,
                                     std::vector<proto::PullRequestStatus> statuses);
    // Every id whose session files the sweeps must keep.
    std::set<std::string> referenced_session_ids() const;
    SessionCounts telemetry_counts() const;

  private:
    void bind_completed_run(std::string_view id, const LiveSession& live);
    platform::Result<proto::SessionRecord*> find(std::string_view id);
    std::optional<completed_terminal::Publication> publication_for(
        std::string_view id, std::shared_ptr<CompletedCapture> capture, const ChildRun& run);
    // The bindings as `completed-run.json` files left them.
    void seed_completed_bindings();
    // Shuts down every completed view of the session: it runs again.
    void close_completed_views(std::string_view id);
    proto::SessionRecord folded(const proto::SessionRecord& record) const;
    std::string persisted_sessions() const;
    platform::Result<void> commit(const PersistBatch& batch);
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    RecordTable records_;
    std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> live_;
    std::set<std::string, std::less<>> pending_launches_;
    std::map<std::string, ChildRun, std::less<>> completed_bindings_;
    std::vector<completed_terminal::Publication> pending_publications_;
    std::map<std::string, std::map<std::uint64_t, platform::UniqueFd>, std::less<>> completed_views_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_client_size_;
    std::deque<proto::SessionRecord> recently_closed_;
    std::vector<json::Value> projects_;
    std::vector<json::Value> unreadable_;
    std::string sessions_dir_ = "sessions";
    std::string completed_dir_ = "completed-terminals";
    std::optional<JsonStateFile> state_file_;
    std::optional<Clock::time_point> last_persist_;
    std::optional<Clock::time_point> last_cursor_requests_;
    std::optional<Clock::time_point> last_title_requests_;
    std::uint64_t persist_generation_ = 0;
    bool dirty_ = false;
    std::function<Clock::time_point()> clock_;
    Manifests manifests_;
    // The home folder the records were loaded with; none before a load.
    std::optional<std::string> home_;
};

using RegistryMutex = NamedMutex<Registry>;
using SharedRegistry = std::shared_ptr<RegistryMutex>;

// An empty registry without a state file, behind its lock.
SharedRegistry make_registry();
// The registry of `state.json` at `state_path`, behind its lock (not loaded).
SharedRegistry make_registry(const std::string& state_path, Manifests manifests = nullptr);

// Whether a session that no holder answers for ended with the machine: the
// latest of its creation, update and last completed turn lies before the
// boot (in Unix milliseconds; unknown gives false).
bool ended_before_boot(const proto::SessionRecord& record, std::optional<std::uint64_t> boot_ms);

// Starts "pemu-persist-flusher": every 500 ms it takes a dirty batch under
// the registry mutex and commits it without the mutex. It ends when `stop`
// is set or the registry lock is found poisoned.
std::jthread spawn_persist_flusher(SharedRegistry registry,
                                   std::shared_ptr<std::atomic<bool>> stop);
// The flusher's body, on the calling thread, until `stop` is set (looked at
// every 50 ms) or the lock is found poisoned.
void run_persist_flusher(const SharedRegistry& registry, const std::atomic<bool>& stop);

// The recovery capsule of a local record into its recovery store in the
// sessions folder; a remote record writes nothing.
platform::Result<void> write_recovery_capsule(const std::string& sessions_dir,
                                              const proto::SessionRecord& record,
                                              std::optional<proto::PendingLaunch> launch = {});

// What a held launch that waits for its first size will start, as its
// recovery capsule keeps it.
proto::PendingLaunch pending_launch_of(const SessionSpec& spec);

// The launch a session's recovery capsule still holds is done with: the
// capsule is written again without it. Nothing to drop, or no capsule, is
// success.
platform::Result<void> drop_pending_launch(const std::string& sessions_dir, std::string_view id);

}  // namespace pemu::engine
