/*
 * Keeps decoded agent conversations in memory so that a search does not wait for transcripts to be
 * read. A lookup hands out what is held and queues files that are missing or have changed; a
 * background thread reads them one by one and stores the result. One lock guards the map, the
 * queue, the set of queued paths and the thread's flags, and it is released while a file is read.
 * When lookups stop coming, the thread empties the cache and ends, and a later lookup starts a new
 * one.
 */
#include "pemu/engine/global_search/transcript_cache.hpp"

#include <algorithm>
#include <compare>
#include <thread>

#include "pemu/engine/global_search/global_search.hpp"
#include "pemu/engine/transcript/transcript.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::global_search {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Size and modification time stand in for the content when deciding whether a held copy is stale.
// Nothing is returned for a path that cannot be examined or is not a regular file.
std::optional<TranscriptVersion> version_of(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts || !facts->regular) return std::nullopt;
    return TranscriptVersion{facts->size, facts->modified_s, facts->modified_ns};
}

// The home given in the first call is the one that stays; later arguments have no effect.
TranscriptCache& TranscriptCache::instance(const std::optional<std::string>& home) {
    // Never destroyed: the loader thread may still hold it at exit.
    static TranscriptCache* cache = new TranscriptCache(home);
    return *cache;
}

TranscriptCache::~TranscriptCache() {
    {
        // The flag is set under the lock so the loader cannot miss it between testing it and going
        // to sleep. The join comes after the lock is released, since the loader needs the lock to
        // finish.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (loader_.joinable()) loader_.join();
}

std::size_t TranscriptCache::cached() const {
    std::lock_guard guard(lock_);
    return conversations_.size();
}

TranscriptCache::Found TranscriptCache::lookup(const std::vector<proto::SessionRecord>& records) {
    std::vector<std::pair<const proto::SessionRecord*, Job>> jobs;
    for (const proto::SessionRecord& record : records) {
        // The agent in the foreground decides, and the session's own kind is used only when there
        // is none.
        const std::string& kind = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
        if (kind != "claude-code" && kind != "codex") continue;
        if (!record.transcript_path || !record.agent_session_id) continue;
        jobs.emplace_back(&record, Job{*record.transcript_path, *record.agent_session_id, record.cwd, kind});
    }
    // Most recently updated sessions come first, so the cut below drops the oldest ones.
    std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.first->updated_at.millis, b.first->updated_at.millis) > 0;
    });
    if (jobs.size() > sessions_per_lookup) jobs.resize(sessions_per_lookup);
    // File facts are gathered before the lock is taken, so a slow disk does not hold up the loader
    // or other lookups.
    std::vector<std::optional<TranscriptVersion>> versions;
    versions.reserve(jobs.size());
    for (const auto& [record, job] : jobs) versions.push_back(version_of(job.path));

    Found found;
    std::lock_guard guard(lock_);
    const auto now = Clock::now();
    last_lookup_ = now;
    bool appended = false;
    // A path stays in the set from queueing until its read has ended, so repeated searches do not
    // queue the same file twice.
    const auto queue = [&](Job job) {
        if (queued_.insert(job.path).second) {
            queue_.push_back(std::move(job));
            appended = true;
        }
    };
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!versions[i]) continue;  // a file that is gone is not searched
        auto& [record, job] = jobs[i];
        if (auto it = conversations_.find(job.path); it != conversations_.end()) {
            it->second.last_used = now;
            found.conversations.emplace_back(record->id, it->second.messages);
            // A stale copy is searched now and replaced once read again.
            if (it->second.version != *versions[i]) queue(std::move(job));
        } else {
            // Only conversations with nothing to search yet count as pending; a stale copy has
            // already been handed out.
            ++found.pending;
            queue(std::move(job));
        }
    }
    if (appended) {
        if (loader_running_) {
            wake_.notify_one();
        } else {
            // Set under the lock before the thread exists, so a second lookup cannot start another
            // one. The new thread waits for the lock until this call returns.
            loader_running_ = true;
            try {
                // The loader that went idle before has ended: only its
                // handle is left to collect.
                if (loader_.joinable()) loader_.join();
                loader_ = std::thread([this] {
                    platform::set_current_thread_name("pemu-search-transcripts");
                    read_queue();
                });
            } catch (const std::system_error&) {
                // The next lookup tries again.
                loader_running_ = false;
            }
        }
    }
    return found;
}

// Runs without the lock and so must not touch the map or the queue. Nothing comes back when there
// is no home, the load fails, or it yields something other than loaded turns.
std::optional<std::pair<TranscriptMessages, std::uint64_t>> TranscriptCache::load(const Job& job) const {
    if (!home_) return std::nullopt;
    auto loaded = transcript::load(*home_, job.path, job.kind, job.agent_session_id, job.cwd, std::nullopt);
    if (!loaded) return std::nullopt;
    const auto* turns = std::get_if<transcript::Loaded>(&*loaded);
    if (turns == nullptr) return std::nullopt;
    // The newest messages first, until 2 MiB of text and its lower-case
    // form together are held.
    std::vector<TranscriptMessage> kept;
    std::uint64_t bytes = 0;
    for (auto it = turns->turns.rbegin(); it != turns->turns.rend(); ++it) {
        const std::uint64_t cost = 2 * static_cast<std::uint64_t>(it->text.size());
        // Stops at the first message that does not fit instead of trying older, smaller ones, so
        // what is kept is an unbroken run up to the newest message. A text of 100 bytes counts as
        // 200.
        if (bytes + cost > conversation_bytes) break;
        bytes += cost;
        kept.push_back(TranscriptMessage{platform::utf8::decode_lossy(it->text), it->role == "You"});
    }
    // Collected newest first and turned round here, because match_conversation takes the last
    // element for the newest.
    std::reverse(kept.begin(), kept.end());
    return std::pair{std::make_shared<const std::vector<TranscriptMessage>>(std::move(kept)), bytes};
}

void TranscriptCache::read_queue() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (queue_.empty()) {
            if (!last_lookup_ || Clock::now() - *last_lookup_ >= idle_after) break;
            // A wake-up proves nothing by itself. The loop tests the stop flag, the queue and the
            // idle time again, and a lookup made meanwhile has moved that time on.
            wake_.wait_until(guard, *last_lookup_ + idle_after);
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        // The version is taken before the text. If the file grows during the read, the stored
        // version is the older one and the next lookup queues the file again; in the other order,
        // old text could pass as current.
        const auto version = version_of(job.path);
        std::optional<std::pair<TranscriptMessages, std::uint64_t>> result;
        if (version) result = load(job);
        guard.lock();
        queued_.erase(job.path);
        // A file that can no longer be read also loses the copy held from before.
        if (!result) {
            conversations_.erase(job.path);
            continue;
        }
        conversations_[job.path] = Cached{*version, std::move(result->first), result->second, Clock::now()};
        std::uint64_t total = 0;
        for (const auto& [path, cached] : conversations_) total += cached.bytes;
        // Evicts the copies unused for longest until the total fits. The copy just stored carries
        // the current time, which puts it among the last to go.
        while (total > total_bytes && !conversations_.empty()) {
            auto oldest = std::min_element(conversations_.begin(), conversations_.end(),
                                           [](const auto& a, const auto& b) {
                                               return a.second.last_used < b.second.last_used;
                                           });
            total -= oldest->second.bytes;
            conversations_.erase(oldest);
        }
    }
    // Idle: nothing is kept for searches that stopped coming.
    conversations_.clear();
    queued_.clear();
    // Cleared under the lock as the loader's last step. A lookup that sees false can therefore
    // join the thread while holding the lock, as the loader will not ask for it again.
    loader_running_ = false;
}

// All words must occur within a single message. The newest such message supplies the excerpt, and
// older ones are only counted. Returns nothing when no message matches.
std::optional<proto::ConversationHit> match_conversation(const proto::SessionId& session,
                                                         const std::vector<TranscriptMessage>& messages,
                                                         const LineSearch& search) {
    const auto matches = [&](std::u32string_view text) {
        return std::all_of(search.words().begin(), search.words().end(), [&](const proto::FindNeedle& word) {
            bool any = false;
            word.for_each_match(text, [&](std::size_t, std::size_t) { any = true; });
            return any;
        });
    };
    std::optional<std::size_t> newest;
    std::uint32_t more = 0;
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (!matches(messages[i - 1].text)) continue;
        if (!newest) {
            newest = i - 1;
        } else if (more < UINT32_MAX) {
            ++more;
        }
    }
    if (!newest) return std::nullopt;
    const TranscriptMessage& message = messages[*newest];
    // Runs of white space become one blank; none is kept at the start.
    std::u32string text;
    for (char32_t c : message.text) {
        if (platform::utf8::is_white_space(c)) {
            if (!text.empty() && text.back() != U' ') text.push_back(U' ');
        } else {
            text.push_back(c);
        }
    }
    // Matched again because squeezing white space moves positions: in "fix\n\n the bug" the last
    // word lies at [10,13], but in "fix the bug" at [8,11].
    std::vector<std::array<std::uint32_t, 2>> ranges;
    for (const proto::FindNeedle& word : search.words()) {
        word.for_each_match(text, [&](std::size_t first, std::size_t after) {
            ranges.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(after)});
        });
    }
    std::sort(ranges.begin(), ranges.end());
    // Overlapping and touching ranges are joined, so that excerpt receives them sorted and apart.
    std::vector<std::array<std::uint32_t, 2>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r[0] <= merged.back()[1]) {
            merged.back()[1] = std::max(merged.back()[1], r[1]);
        } else {
            merged.push_back(r);
        }
    }
    proto::ConversationHit hit;
    hit.session_id = session;
    hit.role = message.user ? "user" : "agent";
    hit.excerpt = excerpt(text, merged, std::nullopt);
    // The newest message counts as 0: with 10 messages and a match at index 7, the result is 2.
    const std::size_t ago = messages.size() - 1 - *newest;
    hit.messages_ago = static_cast<std::uint32_t>(std::min<std::size_t>(ago, UINT32_MAX));
    hit.more = more;
    return hit;
}

}  // namespace pemu::engine::global_search
