#pragma once
// The small records that hang off a session record: hibernation, command
// runs, worktrees, ports, the agent's workspace, capabilities, artifacts and
// the activity log entry with its file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pemu/proto/session/session_status.hpp"
#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

struct HibernationInfo {
    DateMillis since{};
    HibernationReason reason = HibernationReason::unknown;
    std::vector<std::int32_t> tree_pids;
    std::optional<std::map<std::int32_t, std::int64_t>> tree_start_times;

    friend bool operator==(const HibernationInfo&, const HibernationInfo&) = default;
};
PEMU_RECORD(HibernationInfo);

struct CommandRun {
    bool keep_open = false;
    std::optional<std::uint64_t> ran_ms;

    friend bool operator==(const CommandRun&, const CommandRun&) = default;
};
PEMU_RECORD(CommandRun);

// Only ever written, as an in-memory value (members in key order).
struct WorktreeInfo {
    std::string path;
    std::optional<std::string> branch;
    bool is_bare = false;
    bool is_detached = false;
    bool is_prunable = false;

    friend bool operator==(const WorktreeInfo&, const WorktreeInfo&) = default;
};
PEMU_RECORD(WorktreeInfo);

struct PortInfo {
    std::int64_t port = 0;
    std::string process_name;

    friend bool operator==(const PortInfo&, const PortInfo&) = default;
};
PEMU_RECORD(PortInfo);

struct AgentPlace {
    std::string path;
    DateMillis at{};

    friend bool operator==(const AgentPlace&, const AgentPlace&) = default;
};
PEMU_RECORD(AgentPlace);

struct AgentWorkspace {
    std::optional<AgentPlace> cwd;
    std::vector<AgentPlace> edits;  // newest first, at most `max_edits`, no path twice

    static constexpr std::size_t max_edits = 12;

    // A reported folder replaces `cwd` only when its path differs.
    void fold_cwd(std::string_view path, DateMillis now);
    // A reported file goes first (older entries of the same path removed) unless
    // it is already the newest edit; the list keeps the `max_edits` newest.
    void fold_edit(std::string_view path, DateMillis now);

    friend bool operator==(const AgentWorkspace&, const AgentWorkspace&) = default;
};
PEMU_RECORD(AgentWorkspace);

struct SessionCapabilities {
    bool resume = false;
    bool fork = false;
    bool archive = false;
    bool send_text = false;
    bool quick_approve = false;
    bool reliable_completion = false;

    friend bool operator==(const SessionCapabilities&, const SessionCapabilities&) = default;
};
PEMU_RECORD(SessionCapabilities);

struct SessionArtifact {
    ArtifactKind kind = ArtifactKind::unknown;
    std::string url;
    DateMillis first_seen_at{};

    friend bool operator==(const SessionArtifact&, const SessionArtifact&) = default;
};
PEMU_RECORD(SessionArtifact);

struct ActivityEntry {
    std::string id;
    SessionId session_id;
    ActivityKind kind = ActivityKind::unknown;
    DateMillis at{};
    std::string title;
    std::string agent_id;
    ProjectId project_id;
    std::string cwd;
    std::optional<std::string> host;

    friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};
PEMU_RECORD(ActivityEntry);

// The line an entry takes in "activity-log.jsonl": its compact object in
// declaration order, then a line feed.
std::string activity_log_line(const ActivityEntry& entry);

// Appends one entry with a single write of the whole line to a file opened
// for appending (created with mode 0600), so a failed write never glues two
// entries together, then synced to stable storage.
std::expected<void, std::error_code> append_activity_entry(const std::filesystem::path& file,
                                                           const ActivityEntry& entry);

// Reads every entry of the log in file order. A missing file is an empty log;
// empty lines are skipped and a line that does not read as an entry (a cut
// line, say) is dropped while the others are kept. Any other read failure is
// returned.
std::expected<std::vector<ActivityEntry>, std::error_code> load_activity_log(
    const std::filesystem::path& file);

// The same, over content already read.
std::vector<ActivityEntry> parse_activity_log(std::string_view content);

}  // namespace pemu::proto
