#pragma once
// The pull-request monitor: one daemon thread that keeps the pull-request
// statuses of session records current by asking `gh`, spending its calls on
// what the user looks at. Time comes from one clock and `gh` runs behind one
// runner, both replaceable, so the schedule can be driven without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/pr_monitor/wake.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/proto/git/pull_request.hpp"

namespace pemu::engine {
class AttachHub;
}

namespace pemu::engine::pr_monitor {

using Instant = std::chrono::steady_clock::time_point;
using Seconds = std::chrono::seconds;

inline constexpr Seconds active_interval{60};
inline constexpr Seconds initial_interval{300};
inline constexpr Seconds longest_interval{1800};
inline constexpr Seconds settled_interval{1800};
inline constexpr Seconds threads_interval{1800};
inline constexpr Seconds idle_delay{1800};
inline constexpr std::int64_t recently_seen_ms = 600'000;
inline constexpr std::size_t batch_limit = 25;
inline constexpr std::size_t singles_per_pass = 2;
inline constexpr std::size_t detail_kept = 4;
inline constexpr std::chrono::milliseconds gh_time_limit{15'000};

// Written with a line feed, once, when there is no gh.
inline constexpr std::string_view idle_line =
    "pemutald-svc: pull-request monitor idle: gh not on PATH";

// Monotonic time for the schedule, wall time for `lastSeenAt` and
// `fetchedAt`.
class MonitorClock {
  public:
    virtual ~MonitorClock() = default;
    virtual Instant now() const = 0;
    virtual proto::DateMillis wall() const = 0;
};
const MonitorClock& system_clock();

// What one `gh` run gave: whether it exited with status 0, and its
// standard output. Nothing when it could not run or was cut off.
struct GhRun {
    bool success = false;
    std::string output;
};
using GhRunner = std::function<std::optional<GhRun>(const std::string& program,
                                                     const std::vector<std::string>& args)>;

// The program, how it is run, and the clock: everything a fetch needs.
struct Gh {
    std::string program;
    GhRunner run;
    const MonitorClock* clock = &system_clock();
};

// The first "gh" along `path` that is a regular file the daemon may
// execute; an empty entry stands for the working folder.
std::optional<std::string> resolve_gh(const std::optional<std::string>& path);
// Runs `gh` without a shell, standard input the null device, prompts and
// update notices off, for at most 15 s; a child past it is killed and
// reaped and its output dropped.
std::optional<GhRun> run_gh_with_status(const std::string& program,
                                        const std::vector<std::string>& args);

enum class PollInterest : std::uint8_t { background = 0, active = 1 };
inline PollInterest operator|(PollInterest a, PollInterest b) {
    return static_cast<PollInterest>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

struct RefreshState {
    std::optional<Instant> last;
    std::chrono::steady_clock::duration interval = initial_interval;
};

using StatusCache = std::map<std::string, proto::PullRequestStatus, std::less<>>;
using RefreshTable = std::map<std::string, RefreshState, std::less<>>;
using ThreadTimes = std::map<std::string, Instant, std::less<>>;
using UrlSet = std::set<std::string, std::less<>>;
using InterestTable = std::map<std::string, PollInterest, std::less<>>;

// The monitor thread's own tables, kept across passes.
struct MonitorTables {
    StatusCache cache;
    RefreshTable refresh;
    ThreadTimes thread_times;
    UrlSet forced;
    UrlSet retry;
};

// A pull request a batched query can ask for.
struct BatchRef {
    std::string url;   // as given; the key of the tables
    std::string host;  // lower case, without "www."
    std::string owner;
    std::string repo;
    std::int64_t number = 0;

    static std::optional<BatchRef> parse(std::string_view url);
    friend bool operator==(const BatchRef&, const BatchRef&) = default;
};

struct BatchEntry {
    BatchRef ref;
    bool with_threads = false;
};

struct BatchQuery {
    std::string document;
    std::vector<std::pair<std::string, std::string>> fields;  // ("-f" or "-F", "name=value")
};

extern const std::string_view fragment_p;
extern const std::string_view fragment_t;

BatchQuery batch_query(const std::vector<BatchEntry>& entries);
std::vector<std::optional<proto::PullRequestStatus>> parse_batch(
    std::string_view output, const std::vector<BatchEntry>& entries, proto::DateMillis now);
std::vector<std::optional<proto::PullRequestStatus>> fetch_batch(
    const std::vector<BatchEntry>& entries, const Gh& gh);

// (resolved, total) review threads.
std::optional<std::pair<std::int64_t, std::int64_t>> thread_counts(const json::Value& threads);
std::optional<std::pair<std::int64_t, std::int64_t>> parse_threads(std::string_view output);

// One pull request through `gh pr view`, and its review threads when asked.
std::optional<proto::PullRequestStatus> fetch(const std::string& url, const Gh& gh,
                                              bool with_threads);
// Refreshes one pull request outside a batch and adapts its interval.
void fetch_one(const std::string& url, PollInterest interest, const Gh& gh, MonitorTables& tables);

bool threads_due(const ThreadTimes& times, std::string_view url, Instant now);
bool settled(const proto::PullRequestStatus* status);

// Puts a fetched status into the cache; answers whether anything a user
// sees changed.
bool store_status(StatusCache& cache, const std::string& url, proto::PullRequestStatus status,
                  bool threads_asked);
void drop_detail(proto::PullRequestStatus& status);
// Strips the detail of all but four statuses, "OPEN" ones and the newest
// of each part first.
void bound_detail(std::vector<proto::PullRequestStatus>& statuses, std::size_t artifact_part);
// (owner, repository, number) of a pull-request URL.
std::optional<std::tuple<std::string, std::string, std::int64_t>> pr_coordinates(
    std::string_view url);

struct Target {
    std::string session;
    std::vector<std::string> urls;  // the artifact URLs first
};

// Writes each target's cached statuses into its record; a changed record is
// persisted (debounced) and announced. False when the registry lock was
// found poisoned.
bool apply_statuses(const SharedRegistry& registry, EventBus& events, std::vector<Target> targets,
                    const std::map<std::string, std::size_t, std::less<>>& artifact_counts,
                    const StatusCache& cache);

std::optional<std::chrono::steady_clock::duration> next_refresh_delay(
    const InterestTable& interest, const UrlSet& forced, const RefreshTable& refresh,
    const StatusCache& cache, Instant now);
void prune_unreferenced(MonitorTables& tables, const UrlSet& live);

struct SweepServices {
    SharedRegistry registry;
    mutable EventBus events;  // a handle; publishing changes nothing of it
    // Whether a viewer is attached to the session.
    std::function<bool(const std::string&)> attached;
};

// One pass; answers the delay before the next.
std::chrono::steady_clock::duration sweep(const SweepServices& services, const Gh& gh,
                                          MonitorTables& tables, const PendingWake& wake,
                                          bool foreground);

// The thread "pemu-pr-monitor": finds `gh` along `path`, writes the idle
// line and ends when there is none, otherwise sweeps until `stop` is set.
std::jthread spawn_pr_monitor(SharedRegistry registry, EventBus events,
                              std::shared_ptr<AttachHub> attach, PrMonitorWake wake,
                              std::shared_ptr<std::atomic<bool>> stop,
                              std::optional<std::string> path);

}  // namespace pemu::engine::pr_monitor
