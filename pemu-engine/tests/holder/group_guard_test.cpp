// The process-group guard: its reading of lines, the order of its clean-up,
// and the real guard program started by the client, by a manager stand-in
// that ends in order or is killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pemu/engine/holder/group_guard.hpp"
#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/signal_mask.hpp"
#include "pemu/test/sleeper.hpp"

namespace pemu::engine {
namespace {

const std::string guard_program = pemu::test::binary_dir() +
                                  "/pemu-engine/probe/holder-test-guard";

// What a clean-up did, in order: "g<pgid>" and "s<pid>:<start>".
struct Recorder {
    std::vector<std::string> calls;
    GuardKiller killer() {
        return GuardKiller{
            [this](pid_t group) { calls.push_back("g" + std::to_string(group)); },
            [this](const ProcessSample& sample) {
                calls.push_back("s" + std::to_string(sample.pid) + ":" +
                                std::to_string(sample.start));
            },
        };
    }
};

std::vector<std::string> clean_up_after(const std::vector<std::string>& lines) {
    GroupGuardState state;
    for (const auto& line : lines) state.apply(line);
    Recorder recorder;
    clean_up_group_guard(state, recorder.killer());
    return recorder.calls;
}

TEST(GroupGuardLines, WhatEachLineDoes) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Never the whole system, never process 1, nothing that does not parse.
        {{"+0", "+1", "-1", "+-5", "s1:5", "+x", "s12", "s12:", "s:5", "", "x55", "+ 55",
          "+55x", "+2147483648"},
         {}},
        {{"+300", "+200"}, {"g200", "g300"}},
        {{"+300", "-300"}, {}},
        {{"+55\r"}, {"g55"}},
        {{"++55", "-+55"}, {}},
        {{"+55", "+55", "-55"}, {}},
        {{"s4242:77", "s4242:-3", "s+99:+8"}, {"s99:8", "s4242:-3", "s4242:77"}},
        {{"s4242:77", "c4242:77", "s50:1", "c50:2"}, {"s50:1"}},
        // Groups go first, samples after them.
        {{"s10:1", "+20"}, {"g20", "s10:1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_up_after(c.lines), c.calls) << ::testing::PrintToString(c.lines);
    }
}

// Feeds `input` to run_group_guard in the given pieces through a real pipe.
std::vector<std::string> run_over_pipe(const std::vector<std::string>& pieces) {
    auto pipe = platform::make_pipe();
    EXPECT_TRUE(pipe);
    std::string all;
    for (const auto& piece : pieces) all += piece;
    EXPECT_LT(all.size(), 60000u);  // fits the pipe, so one thread will do
    EXPECT_TRUE(platform::write_all(pipe->write.get(), all));
    pipe->write.reset();
    Recorder recorder;
    run_group_guard(pipe->read.get(), recorder.killer());
    return recorder.calls;
}

TEST(GroupGuardLines, ReadsLinesUntilTheEndOfInput) {
    EXPECT_EQ(run_over_pipe({"+30\n+20\r\n-30\ns7:9\n"}), (std::vector<std::string>{"g20", "s7:9"}));
    // A line cut off by the end of input is not trusted: "+3" of "+300".
    EXPECT_EQ(run_over_pipe({"+20\n+3"}), (std::vector<std::string>{"g20"}));
    // Text that is not UTF-8 ends the reading; what came before still counts.
    EXPECT_EQ(run_over_pipe({"+20\n+\xff\n+30\n"}), (std::vector<std::string>{"g20"}));
    // An overlong line is dropped whole, and the next one is read.
    EXPECT_EQ(run_over_pipe({"+4" + std::string(5000, '0') + "\n+40\n"}),
              (std::vector<std::string>{"g40"}));
    EXPECT_EQ(run_over_pipe({}), std::vector<std::string>{});
}

bool gone(pid_t pid) {
    auto stat = platform::ProcFs().stat(pid);
    return !stat || stat->state == 'Z';
}

platform::ChildProcess start_agent() {
    auto child = test::start_sleeper(true);
    EXPECT_GT(child.pid(), 0);
    return child;
}

int wait_status(platform::ChildProcess& child) {
    auto status = child.wait();
    EXPECT_TRUE(status);
    return status.value_or(0);
}

TEST(GroupGuardProgram, FinishKillsWhatIsStillRegistered) {
    auto guard = GroupGuard::spawn(guard_program);
    ASSERT_TRUE(guard) << guard.error().message;
    auto kept = start_agent();
    auto released = start_agent();
    auto stopped = start_agent();
    auto other = start_agent();
    (*guard)->register_group(kept.pid());
    (*guard)->register_group(released.pid());
    (*guard)->release(released.pid());
    ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
    // Samples as a session takes them when it stops its tree.
    const auto start = observe_process(stopped.pid());
    const auto other_start = observe_process(other.pid());
    ASSERT_TRUE(start && other_start);
    const auto seconds = [](const ObservedProcess& p) { return static_cast<std::int64_t>(p.start_seconds); };
    EXPECT_EQ(process_start_seconds(stopped.pid()), seconds(*start));
    (*guard)->send_all('s', {{stopped.pid(), seconds(*start)}, {other.pid(), seconds(*other_start) + 1000}});

    // Hang-up and terminate are not the end of its input (once the guard
    // has set itself up).
    ASSERT_TRUE(test::eventually([&] {
        return test::ignores_signal((*guard)->pid(), SIGTERM) &&
               test::ignores_signal((*guard)->pid(), SIGHUP);
    }));
    ASSERT_EQ(::kill((*guard)->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill((*guard)->pid(), SIGHUP), 0);
    (*guard)->finish();
    EXPECT_FALSE((*guard)->open());

    const int kept_status = wait_status(kept);
    EXPECT_TRUE(WIFSIGNALED(kept_status) && WTERMSIG(kept_status) == SIGKILL);
    const int stopped_status = wait_status(stopped);
    EXPECT_TRUE(WIFSIGNALED(stopped_status) && WTERMSIG(stopped_status) == SIGKILL);
    // Released, or a sample of another start: left alone.
    EXPECT_FALSE(gone(released.pid()));
    EXPECT_FALSE(gone(other.pid()));
    for (auto* child : {&released, &other}) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
    }
}

TEST(GroupGuardProgram, WritesAfterTheGuardDiedAreDropped) {
    auto guard = GroupGuard::spawn(guard_program);
    ASSERT_TRUE(guard);
    ASSERT_EQ(::kill((*guard)->pid(), SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return gone((*guard)->pid()); }));
    // The broken pipe neither kills us nor reaches the caller.
    (*guard)->register_group(99999);
    EXPECT_FALSE((*guard)->open());
    (*guard)->release(99999);
    (*guard)->send_all('s', {{99999, 1}});
    (*guard)->finish();
    (*guard)->finish();
}

TEST(GroupGuardProgram, StartFailsForAMissingProgram) {
    EXPECT_FALSE(GroupGuard::spawn("/nonexistent/holder"));
}

// The manager stand-in: it starts a guard and an agent, then waits for the
// end of its standard input.
platform::Result<platform::ChildProcess> start_holding() {
    platform::ChildCommand command;
    command.program = guard_program;
    command.args = {"--hold"};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    return platform::spawn_child(command);
}

TEST(GroupGuardProgram, KilledManagerLeavesNothingBehind) {
    auto manager = start_holding();
    ASSERT_TRUE(manager);
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos) {
        auto got = platform::read_some(manager->stdout_pipe().get(), &c, 1);
        ASSERT_TRUE(got && *got == 1);
        said += c;
    }
    int guard_pid = 0;
    int agent_pid = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "%d %d", &guard_pid, &agent_pid), 2);
    ASSERT_FALSE(gone(agent_pid));
    // The guard is in a session of its own, away from the manager's.
    auto guard_stat = platform::ProcFs().stat(guard_pid);
    ASSERT_TRUE(guard_stat);
    EXPECT_EQ(guard_stat->session, guard_pid);

    ASSERT_TRUE(manager->kill(SIGKILL));
    (void)manager->wait();
    // The agent started after the guard holds no copy of the pipe, so the
    // guard sees the end of its input at once.
    EXPECT_TRUE(test::eventually([&] { return gone(agent_pid); }, std::chrono::seconds(1)));
    EXPECT_TRUE(test::eventually([&] { return gone(guard_pid); }, std::chrono::seconds(1)));
}

TEST(GroupGuardProgram, OrderlyFinishOfTheStandIn) {
    auto manager = start_holding();
    ASSERT_TRUE(manager);
    manager->stdin_pipe().reset();
    const int status = wait_status(*manager);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace pemu::engine
