// holder-test-guard: the process-group guard's program and a manager
// stand-in, for the guard's tests.
//
//   holder-test-guard --group-guard
//       the guard itself, reading its lines from standard input.
//   holder-test-guard --hold
//       starts a guard (this program again), then "sleep 1000" in a session
//       of its own as a held agent would run, registers its group, prints
//       "GUARD_PID SLEEP_PID" and waits for the end of standard input; then
//       releases nothing and finishes the guard in order. Killing it instead
//       shows what a dead manager leaves to the guard.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pemu/engine/holder/group_guard.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/test/sleeper.hpp"

namespace {

using namespace pemu::engine;
namespace platform = pemu::platform;

int hold() {
    const auto self = platform::current_executable();
    if (!self) return 2;
    auto guard = GroupGuard::spawn(*self);
    if (!guard) {
        std::fprintf(stderr, "guard: %s\n", guard.error().message.c_str());
        return 1;
    }
    auto agent = pemu::test::start_sleeper(true);
    if (agent.pid() < 0) return 1;
    (*guard)->register_group(agent.pid());
    std::printf("%d %d\n", (*guard)->pid(), agent.pid());
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    (*guard)->finish();
    (void)agent.wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode == group_guard_flag) return group_guard_main();
    if (mode == "--hold") return hold();
    std::fprintf(stderr, "usage: holder-test-guard --group-guard | --hold\n");
    return 2;
}
