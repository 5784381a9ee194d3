#pragma once

// Watching a process that is not our child end: a pidfd that turns readable
// when the process exits (EVFILT_PROC's counterpart on Linux). The exit
// status of a non-child is not available this way.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

// A close-on-exec pidfd; kind not found when the process is gone.
Result<UniqueFd> open_pidfd(pid_t pid);

// Waits for the process behind a pidfd to end: true once it has, false when
// `timeout` passed first (zero only looks; none waits without limit).
// Interrupted waits are retried with the time left.
Result<bool> wait_pidfd(int pidfd, std::optional<std::chrono::milliseconds> timeout);

}  // namespace pemu::platform
