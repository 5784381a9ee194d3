// The holder's --group-guard mode, started the way the manager starts it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "pemu/engine/holder/group_guard.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/signal_mask.hpp"
#include "pemu/test/sleeper.hpp"

namespace pemu::holder {
namespace group_guard_mode_test {
namespace {

const std::string holder = pemu::test::binary_dir() + "/holder/pemu-holder";

TEST(GroupGuardMode, TheRealGuardKillsRegisteredGroupsAtTheEndOfItsInput) {
    auto guard = engine::GroupGuard::spawn(holder);
    ASSERT_TRUE(guard) << guard.error().message;
    auto sleeper = test::start_sleeper(true);
    auto* agent = &sleeper;
    ASSERT_GT(agent->pid(), 0);
    (*guard)->register_group(agent->pid());
    // Terminate is ignored, once the guard has set itself up: only the end
    // of the input ends the guard.
    ASSERT_TRUE(test::eventually([&] { return test::ignores_signal((*guard)->pid(), SIGTERM); }));
    ASSERT_EQ(::kill((*guard)->pid(), SIGTERM), 0);
    ASSERT_TRUE(test::eventually([&] {
        auto stat = platform::ProcFs().stat(agent->pid());
        return stat && stat->state == 'S';
    }));
    (*guard)->finish();
    int status = 0;
    const bool ended = test::eventually([&] {
        auto done = agent->try_wait();
        if (done && *done) status = **done;
        return done && done->has_value();
    });
    if (!ended) (void)agent->kill(SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace group_guard_mode_test
}  // namespace pemu::holder
