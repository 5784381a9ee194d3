// The registry watcher's passes over a real registry and event bus: each
// change of a record becomes one "session.updated", nothing else does.

#include <gtest/gtest.h>

#include "pemu/engine/events/registry_watcher.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::events {
namespace {

using namespace std::chrono_literals;

// Two records made with the same id are equal, so a test has to set a further field to make a
// change the watcher can see.
proto::SessionRecord record(const std::string& id) {
    proto::SessionRecord r;
    r.id.value = id;
    r.kind = proto::AgentKind("shell");
    return r;
}

// Gives "name session" per event, with a dash for an event without a session. The stream counts as
// empty after 50ms of silence, so each call ends with that wait.
std::vector<std::string> drain(EventStream& stream) {
    std::vector<std::string> out;
    while (auto event = stream.recv(50ms)) out.push_back(event->name + " " + event->session.value_or("-"));
    return out;
}

TEST(RegistryWatcher, PublishesEachChangedRecordOnce) {
    auto registry = make_registry();
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    // The guard from lock() is a temporary that ends with the statement, so the registry is free
    // again when the pass needs it.
    registry->lock()->insert(record("s_000000000001"));
    registry->lock()->insert(record("s_000000000002"));

    // A new watcher has seen no records yet, so its first pass treats both as changed.
    RegistryWatcher watcher;
    ASSERT_TRUE(watcher.pass(*registry, bus));
    EXPECT_EQ(drain(stream), (std::vector<std::string>{"session.updated s_000000000001",
                                                       "session.updated s_000000000002"}));
    // Nothing changed: nothing published.
    ASSERT_TRUE(watcher.pass(*registry, bus));
    EXPECT_TRUE(drain(stream).empty());

    auto changed = record("s_000000000002");
    changed.agent_session_id = "conversation-1";
    // Inserting under an existing id replaces the record. Only this one differs from the last
    // pass, so the first record stays silent.
    registry->lock()->insert(changed);
    ASSERT_TRUE(watcher.pass(*registry, bus));
    EXPECT_EQ(drain(stream), std::vector<std::string>{"session.updated s_000000000002"});
}

TEST(RegistryWatcher, ThreadPublishesUntilStopped) {
    auto registry = make_registry();
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = spawn_registry_watcher(stop, registry, bus);
    registry->lock()->insert(record("s_0000000000aa"));
    auto event = stream.recv(10s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "session.updated");
    EXPECT_EQ(event->session, "s_0000000000aa");
    // The flag must be set before the join, because the thread runs until it reads true.
    stop->store(true);
    thread.join();
}

TEST(RegistryWatcher, RefreshesScanWithoutTheLockAndPublishAfterThePassRecords) {
    auto registry = make_registry();
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    registry->lock()->insert(record("s_000000000001"));
    RegistryWatcher watcher;
    ASSERT_TRUE(watcher.pass(*registry, bus));
    // Discards the first pass's event, so that the list checked below holds only what the second
    // pass publishes.
    drain(stream);

    std::vector<std::string> steps;
    bool scanned_unlocked = false;
    bool found = true;
    // A refresh has three stages, each handed back by the one before: collect sees the locked
    // registry, scan runs without the lock, and apply gets the registry again to store results.
    // The closures capture this test's locals by reference, so they must not outlive it.
    watcher.refresh = [&](Registry& locked) -> RegistryWatcher::RefreshScan {
        steps.push_back("collect " + std::to_string(locked.stored("s_000000000002") != nullptr));
        return [&]() -> std::optional<RegistryWatcher::RefreshApply> {
            steps.push_back("scan");
            // try_lock gives a value only when the lock is free, so this records whether the pass
            // let go of it before scanning.
            scanned_unlocked = registry->try_lock().has_value();
            if (!found) return std::nullopt;
            return [&](Registry& again) {
                steps.push_back("apply");
                auto refreshed = record("s_000000000001");
                refreshed.agent_session_id = "refreshed";
                // Apply stores the record itself and also returns it in the list of changes.
                again.insert(refreshed);
                return RegistryWatcher::Changed{{"s_000000000001", refreshed}};
            };
        };
    };
    registry->lock()->insert(record("s_000000000002"));
    ASSERT_TRUE(watcher.pass(*registry, bus));
    EXPECT_EQ(steps, (std::vector<std::string>{"collect 1", "scan", "apply"}));
    EXPECT_TRUE(scanned_unlocked);
    EXPECT_EQ(drain(stream), (std::vector<std::string>{"session.updated s_000000000002",
                                                       "session.updated s_000000000001"}))
        << "refreshed records come after the pass's own";

    // Cleared so that the list shows this pass alone, in which the scan returns nullopt and apply
    // must not run.
    steps.clear();
    found = false;
    ASSERT_TRUE(watcher.pass(*registry, bus));
    EXPECT_EQ(steps, (std::vector<std::string>{"collect 1", "scan"})) << "no results, no second lock";
}

}  // namespace
}  // namespace pemu::engine::events
