/*
 * Turns stored agent preferences and an account profile into what a launch needs: the arguments,
 * the program to run, and the argv and environment bound to an account. The two lookups hold the
 * catalog store's lock just for the read and report a poisoned store as an error.
 */
#include "pemu/engine/control/agent_launch_config.hpp"

#include "pemu/engine/accounts/binding.hpp"
#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/control/server.hpp"

namespace pemu::engine::control {

// With kind "foo", no host and detail "no such file" the text reads "foo is not available on this
// computer; detect it or bind an executable in Settings > Agents: no such file".
proto::ControlError agent_unavailable(std::string_view kind, const std::optional<std::string>& host,
                                      const std::optional<std::string>& detail) {
    std::string message = std::string(kind) + " is not available on " +
                          (host ? *host : std::string("this computer")) +
                          "; detect it or bind an executable in Settings > Agents";
    if (detail) message += ": " + *detail;
    return proto::ControlError(proto::ControlCode::agent_unavailable, std::move(message));
}

std::expected<std::vector<std::string>, proto::ControlError> configured_launch_args(
    const HandlerContext& server, const std::optional<std::string>& host, std::string_view kind) {
    auto store = server.agent_catalog().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    return (*store)->preference(host, kind).launch_args;
}

std::expected<std::string, proto::ControlError> resolve_local_agent_executable(
    const HandlerContext& server, std::string_view kind, std::string_view binary) {
    std::optional<std::string> configured;
    {
        auto store = server.agent_catalog().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        configured = (*store)->preference(std::nullopt, kind).executable_path;
    }
    // With no path configured, the binary name goes back as it came, without a lookup.
    if (!configured) return std::string(binary);
    agent::ExecutableResolution found = agent::resolve_local(binary, configured);
    // A configured path that does not resolve is an error, even if the same lookup detected the
    // program elsewhere; a person's explicit choice is not silently replaced.
    if (found.configured_path) return std::move(*found.configured_path);
    return std::unexpected(agent_unavailable(kind, std::nullopt, found.configured_error));
}

std::expected<void, proto::ControlError> bind_session_account(proto::AgentAccountProfile profile,
                                                              std::string_view agent_id,
                                                              SessionSpec& spec) {
    // The binding below is for a local process, so a profile that names any host is refused, as is
    // one of another agent.
    if (profile.host || profile.agent != agent_id) {
        return std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                                   "Session account does not match its Agent or host"));
    }
    // argv and env are moved out for the binding, while cwd is copied because the spec keeps it.
    pty::PtySpec pty(std::move(spec.argv), spec.cwd);
    pty.env = std::move(spec.env);
    auto bound = accounts::bind_pty(profile, pty);
    // Moved back before the result is looked at, so a failed binding does not leave the spec
    // without its argv and env.
    spec.argv = std::move(pty.argv);
    spec.env = std::move(pty.env);
    return bound;
}

}  // namespace pemu::engine::control
