/*
 * Scans transcript folders, reads only what is new and keeps the results in a cache between runs.
 * refresh first walks all roots with validate_tree, which enforces the limits and gathers the
 * files; process then brings the cache up to date from that sorted list and sums it by provider.
 * Codex files are independent of each other, but Claude files share one set of message hashes, so
 * when one of them vanishes or is rewritten, all Claude data is dropped and read again. The cache
 * is written at intervals, with the destructor saving what is left.
 */
#include "pemu/usage/store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::usage {
namespace files = platform::files;
using platform::ErrorKind;

namespace {

// Enough of the end to notice a rewrite without hashing the whole file.
constexpr std::size_t tail_bytes = 4096;

platform::Error other(std::string message) { return platform::Error::make(ErrorKind::other, std::move(message)); }

std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

bool is_transcript_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name that is nothing but ".jsonl" is refused, because its dot is at position 0.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::int64_t unix_now() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 reads as 0.
    return std::max<std::int64_t>(now, 0);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// What tells one file from another and a grown file from a rewritten one.
struct TranscriptStore::Identity {
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    static Identity from(const files::Facts& f) {
        std::uint64_t ns = 0;
        // Times before 1970 become 0, since the field is unsigned. Times too large for nanoseconds
        // in 64 bits are pinned at the maximum below.
        if (f.modified_s >= 0) {
            const auto s = static_cast<std::uint64_t>(f.modified_s);
            constexpr auto max = std::numeric_limits<std::uint64_t>::max();
            ns = s > (max - static_cast<std::uint64_t>(f.modified_ns)) / 1000000000u
                     ? max
                     : s * 1000000000u + static_cast<std::uint64_t>(f.modified_ns);
        }
        return {f.size, ns, static_cast<std::uint64_t>(f.device), static_cast<std::uint64_t>(f.inode)};
    }
    std::int64_t modified_hour() const { return static_cast<std::int64_t>(modified_ns / 1000000000u / 3600u); }
    bool same_file(const UsageFileEntry& e) const {
        // Entries stored without a device or inode can't be told apart this way and pass; the
        // other checks then decide.
        return !e.device || !e.inode || (*e.device == device && *e.inode == inode);
    }
    bool unchanged(const UsageFileEntry& e) const {
        return e.size == size && e.modified_ns == modified_ns && same_file(e);
    }
    // Tells whether a file has only grown. It must still reach the stored offset, and the bytes
    // just before that offset must hash as they did last time. The cheap tests come first because
    // the hash has to open the file.
    bool continuable(const std::string& path, const UsageFileEntry& e) const {
        if (e.offset > size || !same_file(e)) return false;
        auto hash = tail_hash(path, e.offset);
        return hash && *hash == e.tail_hash;
    }
};

struct TranscriptStore::Candidate {
    std::string path;
    Provider provider = Provider::claude;
    Identity id;
};

struct TranscriptStore::Walk {
    const WalkLimits& limits;
    std::chrono::steady_clock::time_point deadline;
    // Shared by all roots of one refresh, as are bytes and the deadline, so the limits hold for
    // the whole scan.
    std::uint64_t entries_left;
    std::uint64_t bytes = 0;
    Provider provider = Provider::claude;  // the root's being walked
    // Every transcript the walk met: a walk that passed listed every folder,
    // so the processing pass need not list them again.
    Candidates found;
};

// Orders paths folder by folder by ranking the slash below every other character. By plain bytes
// "a-b" would come before "a/b", since '-' is smaller than '/'; here "a/b" is first and a folder's
// contents stay together. A path that is a prefix of another precedes it.
bool path_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

bool path_under(std::string_view path, std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (!path.starts_with(root)) return false;
    // The next character must be a slash, so "/a/bc" isn't under "/a/b" but "/a/b/c" is.
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

Result<std::uint64_t> tail_hash(const std::string& path, std::uint64_t offset) {
    if (offset == 0) return 0;
    // For offset 10000 this hashes bytes 5904 to 9999; for offset 100 it hashes all 100. Offset 0
    // gives 0 without opening the file.
    const std::uint64_t start = offset > tail_bytes ? offset - tail_bytes : 0;
    std::string bytes(static_cast<std::size_t>(offset - start), '\0');
    auto fd = platform::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    if (auto read = platform::read_exact_at(fd->get(), bytes.data(), bytes.size(), start); !read) {
        return std::unexpected(read.error());
    }
    return fnv1a_64(bytes);
}

TranscriptStore TranscriptStore::open(std::vector<UsageRoot> roots, std::string cache_path) {
    TranscriptStore store;
    store.roots_ = std::move(roots);
    // Must come before the next line, which moves the path away.
    store.cache_ = load_usage_cache(cache_path);
    store.cache_path_ = std::move(cache_path);
    return store;
}

TranscriptStore::TranscriptStore(TranscriptStore&& other) noexcept
    : roots_(std::move(other.roots_)),
      cache_path_(std::move(other.cache_path_)),
      cache_(std::move(other.cache_)),
      dirty_(std::exchange(other.dirty_, false)),
      saved_(other.saved_),
      last_save_(other.last_save_) {}

TranscriptStore::~TranscriptStore() {
    // Writes changes that refresh held back because of the save interval. A failure is ignored, as
    // a destructor has no way to report it.
    if (dirty_) (void)save_usage_cache(cache_path_, cache_);
}

// Walks one path and everything below it, adding transcripts to walk.found. The first error stops
// the whole walk, and it reaches refresh before the cache has been touched.
Result<> TranscriptStore::validate_tree(const std::string& path, std::uint32_t depth, Walk& walk) {
    if (walk.entries_left == 0 || depth > walk.limits.depth || std::chrono::steady_clock::now() > walk.deadline) {
        return std::unexpected(other("remote usage scan limit exceeded"));
    }
    --walk.entries_left;
    auto facts = files::facts_no_follow(path);
    if (!facts) {
        // A root that doesn't exist, or an entry deleted since its folder was listed, counts as
        // empty.
        if (facts.error().kind == ErrorKind::not_found) return {};
        return std::unexpected(other("remote usage history is unreadable"));
    }
    if (facts->symlink) return std::unexpected(other("remote usage history contains a symlink"));
    if (facts->directory) {
        auto listing = files::list_folder(path);
        if (!listing) return std::unexpected(listing.error());
        for (const auto& entry : *listing) {
            // Hidden entries are skipped here, on the way down, so a root whose own name starts
            // with a dot is still walked.
            if (entry.name.starts_with('.')) continue;
            if (auto ok = validate_tree(join(path, entry.name), depth + 1, walk); !ok) return ok;
        }
        return {};
    }
    if (!facts->regular || !is_transcript_name(std::string_view(path).substr(path.rfind('/') + 1))) return {};
    const Identity id = Identity::from(*facts);
    // Added before the unchanged check, because process treats a file absent from the list as
    // deleted.
    walk.found.push_back({path, walk.provider, id});
    // Only bytes still to be read count towards the limits: a continuable file of 5000 bytes with
    // offset 4000 adds 1000, a new or rewritten one adds all 5000.
    std::uint64_t unread = id.size;
    if (const auto found = cache_.files.find(path); found != cache_.files.end()) {
        if (id.unchanged(found->second)) return {};
        if (id.continuable(path, found->second)) unread = id.size - found->second.offset;
    }
    walk.bytes = walk.bytes > std::numeric_limits<std::uint64_t>::max() - unread ? std::numeric_limits<std::uint64_t>::max()
                                                                              : walk.bytes + unread;
    if (unread > walk.limits.file_bytes || walk.bytes > walk.limits.total_bytes) {
        return std::unexpected(other("remote usage transcript size limit exceeded"));
    }
    // O_NONBLOCK keeps the open from waiting if the path has turned into a pipe since it was
    // examined.
    if (!platform::open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        return std::unexpected(other("remote usage transcript is unreadable"));
    }
    return {};
}

namespace {

// Sorted by path, a path reached from several roots once, with the
// provider of the first root that listed it.
template <class C>
C sorted_candidates(C found) {
    // The sort has to be stable: equal paths then stay in the order of the roots, and unique keeps
    // the first of them.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return path_less(a.path, b.path); });
    found.erase(std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
                found.end());
    return found;
}

}  // namespace

void TranscriptStore::reset_claude() {
    std::erase_if(cache_.files, [&](const auto& item) {
        return std::ranges::any_of(roots_, [&](const UsageRoot& r) {
            return r.provider == Provider::claude && path_under(item.first, r.path);
        });
    });
    // Hashes and entries must go together. If the hashes stayed, every message read again would
    // look like a repeat and its usage would be lost.
    cache_.seen.clear();
}

// One pass; false when Claude had to be reset and the pass must run again.
bool TranscriptStore::process_once(const Candidates& list, std::int64_t retention, bool& changed) {
    // The views point into list, which has to outlive this set.
    std::unordered_set<std::string_view> listed;
    listed.reserve(list.size());
    for (const auto& c : list) listed.insert(c.path);
    const auto under_claude = [&](std::string_view path) {
        return std::ranges::any_of(roots_, [&](const UsageRoot& r) {
            return r.provider == Provider::claude && path_under(path, r.path);
        });
    };
    for (const auto& [path, entry] : cache_.files) {
        // A deleted Claude file may have been the one that counted a message which other files
        // also hold. Hashes don't record their file, so only a full reread can count it from the
        // others.
        if (under_claude(path) && !listed.contains(path)) {
            reset_claude();
            changed = true;
            return false;
        }
    }
    // Built when the first Claude transcript is read: a rescan of unchanged
    // files needs none of it.
    std::unordered_set<std::uint64_t> seen;
    bool seen_built = false;

    for (const auto& candidate : list) {
        const std::string& path = candidate.path;
        const Provider provider = candidate.provider;
        // The identity the walk took a moment ago: a file that changes in
        // between is read to its end now and seen as changed next time.
        const Identity* id = &candidate.id;
        const auto cached = cache_.files.find(path);
        std::optional<UsageFileEntry> previous;
        if (cached != cache_.files.end()) {
            previous = std::move(cached->second);
            // The entry leaves the cache while it is worked on. Every path that means to keep it
            // must put it back.
            cache_.files.erase(cached);
        }
        UsageFileEntry work;
        bool continued = false;
        if (previous && id->unchanged(*previous)) {
            cache_.files.emplace(path, std::move(*previous));
            continue;
        }
        if (previous && id->continuable(path, *previous)) {
            work = std::move(*previous);
            previous.reset();
            continued = true;
        } else {
            // The rewritten file's old hashes are still in the shared set and can't be picked out,
            // so a reread now would skip its own messages.
            if (previous && provider == Provider::claude) {
                reset_claude();
                changed = true;
                return false;
            }
            if (previous) changed = true;
            // A file last modified before the retention hour is taken to hold nothing worth
            // reading.
            if (id->modified_hour() < retention) continue;
        }
        Result<std::uint64_t> read = 0;
        if (provider == Provider::claude) {
            if (!seen_built) {
                for (const auto& [hour, hashes] : cache_.seen) seen.insert(hashes.begin(), hashes.end());
                seen_built = true;
            }
            // The starting point is work: empty with offset 0 for a new or rewritten file, or the
            // earlier totals for a continued one, to which the new lines are added.
            ClaudeState state{retention, work.hours, work.details, seen, cache_.seen};
            read = parse_claude(path, work.offset, state);
        } else {
            CodexState state{retention, work.hours, work.details, work.model, work.codex_total};
            read = parse_codex(path, work.offset, state);
        }
        if (!read) {
            // Nothing was read: the file keeps what it had and is tried again.
            if (continued) {
                cache_.files.emplace(path, std::move(work));
            } else if (previous) {
                cache_.files.emplace(path, std::move(*previous));
            }
            continue;
        }
        // Moves past finished lines only, so the offset can be smaller than the size while a last
        // line is still being written.
        work.offset += *read;
        work.size = id->size;
        work.modified_ns = id->modified_ns;
        work.device = id->device;
        work.inode = id->inode;
        // Taken at the new offset, as that is where continuable will look next time.
        work.tail_hash = tail_hash(path, work.offset).value_or(0);
        cache_.files.emplace(path, std::move(work));
        changed = true;
    }

    // Retention: nothing older than the limit is kept anywhere.
    const auto cut_hours = [&](auto& by_hour) {
        const auto keep = by_hour.lower_bound(retention);
        // Returning early when nothing is old leaves changed alone, so an idle scan causes no
        // save.
        if (keep == by_hour.begin()) return;
        by_hour.erase(by_hour.begin(), keep);
        changed = true;
    };
    const auto cut_details = [&](DetailMap& details) {
        for (auto model = details.begin(); model != details.end();) {
            cut_hours(model->second);
            if (model->second.empty()) {
                model = details.erase(model);
                changed = true;
            } else {
                ++model;
            }
        }
    };
    for (auto item = cache_.files.begin(); item != cache_.files.end();) {
        auto& entry = item->second;
        cut_hours(entry.hours);
        cut_details(entry.details);
        // A recent file without usage keeps its entry, or it would be read in full again on every
        // scan.
        const bool stale = entry.hours.empty() && static_cast<std::int64_t>(entry.modified_ns / 1000000000u / 3600u) < retention;
        if (!listed.contains(item->first) || stale) {
            item = cache_.files.erase(item);
            changed = true;
        } else {
            ++item;
        }
    }
    cut_hours(cache_.seen);
    cut_hours(cache_.cursor.hours);
    cut_hours(cache_.cursor.seen);
    for (auto& [model, hours] : cache_.cursor.details) cut_hours(hours);
    return true;
}

ScanOutcome TranscriptStore::process(const Candidates& list, std::int64_t now) {
    // Counted back in whole hours: at second 360000 the current hour is 100, and the limit lies
    // retention_hours before it.
    const std::int64_t retention = floor_div(now, 3600) - retention_hours;
    ScanOutcome outcome;
    outcome.collected_at = now;
    // A reset leaves no Claude entry behind, so a second pass cannot reset
    // again; the bound only guards against a folder that changes under us.
    for (int pass = 0; pass < 4 && !process_once(list, retention, outcome.changed); ++pass) {
    }
    for (const auto& [path, entry] : cache_.files) {
        for (const auto& root : roots_) {
            if (path_under(path, root.path)) {
                merge_details(outcome.details, root.provider, entry.details);
                // The first matching root wins, as it does in sorted_candidates. Without the
                // break, a file under two nested roots would be counted twice.
                break;
            }
        }
    }
    // Only ever set here, so changes from an earlier scan that are still unsaved aren't forgotten.
    if (outcome.changed) dirty_ = true;
    return outcome;
}

Result<ScanOutcome> TranscriptStore::refresh(const WalkLimits& limits) {
    Walk walk{limits, std::chrono::steady_clock::now() + limits.time, limits.entries, 0, Provider::claude, {}};
    for (const auto& root : roots_) {
        walk.provider = root.provider;
        if (auto ok = validate_tree(root.path, 0, walk); !ok) return std::unexpected(ok.error());
    }
    const std::int64_t now = unix_now();
    ScanOutcome outcome = process(sorted_candidates(std::move(walk.found)), now);
    // The first save goes out at once; later ones wait for the interval, as each writes the whole
    // cache. The outcome is returned either way.
    if (dirty_ && !(saved_ && now - last_save_ < min_seconds_between_saves)) {
        if (save_usage_cache(cache_path_, cache_)) {
            // Cleared only after a successful save. A failed one leaves last_save_ as it was, so
            // the next refresh tries again.
            dirty_ = false;
            saved_ = true;
            last_save_ = now;
        }
    }
    return outcome;
}

}  // namespace pemu::usage
