#pragma once
// Acting on one existing session: the caller proves its token, names the
// Holder start it means, and everything read about the agent process is
// bracketed by two observations of its birth identity, with a fresh
// authentication and an unchanged session.json after it. Nothing is locked
// and nothing is cached between runs; the order is always token, then
// incarnation, then identity.

#include <optional>
#include <string>

#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {

using Deadline = platform::Deadline;

// A named refusal as a command error.
CommandError management_failure(proto::RemoteManagementFailure::Kind kind);
bool is_failure(const CommandError& error, proto::RemoteManagementFailure::Kind kind);

// The selector's shape; invalid input with the check's message.
CommandResult<> validate_selector(const proto::SessionSelector& selector);

// Token ("session authentication failed"), then session.json, then the
// incarnation ("session incarnation does not match").
CommandResult<SessionState> load_authenticated_state(const SessionPaths& paths,
                                                     const proto::SessionSelector& selector);
CommandResult<> check_incarnation(const proto::SessionSelector& selector,
                                  const SessionState& state);
// Same session, Holder start, build, Holder pid, child identity and agent
// state; else process_identity_unavailable.
CommandResult<> ensure_unchanged_state(const SessionState& recorded, const SessionState& current);
// The same without the agent state; else stop_identity_mismatch.
CommandResult<> ensure_same_holder(const SessionState& recorded, const SessionState& current);
// The Holder still holds holder.lock; else holder_unavailable.
CommandResult<> ensure_holder_alive(const SessionPaths& paths);

// Permission denied and named refusals stay; anything else becomes
// process_identity_unavailable.
CommandError map_inspection_error(CommandError error);

struct ChildContext {
    const SessionPaths& paths;
    const proto::SessionSelector& selector;
    const SessionState& recorded;
    std::optional<Deadline> deadline;  // set only when facts are wanted
    const std::string& own_path;       // the account worker
};

proto::SessionInspection inspection_from_state(const SessionState& state);

CommandResult<proto::SessionInspection> inspect_child(const proto::ProcessIdentity& identity,
                                                      const ChildContext& context);
CommandResult<std::string> child_working_directory(const proto::ProcessIdentity& identity,
                                                   const ChildContext& context);

struct InspectOptions {
    std::optional<Deadline> deadline;
    std::string own_path;
};
CommandResult<proto::SessionInspection> inspect_session(const StateLayout& layout,
                                                        const proto::SessionSelector& selector,
                                                        const InspectOptions& options);

// `inspect`: the request on standard input.
CommandResult<proto::SessionInspection> inspect_command(int in_fd, const std::string& own_path);

}  // namespace pemu::remote
