#pragma once
// Remote sessions that outlived the previous daemon, taken up again from
// their bindings at start-up (on the "pemu-remote-restore" thread), or
// stopped through their binding when no live pump holds them.

#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/method_table.hpp"

namespace pemu::engine::control {

// The ids of the sessions made live again.
std::vector<std::string> restore_remote_bindings(const HandlerContext& server);

// Stops on its host the session that `id`'s binding names, for a session no
// live pump holds (a restart came between its end and the release of its
// binding, or the start could not take it up); the binding goes once the
// Holder is stopped. Nothing happens without a binding. It asks the host,
// so no registry lock may be held.
void stop_bound_remote(const HandlerContext& server, std::string_view id);

}  // namespace pemu::engine::control
