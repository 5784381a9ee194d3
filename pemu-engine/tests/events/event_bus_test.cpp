/*
 * Drives an event bus from both ends: a test subscribes, publishes, then empties the stream and
 * compares sequence numbers, names or payload text. Streams are mostly opened before publishing,
 * because a subscription without a starting number gets no history. Loss shows up as data: an
 * "events.dropped" event leads the stream and carries the missing range. The fixture tests add an
 * activity log in a temporary folder, and the last test checks the words for a wait target without
 * a bus.
 */
#include "pemu/engine/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;

// Payloads are shared pointers to const text, so several streams can hold one buffer and no reader
// can change it under another.
EventBytes bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Every event already queued, in order.
std::vector<Event> drain(EventStream& stream) {
    // A zero wait makes recv return nothing as soon as the queue is empty, which ends the loop.
    // Call it once the publishers are done, or later events are missed.
    std::vector<Event> out;
    while (auto e = stream.recv(0ms)) out.push_back(std::move(*e));
    return out;
}

std::vector<std::uint64_t> seqs(const std::vector<Event>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.seq);
    return out;
}

proto::SessionRecord session(std::string id, proto::SessionStatus status, std::string title = "t") {
    proto::SessionRecord r;
    r.id.value = std::move(id);
    r.status = std::move(status);
    r.title = std::move(title);
    r.kind.id = "claude";
    return r;
}

TEST(EventBus, EventsAreNumberedFromOneAndFilteredPerSubscriber) {
    EventBus bus;
    auto all = bus.subscribe(std::nullopt, Filter());
    // Seq 1 passes because its key is "s1". Seq 3 belongs to "s2", and seq 2 has no key to match.
    auto s1 = bus.subscribe(std::nullopt, Filter(std::vector<std::string>{"s1"}, std::nullopt));
    auto bells = bus.subscribe(std::nullopt, Filter(std::vector<std::string>{}, std::vector<std::string>{"session.bell"}));
    bus.publish_bytes("session.bell", bytes("{\"sessionId\":\"s1\"}"), "s1");
    // This takes number 2 although only the unfiltered stream receives it. Numbers belong to the
    // bus, so a gap in a filtered stream, such as 1 then 3, is not a loss.
    bus.publish_bytes("workspace.updated", bytes("{\"revision\":3}"), std::nullopt);
    bus.publish_bytes("session.bell", bytes("{\"sessionId\":\"s2\"}"), "s2");

    const auto every = drain(all);
    EXPECT_EQ(seqs(every), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(*every[1].payload, "{\"revision\":3}");
    EXPECT_EQ(seqs(drain(s1)), (std::vector<std::uint64_t>{1})) << "no session key, no delivery";
    EXPECT_EQ(seqs(drain(bells)), (std::vector<std::uint64_t>{1, 3})) << "an empty session list is no restriction";
}

TEST(EventBus, ReplaySinceReportsWhatLeftTheRingFirst) {
    // The arguments are the ring's length in events, its limit in bytes and the length of each
    // subscriber's queue, left unset here.
    auto bus = EventBus::with_capacities(3, 1 << 20, std::nullopt);
    for (int i = 0; i < 6; ++i) bus.publish("task.updated", json::Value(), std::nullopt);  // seq 1..6, ring 4..6

    // The number is the last one already seen, so replay begins at 2. Events 2 and 3 have left the
    // ring, which gives the notice dropped 2, from 2 to 3, followed by 4, 5 and 6.
    auto late = bus.subscribe(1, Filter());
    auto got = drain(late);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "events.dropped");
    // The notice is not a published event and uses up no number, hence 0.
    EXPECT_EQ(got[0].seq, 0u);
    EXPECT_EQ(*got[0].payload, "{\"dropped\":2,\"fromSeq\":2,\"toSeq\":3}");
    EXPECT_EQ(seqs({got.begin() + 1, got.end()}), (std::vector<std::uint64_t>{4, 5, 6}));

    // Everything after 4 is still in the ring, so no notice comes first.
    auto current = bus.subscribe(4, Filter());
    EXPECT_EQ(seqs(drain(current)), (std::vector<std::uint64_t>{5, 6}));
    auto ahead = bus.subscribe(6, Filter());
    EXPECT_TRUE(drain(ahead).empty());
    // A number the bus has not reached is accepted like the newest one: nothing is replayed and no
    // loss is reported.
    auto far_ahead = bus.subscribe(1000, Filter());
    EXPECT_TRUE(drain(far_ahead).empty());
    auto fresh = bus.subscribe(std::nullopt, Filter());
    EXPECT_TRUE(drain(fresh).empty());
}

TEST(EventBus, AFullQueueLosesItsOldestAndSaysSoFirst) {
    auto bus = EventBus::with_capacities(16, 1 << 20, 2);
    auto slow = bus.subscribe(std::nullopt, Filter());
    // The queue holds two, so seq 3 pushes out seq 1. The notice comes on top of the two kept
    // events, which makes three reads.
    for (int i = 0; i < 3; ++i) bus.publish("task.updated", json::Value(), std::nullopt);
    auto got = drain(slow);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(*got[0].payload, "{\"dropped\":1,\"fromSeq\":1,\"toSeq\":1}");
    EXPECT_EQ(seqs({got.begin() + 1, got.end()}), (std::vector<std::uint64_t>{2, 3}));
}

TEST(EventBus, AnEventOverTheRingByteLimitIsDeliveredButNotKept) {
    auto bus = EventBus::with_capacities(16, 64, std::nullopt);
    auto live = bus.subscribe(std::nullopt, Filter());
    // 100 bytes are more than the whole 64-byte ring limit, so this event cannot be stored for
    // replay, while the live stream still gets it.
    bus.publish_bytes("project.updated", bytes(std::string(100, 'x')), std::nullopt);
    EXPECT_EQ(drain(live).size(), 1u);
    // Starting from 0 asks for the full history. The unstored event did use number 1, so it is
    // reported as dropped and not passed over in silence.
    auto replay = bus.subscribe(0, Filter());
    auto got = drain(replay);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].payload, "{\"dropped\":1,\"fromSeq\":1,\"toSeq\":1}");
}

TEST(EventBus, RecvWaitsForAPublisherAndTimesOut) {
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    EXPECT_FALSE(stream.recv(0ms));
    EXPECT_FALSE(stream.recv(20ms));
    // The thread works on its own copy of the bus, and the stream from the original still receives
    // the event: copies share their subscribers.
    std::thread publisher([bus]() mutable {
        std::this_thread::sleep_for(20ms);
        bus.publish("schedule.updated", json::Value(), std::nullopt);
    });
    // Ten seconds only bound a failing run; the event is due after about 20ms.
    auto e = stream.recv(10s);
    // Join before the first ASSERT: its early return would destroy a joinable std::thread, which
    // ends the process.
    publisher.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "schedule.updated");
    EXPECT_EQ(*e->payload, "null");
}

// A waiting reader given a stop token ends as the stop comes, not at its
// deadline, and a stopped one waits no more.
TEST(EventBus, RecvWithAStopEndsWhenTheStopComes) {
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    std::stop_source stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(stream.recv(600s, stop.get_token()));
    stopper.join();
    // Far below the 600s deadline, so passing means the stop ended the wait, with ample room for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
    bus.publish("schedule.updated", json::Value(), std::nullopt);
    // A stop already requested is answered ahead of the queue, so this returns nothing although an
    // event is waiting.
    EXPECT_FALSE(stream.recv(600s, stop.get_token()));
    // Without the stop the event is still there.
    EXPECT_TRUE(stream.recv(0ms));
}

TEST(EventBus, ConcurrentPublishersAreSeenInRisingOrderAndAStalledReaderHoldsNobody) {
    auto bus = EventBus::with_capacities(64, 1 << 20, 64);
    auto reader = bus.subscribe(std::nullopt, Filter());
    auto stalled = bus.subscribe(std::nullopt, Filter());  // never read until the end
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // Set after all publishers are joined. The consumer looks at it only when a 50ms wait brought
    // nothing, so it does not leave while events are still queued.
    std::atomic<bool> done{false};
    // Plain data, written by the consumer alone and read here only after its join.
    std::vector<std::uint64_t> seen;
    std::uint64_t dropped_notices = 0;
    std::thread consumer([&] {
        for (;;) {
            auto e = reader.recv(50ms);
            if (!e) {
                if (done) return;
                continue;
            }
            // Notices have seq 0 and would break the rising-order check below, so they stay out of
            // the list.
            if (e->name == "events.dropped") ++dropped_notices;
            else seen.push_back(e->seq);
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < kThreads; ++t)
        publishers.emplace_back([bus, t]() mutable {
            for (int i = 0; i < kEach; ++i)
                bus.publish_bytes("session.bell", bytes("{}"), "s" + std::to_string(t));
        });
    for (auto& p : publishers) p.join();
    done = true;
    consumer.join();
    // Rising but not necessarily consecutive, since a full reader queue may have lost events in
    // between.
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
    EXPECT_FALSE(seen.empty());

    auto late = drain(stalled);
    ASSERT_EQ(late.size(), 65u);
    EXPECT_EQ(late[0].name, "events.dropped");
    const std::uint64_t total = kThreads * kEach;
    // Of 4 * 2000 = 8000 events the stalled queue keeps the last 64, 7937 to 8000. All earlier
    // losses are merged into one notice, dropped 7936, from 1 to 7936.
    EXPECT_EQ(*late[0].payload, "{\"dropped\":" + std::to_string(total - 64) + ",\"fromSeq\":1,\"toSeq\":" +
                                    std::to_string(total - 64) + "}");
    EXPECT_EQ(late[1].seq, total - 63);
    EXPECT_EQ(late.back().seq, total);
}

TEST(EventBus, DroppingAStreamUnsubscribes) {
    EventBus bus;
    {
        // Destroyed at the end of this block with seq 1 still unread; later publishing has to cope
        // with a stream that is gone.
        auto stream = bus.subscribe(std::nullopt, Filter());
        bus.publish("task.updated", json::Value(), std::nullopt);
    }
    auto other = bus.subscribe(std::nullopt, Filter());
    bus.publish("task.updated", json::Value(), std::nullopt);
    EXPECT_EQ(seqs(drain(other)), (std::vector<std::uint64_t>{2}));
}

// GoogleTest builds a new fixture object for each test, so no log carries over from one test to
// the next.
class BusActivity : public ::testing::Test {
protected:
    test::TempDir dir{"bus-activity"};
    // Built from dir, so dir has to stay declared above it: members are initialised in declaration
    // order.
    std::string log = dir / "activity-log.jsonl";
};

TEST_F(BusActivity, IdenticalSessionUpdatesPublishOnceAndAddOneEntry) {
    EventBus bus;
    ASSERT_TRUE(bus.enable_activity_log(log).has_value());
    auto stream = bus.subscribe(std::nullopt, Filter());
    const auto working = session("s1", proto::SessionStatus::working());
    bus.publish_encoded("session.updated", working, "s1");
    bus.publish_encoded("session.updated", working, "s1");
    // The same bytes arriving undecoded are recognised too.
    bus.publish_bytes("session.updated", EventBus::encode_record(working), "s1");
    // Three publishes of the same record for the same session give one event and one entry,
    // whether the record came as an object or as encoded bytes.
    EXPECT_EQ(drain(stream).size(), 1u);
    EXPECT_EQ(bus.recent_activity(100).size(), 1u);

    // After a removal the same record publishes again; its entry collapses.
    bus.publish("session.removed", json::Value(), "s1");
    bus.publish_encoded("session.updated", working, "s1");
    auto got = drain(stream);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].name, "session.updated");

    bus.publish_encoded("session.updated", session("s1", proto::SessionStatus::idle()), "s1");
    // An unknown status is published like any other change but adds no entry to the activity.
    bus.publish_encoded("session.updated", session("s1", proto::SessionStatus::unknown()), "s1");
    bus.record_removed(working);
    const auto recent = bus.recent_activity(100);
    // Newest first: the removal, the idle status, and the working status whose second publish was
    // folded into its first entry.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].kind, proto::ActivityKind::exited);
    EXPECT_EQ(recent[1].kind, proto::ActivityKind::finished);
    EXPECT_EQ(recent[2].kind, proto::ActivityKind::started);
    EXPECT_EQ(bus.recent_activity(1).size(), 1u);
    // These two are the idle and unknown updates; record_removed adds an entry without publishing
    // an event.
    EXPECT_EQ(drain(stream).size(), 2u);
}

TEST_F(BusActivity, AFailingLogSaysSoAndPublishingGoesOn) {
    EventBus bus;
    ASSERT_TRUE(bus.enable_activity_log(dir / "gone/activity-log.jsonl").has_value());
    std::filesystem::remove_all(dir.path());
    // With a plain file in the folder's place no path below it can be opened. Unlike a permission
    // change, this also stops a test run as root.
    test::write_file(dir.path(), "a file where the folder was");
    auto stream = bus.subscribe(std::nullopt, Filter());
    ::testing::internal::CaptureStderr();
    bus.publish_encoded("session.updated", session("s1", proto::SessionStatus::working()), "s1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The folder is put back before the checks, as the last part creates another one inside it.
    std::filesystem::remove(dir.path());
    std::filesystem::create_directory(dir.path());
    EXPECT_TRUE(err.starts_with("pemu-engine: activity log append failed: ")) << err;
    EXPECT_EQ(drain(stream).size(), 1u);
    // An entry that could not be written is not kept in memory either, so the recent list does not
    // show what the log lacks.
    EXPECT_TRUE(bus.recent_activity(10).empty());

    // A log that cannot be loaded leaves the bus with the one it had.
    std::filesystem::create_directories(dir / "folder");
    EXPECT_FALSE(bus.enable_activity_log(dir / "folder").has_value());
}

TEST(WaitTarget, WordsMatchTheirStatus) {
    using proto::SessionStatus;
    struct Case {
        const char* word;
        SessionStatus status;
    };
    // Several words may share a status: five of them mean that input is needed. Those rows use
    // different input kinds, as the kind must not affect the match.
    const Case matches[] = {
        {"idle", SessionStatus::idle()},
        {"done", SessionStatus::idle()},
        {"dead", SessionStatus::exited({})},
        {"exited", SessionStatus::exited({})},
        {"working", SessionStatus::working()},
        {"starting", SessionStatus::starting()},
        {"unknown", SessionStatus::unknown()},
        {"blocked", SessionStatus::needs_input(proto::NeedsInputKind::question)},
        {"needs_me", SessionStatus::needs_input(proto::NeedsInputKind::permission)},
        {"needsInput", SessionStatus::needs_input(proto::NeedsInputKind::auth)},
        {"needs_input", SessionStatus::needs_input(proto::NeedsInputKind::unknown)},
        {"needs-input", SessionStatus::needs_input(proto::NeedsInputKind::question)},
    };
    // One status of each sort. Counting matches over them catches a word that accepts too much,
    // which the check on its own status would miss.
    const SessionStatus one_of_each[] = {SessionStatus::idle(), SessionStatus::exited({}), SessionStatus::working(),
                                         SessionStatus::starting(), SessionStatus::unknown(),
                                         SessionStatus::needs_input(proto::NeedsInputKind::question)};
    for (const auto& c : matches) {
        EXPECT_TRUE(satisfies_wait_target(c.status, c.word)) << c.word;
        int matched = 0;
        for (const auto& status : one_of_each) matched += satisfies_wait_target(status, c.word);
        EXPECT_EQ(matched, 1) << c.word;
    }
    // Words are compared with their case, and an unlisted word such as "finished" is simply not
    // satisfied.
    EXPECT_FALSE(satisfies_wait_target(SessionStatus::idle(), "Idle"));
    EXPECT_FALSE(satisfies_wait_target(SessionStatus::idle(), "finished"));
}

}  // namespace
}  // namespace pemu::engine
