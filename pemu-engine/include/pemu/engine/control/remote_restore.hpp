#pragma once
// Remote sessions that outlived the previous daemon, taken up again from
// their bindings at start-up (on the "pemu-remote-restore" thread).

#include <string>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/method_table.hpp"

namespace pemu::engine::control {

// The ids of the sessions made live again.
std::vector<std::string> restore_remote_bindings(const HandlerContext& server);

}  // namespace pemu::engine::control
