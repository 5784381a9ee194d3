#pragma once

// The per-session recovery folder: "recovery.json" (how to start the agent
// again), "last-activity.json" (the agent's last hook report) and
// "completed-run.json" (which completed run the session's terminal artifact
// belongs to: a CompletedRunKey, stored and loaded whole), each written with
// the atomic private write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/files/atomic_write.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::json {
class Value;
}

namespace pemu::proto {

// How to start a session's agent again ("recovery.json").
struct SessionRecoveryCapsule {
    std::optional<AgentAccountProfile> account_profile;  // "accountProfile"
    std::uint32_t version = 1;                           // the registry only recovers version 1
    SessionId session_id;                                // "sessionId"
    std::string manifest_id;                             // "manifestId"
    std::string cwd;
    DateMillis created_at{};                      // "createdAt"
    std::optional<std::string> agent_session_id;  // "agentSessionID": the agent's conversation
    std::optional<std::string> transcript_path;   // "transcriptPath"

    friend bool operator==(const SessionRecoveryCapsule&, const SessionRecoveryCapsule&) = default;
};
PEMU_RECORD(SessionRecoveryCapsule);

// What a held launch that waits for its first size is going to start. It
// stands in "recovery.json" (under "pendingLaunch", beside the capsule's own
// keys) from before the spawn is answered until the holder was started, so
// that a daemon that dies in between leaves the next one enough to start it.
struct PendingLaunch {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;  // a later pair of a name replaced an earlier one
    std::string cwd;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;

    friend bool operator==(const PendingLaunch&, const PendingLaunch&) = default;
};
PEMU_RECORD(PendingLaunch);

// "recovery.json" as a whole: the capsule, and the launch while one is owed.
struct RecoveryFile {
    std::optional<PendingLaunch> pending_launch;  // "pendingLaunch"
    SessionRecoveryCapsule capsule;               // its keys stand inline

    friend bool operator==(const RecoveryFile&, const RecoveryFile&) = default;
};
PEMU_RECORD(RecoveryFile);

// The agent's last hook report ("last-activity.json").
struct HookActivitySeed {
    std::optional<std::string> native_request_id;  // "nativeRequestId"
    std::optional<std::string> native_turn_id;     // "nativeTurnId"
    std::uint32_t version = 1;                     // the hook-report parser ignores other versions
    std::string kind;  // the reporting channel: "claude-hook", "codex-notify", ...
    std::optional<std::string> event;
    std::uint64_t occurred_at_ms = 0;              // "occurredAtMs": Unix milliseconds, an integer
    std::optional<std::string> agent_session_id;   // "agentSessionID"
    std::optional<std::string> transcript_path;    // "transcriptPath"
    std::optional<std::string> notification_type;  // "notificationType"
    std::optional<std::string> tool_name;          // "toolName"
    std::optional<bool> claude_pending_work;       // "claudePendingWork"

    friend bool operator==(const HookActivitySeed&, const HookActivitySeed&) = default;
};
PEMU_RECORD(HookActivitySeed);

// A handle on one session's recovery folder; no I/O until an operation runs.
class SessionRecoveryStore {
  public:
    static constexpr std::string_view capsule_file = "recovery.json";
    static constexpr std::string_view activity_file = "last-activity.json";
    static constexpr std::string_view completed_run_file = "completed-run.json";

    explicit SessionRecoveryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

    // Each read gives nothing for a missing file, the I/O error of any other
    // failure to read it, and an invalid-data error carrying the reader's
    // message for content that is not the record.
    std::expected<std::optional<SessionRecoveryCapsule>, IoError> read_capsule() const;
    std::expected<void, IoError> write_capsule(const SessionRecoveryCapsule& capsule) const;
    // The capsule with its pending launch, when it has one.
    std::expected<std::optional<RecoveryFile>, IoError> read_recovery() const;
    std::expected<void, IoError> write_recovery(const RecoveryFile& file) const;
    std::expected<std::optional<HookActivitySeed>, IoError> read_activity() const;
    std::expected<void, IoError> write_activity(const HookActivitySeed& seed) const;
    // The registry writes this one itself: write_json_atomic of the key under
    // completed_run_file.
    std::expected<std::optional<CompletedRunKey>, IoError> read_completed_run() const;

    // Deletes "recovery.json" alone (capsule and pending launch); a missing
    // file is fine.
    std::expected<void, IoError> remove_recovery() const;

    // Deletes the three files, then the folder when nothing else is left in
    // it. Missing files and a missing folder are fine.
    std::expected<void, IoError> remove_owned_files() const;

  private:
    std::filesystem::path folder_;
};

// From a Claude Code hook payload: true when background work goes on after
// the turn ("background_tasks" holding a running task, or any
// "session_crons"), false when none does, nothing when the payload says
// nothing about it.
std::optional<bool> claude_pending_work(const json::Value& payload);

}  // namespace pemu::proto
