#include "pemu/remote/session_auth.hpp"

#include <utility>

#include "pemu/pty/process_facts.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/remote/json_io.hpp"

namespace pemu::remote {
namespace {

using Kind = proto::RemoteManagementFailure::Kind;

bool passed(Deadline deadline) { return platform::Clock::now() >= deadline; }

CommandResult<proto::ProcessIdentity> observe_same(const proto::ProcessIdentity& expected) {
    auto now = pty::process_identity::observe(static_cast<pid_t>(expected.pid));
    if (!now) return std::unexpected(now.error());
    if (*now != expected) {
        return std::unexpected(Error::make(ErrorKind::not_found,
                                           std::string(pty::process_identity::identity_changed)));
    }
    return *now;
}

// The re-check after reading about the process: the token still binds,
// session.json is the same Holder start with the same agent, the Holder
// still lives. Gives the fresh record.
CommandResult<SessionState> recheck(const ChildContext& context, std::string_view token_message) {
    auto verified = verify_session_token(context.paths, context.selector.session_token);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) {
        return std::unexpected(Error::make(ErrorKind::permission_denied, std::string(token_message)));
    }
    auto current = load_session_state(context.paths.session_json);
    if (!current) return std::unexpected(current.error());
    if (auto ok = check_incarnation(context.selector, *current); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = ensure_unchanged_state(context.recorded, *current); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = ensure_holder_alive(context.paths); !ok) return std::unexpected(ok.error());
    return std::move(*current);
}

bool same_generation(const SessionState& a, const SessionState& b) {
    return a.session_id == b.session_id && a.session_incarnation == b.session_incarnation &&
           a.holder_build_id == b.holder_build_id && a.holder_pid == b.holder_pid &&
           a.child_identity == b.child_identity;
}

}  // namespace

CommandError management_failure(Kind kind) {
    return proto::RemoteManagementFailure{kind}.into_io_error();
}

bool is_failure(const CommandError& error, Kind kind) {
    return error.failure && error.failure->error == kind;
}

CommandResult<> validate_selector(const proto::SessionSelector& selector) {
    if (auto ok = selector.validate(); !ok) {
        return fail(ErrorKind::invalid_input, ok.error().display());
    }
    return {};
}

CommandResult<> check_incarnation(const proto::SessionSelector& selector,
                                  const SessionState& state) {
    if (selector.expected_incarnation && *selector.expected_incarnation != state.session_incarnation) {
        return fail(ErrorKind::permission_denied, "session incarnation does not match");
    }
    return {};
}

CommandResult<SessionState> load_authenticated_state(const SessionPaths& paths,
                                                     const proto::SessionSelector& selector) {
    // The token comes first: without it the record tells the caller nothing.
    auto verified = verify_session_token(paths, selector.session_token);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return fail(ErrorKind::permission_denied, "session authentication failed");
    auto state = load_session_state(paths.session_json);
    if (!state) return std::unexpected(state.error());
    if (auto ok = check_incarnation(selector, *state); !ok) return std::unexpected(ok.error());
    return std::move(*state);
}

CommandResult<> ensure_unchanged_state(const SessionState& recorded, const SessionState& current) {
    if (!same_generation(recorded, current) || recorded.process_state != current.process_state) {
        return std::unexpected(management_failure(Kind::ProcessIdentityUnavailable));
    }
    return {};
}

CommandResult<> ensure_same_holder(const SessionState& recorded, const SessionState& current) {
    if (!same_generation(recorded, current)) {
        return std::unexpected(management_failure(Kind::StopIdentityMismatch));
    }
    return {};
}

CommandResult<> ensure_holder_alive(const SessionPaths& paths) {
    auto held = probe_lock(paths.holder_lock);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::unexpected(management_failure(Kind::HolderUnavailable));
    return {};
}

CommandError map_inspection_error(CommandError error) {
    if (error.failure || error.kind() == ErrorKind::permission_denied) return error;
    return management_failure(Kind::ProcessIdentityUnavailable);
}

proto::SessionInspection inspection_from_state(const SessionState& state) {
    proto::SessionInspection out;
    out.session_id = state.session_id;
    out.session_incarnation = state.session_incarnation;
    out.holder_build_id = state.holder_build_id;
    out.holder_pid = state.holder_pid;
    out.process_state = state.process_state;
    out.cols = state.cols;
    out.rows = state.rows;
    out.output_offset = state.output_offset;
    out.snapshot_sequence = state.snapshot_sequence;
    out.controller_epoch = state.controller_epoch;
    out.persistence = state.persistence;
    return out;
}

CommandResult<proto::SessionInspection> inspect_child(const proto::ProcessIdentity& identity,
                                                      const ChildContext& context) {
    if (auto seen = observe_same(identity); !seen) return std::unexpected(seen.error());
    auto current = recheck(context, "session authentication changed");
    if (!current) return std::unexpected(current.error());
    auto result = inspection_from_state(*current);
    result.child_identity = identity;
    if (context.deadline) {
        if (passed(*context.deadline)) {
            return std::unexpected(management_failure(Kind::ProcessFactsTimedOut));
        }
        auto facts = pty::process_facts::inspect(
            identity, pty::process_facts::InspectSettings{context.own_path, *context.deadline});
        if (!facts) return std::unexpected(facts.error());
        if (auto ok = facts->validate(); !ok) {
            return fail(ErrorKind::invalid_data, std::string(ok.error()));
        }
        auto third = recheck(context, "session authentication changed");
        if (!third) return std::unexpected(third.error());
        result = inspection_from_state(*third);
        result.child_identity = identity;
        result.process_facts = std::move(*facts);
        if (passed(*context.deadline)) {
            return std::unexpected(management_failure(Kind::ProcessFactsTimedOut));
        }
    }
    if (auto seen = observe_same(identity); !seen) return std::unexpected(seen.error());
    return result;
}

CommandResult<std::string> child_working_directory(const proto::ProcessIdentity& identity,
                                                   const ChildContext& context) {
    if (auto seen = observe_same(identity); !seen) return std::unexpected(seen.error());
    auto cwd = pty::process_facts::working_directory(static_cast<pid_t>(identity.pid),
                                                     platform::ProcFs());
    if (!cwd) return std::unexpected(cwd.error());
    if (auto current = recheck(context, "session authentication failed"); !current) {
        return std::unexpected(current.error());
    }
    if (auto seen = observe_same(identity); !seen) return std::unexpected(seen.error());
    return std::move(*cwd);
}

CommandResult<proto::SessionInspection> inspect_session(const StateLayout& layout,
                                                        const proto::SessionSelector& selector,
                                                        const InspectOptions& options) {
    if (options.deadline && passed(*options.deadline)) {
        return std::unexpected(management_failure(Kind::ProcessFactsTimedOut));
    }
    auto paths = session_paths(layout, selector.session_id);
    if (!paths) return std::unexpected(paths.error());
    auto state = load_authenticated_state(*paths, selector);
    if (!state) return std::unexpected(state.error());
    const auto* running = std::get_if<proto::RemoteProcessRunning>(&state->process_state.value);
    if (running != nullptr) {
        if (auto ok = ensure_holder_alive(*paths); !ok) return std::unexpected(ok.error());
    }
    const bool facts = options.deadline.has_value();
    if (!state->child_identity) {
        if (facts) return std::unexpected(management_failure(Kind::ProcessFactsUnsupported));
        return inspection_from_state(*state);
    }
    if (running == nullptr) {
        if (facts) return std::unexpected(management_failure(Kind::ProcessIdentityUnavailable));
        return inspection_from_state(*state);
    }
    if (std::cmp_not_equal(running->pid, state->child_identity->pid)) {
        return std::unexpected(management_failure(Kind::ProcessIdentityUnavailable));
    }
    const ChildContext context{*paths, selector, *state, options.deadline, options.own_path};
    auto result = inspect_child(*state->child_identity, context);
    if (!result) return std::unexpected(map_inspection_error(std::move(result.error())));
    if (options.deadline && passed(*options.deadline)) {
        return std::unexpected(management_failure(Kind::ProcessFactsTimedOut));
    }
    return result;
}

CommandResult<proto::SessionInspection> inspect_command(int in_fd, const std::string& own_path) {
    auto request = read_json_request<proto::ProcessInspectionRequest>(in_fd, selector_request_limit);
    if (!request) return std::unexpected(request.error());
    const auto selector = request->selector();
    if (auto ok = validate_selector(selector); !ok) return std::unexpected(ok.error());
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    InspectOptions options{std::nullopt, own_path};
    if (request->include_process_facts) {
        if (request->timeout_ms == 0 || request->timeout_ms > 1000) {
            return fail(ErrorKind::invalid_input, "process inspection timeout must be 1..1000 ms");
        }
        options.deadline =
            platform::Clock::now() + std::chrono::milliseconds(request->timeout_ms);
    }
    return inspect_session(*layout, selector, options);
}

}  // namespace pemu::remote
