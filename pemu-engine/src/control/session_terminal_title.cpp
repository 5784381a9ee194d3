// session.terminal_title: the title a live terminal's screen holds, read
// from the screen once the registry lock that found the session is released.

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_marks.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::engine::control {

namespace {
constexpr std::string_view remote_snapshot_text =
    "Remote Helper snapshots do not provide current terminal titles";
constexpr std::string_view no_terminal_text = "Session has no Engine-owned terminal state";
}  // namespace

MethodResult session_terminal_title(const HandlerContext& server, const proto::SessionIdParams& request) {
    using proto::ControlError;
    const std::string& id = request.session_id.value;

    // The registry is held only to find the session; the title is read
    // from its screen afterwards.
    std::shared_ptr<Session> session;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        auto record = registry.record(id);
        if (!record) return std::unexpected(ControlError(proto::ControlCode::not_found, id));
        // A remote host's snapshot carries no title, even while the session runs.
        if (record->host) {
            return std::unexpected(
                ControlError(proto::ControlCode::terminal_title_unsupported, std::string(remote_snapshot_text)));
        }
        session = running_session(registry.get(id));
    }
    if (!session) {
        return std::unexpected(ControlError(proto::ControlCode::terminal_title_unavailable,
                                            std::string(no_terminal_text)));
    }
    auto title = session->terminal_title();
    if (!title) {
        const bool unsupported = title.error().kind == platform::ErrorKind::unsupported;
        return std::unexpected(ControlError(unsupported
                                                ? proto::ControlCode::terminal_title_unsupported
                                                : proto::ControlCode::terminal_title_unavailable,
                                            std::move(title.error().message)));
    }
    return encode(proto::SessionTerminalTitleResult{request.session_id, std::move(*title)});
}

}  // namespace pemu::engine::control
