#pragma once
// The session record: what the registry keeps for one session, what
// "state.json" stores, what every session method returns and every
// "session.updated" event carries.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/proto/attention/attention.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/git/pull_request.hpp"
#include "pemu/proto/hosts/remote_connection.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "pemu/proto/terminal/terminal_progress.hpp"
#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

// Where a session's title came from; travels as an integer.
enum class TitleSource : std::int8_t {
    initial = 0,
    prompt = 1,
    agent_reported = 2,
    named_for_user = 3,
    user = 4,
    terminal = 5,
    agent = 6,
    kept = 7,
    unknown = -1,
};

// 0 to 7 name their case; every other integer is `unknown`.
TitleSource title_source_from_integer(std::int64_t value);
PEMU_CODEC(TitleSource);

// How a remote host keeps a session alive.
enum class PersistenceCapability : std::uint8_t { native_detach, user_supervisor, non_persistent };
PEMU_ENUM(PersistenceCapability);

// Marks a session opened by a schedule run.
struct ScheduledRunInfo {
    std::string schedule_id;
    std::string title;
    DateMillis due_at{};
    bool wake_mac = false;
    bool woke_mac = false;

    friend bool operator==(const ScheduledRunInfo&, const ScheduledRunInfo&) = default;
};
PEMU_RECORD(ScheduledRunInfo);

// The identity of one completed run of a session ("completed-run.json").
struct CompletedRunKey {
    SessionId session_id;
    DateMillis record_created_at{};
    ProcessIdentity child;
    std::uint64_t epoch_offset = 0;

    friend bool operator==(const CompletedRunKey&, const CompletedRunKey&) = default;
};
PEMU_RECORD(CompletedRunKey);

struct SessionRecord {
    std::optional<AttentionState> attention_state;
    std::optional<AgentAccountProfile> account_profile;
    SessionId id;
    AgentKind kind;
    std::string cwd;
    ProjectId project_id;
    std::optional<std::string> worktree_path;
    std::optional<std::string> git_branch;
    std::string title;
    TitleSource title_source = TitleSource::initial;
    std::optional<std::string> originating_prompt;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> transcript_path;
    SessionStatus status = SessionStatus::starting();
    std::optional<StatusEvidence> status_evidence;
    std::optional<NeedsInputDetail> needs_input;
    Resumability resumability = Resumability::unknown;
    std::optional<SessionCapabilities> capabilities;
    std::optional<SessionId> parent;
    DateMillis created_at{};
    DateMillis updated_at{};
    std::optional<DateMillis> last_turn_completed_at;
    std::optional<DateMillis> last_seen_at;
    bool pinned = false;
    std::optional<DateMillis> archived_at;
    std::optional<std::string> host;
    std::optional<PersistenceCapability> remote_persistence;
    std::optional<RemoteConnection> remote_connection;
    std::optional<HibernationInfo> hibernation;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::vector<SessionArtifact>> artifacts;
    std::optional<std::vector<PullRequestStatus>> pull_requests;
    std::optional<std::vector<PortInfo>> listening_ports;
    std::optional<AgentKind> foreground_agent;
    std::optional<std::string> foreground_program;
    std::optional<std::string> terminal_cwd;
    std::optional<AgentWorkspace> agent_workspace;
    std::optional<std::string> note_id;
    std::optional<std::vector<PortInfo>> foreground_ports;
    std::optional<TerminalProgress> terminal_progress;
    std::optional<ScheduledRunInfo> scheduled_run;
    std::optional<CommandRun> command_run;
    // "forkedFrom": the agent conversation a fork was branched from, kept so
    // that a fork stopped before its conversation had a transcript of its
    // own can branch it again.
    std::optional<std::string> forked_from;
};
PEMU_RECORD(SessionRecord);

// Reads the `sessions` array of a session list: every element through the
// record's value reader (object or positional form); the first bad element
// fails the list.
std::expected<std::vector<SessionRecord>, json::Error> read_session_records(
    const json::Value& array);

// What the registry holds that names sessions, for the start-up sweep that
// keeps the files of every session still referenced.
struct SessionIdSources {
    std::span<const SessionId> stored;          // keys of the record table
    std::span<const SessionId> live;            // keys of the live-session table
    std::span<const SessionId> pending_launch;  // ids reserved for an unfinished launch
    std::span<const SessionRecord> recently_closed;
    std::span<const json::Value> unreadable_entries;  // raw state-file entries kept as values
};

std::set<std::string> referenced_session_ids(const SessionIdSources& sources);

}  // namespace pemu::proto
