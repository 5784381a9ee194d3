// From the monitor's status cache into the session records: storing a
// fetched status, bounding the detail a record carries, and handing each
// session's list to the registry.

#include <charconv>

#include "pemu/engine/pr_monitor/pr_monitor.hpp"

namespace pemu::engine::pr_monitor {

// Returns true when something other than the fetch time changed, and for a URL seen for the first
// time. fetch_one uses the answer to choose the next polling interval.
bool store_status(StatusCache& cache, const std::string& url, proto::PullRequestStatus status,
                  bool threads_asked) {
    const auto it = cache.find(url);
    if (it == cache.end()) {
        cache.emplace(url, std::move(status));
        return true;
    }
    // The counts of the last thread query stand until the next one.
    if (!threads_asked) {
        // Copied before the comparison below; otherwise a status fetched without threads would
        // differ from the cached one on its counts alone and pass for a change.
        status.resolved_threads = it->second.resolved_threads;
        status.total_threads = it->second.total_threads;
    }
    const bool changed = !proto::same_but_fetch_time(it->second, status);
    // Stored even when nothing changed, so the cached fetch time moves forward. The comparison has
    // to come first, since this overwrites the old status.
    it->second = std::move(status);
    return changed;
}

void drop_detail(proto::PullRequestStatus& status) {
    status.body.reset();
    status.checks.reset();
    status.discussion.reset();
}

// Keeps the detail of at most detail_kept statuses, open ones first. Indexes below artifact_part
// are artifacts and the rest are others, so artifact_part must not exceed the list's size. With
// four statuses and artifact_part 2 the preference is 1, 0, 3, 2; if only 1 and 2 are open, the
// final order is 1, 2, 0, 3.
void bound_detail(std::vector<proto::PullRequestStatus>& statuses, std::size_t artifact_part) {
    // From the end of each part towards its start, the artifacts first.
    std::vector<std::size_t> preference;
    // The test runs before the decrement, so the unsigned index ends after 0 without a wrapped
    // value reaching the body.
    for (std::size_t i = artifact_part; i-- > 0;) preference.push_back(i);
    for (std::size_t i = statuses.size(); i-- > artifact_part;) preference.push_back(i);
    std::vector<std::size_t> order;
    for (std::size_t i : preference) {
        if (statuses[i].state == "OPEN") order.push_back(i);
    }
    for (std::size_t i : preference) {
        if (statuses[i].state != "OPEN") order.push_back(i);
    }
    // Works through indexes, so the statuses keep their places in the list and only lose their
    // detail.
    for (std::size_t k = detail_kept; k < order.size(); ++k) drop_detail(statuses[order[k]]);
}

std::optional<std::tuple<std::string, std::string, std::int64_t>> pr_coordinates(
    std::string_view url) {
    std::vector<std::string_view> segments;
    for (std::string_view rest = url;;) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::size_t at = 0;
    while (at < segments.size() && segments[at] != "pull") ++at;
    // Two segments must precede "pull" and one must follow, or the indexes below would leave the
    // vector.
    if (at == segments.size() || at < 2 || at + 1 == segments.size()) return std::nullopt;
    const std::string_view digits = segments[at + 1];
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars accepts a minus sign, so that is refused separately; an overflowing number sets
    // the error. Text after the digits is ignored, so "12?x=1" gives 12.
    if (error != std::errc{} || end == digits.data() || digits.front() == '-') return std::nullopt;
    return std::tuple{std::string(segments[at - 2]), std::string(segments[at - 1]), number};
}

// Takes the registry lock anew for each session. A poisoned registry ends the run with false, but
// sessions already handled keep their new lists.
bool apply_statuses(const SharedRegistry& registry, EventBus& events, std::vector<Target> targets,
                    const std::map<std::string, std::size_t, std::less<>>& artifact_counts,
                    const StatusCache& cache) {
    for (Target& target : targets) {
        const auto counted = artifact_counts.find(target.session);
        // A session with no recorded count has all its URLs treated as artifacts.
        const std::size_t count =
            counted == artifact_counts.end() ? target.urls.size() : counted->second;
        std::vector<proto::PullRequestStatus> artifacts, others;
        for (std::size_t i = 0; i < target.urls.size(); ++i) {
            const auto cached = cache.find(target.urls[i]);
            // A URL with no cached status yet is skipped. The artifact part is therefore counted
            // from what was found: with a count of 2 and only the second URL cached, it is 1.
            if (cached == cache.end()) continue;
            (i < count ? artifacts : others).push_back(cached->second);
        }
        // Read before the move below, which leaves the vector's size unspecified.
        const std::size_t artifact_part = artifacts.size();
        std::vector<proto::PullRequestStatus> statuses = std::move(artifacts);
        statuses.insert(statuses.end(), std::make_move_iterator(others.begin()),
                        std::make_move_iterator(others.end()));
        bound_detail(statuses, artifact_part);

        std::optional<proto::SessionRecord> record;
        {
            // The guard lives only in this inner block, so the registry is released before the
            // event is published.
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return false;
            Registry& held = **guard;
            // On false the session is neither written nor announced, and the loop goes on to the
            // next.
            if (!held.apply_pull_request_statuses(target.session, std::move(statuses))) continue;
            // A write that fails leaves the registry dirty, so the flusher
            // brings the published status to the file later.
            held.persist();
            // Copied while the lock is held, so the event below carries the state just applied
            // even if the registry changes afterwards.
            record = held.record(target.session);
        }
        if (record) events.publish_encoded("session.updated", *record, target.session);
    }
    return true;
}

}  // namespace pemu::engine::pr_monitor
