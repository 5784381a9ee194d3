// The registry's change cursor: only live sessions whose change counter
// moved are viewed, their views are folded into the stored records, an exit
// reaches state.json before the call returns and a new title only marks
// the registry dirty. The watcher looks only at the records the registry
// changed: every way of changing one is seen, and idle records cost nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "pemu/engine/events/registry_watcher.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

// A live session whose view the test sets, with a counter it moves by hand
// and a count of the views taken.
class Viewed final : public LiveSession {
  public:
    explicit Viewed(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    proto::SessionStatus status() const override { return view_status; }
    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds) override {
        return SessionExitStatus{};
    }
    platform::Result<std::vector<SignalledProcess>> signal_tree(int) override { return {}; }
    platform::Result<void> set_hibernated(bool) override { return {}; }
    bool hibernated() const override { return false; }
    void fold_view(proto::SessionRecord& record, const std::optional<std::string>&) const override {
        ++views;
        record.status = view_status;
        if (view_title) {
            record.title = *view_title;
            record.title_source = proto::TitleSource::terminal;
        }
    }
    std::optional<std::uint64_t> change_counter() const override { return counter; }

    proto::SessionStatus view_status = proto::SessionStatus::working();
    std::optional<std::string> view_title;
    std::uint64_t counter = 1;
    mutable int views = 0;

  private:
    std::string id_;
};

proto::SessionRecord stored(const std::string& id) {
    proto::SessionRecord record;
    record.id = proto::SessionId{id};
    record.kind.id = "claude-code";
    record.cwd = "/tmp";
    record.title = "claude-code";
    record.status = proto::SessionStatus::starting();
    record.created_at = proto::DateMillis(1000);
    record.updated_at = proto::DateMillis(2000);
    return record;
}

std::vector<std::string> ids_of(
    const std::vector<std::pair<std::string, proto::SessionRecord>>& list) {
    std::vector<std::string> ids;
    for (const auto& entry : list) ids.push_back(entry.first);
    return ids;
}

class ChangedSince : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& id : {a, b}) {
            registry.insert(stored(id));
            auto live = std::make_shared<Viewed>(id);
            registry.install_session(live, std::nullopt);
            lives.push_back(live);
        }
        // A record nothing runs, and a live session without a record.
        registry.insert(stored(resting));
        registry.install_session(std::make_shared<Viewed>(unrecorded), std::nullopt);
    }
    std::string state_text() const {
        std::ifstream in(dir.path() / "state.json");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir dir{"pemu-changed-since"};
    Registry registry{(dir.path() / "state.json").string(), Manifests{}};
    const std::string a = "s_00000000000a";
    const std::string b = "s_00000000000b";
    const std::string resting = "s_00000000000c";
    const std::string unrecorded = "s_00000000000d";
    std::vector<std::shared_ptr<Viewed>> lives;
    Registry::ChangeCursor cursor;
};

TEST_F(ChangedSince, OnlySessionsWhoseCounterMovedAreViewedAndFoldedIntoTheStoredRecord) {
    EXPECT_EQ(ids_of(registry.changed_since(cursor)), (std::vector<std::string>{a, b}));
    EXPECT_EQ(lives[0]->views, 1);
    // Nothing moved: nothing viewed, nothing answered.
    EXPECT_TRUE(registry.changed_since(cursor).empty());
    EXPECT_EQ(lives[0]->views, 1);
    EXPECT_EQ(lives[1]->views, 1);

    const proto::DateMillis stamped = registry.record(b)->updated_at;
    lives[1]->view_status = proto::SessionStatus::idle();
    lives[1]->counter = 2;
    const auto changed = registry.changed_since(cursor);
    ASSERT_EQ(ids_of(changed), std::vector<std::string>{b});
    EXPECT_EQ(changed[0].second.status, proto::SessionStatus::idle());
    EXPECT_EQ(lives[0]->views, 1);
    // The fold went into the stored record itself.
    std::optional<proto::SessionStatus> kept;
    registry.for_each_stored([&](const proto::SessionRecord& r) {
        if (r.id.value == b) kept = r.status;
    });
    EXPECT_EQ(kept, proto::SessionStatus::idle());
    // A status change between running statuses is no reason to write.
    EXPECT_EQ(changed[0].second.updated_at, stamped);
    EXPECT_FALSE(registry.dirty());
}

TEST_F(ChangedSince, ASessionReplacedUnderItsIdIsViewedEvenWithTheSameCounter) {
    (void)registry.changed_since(cursor);
    auto replacement = std::make_shared<Viewed>(a);
    replacement->counter = lives[0]->counter;
    replacement->view_status = proto::SessionStatus::idle();
    ASSERT_TRUE(registry.terminate(a, std::chrono::milliseconds(0)));
    ASSERT_EQ(registry.install_session(replacement, std::nullopt), nullptr);
    EXPECT_EQ(ids_of(registry.changed_since(cursor)), std::vector<std::string>{a});
    EXPECT_EQ(replacement->views, 1);
}

TEST_F(ChangedSince, AnExitIsWrittenAtOnceAndATitleOnlyMarksTheRegistryDirty) {
    (void)registry.changed_since(cursor);
    ASSERT_FALSE(registry.dirty());

    const proto::DateMillis before = registry.record(a)->updated_at;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lives[0]->view_title = "building the parser";
    lives[0]->counter = 2;
    auto changed = registry.changed_since(cursor);
    ASSERT_EQ(ids_of(changed), std::vector<std::string>{a});
    EXPECT_GT(changed[0].second.updated_at, before);
    EXPECT_TRUE(registry.dirty());
    EXPECT_EQ(state_text().find("building the parser"), std::string::npos);

    proto::ExitInfo exit;
    exit.reason = proto::ExitReason::exited;
    exit.code = 3;
    lives[1]->view_status = proto::SessionStatus::exited(exit);
    lives[1]->counter = 2;
    changed = registry.changed_since(cursor);
    ASSERT_EQ(ids_of(changed), std::vector<std::string>{b});
    // Written before the call returned, with the title owed before it.
    const std::string text = state_text();
    EXPECT_NE(text.find("\"exited\""), std::string::npos) << text;
    EXPECT_NE(text.find("building the parser"), std::string::npos) << text;
    EXPECT_FALSE(registry.dirty());

    // The same exit seen again is no new write.
    lives[1]->counter = 3;
    ASSERT_EQ(ids_of(registry.changed_since(cursor)), std::vector<std::string>{b});
    EXPECT_FALSE(registry.dirty());
}

TEST_F(ChangedSince, TheWatcherPublishesChangesMadeOutsideTheViewsWithoutViewingAgain) {
    events::RegistryWatcher watcher;
    EXPECT_EQ(ids_of(watcher.changed_since(registry)), (std::vector<std::string>{a, b, resting}));
    EXPECT_TRUE(watcher.changed_since(registry).empty());

    // A hook or a rename changes the stored record and moves no counter.
    registry.update_record(a,
                           [](proto::SessionRecord& r) { r.agent_session_id = "conversation-1"; });
    const auto changed = watcher.changed_since(registry);
    ASSERT_EQ(ids_of(changed), std::vector<std::string>{a});
    EXPECT_EQ(changed[0].second.agent_session_id, "conversation-1");
    // Published as clients read it: with the live view folded in.
    EXPECT_EQ(changed[0].second.status, proto::SessionStatus::working());

    // A counter that moves without changing the record publishes nothing.
    lives[1]->counter = 5;
    const int views = lives[1]->views;
    EXPECT_TRUE(watcher.changed_since(registry).empty());
    EXPECT_EQ(lives[1]->views, views + 1);
}

// Each way the registry changes a stored record, applied in turn to one
// record of an otherwise quiet registry: the watcher reports that record
// alone and encodes it alone. A change that escaped the registry's notes
// would be an event lost.
TEST_F(ChangedSince, EveryChangeOfAStoredRecordReachesTheWatcherAndNoOtherRecordIsEncoded) {
    events::RegistryWatcher watcher;
    ASSERT_EQ(ids_of(watcher.changed_since(registry)), (std::vector<std::string>{a, b, resting}));

    struct Change {
        const char* name;
        std::string id;
        std::function<void(Registry&)> apply;
        bool reported = true;
    };
    const std::string r = resting;
    const Change changes[] = {
        {"replaced", r,
         [&](Registry& reg) {
             proto::SessionRecord again = stored(r);
             again.last_turn_completed_at = proto::DateMillis(3000);
             reg.insert(again);
         }},
        {"edited", r,
         [&](Registry& reg) { reg.update_record(r, [](auto& x) { x.git_branch = "main"; }); }},
        {"named by the agent", r,
         [&](Registry& reg) { ASSERT_TRUE(reg.name_by_agent(r, "fix-the-login-page", false)); }},
        {"renamed", r, [&](Registry& reg) { ASSERT_TRUE(reg.rename(r, "by hand")); }},
        {"seen", r, [&](Registry& reg) { ASSERT_TRUE(reg.mark_seen(r)); }},
        {"unread", r, [&](Registry& reg) { ASSERT_TRUE(reg.mark_unread(r).value_or(false)); }},
        {"hibernated", r,
         [&](Registry& reg) {
             proto::HibernationInfo info;
             info.since = proto::DateMillis(4000);
             info.reason = proto::HibernationReason::manual;
             reg.set_hibernation(r, info);
         }},
        {"hook metadata", r,
         [&](Registry& reg) {
             hooks::HookMetadata meta;
             meta.agent_session_id = "conversation-2";
             meta.start = true;
             ASSERT_EQ(reg.accept_hook_metadata(r, meta), HookMetadataOutcome::changed);
         }},
        {"resource sample", r,
         [&](Registry& reg) {
             ASSERT_TRUE(reg.apply_resource_sample(r, 1234, std::nullopt, std::nullopt));
         }},
        {"archived", r, [&](Registry& reg) { ASSERT_TRUE(reg.archive_record(*reg.record(r))); }},
        {"unarchived", r, [&](Registry& reg) { ASSERT_TRUE(reg.unarchive(r)); }},
        {"moved to a worktree", r,
         [&](Registry& reg) {
             ASSERT_TRUE(reg.reparent_worktree(r, dir.path().string(), "feature"));
         }},
        {"stopped", a,
         [&](Registry& reg) { ASSERT_TRUE(reg.terminate(a, std::chrono::milliseconds(0))); }},
        {"started again", a,
         [&](Registry& reg) {
             ASSERT_EQ(reg.install_session(std::make_shared<Viewed>(a), std::nullopt), nullptr);
         }},
        {"removed", r,
         [&](Registry& reg) { ASSERT_TRUE(reg.remove(r, (dir.path() / "logs").string())); }, false},
        // Forgotten at its removal, so the same bytes coming back are news.
        {"reopened", r, [&](Registry& reg) { ASSERT_TRUE(reg.reopen_last_closed()); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::uint64_t before = watcher.encoded();
        change.apply(registry);
        const auto changed = watcher.changed_since(registry);
        EXPECT_EQ(ids_of(changed), change.reported ? std::vector<std::string>{change.id}
                                                   : std::vector<std::string>{});
        EXPECT_EQ(watcher.encoded() - before, change.reported ? 1u : 0u);
        // Quiet again: nothing is encoded.
        EXPECT_TRUE(watcher.changed_since(registry).empty());
        EXPECT_EQ(watcher.encoded() - before, change.reported ? 1u : 0u);
    }
}

// Many idle sessions cost the watcher's passes neither a view nor an
// encoding; one that moves costs one of each.
TEST(RegistryWatcherCost, IdleSessionsAreNeitherViewedNorEncoded) {
    constexpr int sessions = 500;
    SharedRegistry shared = make_registry();
    EventBus bus;
    auto stream = bus.subscribe(std::nullopt, Filter());
    std::vector<std::shared_ptr<Viewed>> lives;
    {
        auto registry = shared->lock();
        for (int i = 0; i < sessions; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "s_%012d", i);
            registry->insert(stored(id));
            auto live = std::make_shared<Viewed>(id);
            registry->install_session(live, std::nullopt);
            lives.push_back(live);
        }
    }
    events::RegistryWatcher watcher;
    const auto published = [&] {
        int count = 0;
        while (stream.recv(std::chrono::milliseconds(0))) ++count;
        return count;
    };
    ASSERT_TRUE(watcher.pass(*shared, bus));
    EXPECT_EQ(published(), sessions);
    EXPECT_EQ(watcher.encoded(), static_cast<std::uint64_t>(sessions));

    for (int pass = 0; pass < 20; ++pass) ASSERT_TRUE(watcher.pass(*shared, bus));
    EXPECT_EQ(published(), 0);
    EXPECT_EQ(watcher.encoded(), static_cast<std::uint64_t>(sessions));
    for (const auto& live : lives) ASSERT_EQ(live->views, 1);

    {
        auto registry = shared->lock();
        lives[7]->view_status = proto::SessionStatus::idle();
        lives[7]->counter = 2;
    }
    ASSERT_TRUE(watcher.pass(*shared, bus));
    EXPECT_EQ(published(), 1);
    EXPECT_EQ(watcher.encoded(), static_cast<std::uint64_t>(sessions) + 1);
    EXPECT_EQ(lives[7]->views, 2);
    EXPECT_EQ(lives[8]->views, 1);
}

}  // namespace
}  // namespace pemu::engine
