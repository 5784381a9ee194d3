// The monitor's passes on a clock moved by hand: which pull requests are
// polled when, what reaches the session records, and what is announced.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "pemu/engine/pr_monitor/pr_monitor.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pr_monitor_fixture.hpp"

namespace pemu::engine::pr_monitor {
namespace sweep_test {
namespace {

using namespace std::chrono_literals;
using pr_test::batch_answer;
using pr_test::FakeClock;
using pr_test::RecordingGh;
using Duration = std::chrono::steady_clock::duration;

// Builds a shell session that refers to each URL through a pull request artifact. With no URLs the
// artifacts field stays unset, so a test can make a session whose only references are its stored
// statuses.
proto::SessionRecord session(const std::string& id, std::vector<std::string> artifact_urls) {
    proto::SessionRecord record;
    record.id = proto::SessionId{id};
    record.kind.id = "shell";
    std::vector<proto::SessionArtifact> artifacts;
    for (auto& url : artifact_urls) {
        artifacts.push_back(proto::SessionArtifact{proto::ArtifactKind::pull_request, url, {}});
    }
    if (!artifacts.empty()) record.artifacts = std::move(artifacts);
    return record;
}

// Fills body, checks and discussion, the three parts that bound_detail drops together. Only
// `fetched` sets the fetch time, so two calls that differ in it alone give statuses that must
// count as equal.
proto::PullRequestStatus status(const std::string& url, std::string state, double fetched = 1) {
    proto::PullRequestStatus s;
    s.url = url;
    s.number = 1;
    s.state = std::move(state);
    s.body = "body";
    s.checks = std::vector<proto::PrCheck>{{"ci", "pass", std::nullopt, std::nullopt}};
    s.discussion = std::vector<proto::PrDiscussionItem>{{"comment", "a", "b", {}, {}, {}}};
    s.fetched_at = proto::DateMillis{fetched};
    return s;
}

// How many pull requests each call asked for, by number.
std::vector<std::vector<long>> asked(const RecordingGh& gh) {
    std::vector<std::vector<long>> out;
    for (const auto& call : gh.calls) {
        std::vector<long> numbers;
        for (std::size_t i = 0; i + 1 < call.size(); ++i) {
            // A batched call carries one "-F" pair for each member, so "p3=17" yields 17.
            if (call[i] == "-F") numbers.push_back(std::stol(call[i + 1].substr(call[i + 1].find('=') + 1)));
        }
        // A single fetch has the URL as its third argument, and the number is what follows the
        // last slash. A call of neither shape still adds an empty list, which keeps the result
        // aligned with gh.calls.
        if (call[0] == "pr") numbers.push_back(std::stol(call[2].substr(call[2].rfind('/') + 1)));
        out.push_back(numbers);
    }
    return out;
}

// Holds all that a sweep reads or changes, so a test can run passes one by one. The tables live
// here across passes because due times, cached statuses and pending retries must carry over from
// one to the next.
class Monitor : public ::testing::Test {
  protected:
    // By default each pull request a batch asks for is answered as OPEN. An entry in `states`
    // replaces that, and an empty string there makes batch_answer leave the member out, as if gh
    // had said nothing about it.
    Monitor() : gh(clock) {
        gh.answer = [this](const std::vector<std::string>& args) {
            return batch_answer(args, [this](long n) {
                auto it = states.find(n);
                return it == states.end() ? std::string("OPEN") : it->second;
            });
        };
    }

    void add(proto::SessionRecord record) { registry->lock()->insert(std::move(record)); }

    // Runs one sweep at the clock's present instant and returns the delay it asks for before the
    // next. The services are built anew on each call, so a registry that a test has swapped in is
    // the one used.
    Duration pass(const PendingWake& wake = {}) {
        const SweepServices services{registry, events, [this](const std::string& id) {
                                         return attached.contains(id);
                                     }};
        return sweep(services, gh.gh(), tables, wake, foreground);
    }

    // Runs passes, moving the clock by each returned delay, until `span`
    // has passed; answers the instants (from the start) of the calls.
    std::vector<Duration> poll_times(Duration span) {
        const Instant start = clock.t;
        std::vector<Duration> times;
        // The end is included because the last expected call falls exactly on it: gaps of 300,
        // 600, 1200, 1800 and 1800 seconds add up to 5700, and the sixth call comes at 5700.
        while (clock.t - start <= span) {
            const std::size_t before = gh.calls.size();
            const Duration delay = pass();
            if (gh.calls.size() > before) times.push_back(clock.t - start);
            // A zero delay asks for another pass at once. The clock still moves by a second then,
            // otherwise a sweep that kept returning zero would hold this loop forever.
            clock.advance(delay == Duration::zero() ? Duration(1s) : delay);
        }
        return times;
    }

    // Turns n call times into n - 1 gaps, so the first call only marks the start. Fewer than two
    // times give an empty list.
    static std::vector<Duration> gaps(const std::vector<Duration>& times) {
        std::vector<Duration> out;
        for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
        return out;
    }

    std::optional<proto::SessionRecord> record(const std::string& id) {
        return registry->lock()->record(id);
    }

    FakeClock clock;
    RecordingGh gh;
    SharedRegistry registry = make_registry();
    EventBus events;
    MonitorTables tables;
    std::set<std::string> attached;
    bool foreground = true;
    std::map<long, std::string> states;
};

// Each row plays a whole schedule through poll_times and compares the gaps between calls, not the
// delays returned, so a pass that runs without calling gh does not count.
TEST_F(Monitor, PollGapsFollowInterestAndState) {
    const std::string url = "https://github.com/acme/app/pull/42";
    struct Row {
        const char* name;
        bool foreground;
        std::string state;
        std::vector<Duration> gaps;
    };
    // In the background the gap doubles from 300s until 1800s caps it, where 2400s would have
    // followed 1200s. In front it stays at 60s, and a merged pull request waits 1800s even with
    // its session attached and the app in front.
    const Row rows[] = {
        {"attached, app behind: backs off", false, "OPEN", {300s, 600s, 1200s, 1800s, 1800s}},
        {"attached, app in front", true, "OPEN", std::vector<Duration>(10, 60s)},
        {"settled, any interest", true, "MERGED", {1800s, 1800s}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Registry and tables must both start empty for each row, or the due time and back-off of
        // the row before would shift the first gaps. The clock runs on, which does no harm since
        // poll_times measures from its own start.
        registry = make_registry();
        tables = {};
        gh.calls.clear();
        add(session("s1", {url}));
        attached = {"s1"};
        foreground = r.foreground;
        states[42] = r.state;
        Duration span{};
        for (Duration g : r.gaps) span += g;
        EXPECT_EQ(gaps(poll_times(span)), r.gaps);
    }
}

TEST_F(Monitor, NothingIsPolledWhileNobodyLooks) {
    const std::string url = "https://github.com/acme/app/pull/1";
    proto::SessionRecord old = session("s1", {url});
    // Eleven minutes since the session was last seen is too long ago to count as interest, while
    // nine minutes further down is not. The limit lies between the two, and the session is not
    // attached in either case.
    old.last_seen_at = proto::DateMillis{clock.wall_ms - 11 * 60'000.0};
    old.pull_requests = std::vector{status(url, "OPEN")};
    add(old);
    // With nothing due the pass still names a time to come back, 1800s, instead of waiting without
    // end.
    EXPECT_EQ(pass(), Duration(1800s));
    EXPECT_TRUE(gh.calls.empty());
    // Its stored status is still applied (unchanged, so kept as it was).
    EXPECT_EQ(record("s1")->pull_requests, old.pull_requests);

    // Seen nine minutes ago: polled in the background.
    registry->lock()->update_record("s1", [&](proto::SessionRecord& r) {
        r.last_seen_at = proto::DateMillis{clock.wall_ms - 9 * 60'000.0};
    });
    EXPECT_EQ(pass(), Duration(300s));
    EXPECT_EQ(asked(gh), (std::vector<std::vector<long>>{{1}}));
}

// One URL is shared by a session that was merely seen lately, which alone would give the 300s
// background gap, and by an attached one. The stronger interest decides for both, hence 60s.
TEST_F(Monitor, OneActiveReferenceMakesTheUrlActive) {
    const std::string url = "https://github.com/acme/app/pull/5";
    proto::SessionRecord seen = session("seen", {url});
    seen.last_seen_at = proto::DateMillis{clock.wall_ms};
    add(seen);
    add(session("watched", {url}));
    attached = {"watched"};
    (void)pass();
    // The clock has not moved since the first pass, so this one makes no call and only reports the
    // time left. That is why two calls, not three, are expected after the next minute.
    EXPECT_EQ(pass(), Duration(60s));
    clock.advance(60s);
    (void)pass();
    EXPECT_EQ(gh.calls.size(), 2u);
}

TEST_F(Monitor, WakesAndComingToFrontForceAPoll) {
    const std::string url = "https://github.com/acme/app/pull/9";
    add(session("s1", {url}));
    attached = {"s1"};
    // In the background the next poll is 300s away, so neither of the 10s steps below could make
    // it due. Any further call must come from the wake.
    foreground = false;
    (void)pass();
    ASSERT_EQ(gh.calls.size(), 1u);
    clock.advance(10s);
    (void)pass();
    EXPECT_EQ(gh.calls.size(), 1u);  // not due
    PendingWake front;
    // The wake only reports the change. The state itself goes to sweep separately, so `foreground`
    // has to be set as well.
    front.foreground_changed = front.became_foreground = true;
    foreground = true;
    (void)pass(front);
    EXPECT_EQ(gh.calls.size(), 2u);
    clock.advance(10s);
    PendingWake woken;
    // Ten seconds after the last poll is well inside the 60s gap of the foreground, so the third
    // call shows that naming a session overrides the due time of its URL.
    woken.sessions = {"s1"};
    (void)pass(woken);
    EXPECT_EQ(gh.calls.size(), 3u);
}

// Seven are asked for in one batch and only 2 and 5 are answered. The other five go into
// tables.retry and are fetched singly by later passes, two at a time, until none is left.
TEST_F(Monitor, BatchMembersWithoutAnswerAreFetchedTwoAPass) {
    std::vector<std::string> urls;
    for (int n = 1; n <= 7; ++n) urls.push_back("https://github.com/acme/app/pull/" + std::to_string(n));
    add(session("s1", urls));
    attached = {"s1"};
    for (long n : {1, 3, 4, 6, 7}) states[n] = "";  // the batch leaves these out
    // Zero because retries are waiting: the next pass should follow at once, although the batch
    // itself has been done.
    EXPECT_EQ(pass(), Duration::zero());
    ASSERT_EQ(asked(gh).size(), 1u);
    EXPECT_EQ(asked(gh)[0], (std::vector<long>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(tables.retry.size(), 5u);

    // Single fetches answer with a view.
    gh.answer = [](const std::vector<std::string>& args) -> std::optional<GhRun> {
        if (args[0] != "pr") return std::nullopt;
        return GhRun{true, R"({"number":)" + args[2].substr(args[2].rfind('/') + 1) + "}"};
    };
    std::vector<std::vector<long>> singles;
    std::vector<Duration> delays;
    for (int i = 0; i < 3; ++i) {
        gh.calls.clear();
        delays.push_back(pass());
        std::vector<long> numbers;
        for (const auto& call : gh.calls) {
            // Other calls made along with a single fetch, such as its thread query, are skipped,
            // so the list holds just the views of this pass.
            if (call[0] == "pr") numbers.push_back(std::stol(call[2].substr(call[2].rfind('/') + 1)));
        }
        singles.push_back(numbers);
    }
    // Five retries at two a pass need three passes. The first two leave some over and return zero,
    // and the third empties the table and returns a real delay.
    EXPECT_EQ(singles, (std::vector<std::vector<long>>{{1, 3}, {4, 6}, {7}}));
    EXPECT_EQ(delays[0], Duration::zero());
    EXPECT_EQ(delays[1], Duration::zero());
    EXPECT_GT(delays[2], Duration::zero());
    const auto stored = record("s1")->pull_requests;
    ASSERT_TRUE(stored);
    // Two statuses from the batch and five from the single fetches: a member that was missing at
    // first still ends up in the record.
    EXPECT_EQ(stored->size(), 7u);
}

TEST_F(Monitor, ABatchHoldsAtMost25OfOneHost) {
    std::vector<std::string> urls;
    for (int n = 1; n <= 30; ++n) urls.push_back("https://github.com/acme/app/pull/" + std::to_string(n));
    urls.push_back("https://ghe.corp/acme/app/pull/1");
    add(session("s1", urls));
    attached = {"s1"};
    // By URL, "https://ghe.corp/" sorts first: a batch of its one. The
    // others are still due, so each next pass follows at once.
    std::vector<std::pair<std::string, std::size_t>> batches;
    for (int i = 0; i < 3; ++i) {
        gh.calls.clear();
        // After the first pass 30 are still due and after the second 5, so both return zero. Only
        // the third leaves nothing due and gives the usual 60s gap.
        EXPECT_EQ(pass(), i < 2 ? Duration::zero() : Duration(60s));
        ASSERT_EQ(gh.calls.size(), 1u);
        // The fourth argument of a batched call names the host. A batch goes to one host only, so
        // the lone ghe.corp member is not topped up with members from github.com.
        batches.emplace_back(gh.calls[0][3], asked(gh)[0].size());
    }
    EXPECT_EQ(batches, (std::vector<std::pair<std::string, std::size_t>>{
                           {"ghe.corp", 1}, {"github.com", 25}, {"github.com", 5}}));
}

TEST_F(Monitor, NonBatchableUrlsAreFetchedAloneTwoAtATime) {
    // A port, a plain http scheme and the number 0 each keep a URL out of a batch. The fourth URL
    // could be batched, but the two single fetches take up this pass, so exactly four calls are
    // expected.
    add(session("s1", {"https://github.com:8443/o/r/pull/1", "http://ghe/o/r/pull/2",
                       "https://ghe/o/r/pull/0", "https://github.com/o/r/pull/4"}));
    attached = {"s1"};
    // The thread query gets no answer here. The second view is still made after it, so a failed
    // thread query does not end the pass.
    gh.answer = [](const std::vector<std::string>& args) -> std::optional<GhRun> {
        if (args[0] == "pr") return GhRun{true, R"({"number":1})"};
        return std::nullopt;
    };
    (void)pass();
    // Sorted by URL: "http://..." first, then "https://ghe/...", both alone.
    ASSERT_EQ(gh.calls.size(), 2u + 2u);  // each with its thread query
    EXPECT_EQ(gh.calls[0][2], "http://ghe/o/r/pull/2");
    EXPECT_EQ(gh.calls[2][2], "https://ghe/o/r/pull/0");
}

TEST_F(Monitor, ReviewThreadsAreAskedForAtMostEvery30Minutes) {
    const std::string url = "https://github.com/acme/app/pull/42";
    add(session("s1", {url}));
    attached = {"s1"};
    std::vector<bool> with_threads;
    const Instant start = clock.t;
    // With a pass each 60s this makes 62 calls, at 0, 60 and so on up to 3660 seconds. Those at 0,
    // 1800 and 3600 ask for threads, which gives the count of three.
    while (clock.t - start < 3700s) {
        const std::size_t before = gh.calls.size();
        const Duration delay = pass();
        if (gh.calls.size() > before) {
            with_threads.push_back(gh.calls.back()[5].find("fragment T") != std::string::npos);
        }
        clock.advance(delay);
    }
    // Every minute, threads on the first pass and after 30 and 60 minutes.
    ASSERT_GE(with_threads.size(), 60u);
    EXPECT_EQ(std::ranges::count(with_threads, true), 3);
    EXPECT_TRUE(with_threads[0]);
    EXPECT_TRUE(with_threads[30]);
    // The counts of the thread query stand between thread queries.
    const auto stored = record("s1")->pull_requests;
    ASSERT_TRUE(stored && stored->size() == 1);
    // The last pass came without threads, so the 3 must have been kept from the one at 3600s. The
    // checks are counted from the node of the fixture, with one success and one failure.
    EXPECT_EQ((*stored)[0].total_threads, 3);
    EXPECT_EQ((*stored)[0].checks_passed, 1);
    EXPECT_EQ((*stored)[0].checks_failed, 1);
}

// Empty tables stand for a fresh start: the cache is filled from the statuses in the records. Two
// records disagree about one URL, and the one fetched at 500 wins over the one fetched at 100.
// Nobody is looking at either session, so no call can hide the result.
TEST_F(Monitor, RestartSeedsTheCacheAndAnOlderRecordDoesNotWin) {
    const std::string url = "https://github.com/acme/app/pull/3";
    proto::SessionRecord a = session("a", {});
    a.pull_requests = std::vector{status(url, "OPEN", 500)};
    a.pull_requests->front().title = "new";
    proto::SessionRecord b = session("b", {});
    b.pull_requests = std::vector{status(url, "OPEN", 100)};
    b.pull_requests->front().title = "old";
    add(a);
    add(b);
    (void)pass();
    EXPECT_TRUE(gh.calls.empty());
    ASSERT_TRUE(tables.cache.contains(url));
    EXPECT_EQ(tables.cache.at(url).title, "new");
    // The newer cached status reaches the record that had the older one.
    EXPECT_EQ(record("b")->pull_requests->front().title, "new");
}

TEST_F(Monitor, UnreferencedUrlsArePruned) {
    add(session("s1", {"https://github.com/a/b/pull/1"}));
    attached = {"s1"};
    (void)pass();
    ASSERT_EQ(tables.cache.size(), 1u);
    // Both fields have to go. A stored status keeps its URL referenced just as an artifact does,
    // and the first pass has stored one.
    registry->lock()->update_record("s1", [](proto::SessionRecord& r) {
        r.artifacts.reset();
        r.pull_requests.reset();
    });
    (void)pass();
    EXPECT_TRUE(tables.cache.empty());
    EXPECT_TRUE(tables.refresh.empty());
    EXPECT_TRUE(tables.thread_times.empty());
}

// store_status answers whether the status changed in more than its fetch time. Its last argument
// says whether threads were asked for, which decides if missing counts mean "not known this time"
// or "none".
TEST(PrStatus, StoreStatusIgnoresFetchTimeAndKeepsThreadCounts) {
    StatusCache cache;
    const std::string url = "u";
    proto::PullRequestStatus first = status(url, "OPEN", 1);
    first.resolved_threads = 2;
    first.total_threads = 5;
    EXPECT_TRUE(store_status(cache, url, first, true));
    proto::PullRequestStatus later = status(url, "OPEN", 2);
    // No change is reported although `later` has no counts, because the cached 2 and 5 are carried
    // over before comparing. The newer fetch time is stored all the same.
    EXPECT_FALSE(store_status(cache, url, later, false));
    EXPECT_EQ(cache.at(url).fetched_at.millis, 2);
    EXPECT_EQ(cache.at(url).resolved_threads, 2);
    EXPECT_EQ(cache.at(url).total_threads, 5);
    // Asked for and given none: the counts go, which is a change.
    EXPECT_TRUE(store_status(cache, url, status(url, "OPEN", 3), true));
    EXPECT_FALSE(cache.at(url).total_threads);
    EXPECT_TRUE(store_status(cache, url, status(url, "MERGED", 4), false));
}

// Four places are given out: first to statuses whose state is exactly "OPEN", then to the rest.
// Within each group the leading artifact entries go before the others, and later positions before
// earlier ones.
TEST(PrStatus, DetailIsBoundToFourStatusesOpenOnesFirst) {
    struct Row {
        const char* name;
        std::vector<std::string> states;
        std::size_t artifacts;
        std::string kept;  // 'd' keeps detail, '-' lost it, by position
    };
    // In the first row positions 0 and 2 are open and take two places, then 5 and 4 follow as the
    // newest of the rest. In the fourth, the three open ones leave one place, which goes to
    // artifact 1, the newer of the two.
    const Row rows[] = {
        {"six stored, two open", {"OPEN", "CLOSED", "OPEN", "MERGED", "CLOSED", "CLOSED"}, 0, "d-d-dd"},
        {"lower-case open is not open", {"open", "open", "open", "open", "open", "OPEN"}, 0, "--dddd"},
        {"artifacts first, newest of each part", {"MERGED", "MERGED", "MERGED", "MERGED", "MERGED", "MERGED"}, 3, "ddd--d"},
        {"open others beat closed artifacts", {"CLOSED", "CLOSED", "OPEN", "OPEN", "OPEN"}, 2, "-dddd"},
        {"four or fewer keep all", {"CLOSED", "OPEN", "MERGED"}, 1, "ddd"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<proto::PullRequestStatus> list;
        for (const auto& s : r.states) list.push_back(status("u", s));
        bound_detail(list, r.artifacts);
        std::string kept;
        for (const auto& s : list) {
            const bool detail = s.body && s.checks && s.discussion;
            const bool none = !s.body && !s.checks && !s.discussion;
            // A '?' marks a status that lost only some of its three parts. No row expects one, so
            // partial loss fails the comparison.
            kept += detail ? 'd' : none ? '-' : '?';
        }
        EXPECT_EQ(kept, r.kept);
    }
}

class Applying : public ::testing::Test {
  protected:
    Applying() {
        registry = make_registry(dir / "state.json");
        proto::SessionRecord record;
        record.id = proto::SessionId{"s1"};
        record.kind.id = "shell";
        registry->lock()->insert(record);
        (void)registry->lock()->persist_now();
        // Subscribed after the setup, so the stream holds only what later calls publish.
        stream.emplace(events.subscribe(std::nullopt, {}));
    }

    // Applies the cache to one session. The URLs come in list order, and artifact_count says how
    // many at the front come from artifacts.
    bool apply(std::vector<std::string> urls, std::size_t artifact_count) {
        return apply_statuses(registry, events, {Target{"s1", std::move(urls)}},
                              {{"s1", artifact_count}}, cache);
    }

    // Drains the stream without waiting, so each check sees only the events since the one before.
    std::vector<std::string> updated() {
        std::vector<std::string> names;
        while (auto event = stream->recv(std::chrono::milliseconds(0))) names.push_back(event->name);
        return names;
    }

    // Declared before the registry so that it is destroyed after it: the folder of the state file
    // outlasts the registry that writes there.
    test::TempDir dir{"pemu-pr-apply"};
    SharedRegistry registry;
    EventBus events;
    std::optional<EventStream> stream;
    StatusCache cache;
};

TEST_F(Applying, ListOrderChangesAndTheDebouncedWrite) {
    for (const char* url : {"a1", "a2", "o1", "o2", "o3"}) cache[url] = status(url, "OPEN");
    // A URL without a cached status is skipped and leaves no gap, so o3 follows o1 directly.
    cache.erase("o2");
    ASSERT_TRUE(apply({"a1", "a2", "o1", "o2", "o3"}, 2));
    auto stored = registry->lock()->record("s1")->pull_requests;
    ASSERT_TRUE(stored);
    std::vector<std::string> order;
    for (const auto& s : *stored) order.push_back(s.url);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "o1", "o3"}));
    EXPECT_EQ(updated(), std::vector<std::string>{"session.updated"});

    // The same statuses fetched later: nothing persisted, nothing published.
    const auto state = dir / "state.json";
    // Set an hour back so that a rewrite would show even where file times are coarse. The time is
    // then read back, since the file system may round it.
    std::filesystem::last_write_time(state, std::filesystem::file_time_type::clock::now() - 1h);
    const auto written = std::filesystem::last_write_time(state);
    // Takes what the first apply left to be written, so dirty() below speaks of the second apply
    // alone.
    registry->lock()->take_dirty_batch();
    for (auto& [url, s] : cache) s.fetched_at = proto::DateMillis{99};
    ASSERT_TRUE(apply({"a1", "a2", "o1", "o2", "o3"}, 2));
    EXPECT_TRUE(updated().empty());
    EXPECT_FALSE(registry->lock()->dirty());
    EXPECT_EQ(std::filesystem::last_write_time(state), written);
    // The record keeps fetch time 1 although the cache now says 99. A newer fetch time alone is
    // not worth a write or an event.
    EXPECT_EQ(registry->lock()->record("s1")->pull_requests->front().fetched_at.millis, 1);

    // Nothing cached any more: the list is cleared.
    cache.clear();
    // Still true although the list goes away: the result does not tell whether statuses were found
    // or changed.
    ASSERT_TRUE(apply({"a1"}, 1));
    EXPECT_FALSE(registry->lock()->record("s1")->pull_requests);
    EXPECT_EQ(updated(), std::vector<std::string>{"session.updated"});
}

TEST_F(Applying, AFailedWriteLeavesTheRegistryDirtyForTheFlusher) {
    cache["a1"] = status("a1", "OPEN");
    // Past the debounce, so the write is tried at once; a folder in the
    // state file's place makes it fail.
    registry->lock()->set_clock([] { return Registry::Clock::now() + std::chrono::hours(1); });
    // The file has to go first, since a folder cannot be created over it.
    std::filesystem::remove(dir / "state.json");
    std::filesystem::create_directory(dir / "state.json");
    // The failed write neither turns the result false nor holds back the event. The change lives
    // in memory and the dirty mark keeps it due for writing.
    ASSERT_TRUE(apply({"a1"}, 1));
    EXPECT_EQ(updated(), std::vector<std::string>{"session.updated"});
    EXPECT_TRUE(registry->lock()->dirty());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json"));
}

TEST(PrRegistry, ApplyPullRequestStatuses) {
    auto shared = make_registry();
    // This guard is held for the whole test, so all access goes through it and not through a
    // second lock(). It is released before `shared` goes, being declared after it.
    auto registry = shared->lock();
    proto::SessionRecord record;
    record.id = proto::SessionId{"s"};
    record.updated_at = proto::DateMillis{5};
    registry->insert(record);
    EXPECT_FALSE(registry->apply_pull_request_statuses("nobody", {status("u", "OPEN")}));
    // Clearing a list that is not there changes nothing, hence false. At the end the same call is
    // true, because by then there is a list to remove.
    EXPECT_FALSE(registry->apply_pull_request_statuses("s", {}));
    EXPECT_FALSE(registry->stored("s")->pull_requests);
    EXPECT_TRUE(registry->apply_pull_request_statuses("s", {status("u", "OPEN"), status("v", "OPEN")}));
    EXPECT_GT(registry->stored("s")->updated_at.millis, 5);
    // Only the fetch times differ, so the whole new list is dropped and the stored 1 stays.
    EXPECT_FALSE(registry->apply_pull_request_statuses("s", {status("u", "OPEN", 7), status("v", "OPEN", 8)}));
    EXPECT_EQ(registry->stored("s")->pull_requests->front().fetched_at.millis, 1);
    // Another order is another list.
    EXPECT_TRUE(registry->apply_pull_request_statuses("s", {status("v", "OPEN"), status("u", "OPEN")}));
    EXPECT_EQ(registry->stored("s")->pull_requests->front().url, "v");
    EXPECT_TRUE(registry->apply_pull_request_statuses("s", {}));
    EXPECT_FALSE(registry->stored("s")->pull_requests);
}

}  // namespace
}  // namespace sweep_test
}  // namespace pemu::engine::pr_monitor
