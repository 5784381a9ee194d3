/*
 * Checks how activation milestones are claimed and recorded, with marker files in a temporary
 * state directory as the memory shared between processes. Each call to reach_next_in gets an
 * ordered list of milestones, a function supplying fields, a function that records, and a Known
 * holding what one process has already learnt. A fresh Known therefore plays the part of a new
 * process on the same directory. Some tests also write or remove marker files by hand to set up a
 * state that the calls must then cope with.
 */
#include "pemu/telemetry/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::telemetry::activation {
namespace {

namespace fs = std::filesystem;

// The order matters: a call claims at most one milestone, the first in the list that is still
// open.
const Milestone sessions[] = {Milestone::first_session, Milestone::second_session};

// What reach_next_in recorded, in order.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, Fields>> events;
    // The function returned keeps a pointer to this object, which must outlive it. The lock is
    // needed because the racing test may record from several threads.
    Recordfn fn() {
        return [this](StaticText name, Fields fields) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name.text), std::move(fields));
        };
    }
};

Fields agent_fields(Milestone) { return Fields{{"agent", Value::text("claude")}}; }

// The members are initialised in this order, and state and folder are both derived from dir. The
// activation folder itself is not created here.
class Activations : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-activation"};
    std::string state = dir.path().string();
    fs::path folder = dir.path() / "telemetry" / "activation";
};

TEST_F(Activations, TheOriginSaysWhetherTheInstallationWasUsedBefore) {
    const Activation fresh(state);
    // The state directory is still empty and no preferences path is given, so there is no evidence
    // of earlier use.
    auto origin = fresh.ensure_origin(1000, prior_use_evidence(state, std::nullopt));
    ASSERT_TRUE(origin);
    EXPECT_FALSE(origin->preexisting);
    EXPECT_EQ(test::file_bytes((folder / "origin.json").string()), R"({"created_ms":1000,"preexisting":false})");
    // Written once: a later call keeps the first.
    EXPECT_EQ(fresh.ensure_origin(2000, true), origin);

    const test::TempDir used("pemu-activation-used");
    std::ofstream(used.path() / "state.json") << "{}";
    EXPECT_TRUE(prior_use_evidence(used.path().string(), std::nullopt));
    const std::string prefs = (used.path() / "prefs.json").string();
    // The preferences file lies outside this empty state directory, so it alone can turn the
    // answer from false to true.
    const test::TempDir other("pemu-activation-prefs");
    EXPECT_FALSE(prior_use_evidence(other.path().string(), prefs));
    std::ofstream(prefs) << "{}";
    EXPECT_TRUE(prior_use_evidence(other.path().string(), prefs));
}

TEST_F(Activations, AgentSessionsReachTheFirstThenTheSecondMilestoneAndNoMore) {
    Recorded recorded;
    Known known{0};
    // No origin yet: the first milestone writes it.
    EXPECT_EQ(reach_next_in(state, sessions, agent_fields, recorded.fn(), known), Milestone::first_session);
    EXPECT_EQ(reach_next_in(state, sessions, agent_fields, recorded.fn(), known), Milestone::second_session);
    EXPECT_EQ(reach_next_in(state, sessions, agent_fields, recorded.fn(), known), std::nullopt);
    ASSERT_EQ(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.events[0].first, "activation.first_session");
    EXPECT_EQ(recorded.events[1].first, "activation.second_session");
    const Fields& first = recorded.events[0].second;
    // The caller's own field comes first, followed by the two that reaching a milestone adds.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].key.text, "agent");
    EXPECT_EQ(first[1].key.text, "preexisting");
    EXPECT_EQ(first[2].key.text, "since_first_launch_s");
    EXPECT_EQ(*first.find("preexisting"), Value::boolean(false));
    EXPECT_TRUE(fs::exists(folder / "origin.json"));
    for (const char* name : {"first_session.json", "second_session.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
        // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly
        // read and write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(Activations, AClaimedMilestoneStaysClaimed) {
    Recorded recorded;
    Known known{0};
    ASSERT_EQ(reach_next_in(state, sessions, agent_fields, recorded.fn(), known), Milestone::first_session);
    // This process knows it: a removed marker is not claimed again here...
    fs::remove(folder / "first_session.json");
    // Only the first milestone is offered. With the full list the call would move on to the second
    // instead of returning nothing.
    const Milestone first[] = {Milestone::first_session};
    EXPECT_EQ(reach_next_in(state, first, agent_fields, recorded.fn(), known), std::nullopt);
    // ...but a new process would.
    Known next_process{0};
    EXPECT_EQ(reach_next_in(state, first, agent_fields, recorded.fn(), next_process), Milestone::first_session);
    // A marker that is not JSON still counts as claimed.
    std::ofstream(folder / "first_helper.json") << "garbage";
    const Milestone helper[] = {Milestone::first_helper};
    Known third{0};
    EXPECT_EQ(reach_next_in(state, helper, agent_fields, recorded.fn(), third), std::nullopt);
}

TEST_F(Activations, TimeCountsFromTheFirstLaunchMarkerWhenThereIsOne) {
    const Activation activation(state);
    const std::uint64_t now = now_ms();
    // This must come before the marker is written below: it creates the folder, and an ofstream
    // would fail silently without it.
    ASSERT_TRUE(activation.ensure_origin(now - 100'000, true));
    std::ofstream(folder / "first_launch.json") << R"({"t":)" << now - 7'500 << "}";
    auto claimed = activation.claim(Milestone::first_session, now);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(claimed->has_value());
    // The marker lies 7,500 ms back, which is cut to 7 whole seconds. Counting from the origin
    // would have given 100.
    EXPECT_EQ((*claimed)->since_first_launch_s, 7u);
    EXPECT_TRUE((*claimed)->preexisting);
    // Without an origin there is nothing to count from.
    const test::TempDir bare("pemu-activation-bare");
    auto refused = Activation(bare.path().string()).claim(Milestone::first_session, now);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "activation baseline missing");
}

TEST_F(Activations, RacingProcessesRecordAMilestoneOnce) {
    Recorded recorded;
    // The origin is settled beforehand, so the threads compete for the milestone alone.
    ASSERT_TRUE(Activation(state).ensure_origin(1, false));
    std::vector<std::thread> daemons;
    // Each thread has its own Known, as separate processes would, which leaves the files to decide
    // the winner. The vector has its full size before the threads start, so their references stay
    // valid.
    std::vector<Known> knowns(8);
    for (auto& known : knowns) {
        daemons.emplace_back([&] {
            const Milestone first[] = {Milestone::first_session};
            (void)reach_next_in(state, first, agent_fields, recorded.fn(), known);
        });
    }
    for (auto& t : daemons) t.join();
    EXPECT_EQ(recorded.events.size(), 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Directory order is unspecified, hence the sort. Comparing the whole listing also shows that
    // the losers leave no temporary files behind.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"first_session.json", "origin.json"}));
}

}  // namespace
}  // namespace pemu::telemetry::activation
