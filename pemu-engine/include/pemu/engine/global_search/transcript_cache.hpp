#pragma once
// The recent conversations of recently active agent sessions, kept in memory
// so that a search within its small budget never reads a transcript: a
// search answers what is cached and how many conversations are still being
// loaded, and one background loader keeps the cache in step with the files.
// The cache empties itself three minutes after the last search.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "pemu/proto/search/search.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::global_search {

class LineSearch;

struct TranscriptMessage {
    std::u32string text;
    bool user = false;
};
using TranscriptMessages = std::shared_ptr<const std::vector<TranscriptMessage>>;

// What identifies the content of a transcript file: none for a path that
// is not a regular file (a link is not followed).
struct TranscriptVersion {
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const TranscriptVersion&, const TranscriptVersion&) = default;
};
std::optional<TranscriptVersion> version_of(const std::string& path);

class TranscriptCache {
  public:
    static constexpr std::size_t sessions_per_lookup = 32;
    static constexpr std::uint64_t conversation_bytes = 2 * 1024 * 1024;
    static constexpr std::uint64_t total_bytes = 24 * 1024 * 1024;
    static constexpr std::chrono::seconds idle_after{180};

    // The process's cache, made on first use with the home folder given then.
    static TranscriptCache& instance(const std::optional<std::string>& home);

    explicit TranscriptCache(std::optional<std::string> home) : home_(std::move(home)) {}
    // Stops the loader and waits for it.
    ~TranscriptCache();
    TranscriptCache(const TranscriptCache&) = delete;
    TranscriptCache& operator=(const TranscriptCache&) = delete;

    struct Found {
        std::vector<std::pair<proto::SessionId, TranscriptMessages>> conversations;
        std::uint32_t pending = 0;
    };
    // Never reads a transcript: only the files' versions are looked at.
    Found lookup(const std::vector<proto::SessionRecord>& records);

    // How many conversations are held now; for tests.
    std::size_t cached() const;

  private:
    struct Job {
        std::string path;
        std::string agent_session_id;
        std::string cwd;
        std::string kind;
    };
    struct Cached {
        TranscriptVersion version;
        TranscriptMessages messages;
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::time_point last_used;
    };

    void read_queue();
    std::optional<std::pair<TranscriptMessages, std::uint64_t>> load(const Job& job) const;

    const std::optional<std::string> home_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::string, Cached> conversations_;
    std::deque<Job> queue_;
    std::set<std::string> queued_;
    std::optional<std::chrono::steady_clock::time_point> last_lookup_;
    bool loader_running_ = false;
    bool stopping_ = false;
    std::thread loader_;
};

// The newest message holding every word of the search, with how many newer
// messages there are and how many older ones match too.
std::optional<proto::ConversationHit> match_conversation(const proto::SessionId& session,
                                                         const std::vector<TranscriptMessage>& messages,
                                                         const LineSearch& search);

}  // namespace pemu::engine::global_search
