#pragma once
// Remote sessions that outlived the previous daemon, taken up again from
// their bindings at start-up (on the "pemu-remote-restore" thread, which
// keeps trying the ones whose host could not be reached), or stopped through
// their binding when no live pump holds them.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/method_table.hpp"

namespace pemu::engine::control {

// What one try of a binding made of its session.
enum class RemoteRestoreOutcome : std::uint8_t {
    adopted,      // live again, its pump reattaching
    ended,        // found ended on its host: recorded so, its Holder stopped
    unreachable,  // its host did not answer: kept, to be tried again
    left,         // nothing to do (no binding, no record, already live, an unknown host)
};
struct RemoteRestoreTry {
    RemoteRestoreOutcome outcome = RemoteRestoreOutcome::left;
    // Why the host could not be reached, as a control answer tells it.
    std::optional<proto::ControlError> failure;
};

struct RemoteRestorePass {
    std::vector<std::string> adopted;      // the ids made live again
    std::vector<std::string> unreachable;  // the ids whose host did not answer
};

// The start's pass over every binding.
RemoteRestorePass restore_remote_bindings(const HandlerContext& server);

// Writes to standard error which sessions were made live again, if any.
void report_remote_adopted(const std::vector<std::string>& adopted);

// Tries `ids` again, with the remote pump's reconnect pauses, until each is
// taken up, found ended or gone, or `stop` is asked; the ids taken up are
// written as the start's pass writes them.
void retry_unreachable_remotes(const HandlerContext& server, std::vector<std::string> ids, std::stop_token stop);

// Session `id`'s binding tried now, by a caller that holds the session's
// operation (session.reconnect). It asks the host, so no registry lock may
// be held.
RemoteRestoreTry restore_remote_binding(const HandlerContext& server, std::string_view id);

// Stops on its host the session that `id`'s binding names, for a session no
// live pump holds (a restart came between its end and the release of its
// binding, or the start could not take it up yet); the binding goes once
// the Holder is stopped or the host no longer keeps the session. Nothing
// happens without a binding. A host that cannot be reached keeps the binding
// and is answered with its SSH failure. It asks the host, so no registry
// lock may be held.
std::expected<void, proto::ControlError> stop_bound_remote(const HandlerContext& server, std::string_view id);

}  // namespace pemu::engine::control
