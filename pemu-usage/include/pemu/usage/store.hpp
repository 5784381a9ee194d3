#pragma once
// The transcript store: per-provider usage of a set of transcript folders,
// read as little as possible. It keeps per transcript how far it was read
// and what it held (transcripts.json) and on each scan reads only what was
// appended. Before anything is parsed, every folder is walked once under
// fixed budgets, so a scan either stays within them or parses nothing.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pemu/usage/cache.hpp"
#include "pemu/usage/usage.hpp"

namespace pemu::usage {

struct UsageRoot {
    std::string path;
    Provider provider = Provider::claude;
    friend bool operator==(const UsageRoot&, const UsageRoot&) = default;
};

// The walk's budgets, shared by every root of one refresh.
struct WalkLimits {
    std::chrono::milliseconds time{20000};
    std::uint64_t entries = 100000;
    std::uint32_t depth = 48;
    std::uint64_t file_bytes = 268435456;    // new bytes of one transcript
    std::uint64_t total_bytes = 1073741824;  // new bytes of the whole scan
};

inline constexpr std::int64_t retention_hours = 4344;
inline constexpr std::int64_t min_seconds_between_saves = 60;

struct ScanOutcome {
    ProviderDetails details;
    std::int64_t collected_at = 0;
    bool changed = false;
};

// Paths ordered component by component ("a/b" before "a-b").
bool path_less(std::string_view a, std::string_view b);
// Whether `path` is `root` or lies below it, by whole components.
bool path_under(std::string_view path, std::string_view root);

// FNV-1a of the up to 4,096 bytes before `offset`; 0 for offset 0. Fewer
// bytes than that is an error.
Result<std::uint64_t> tail_hash(const std::string& path, std::uint64_t offset);

class TranscriptStore {
  public:
    // Loads the cache (a missing or unreadable one is empty).
    static TranscriptStore open(std::vector<UsageRoot> roots, std::string cache_path);
    TranscriptStore(TranscriptStore&& other) noexcept;
    TranscriptStore& operator=(TranscriptStore&&) = delete;
    TranscriptStore(const TranscriptStore&) = delete;
    TranscriptStore& operator=(const TranscriptStore&) = delete;
    // Writes the cache once more when it holds unsaved changes.
    ~TranscriptStore();

    // The bounded walk over every root, then one processing pass, then the
    // save policy (at most once a minute while this process lives).
    Result<ScanOutcome> refresh(const WalkLimits& limits = {});

    const UsageCacheFile& cache() const { return cache_; }

  private:
    TranscriptStore() = default;
    struct Identity;
    struct Walk;
    // A transcript of this scan, with its root's provider and the identity
    // the walk read.
    struct Candidate;
    using Candidates = std::vector<Candidate>;
    Result<> validate_tree(const std::string& path, std::uint32_t depth, Walk& walk);
    ScanOutcome process(const Candidates& list, std::int64_t now);
    bool process_once(const Candidates& list, std::int64_t retention, bool& changed);
    void reset_claude();

    std::vector<UsageRoot> roots_;
    std::string cache_path_;
    UsageCacheFile cache_;
    bool dirty_ = false;
    bool saved_ = false;
    std::int64_t last_save_ = 0;
};

}  // namespace pemu::usage
