#pragma once
// The requests of the remote agent's host commands: listing a folder as a
// session's process sees it (`list-dir`), listing one folder level
// (`directories`), finding agent programs (`executables`), capturing the
// login environment (`environment`) and totalling transcript usage
// (`usage`). The daemon writes them and the remote agent reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/expected.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/list_dir.hpp"

namespace pemu::proto {

inline constexpr std::uint32_t default_list_dir_limit = 2000;
inline constexpr std::uint32_t default_list_dir_timeout_ms = 1000;

// A selector laid flat into the object, then the listing's own keys. It has
// only the object form: the selector's keys are read from what the request's
// own keys leave over.
struct ListDirRequest {
    SessionSelector selector;
    std::string path;
    bool include_files = false;
    std::string prefix;
    std::uint32_t limit = default_list_dir_limit;
    std::uint32_t timeout_ms = default_list_dir_timeout_ms;

    // Checked by the daemon before it sends and by the remote agent before
    // it lists.
    RemoteResult<> validate() const;
    friend bool operator==(const ListDirRequest&, const ListDirRequest&) = default;
};
PEMU_RECORD(ListDirRequest);

// A result never holds more entries than the request's limit.
struct ListDirResult {
    std::string cwd;
    std::string path;
    std::vector<ListDirEntry> entries;
    bool truncated = false;
    std::optional<ListDirFailure> failure;
    friend bool operator==(const ListDirResult&, const ListDirResult&) = default;
};
PEMU_RECORD(ListDirResult);

enum class DirectoryListMode : std::uint8_t { directories, executables };
PEMU_ENUM(DirectoryListMode);

inline constexpr std::size_t max_directory_path = 4096;

struct DirectoryListRequest {
    std::string path;  // absolute, "~" or "~/..."
    DirectoryListMode mode = DirectoryListMode::directories;

    // The path only: the mode is always one of the two.
    RemoteResult<> validate() const;
    friend bool operator==(const DirectoryListRequest&, const DirectoryListRequest&) = default;
};
PEMU_RECORD(DirectoryListRequest);

enum class DirectoryEntryKind : std::uint8_t { directory, executable };
PEMU_ENUM(DirectoryEntryKind);

struct DirectoryEntry {
    std::string name;
    std::string path;
    DirectoryEntryKind kind = DirectoryEntryKind::directory;
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};
PEMU_RECORD(DirectoryEntry);

struct DirectoryListResult {
    std::string path;
    std::optional<std::string> parent;  // none for the root
    std::vector<DirectoryEntry> entries;
    bool truncated = false;
    friend bool operator==(const DirectoryListResult&, const DirectoryListResult&) = default;
};
PEMU_RECORD(DirectoryListResult);

struct ExecutableQuery {
    std::string id;
    std::string binary;
    std::optional<std::string> configured_path;
    friend bool operator==(const ExecutableQuery&, const ExecutableQuery&) = default;
};
PEMU_RECORD(ExecutableQuery);

inline constexpr std::uint64_t default_executable_timeout_millis = 10000;
inline constexpr std::size_t max_executable_queries = 128;
inline constexpr std::size_t max_executable_payload = 1048576;

struct ExecutableDiscoveryRequest {
    std::vector<ExecutableQuery> queries;
    std::optional<std::string> cwd;
    std::uint64_t timeout_millis = default_executable_timeout_millis;

    // The first rule broken, in a fixed order.
    RemoteResult<> validate() const;
    friend bool operator==(const ExecutableDiscoveryRequest&,
                           const ExecutableDiscoveryRequest&) = default;
};
PEMU_RECORD(ExecutableDiscoveryRequest);

inline constexpr std::uint64_t max_environment_timeout_millis = 10000;

struct EnvironmentCaptureRequest {
    std::optional<std::string> cwd;  // absolute, "~" or "~/..."
    std::uint64_t timeout_millis = 0;

    RemoteResult<> validate() const;
    friend bool operator==(const EnvironmentCaptureRequest&,
                           const EnvironmentCaptureRequest&) = default;
};
PEMU_RECORD(EnvironmentCaptureRequest);

struct EnvironmentCaptureResult {
    std::string shell;
    std::string cwd;
    std::vector<EnvironmentVariable> environment;
    std::string diagnostics;
    bool diagnostics_truncated = false;
    friend bool operator==(const EnvironmentCaptureResult&, const EnvironmentCaptureResult&) = default;
};
PEMU_RECORD(EnvironmentCaptureResult);

// The answer to one query, matched by `id`.
struct ExecutableDiscoveryItem {
    std::string id;
    std::optional<std::string> detected_path;
    std::optional<std::string> configured_path;
    std::optional<std::string> configured_error;
    friend bool operator==(const ExecutableDiscoveryItem&, const ExecutableDiscoveryItem&) = default;
};
PEMU_RECORD(ExecutableDiscoveryItem);

struct ExecutableDiscoveryResult {
    EnvironmentCaptureResult environment;
    std::vector<ExecutableDiscoveryItem> items;
    friend bool operator==(const ExecutableDiscoveryResult&, const ExecutableDiscoveryResult&) = default;
};
PEMU_RECORD(ExecutableDiscoveryResult);

struct TranscriptUsageDirectory {
    std::string provider;
    std::string config_home;
    friend bool operator==(const TranscriptUsageDirectory&,
                           const TranscriptUsageDirectory&) = default;
};
PEMU_RECORD(TranscriptUsageDirectory);

inline constexpr std::size_t max_usage_profiles = 64;
inline constexpr std::size_t max_usage_config_home = 4096;

// A failed usage check is one of a few fixed sentences, nothing more.
template <class T = void>
using UsageCheck = platform::Expected<T, std::string_view>;

struct TranscriptUsageRequest {
    std::vector<TranscriptUsageDirectory> profiles;

    // Checked by the daemon before it sends and by the remote agent before
    // it scans.
    UsageCheck<> validate() const;
    friend bool operator==(const TranscriptUsageRequest&, const TranscriptUsageRequest&) = default;
};
PEMU_RECORD(TranscriptUsageRequest);

inline constexpr std::size_t max_usage_buckets = 4096;
inline constexpr std::size_t max_usage_model = 128;
// Days reported: the day of `collectedAt` and the 91 before it.
inline constexpr std::int64_t usage_report_days = 92;
inline constexpr std::int64_t max_usage_total_tokens = 1'000'000'000'000'000;
inline constexpr double max_usage_dollars = 1e12;

// The sums of one provider, model and UTC day (days since 1970-01-01).
struct TranscriptUsageBucket {
    std::string provider;  // "claude" or "codex"
    std::string model;
    std::int64_t day = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::int64_t reasoning = 0;      // a part of `output`
    std::int64_t priced_tokens = 0;  // the tokens the estimate covers
    double estimated_usd = 0;
    double read_savings_usd = 0;
    friend bool operator==(const TranscriptUsageBucket&, const TranscriptUsageBucket&) = default;
};
PEMU_RECORD(TranscriptUsageBucket);

struct TranscriptUsageResult {
    std::string source_id;  // 32 hexadecimal digits
    std::int64_t collected_at = 0;  // Unix seconds
    std::vector<TranscriptUsageBucket> buckets;

    // Checked by the remote agent before it answers and by the daemon on
    // receipt; the first broken rule decides.
    UsageCheck<> validate() const;
    friend bool operator==(const TranscriptUsageResult&, const TranscriptUsageResult&) = default;
};
PEMU_RECORD(TranscriptUsageResult);

}  // namespace pemu::proto
