#pragma once
// `kill`: asks a session's Holder, over its own socket, to stop the agent
// and its process tree, and answers only once the Holder is gone and the
// record it left says the agent ended. The stop is identity-safe: only a
// Holder of this build, of the start and agent the caller authenticated
// for, is asked; this program never signals a process itself.

#include <string>

#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::stop {

// The whole stop has five seconds.
inline constexpr auto stop_limit = std::chrono::seconds(5);

CommandResult<proto::SessionInspection> stop_session(const proto::SessionSelector& selector,
                                                     const std::string& own_path);

// `kill`: the selector on standard input.
CommandResult<proto::SessionInspection> kill_command(int in_fd, const std::string& own_path);

}  // namespace pemu::remote::stop
