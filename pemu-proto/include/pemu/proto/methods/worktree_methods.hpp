#pragma once
// The parameters and answers of the worktree, host and project methods:
// listing, creating, removing and cleaning up worktrees, the paged health
// scan, branch integration between two sessions, the host set-up methods and
// adding a project.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/hosts/host_methods.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// worktree.create: `branch` absent lets the git layer name the branch;
// `base` absent starts from the repository's HEAD.
struct WorktreeCreateParams {
    std::string repo_path;
    std::optional<std::string> branch;
    std::optional<std::string> base;

    friend bool operator==(const WorktreeCreateParams&, const WorktreeCreateParams&) = default;
};
PEMU_RECORD(WorktreeCreateParams);

struct WorktreeListParams {
    std::string repo_path;

    friend bool operator==(const WorktreeListParams&, const WorktreeListParams&) = default;
};
PEMU_RECORD(WorktreeListParams);

// `force` has no default: a removal must say whether git may discard changes.
struct WorktreeRemoveParams {
    std::string repo_path;
    std::string worktree_path;
    bool force = false;

    friend bool operator==(const WorktreeRemoveParams&, const WorktreeRemoveParams&) = default;
};
PEMU_RECORD(WorktreeRemoveParams);

// The confirmed removal of a worktree offered for clean-up; refused when
// its HEAD moved since `expected_head` was seen.
struct WorktreeCleanupParams {
    std::string repo_path;
    std::string worktree_path;
    std::string expected_head;

    friend bool operator==(const WorktreeCleanupParams&, const WorktreeCleanupParams&) = default;
};
PEMU_RECORD(WorktreeCleanupParams);

// One page of the shared background scan; a cursor counts only within the
// generation named beside it.
struct WorktreeScanParams {
    bool refresh = false;
    bool measure_disk = false;
    std::optional<std::uint64_t> generation;
    std::size_t cursor = 0;

    friend bool operator==(const WorktreeScanParams&, const WorktreeScanParams&) = default;
};
PEMU_RECORD(WorktreeScanParams);

struct WorktreeHealth {
    std::optional<std::string> head;
    std::optional<std::uint64_t> disk_bytes;
    std::optional<std::uint64_t> pr_number;
    std::optional<std::string> pr_url;
    std::string pr_state;
    std::optional<std::string> protection;

    friend bool operator==(const WorktreeHealth&, const WorktreeHealth&) = default;
};
PEMU_RECORD(WorktreeHealth);

struct WorktreeOverviewEntry {
    std::string path;
    std::optional<std::string> branch;
    std::string project_root;
    std::optional<SessionId> session_id;
    std::optional<SessionStatus> session_status;
    bool dirty = false;
    bool merged = false;
    std::int64_t age_days = -1;
    bool stale_suggestion = false;
    WorktreeHealth health;

    friend bool operator==(const WorktreeOverviewEntry&, const WorktreeOverviewEntry&) = default;
};
PEMU_RECORD(WorktreeOverviewEntry);

// One row per worktree folder, in ascending byte order of `path`.
struct WorktreeOverviewResult {
    std::vector<WorktreeOverviewEntry> entries;

    friend bool operator==(const WorktreeOverviewResult&, const WorktreeOverviewResult&) = default;
};
PEMU_RECORD(WorktreeOverviewResult);

struct WorktreeScanResult {
    std::uint64_t generation = 0;
    std::size_t cursor = 0;
    std::vector<WorktreeOverviewEntry> entries;
    std::size_t total = 0;
    std::size_t checked = 0;
    bool running = false;
    bool has_more = false;
    std::optional<std::string> error;

    friend bool operator==(const WorktreeScanResult&, const WorktreeScanResult&) = default;
};
PEMU_RECORD(WorktreeScanResult);

// How the source branch reaches the target checkout.
enum class IntegrateStrategy : std::uint8_t { merge, squash, cherry_pick };
PEMU_ENUM(IntegrateStrategy);

struct WorktreeIntegrateParams {
    SessionId source_session_id;
    SessionId target_session_id;
    IntegrateStrategy strategy = IntegrateStrategy::merge;
    std::optional<std::string> message;

    friend bool operator==(const WorktreeIntegrateParams&,
                           const WorktreeIntegrateParams&) = default;
};
PEMU_RECORD(WorktreeIntegrateParams);

// `integrated` false: the attempt was made and undone; `conflicts` and
// `note` say why.
struct WorktreeIntegrateResult {
    bool integrated = false;
    std::string source_branch;
    std::string target_cwd;
    std::optional<std::string> head;
    std::uint32_t commits = 0;
    std::vector<std::string> conflicts;
    std::optional<std::string> note;

    friend bool operator==(const WorktreeIntegrateResult&,
                           const WorktreeIntegrateResult&) = default;
};
PEMU_RECORD(WorktreeIntegrateResult);

// The host records themselves are in hosts/host_methods.hpp.

struct HostUsageParams {
    std::string host;

    friend bool operator==(const HostUsageParams&, const HostUsageParams&) = default;
};
PEMU_RECORD(HostUsageParams);

// project.add: `root` is taken as sent.
struct ProjectAddParams {
    std::string root;

    friend bool operator==(const ProjectAddParams&, const ProjectAddParams&) = default;
};
PEMU_RECORD(ProjectAddParams);

}  // namespace pemu::proto
