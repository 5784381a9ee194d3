// The process guard as a real program: a Holder stand-in that holds the
// pipe's write end, an agent group of several processes in a session of its
// own, and what happens to that group when the Holder goes.

#include "pemu/remote/process_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pemu/platform/child.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "remote_program.hpp"

namespace pemu::remote {
namespace {

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// An agent stand-in: a shell leading its own session and group, with a
// second process in that group.
struct AgentGroup {
    platform::ChildProcess child;
    AgentGroup() {
        platform::ChildCommand command;
        command.program = "/bin/sh";
        command.args = {"-c", "sleep 300 & exec sleep 300"};
        command.new_session = true;
        child = platform::child::spawn(command).value();
    }
    pid_t pid() const { return child.pid(); }
    ~AgentGroup() {
        ::kill(-pid(), SIGKILL);
        (void)child.wait();
    }
};

TEST(ProcessGuard, ABadPidIsAUsageError) {
    testing::ProgramSpec spec;
    spec.args = {"__process-guard", "1"};
    const auto run = testing::run_program(spec);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "pemu-remote: __process-guard pid is invalid\n");
    EXPECT_EQ(run.out, "");
    auto refused = holder::run_process_guard(0, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message, "guard process pid is invalid");
}

// The Holder stand-in is a shell that writes into the guard's pipe and then
// sleeps holding it; killing it with SIGKILL must take the agent's group.
TEST(ProcessGuard, TheAgentsGroupDiesWithItsHolder) {
    AgentGroup agent;
    ASSERT_TRUE(test::eventually([&] {
        return test::run_shell("pgrep -g " + std::to_string(agent.pid()) + " | wc -l").out == "2\n";
    }));
    platform::ChildCommand holder;
    holder.program = "/bin/sh";
    holder.args = {"-c",
                   "(printf 'bytes change nothing'; exec sleep 300) | exec setsid \"$0\" "
                   "__process-guard \"$1\"",
                   testing::remote_program(), std::to_string(agent.pid())};
    holder.new_session = true;
    auto stand_in = platform::child::spawn(holder);
    ASSERT_TRUE(stand_in);
    // The bytes written into the pipe left the group alone.
    ASSERT_TRUE(test::eventually([&] {
        return !test::run_shell("pgrep -f '__process-guard " + std::to_string(agent.pid()) + "'")
                    .out.empty();
    }));
    EXPECT_TRUE(group_alive(agent.pid()));

    // The writer of the pipe is the sleep in the holder's group.
    ASSERT_EQ(::kill(-stand_in->pid(), SIGKILL), 0);
    (void)stand_in->wait();
    (void)agent.child.wait();
    EXPECT_TRUE(test::eventually([&] { return !group_alive(agent.pid()); }));
}

TEST(ProcessGuard, ClosingTheHandleEndsGuardAndGroup) {
    AgentGroup agent;
    auto guard = holder::GuardHandle::spawn(testing::remote_program(), agent.pid());
    ASSERT_TRUE(guard) << guard.error().message;
    const pid_t guard_pid = guard->pid();
    EXPECT_GE(guard->pidfd(), 0);
    // The guard has a session of its own.
    ASSERT_TRUE(test::eventually([&] { return ::getsid(guard_pid) == guard_pid; }));
    EXPECT_TRUE(group_alive(agent.pid()));

    guard->release();
    auto status = guard->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    (void)agent.child.wait();
    EXPECT_TRUE(test::eventually([&] { return !group_alive(agent.pid()); }));
}

TEST(ProcessGuard, DroppingTheHandleKillsTheGroupAndReapsTheGuard) {
    AgentGroup agent;
    pid_t guard_pid = -1;
    {
        auto guard = holder::GuardHandle::spawn(testing::remote_program(), agent.pid());
        ASSERT_TRUE(guard);
        guard_pid = guard->pid();
    }
    // Reaped: no zombie of ours is left under that pid.
    int status = 0;
    EXPECT_EQ(::waitpid(guard_pid, &status, WNOHANG), -1);
    (void)agent.child.wait();
    EXPECT_TRUE(test::eventually([&] { return !group_alive(agent.pid()); }));
}

TEST(ProcessGuard, AGuardThatCannotStartIsAnError) {
    auto guard = holder::GuardHandle::spawn("/nonexistent/pemu-remote", 12345);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace pemu::remote
