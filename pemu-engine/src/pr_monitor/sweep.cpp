// The monitor thread and one pass over the sessions: which pull requests
// the user looks at, which of them are due, one batched call for up to 25
// of one host, and the statuses written back.

#include <algorithm>
#include <system_error>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/pr_monitor/pr_monitor.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::pr_monitor {
namespace {

using Duration = std::chrono::steady_clock::duration;

// A closed or merged request waits settled_interval whatever the interest. Otherwise active
// interest uses the fixed active_interval, and background interest the per-URL interval that
// sweep() doubles or resets.
Duration due_interval(PollInterest interest, const RefreshState& state,
                      const proto::PullRequestStatus* cached) {
    if (settled(cached)) return settled_interval;
    return interest == PollInterest::active ? Duration(active_interval) : state.interval;
}

// Null when the cache has no entry. The pointer leads into the cache, so it must be used before
// the entry is erased.
const proto::PullRequestStatus* cached_status(const StatusCache& cache, std::string_view url) {
    const auto it = cache.find(url);
    return it == cache.end() ? nullptr : &it->second;
}

// `last` is a copy made when the candidate is listed, so stamping the refresh table later does not
// disturb the sort order.
struct Candidate {
    std::string url;
    PollInterest interest;
    std::optional<Instant> last;
};

// Folds only A to Z, so the result does not depend on the locale: 'M' (77) becomes 'm' (109), and
// "MERGED" equals "merged".
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

// A null status is not settled, so a request without a cached status is polled at the normal pace.
bool settled(const proto::PullRequestStatus* status) {
    return status && (ascii_equal_ignoring_case(status->state, "closed") ||
                      ascii_equal_ignoring_case(status->state, "merged"));
}

// The shortest wait over the URLs of interest, or nothing when there are none. A forced URL or one
// never fetched is due at once. With an interval of 60 s and a fetch 45 s ago the wait is 15 s;
// past the interval it is zero, never negative.
std::optional<Duration> next_refresh_delay(const InterestTable& interest, const UrlSet& forced,
                                           const RefreshTable& refresh, const StatusCache& cache,
                                           Instant now) {
    std::optional<Duration> soonest;
    for (const auto& [url, wanted] : interest) {
        Duration delay = Duration::zero();
        const auto state = refresh.find(url);
        if (!forced.contains(url) && state != refresh.end() && state->second.last) {
            const Duration since = now - *state->second.last;
            const Duration interval = due_interval(wanted, state->second, cached_status(cache, url));
            delay = since >= interval ? Duration::zero() : interval - since;
        }
        if (!soonest || delay < *soonest) soonest = delay;
    }
    return soonest;
}

// Drops what belongs to URLs that no session lists any more. The forced and retry sets are not
// touched here; sweep() trims those by interest instead.
void prune_unreferenced(MonitorTables& tables, const UrlSet& live) {
    const auto prune = [&](auto& table) {
        std::erase_if(table, [&](const auto& entry) { return !live.contains(entry.first); });
    };
    prune(tables.cache);
    prune(tables.refresh);
    prune(tables.thread_times);
}

// Returns how long the monitor may sleep before the next pass; zero asks for another pass right
// away. Each pass makes either a few single fetches or one batched call, so a large backlog is
// worked off over several passes.
Duration sweep(const SweepServices& services, const Gh& gh, MonitorTables& tables,
               const PendingWake& wake, bool foreground) {
    // The records are copied so that the registry lock is released before any gh call, which may
    // take long.
    std::vector<proto::SessionRecord> records;
    {
        auto guard = services.registry->lock_unless_poisoned();
        if (!guard) return idle_delay;
        records = (*guard)->records();
    }
    const double wall = std::max(0.0, gh.clock->wall().millis);

    InterestTable interest;
    std::map<std::string, std::size_t, std::less<>> artifact_counts;
    std::vector<Target> targets;
    for (const proto::SessionRecord& record : records) {
        const std::string& id = record.id.value;
        // Compared in wall time because last_seen_at is a wall timestamp, while refresh times
        // below use the monotonic instants. A last_seen_at in the future gives a negative age and
        // counts as seen.
        const bool seen = record.last_seen_at &&
                          wall - record.last_seen_at->millis < static_cast<double>(recently_seen_ms);
        const bool attached = services.attached && services.attached(id);
        const bool woken = wake.sessions.contains(id);

        // Distinct URLs in order of first appearance, artifacts before stored statuses. Artifacts
        // A, B, A and statuses B, C give A, B, C.
        std::vector<std::string> urls;
        const auto add = [&](const std::string& url) {
            if (std::ranges::find(urls, url) == urls.end()) urls.push_back(url);
        };
        for (const proto::SessionArtifact& artifact :
             record.artifacts.value_or(std::vector<proto::SessionArtifact>{})) {
            if (artifact.kind == proto::ArtifactKind::pull_request) add(artifact.url);
        }
        // Counted before the status URLs join the list, so it covers only the distinct artifact
        // URLs: 2 in the example above.
        artifact_counts[id] = urls.size();
        for (const proto::PullRequestStatus& status :
             record.pull_requests.value_or(std::vector<proto::PullRequestStatus>{})) {
            add(status.url);
        }
        if (urls.empty()) continue;

        // Being woken alone creates no interest; the session must be seen or attached. Active
        // polling also needs the foreground, so a session that was merely seen lately stays in the
        // background class.
        if (seen || attached) {
            const PollInterest wanted =
                (woken || attached) && foreground ? PollInterest::active : PollInterest::background;
            for (const std::string& url : urls) {
                // Two sessions may list the same URL, so the second interest is combined with the
                // first instead of being lost.
                auto [it, added] = interest.emplace(url, wanted);
                if (!added) it->second = it->second | wanted;
            }
        }
        // Forced URLs skip the interval check. The set outlives the pass, so a URL that does not
        // fit into this batch is still forced in the next one.
        if (woken || (attached && wake.became_foreground)) {
            tables.forced.insert(urls.begin(), urls.end());
        }
        // Stored statuses seed the cache after a restart; a newer fetch is
        // never replaced by an older record.
        for (const proto::PullRequestStatus& status :
             record.pull_requests.value_or(std::vector<proto::PullRequestStatus>{})) {
            auto it = tables.cache.find(status.url);
            if (it == tables.cache.end()) {
                // Only the cache is seeded from the record. The refresh table stays empty for this
                // URL, so it is still due for a first fetch.
                tables.cache.emplace(status.url, status);
            } else if (status.fetched_at.millis > it->second.fetched_at.millis) {
                it->second = status;
            }
        }
        targets.push_back(Target{id, std::move(urls)});
    }

    // Built from all sessions with URLs, not just those somebody looks at, so the cache of an
    // unwatched session survives the pruning.
    UrlSet live;
    for (const Target& target : targets) live.insert(target.urls.begin(), target.urls.end());
    prune_unreferenced(tables, live);

    // Moves `targets` away, so it may run only once per pass: either on the idle path or after the
    // fetches.
    const auto apply = [&] {
        return apply_statuses(services.registry, services.events,
                              std::move(targets), artifact_counts, tables.cache);
    };
    if (interest.empty()) {
        // Nobody looks: no gh call, only the cached statuses re-applied.
        tables.forced.clear();
        tables.retry.clear();
        apply();
        return idle_delay;
    }
    // A woken session that is neither seen nor attached has put URLs into the forced set without
    // any interest; they are dropped here.
    std::erase_if(tables.forced, [&](const std::string& url) { return !interest.contains(url); });
    // The retry loop below calls interest.at(url), which throws for a URL without interest, so
    // this trimming must come first.
    std::erase_if(tables.retry, [&](const std::string& url) { return !interest.contains(url); });

    // Failed batch members are asked again one by one, and no batch runs while any are left.
    if (!tables.retry.empty()) {
        // The URLs are copied out first because the second loop erases from the set this one
        // walks.
        std::vector<std::string> picked;
        for (const std::string& url : tables.retry) {
            if (picked.size() == singles_per_pass) break;
            picked.push_back(url);
        }
        for (const std::string& url : picked) {
            tables.retry.erase(url);
            tables.forced.erase(url);
            fetch_one(url, interest.at(url), gh, tables);
        }
    } else {
        const Instant now = gh.clock->now();
        std::vector<Candidate> candidates;
        for (const auto& [url, wanted] : interest) {
            // Creates the refresh entry on first sight; its empty `last` makes the URL due.
            RefreshState& state = tables.refresh[url];
            const bool due = tables.forced.contains(url) || !state.last ||
                             now - *state.last >=
                                 due_interval(wanted, state, cached_status(tables.cache, url));
            if (due) candidates.push_back(Candidate{url, wanted, state.last});
        }
        // Active before background, then never fetched, then the oldest fetch, and the URL as a
        // last tie-break. The front candidate matters most, since it decides which host this pass
        // asks.
        std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
            if (a.interest != b.interest) return a.interest == PollInterest::active;
            if (a.last.has_value() != b.last.has_value()) return !a.last.has_value();
            if (a.last && *a.last != *b.last) return *a.last < *b.last;
            return a.url < b.url;
        });
        // Empty when nothing is due or when the front URL cannot be parsed for a batch. Both cases
        // go to the single-fetch branch, which does nothing for an empty list.
        const std::optional<BatchRef> first =
            candidates.empty() ? std::nullopt : BatchRef::parse(candidates.front().url);
        if (first) {
            // fetch_chunk: one call for up to 25 of the first one's host.
            std::vector<std::pair<Candidate, BatchEntry>> members;
            // Candidates of another host, or beyond the limit, stay due and make the final delay
            // zero. With 30 due on one host, 25 go now and 5 in the next batch.
            for (const Candidate& candidate : candidates) {
                if (members.size() == batch_limit) break;
                auto ref = BatchRef::parse(candidate.url);
                if (ref && ref->host == first->host) {
                    members.emplace_back(candidate, BatchEntry{std::move(*ref), false});
                }
            }
            const Instant t = gh.clock->now();
            std::vector<BatchEntry> entries;
            // The time is stamped before the call, so a failed member is not due again through its
            // interval; it comes back through the retry set.
            for (auto& [candidate, entry] : members) {
                tables.forced.erase(candidate.url);
                tables.refresh[candidate.url].last = t;
                // Set on the member itself and then copied, because the result loop reads
                // with_threads from `members`.
                entry.with_threads = threads_due(tables.thread_times, candidate.url, t);
                entries.push_back(entry);
            }
            auto results = fetch_batch(entries, gh);
            for (std::size_t i = 0; i < members.size(); ++i) {
                const auto& [candidate, entry] = members[i];
                // Results are matched to members by position. A missing tail counts as failed,
                // just like an empty entry.
                std::optional<proto::PullRequestStatus> result =
                    i < results.size() ? std::move(results[i]) : std::nullopt;
                if (!result) {
                    tables.retry.insert(candidate.url);
                    continue;
                }
                // Advanced only after a successful answer that included threads, so a failed call
                // leaves the thread fetch due.
                if (entry.with_threads) tables.thread_times[candidate.url] = t;
                const bool changed =
                    store_status(tables.cache, candidate.url, std::move(*result), entry.with_threads);
                RefreshState& state = tables.refresh[candidate.url];
                // A change resets the interval. Without one, background polling backs off: 2
                // minutes become 4, then 8, up to longest_interval. An unchanged active URL keeps
                // its interval, which due_interval() does not use while it is active.
                if (changed) {
                    state.interval = initial_interval;
                } else if (candidate.interest == PollInterest::background) {
                    state.interval = std::min<Duration>(state.interval * 2, longest_interval);
                }
            }
        } else {
            std::size_t taken = 0;
            // Only URLs that cannot join a batch are fetched here. The others are skipped without
            // being stamped and remain due for a later pass.
            for (const Candidate& candidate : candidates) {
                if (taken == singles_per_pass) break;
                if (BatchRef::parse(candidate.url)) continue;
                ++taken;
                tables.forced.erase(candidate.url);
                fetch_one(candidate.url, candidate.interest, gh, tables);
            }
        }
    }

    if (!apply()) return idle_delay;
    // Zero starts the next pass at once, and that pass takes the retry branch.
    if (!tables.retry.empty()) return Duration::zero();
    // The clock is read again because the fetches above took time.
    return next_refresh_delay(interest, tables.forced, tables.refresh, tables.cache, gh.clock->now())
        .value_or(idle_delay);
}

// The loop watches `*stop` and not the jthread's own stop token, so the owner must set it before
// joining or destroying the thread. A sleeping monitor notices it within about a second, the slice
// of PrMonitorWake::wait().
std::jthread spawn_pr_monitor(SharedRegistry registry, EventBus events,
                              std::shared_ptr<AttachHub> attach, PrMonitorWake wake,
                              std::shared_ptr<std::atomic<bool>> stop,
                              std::optional<std::string> path) {
    try {
        return std::jthread([registry = std::move(registry), events = std::move(events),
                             attach = std::move(attach), wake = std::move(wake),
                             stop = std::move(stop), path = std::move(path)]() mutable {
            platform::set_current_thread_name("pemu-pr-monitor");
            const std::optional<std::string> program = resolve_gh(path);
            if (!program) {
                // Once per daemon life: wake reports pile up harmlessly.
                platform::diagnostic_as_is(idle_line);
                return;
            }
            const SweepServices services{
                registry, events,
                [attach](const std::string& id) { return attach && attach->has_sinks(id); }};
            const Gh gh{*program, run_gh_with_status, &system_clock()};
            (void)run_guarded([&] {
                // Kept across passes but only in memory, so refresh times and backoff begin anew
                // with each monitor thread.
                MonitorTables tables;
                // With a zero delay, wait() returns an empty PendingWake immediately, so the first
                // pass runs without waiting for a report.
                Duration delay = Duration::zero();
                for (;;) {
                    const PendingWake pending = wake.wait(delay, *stop);
                    // Checked between the wait and the sweep, so a stop that ended the wait starts
                    // no further gh call.
                    if (stop->load()) break;
                    delay = sweep(services, gh, tables, pending, wake.foreground_active());
                }
            });
        });
    } catch (const std::system_error&) {
        platform::diagnostic_as_is("pemu-engine: spawn pr monitor");
        platform::fatal_error();
    }
}

}  // namespace pemu::engine::pr_monitor
