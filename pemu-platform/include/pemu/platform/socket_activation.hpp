#pragma once

// Listening sockets handed over by the service manager that started us on
// demand: the socket-activation protocol (LISTEN_PID naming this process,
// LISTEN_FDS descriptors from 3 on, LISTEN_FDNAMES their colon-separated
// names).

#include <string_view>
#include <vector>

#include "pemu/platform/fd.hpp"

namespace pemu::platform {

// The handed-over descriptors named `name`, in order, made close-on-exec.
// Every other handed-over descriptor is closed, and the three variables are
// taken out of the environment so no child mistakes them for its own. Empty
// when this process was not started that way or nothing carries the name.
std::vector<UniqueFd> activated_sockets(std::string_view name);

}  // namespace pemu::platform
