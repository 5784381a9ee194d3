// The holder's control of a session's process tree, on real process trees
// started on a pseudo-terminal (their leader leads its own group).

#include "pemu/engine/holder/process_tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "pemu/platform/processes.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/conditions.hpp"

namespace {

using namespace pemu;
using namespace std::chrono_literals;
namespace tree = engine::process_tree;
using engine::HolderProcessSample;

// A shell script on a terminal of its own; the tree is killed and reaped at
// the end whatever the test did.
class Tree {
  public:
    // The environment holds only PATH, so the script behaves the same whatever variables the test
    // run has.
    explicit Tree(const std::string& script) {
        pty::PtySpec spec({"sh", "-c", script}, "/");
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        auto started = pty::Pty::spawn(spec);
        EXPECT_TRUE(started);
        pty_.emplace(std::move(*started));
    }
    // The group signal comes first and covers processes the test never listed; remembered members
    // are then killed one by one in case they left the group. The root is reaped last, because its
    // pid cannot be given to another process until then.
    ~Tree() {
        (void)platform::processes::signal_group(root(), SIGKILL);
        // A remembered member may have ended since, so its identity is checked before the signal
        // and not just its pid.
        for (const auto& s : members_) (void)tree::kill_verified(s);
        (void)platform::processes::send_signal(root(), SIGKILL);
        (void)platform::processes::wait_for_child(root());
    }
    pid_t root() const { return pty_->child_pid(); }

    // Waits until the tree has `count` members and remembers them.
    std::vector<HolderProcessSample> members(std::size_t count) {
        // Processes start one after another, so this waits for at least the count. The list is
        // then taken afresh and may hold more.
        EXPECT_TRUE(test::eventually([&] { return tree::enumerate(root()).size() >= count; }));
        members_ = tree::enumerate(root());
        return members_;
    }

  private:
    std::optional<pty::Pty> pty_;
    std::vector<HolderProcessSample> members_;
};

// A set makes comparisons independent of the order in which members were found.
std::set<pid_t> pids_of(const std::vector<HolderProcessSample>& samples) {
    std::set<pid_t> out;
    for (const auto& s : samples) out.insert(s.pid);
    return out;
}

// A process that can no longer be observed counts as not stopped, so a tree that died cannot pass
// for a stopped one.
bool all_stopped(const std::vector<HolderProcessSample>& samples) {
    for (const auto& s : samples) {
        auto observed = engine::observe_process(s.pid);
        if (!observed || !observed->stopped) return false;
    }
    return true;
}

bool none_alive(const std::vector<HolderProcessSample>& samples) {
    for (const auto& s : samples) {
        if (tree::is_running(s)) return false;
    }
    return true;
}

TEST(HolderProcessTree, WalkFollowsChildrenAndGroupsButNeverUsOrInit) {
    // The shell and its two background sleeps make three members; the final wait keeps the shell
    // alive as their parent.
    Tree t("sleep 30 & sleep 30 & wait");
    auto members = t.members(3);
    EXPECT_EQ(members.size(), 3u);
    EXPECT_TRUE(pids_of(members).contains(t.root()));
    for (const auto& s : members) {
        // The start time, together with the pid, is what later identifies a member, so it must
        // match a separate observation of the process.
        EXPECT_EQ(s.start_sec, static_cast<std::int64_t>(engine::observe_process(s.pid)->start_seconds));
    }
    // Our own pid and pid 1 never appear, even as roots.
    auto walked = tree::walk(engine::ProcessTable::capture(), {::getpid(), 1, t.root()});
    EXPECT_FALSE(pids_of(walked).contains(::getpid()));
    EXPECT_FALSE(pids_of(walked).contains(1));
    // The two forbidden roots add nothing: the walk finds just the members of the real tree.
    EXPECT_EQ(pids_of(walked), pids_of(members));
    EXPECT_TRUE(tree::enumerate(1).empty());
}

TEST(HolderProcessTree, AReusedPidIsNeverSignalled) {
    Tree t("sleep 30");
    auto members = t.members(1);
    HolderProcessSample other = members.front();
    other.start_sec -= 5;  // an earlier process under the same pid
    EXPECT_FALSE(tree::is_alive(other));
    // The start time is 5 seconds off, so the identity does not match and the call has to report
    // that nothing was killed.
    EXPECT_FALSE(tree::kill_verified(other));
    // Gives a wrongly sent signal time to act before the real process is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tree::is_alive(members.front()));
}

TEST(HolderProcessTree, StopThenResumeReachesEveryMember) {
    Tree t("sleep 30 & sleep 30 & wait");
    auto members = t.members(3);
    // The returned samples are kept because resume needs to know which processes were stopped.
    auto stopped = tree::signal(t.root(), SIGSTOP);
    EXPECT_EQ(pids_of(stopped), pids_of(members));
    // Stopping takes effect some time after the signal is sent, so the state is polled.
    EXPECT_TRUE(test::eventually([&] { return all_stopped(members); }));

    auto resumed = tree::resume(t.root(), stopped);
    // Children first, the root last.
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed.back().pid, t.root());
    // A member that has vanished fails this check too: it must be running again, not merely no
    // longer stopped.
    EXPECT_TRUE(test::eventually([&] {
        for (const auto& s : members) {
            auto observed = engine::observe_process(s.pid);
            if (!observed || observed->stopped) return false;
        }
        return true;
    }));
}

TEST(HolderProcessTree, KillTreeEndsAnObedientTree) {
    Tree t("sleep 30 & sleep 30 & wait");
    auto members = t.members(3);
    tree::kill_tree(t.root());
    // Checked without polling, so for a tree that obeys, kill_tree may return only once its
    // members have ended.
    EXPECT_TRUE(none_alive(members));
}

TEST(HolderProcessTree, KillTreeKillsWhatIgnoresTerminationAfterTheGrace) {
    // Ignored signals stay ignored in child processes, so the sleeps disregard HUP and TERM as
    // well. The second sleep is also stopped, and the loop keeps starting a short sleep, which
    // makes the fourth member. Only SIGKILL ends them all, since it cannot be ignored and also
    // works on stopped processes.
    Tree t("trap '' HUP TERM; sleep 30 & sleep 30 & kill -STOP $!; while :; do sleep 1; done");
    auto members = t.members(4);
    tree::kill_tree(t.root());
    EXPECT_TRUE(test::eventually([&] { return none_alive(members); }, 5s));
}

TEST(HolderProcessTree, StragglersOfAnEndedLeaderAreKilledStoppedOnesToo) {
    // The leader exits at once and leaves two sleeps behind, the second one stopped and so unable
    // to act on an ordinary termination signal.
    Tree t("sleep 30 & sleep 30 & kill -STOP $!; exit 0");
    auto members = t.members(3);
    // The leader has exited but is not reaped: its pid and group stay ours.
    ASSERT_TRUE(test::eventually([&] { return *platform::processes::child_has_ended(t.root()); }));
    // The leader has already ended, so it must not appear among the processes reported as killed.
    std::vector<HolderProcessSample> others;
    for (const auto& s : members) {
        if (s.pid != t.root()) others.push_back(s);
    }
    auto killed = tree::kill_stragglers(t.root(), {});
    EXPECT_EQ(pids_of(killed), pids_of(others));
    EXPECT_TRUE(test::eventually([&] { return none_alive(others); }, 5s));
    // With pid 1 as the root there must be no stragglers at all, or the call would reach for
    // processes all over the system.
    EXPECT_TRUE(tree::kill_stragglers(1, {}).empty());
}

}  // namespace
