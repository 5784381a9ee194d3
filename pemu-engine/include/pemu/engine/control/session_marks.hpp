#pragma once
// The small methods that change what a session is called or how it is
// marked, without starting or stopping anything: `session.rename`,
// `session.mark_seen`, `session.mark_unread` and `session.reveal`; and
// `session.terminal_title`, which reads what a live terminal calls itself.

#include <optional>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::engine::control {

MethodResult session_rename(const HandlerContext& server, const proto::SessionRenameParams& params);
MethodResult session_mark_seen(const HandlerContext& server, const proto::SessionIdParams& params);
MethodResult session_mark_unread(const HandlerContext& server,
                                 const proto::SessionIdParams& params);
MethodResult session_reveal(const HandlerContext& server, const proto::SessionIdParams& params);

// `session.list`: every record and the project list; above 3 MiB of
// records the pull requests lose their details in the answer.
MethodResult session_list(const HandlerContext& server);
// `session.reopen_last`: the most recently removed session back in the
// list, relaunched when it can be.
MethodResult session_reopen_last(const HandlerContext& server);

// `session.process_info` and `session.list_dir`: what a live session's
// program is, checked against the child captured at launch, within 1 s;
// folders of local sessions are the client's own to list.
MethodResult session_process_info(const HandlerContext& server, const proto::SessionIdParams& request);
MethodResult session_list_dir(const HandlerContext& server, const proto::SessionListDirParams& request);

// `session.terminal_title`: the title the live terminal's screen holds.
MethodResult session_terminal_title(const HandlerContext& server, const proto::SessionIdParams& request);

}  // namespace pemu::engine::control
