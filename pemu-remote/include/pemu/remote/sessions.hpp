#pragma once
// `list` and `gc`: every session folder of the state root at once, run as
// the host user who owns the state (no token). `gc` empties a session only
// while it holds the session's launch lock and no Holder holds its lock, and
// never removes a build that the running program or a kept session uses.

#include <vector>

#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"
#include "pemu/remote/json_io.hpp"

namespace pemu::remote {

Result<std::vector<proto::SessionInspection>> list_command();
Result<GcReport> gc_command();

}  // namespace pemu::remote
