#pragma once
// Handing a session's git work and its Claude Code conversation over to
// another checkout, on this machine or on an SSH host, with git alone and
// through origin. Nothing is force-pushed; a target that holds work of its
// own is refused with a sentence that says what to do. Every step is one
// POSIX shell line on a side, each with its own time limit; nothing here
// keeps state between calls.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::migrate {

// A side of a hand-off: a host of hosts.json, or null for this machine.
using Side = const proto::HostEntry*;

struct MigrateError {
    // `refused`: the state of a checkout (or git) stops the move and the
    // person has to act; `internal`: the machinery failed.
    enum class Kind : std::uint8_t { refused, internal };
    Kind kind = Kind::refused;
    std::string message;
};

template <class T>
using Result = std::expected<T, MigrateError>;

// A commit whose subject starts with this is a hand-off snapshot.
inline constexpr std::string_view snapshot_prefix = "WIP: handoff to ";

struct Prepared {
    std::string branch;
    std::string source_root;
    std::string target_checkout;  // where the session will work on the target
    std::string tip_commit;       // the source tip after the snapshot
    bool snapshot_committed = false;
    bool target_is_worktree = false;
    bool dirty_state_carried = false;
};

struct TranscriptShuttle {
    std::optional<std::string> target_path;
    std::optional<std::string> warning;
    bool migrated = false;
};

// The command's trimmed standard output; `internal` "<context>: timed out"
// when it gave no result, `refused` "<context>[: <stderr>]" when it failed.
Result<std::string> require(Side side, const std::string& line, const std::string& context,
                            std::chrono::seconds limit);
// (full hash, subject) of the checkout's HEAD commit.
Result<std::pair<std::string, std::string>> source_tip(Side side, const std::string& folder);
std::string wip_commit_message(std::string_view label);
Result<void> refuse_unpublished_commits(Side target, const std::string& folder, const std::string& branch);
Result<std::string> ensure_target_worktree(Side target, const std::string& checkout, const std::string& branch);
Result<void> carry_dirty_state(Side source, const std::string& root, const std::string& base,
                               const std::string& tip, Side target, const std::string& target_folder);
std::vector<std::string> copy_argv(const std::string& source, Side source_host, const std::string& destination,
                                   Side destination_host);
// None on success, else the failure's text.
std::optional<std::string> copy_file(const std::string& source, Side source_host, const std::string& destination,
                                     Side destination_host);

// Publishes the source branch (up to a snapshot's parent) and brings the
// target onto it with the uncommitted work; the session keeps running.
Result<Prepared> prepare(const std::string& cwd, Side source, Side target, const std::string& target_checkout,
                         const std::string& label);
// What changed on the source since `prepare`, carried over; true when
// anything was.
Result<bool> reconcile(const Prepared& prepared, Side source, Side target, const std::string& label);

// The shell line that prints where a conversation's transcript lies on a
// remote source (relative to its home, or absolute from the listing).
std::string remote_transcript(const std::string& source_root, const std::string& cwd,
                              const std::string& conversation_id);
// Copies the conversation's transcript into the target checkout's project
// folder; every problem becomes the warning.
TranscriptShuttle shuttle_transcript(const std::string& cwd, const std::optional<std::string>& transcript_path,
                                     const std::optional<std::string>& conversation_id, Side source, Side target,
                                     const Prepared& prepared, const std::string& home);

}  // namespace pemu::engine::migrate
