#pragma once

// A long sleep standing in for an agent or a daemon: only its pid, its
// process group and its end matter. Include where the platform layer is
// linked.

#include "pemu/platform/child.hpp"

namespace pemu::test {

// "sleep 1000" with standard input from the null device; with `own_session`
// a session and process group of its own, as a held agent runs. An empty
// process (pid -1) when it could not start.
inline platform::ChildProcess start_sleeper(bool own_session) {
    platform::ChildCommand command;
    command.program = "sleep";
    command.args = {"1000"};
    command.stdin_mode = platform::Stdio::null;
    command.new_session = own_session;
    auto child = platform::spawn_child(command);
    return child ? std::move(*child) : platform::ChildProcess();
}

}  // namespace pemu::test
