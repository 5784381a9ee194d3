#pragma once
// The parameters and answers of the lifecycle methods other than spawning:
// fork, migrate, rename, re-home a worktree, resume from history, reconnect
// and continue under another account.

#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// session.fork: `parent` absent means the source session.
struct SessionForkParams {
    SessionId session_id;
    std::optional<SessionId> parent;

    friend bool operator==(const SessionForkParams&, const SessionForkParams&) = default;
};
PEMU_RECORD(SessionForkParams);

// session.migrate: `target_host` absent moves the session back to this computer.
struct SessionMigrateParams {
    SessionId session_id;
    std::optional<std::string> target_host;

    friend bool operator==(const SessionMigrateParams&, const SessionMigrateParams&) = default;
};
PEMU_RECORD(SessionMigrateParams);

struct SessionMigrateResult {
    SessionRecord session;
    bool transcript_migrated = false;
    std::optional<std::string> warning;  // the move's warnings joined by "; "
};
PEMU_RECORD(SessionMigrateResult);

// Who, besides the user, asks for a rename. Written as a bare string.
enum class RenameAuthor : std::uint8_t { agent, agent_for_user };
PEMU_ENUM(RenameAuthor);

struct SessionRenameParams {
    SessionId session_id;
    std::string title;
    std::optional<RenameAuthor> by;  // none: the user

    friend bool operator==(const SessionRenameParams&, const SessionRenameParams&) = default;
};
PEMU_RECORD(SessionRenameParams);

// session.rename's answer when an agent names the session.
struct AgentRenameResult {
    bool applied = false;
    std::string title;                  // the name after the call
    std::optional<std::string> reason;  // "namingOff", "userNamed", "unchanged"

    friend bool operator==(const AgentRenameResult&, const AgentRenameResult&) = default;
};
PEMU_RECORD(AgentRenameResult);

struct SessionReparentWorktreeParams {
    SessionId session_id;
    std::string project_root;
    std::string worktree_path;

    friend bool operator==(const SessionReparentWorktreeParams&,
                           const SessionReparentWorktreeParams&) = default;
};
PEMU_RECORD(SessionReparentWorktreeParams);

// One past agent conversation that can be resumed.
struct HistoryEntry {
    std::string id;
    AgentKind kind;
    std::string cwd;
    std::optional<std::string> title;
    std::string transcript_path;
    DateMillis last_active_at;
    std::optional<DateMillis> created_at;
    bool cwd_exists = false;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
PEMU_RECORD(HistoryEntry);

struct ResumeFromHistoryParams {
    HistoryEntry entry;
    std::optional<std::string> initial_prompt;

    friend bool operator==(const ResumeFromHistoryParams&,
                           const ResumeFromHistoryParams&) = default;
};
PEMU_RECORD(ResumeFromHistoryParams);

// session.history: newest first; empty when there are none.
struct SessionHistoryResult {
    std::vector<HistoryEntry> entries;

    friend bool operator==(const SessionHistoryResult&, const SessionHistoryResult&) = default;
};
PEMU_RECORD(SessionHistoryResult);

// What became of input that a cut left in doubt, as the session's Holder
// told the reconnect. Written as a bare string.
enum class UncertainInput : std::uint8_t { delivered, partly_delivered, discarded, unknown };
PEMU_ENUM(UncertainInput);

struct SessionReconnectResult {
    SessionRecord session;
    bool started = false;
    bool uncertain_input_discarded = false;
    // Absent when no input was in doubt.
    std::optional<UncertainInput> uncertain_input;
    // Text that reached the host without its Enter was cleared from the
    // program's input line before any later input.
    bool input_line_cleared = false;
};
PEMU_RECORD(SessionReconnectResult);

struct ContinueAccountParams {
    SessionId session_id;
    std::string account_profile_id;  // the empty id is accepted

    friend bool operator==(const ContinueAccountParams&, const ContinueAccountParams&) = default;
};
PEMU_RECORD(ContinueAccountParams);

}  // namespace pemu::proto
