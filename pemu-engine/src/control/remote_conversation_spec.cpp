// The launch of an agent on the host of an existing session, resuming or
// forking its conversation there. Only the manifest look-up holds the
// registry lock; the installation check, the persistence probe and the
// discovery of the agent's program each talk to the host without it.

#include "pemu/engine/accounts/binding.hpp"
#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/agent/launch.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"

namespace pemu::engine::control {

using proto::ControlCode;

// Asks the host where the agent's program is and returns its path with the environment the same
// reply carried. A path configured for this host and agent wins over the one the host detects:
// with "/opt/a/bin/x" configured and "/usr/bin/x" detected, the first is launched. With neither,
// the agent is reported unavailable together with the configured path's error, if there was one.
std::expected<RemoteAgentProgram, proto::ControlError> discover_remote_agent_for_launch(
    const HandlerContext& server, const remote::RemoteManager& manager, const proto::HostEntry& host,
    const std::string& agent_id, const std::string& binary, const std::string& cwd) {
    std::optional<std::string> configured;
    {
        // The catalog lock lives only in this block: the setting is copied out, so no other user
        // of the catalog waits while the host is asked.
        auto store = server.agent_catalog().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        configured = (*store)->preference(host.id, agent_id).executable_path;
    }
    proto::ExecutableDiscoveryRequest request;
    request.queries.push_back(proto::ExecutableQuery{agent_id, binary, configured});
    request.cwd = cwd;
    request.timeout_millis = 10000;
    auto found = manager.discover_executables(host, request);
    if (!found) return std::unexpected(io_control_error(std::move(found.error())));
    // One query was sent, so one item is expected; this check has to come before front(), which is
    // undefined on an empty list.
    if (found->items.empty()) {
        return fail(ControlCode::internal, "remote Helper omitted the executable discovery result");
    }
    const proto::ExecutableDiscoveryItem& item = found->items.front();
    // The reference points into found->items, so it stays valid below while only
    // found->environment is moved out.
    const std::optional<std::string>& path = item.configured_path ? item.configured_path : item.detected_path;
    if (!path) return std::unexpected(agent_unavailable(agent_id, host.name ? *host.name : host.id, item.configured_error));
    return RemoteAgentProgram{*path, std::move(found->environment)};
}

// Builds the session's storage folder from the host's own HOME. An empty HOME entry is passed
// over, and of several filled ones the last counts. Without any the result is empty, and the
// conversation request then carries no folder.
std::optional<std::string> remote_session_storage(const std::vector<proto::EnvironmentVariable>& environment,
                                                  std::string_view session_id) {
    std::optional<std::string> home;
    for (const auto& variable : environment) {
        if (variable.name == "HOME" && !variable.value.empty()) home = variable.value;
    }
    // Trailing slashes go first so the join has exactly one: "/srv/u/" with session s1 gives
    // "/srv/u/.pemu/session-storage/s1", and a HOME of "/" shrinks to nothing and gives
    // "/.pemu/session-storage/s1".
    if (!home) return std::nullopt;
    while (!home->empty() && home->back() == '/') home->pop_back();
    return *home + "/.pemu/session-storage/" + std::string(session_id);
}

// Gathers everything a remote launch needs before building it: the checks that need no host, then
// the Helper and persistence, then the agent's descriptor and preference, then the program and
// environment found on the host. Any failure returns at once, so a spec is handed back only when
// every step succeeded.
std::expected<SessionSpec, proto::ControlError> remote_conversation_spec(const HandlerContext& server,
                                                                         const proto::SessionRecord& record,
                                                                         std::string_view session_id,
                                                                         std::string_view agent_id,
                                                                         agent::ConversationKind mode) {
    const std::shared_ptr<const remote::RemoteManager>& manager = server.remote_manager();
    if (!manager) return std::unexpected(remote_transport_unavailable());
    const auto& bindings = server.remote_bindings();
    if (!bindings) return fail(ControlCode::internal, "owner-only remote binding store is unavailable");
    const std::string bindings_folder = bindings->folder();
    // Later steps dereference record.host without asking again, so this test must stay ahead of
    // them.
    if (!record.host) return fail(ControlCode::bad_request, "remote record has no host");
    auto host = resolve_host(server, *record.host);
    if (!host) return std::unexpected(std::move(host.error()));
    // The Helper comes before the persistence probe, the environment capture and the final spec,
    // which all take it as an argument.
    auto helper = manager->ensure_helper(*host);
    if (!helper) return std::unexpected(io_control_error(std::move(helper.error())));
    auto persistence = manager->probe_persistence(*host, *helper);
    if (!persistence) return std::unexpected(io_control_error(std::move(persistence.error())));

    const std::string agent(agent_id);
    agent::AgentDescriptor descriptor;
    {
        // The manifest pointer is used only under this lock; the descriptor is copied out so that
        // the slow calls to the host can follow without it.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Manifests& manifests = (*guard)->manifests();
        const detect::Manifest* manifest = manifests ? manifests->manifest(agent) : nullptr;
        if (manifest == nullptr) return fail(ControlCode::not_found, "no manifest for agent " + agent);
        descriptor = manifest->agent.value_or(agent::AgentDescriptor{});
    }
    agent::AgentPreference preference;
    {
        auto store = server.agent_catalog().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        preference = (*store)->preference(record.host, agent);
    }

    proto::EnvironmentCaptureResult captured;
    // Both branches must fill captured, because the folder, the environment and the storage path
    // below are all taken from it.
    if (descriptor.binary) {
        auto discovered =
            discover_remote_agent_for_launch(server, *manager, *host, agent, *descriptor.binary, record.cwd);
        if (!discovered) return std::unexpected(std::move(discovered.error()));
        // The manifest's program name gives way to the path found on the host, and the spawn spec
        // below is built from that path.
        descriptor.binary = discovered->program;
        captured = std::move(discovered->environment);
    } else {
        // With no program to look for, only the folder and environment are asked for.
        proto::EnvironmentCaptureRequest request;
        request.cwd = record.cwd;
        request.timeout_millis = 10000;
        auto capture = manager->capture_environment(*helper, request);
        if (!capture) return std::unexpected(io_control_error(std::move(capture.error())));
        captured = std::move(*capture);
    }
    // Emptiness is tested first because front() needs a character. From here on the host's answer,
    // not record.cwd, is the folder used for the launch.
    if (captured.cwd.empty() || captured.cwd.front() != '/') {
        return fail(ControlCode::internal, "remote Helper returned a non-absolute cwd");
    }

    platform::EnvPairs environment;
    for (const auto& variable : captured.environment) environment.emplace_back(variable.name, variable.value);
    std::optional<pty::PtySpec> pty_spec;
    // All four conditions must hold. A shell that was started with a command, or one to be forked,
    // goes through the conversation plan instead and is refused if the descriptor offers none.
    if (!descriptor.binary && agent == "shell" && !record.kind.command && mode == agent::ConversationKind::resume) {
        // A terminal has no conversation to continue: it comes back as the
        // host's login shell in the session's folder, as it was started.
        pty_spec.emplace(std::vector<std::string>{captured.shell, "-l"}, captured.cwd);
        pty_spec->env = std::move(environment);
        agent::assert_color_environment(pty_spec->env);
    } else {
        // The manifest's arguments come first and the user's follow: {"--a"} and {"--b"} become
        // {"--a", "--b"} before the plan adds the conversation to them.
        std::vector<std::string> args = descriptor.spawn_args;
        args.insert(args.end(), preference.launch_args.begin(), preference.launch_args.end());
        agent::ConversationLaunch request;
        request.kind = mode;
        request.conversation_id = record.agent_session_id;
        request.session_dir = remote_session_storage(captured.environment, session_id);
        auto plan = descriptor.conversation_plan(args, request);
        if (!plan) {
            return fail(ControlCode::bad_request,
                        "agent " + agent + " does not support " + std::string(conversation_mode_word(mode)));
        }
        pty_spec = descriptor.remote_spawn_spec(captured.cwd, environment, plan->args);
        if (!pty_spec) return fail(ControlCode::bad_request, "agent " + agent + " declares no binary");
    }
    // The agent comes back under the account it ran with, its folder made
    // on the host again should it be gone.
    if (record.account_profile) {
        // This block must run before the launch request is filled: binding works on pty_spec,
        // whose argv and environment are copied from there afterwards.
        proto::AgentAccountProfile profile = *record.account_profile;
        // The profile has to name the same host and agent as the record; one made for another host
        // is refused before any folder is created.
        if (!profile.host || *profile.host != *record.host || profile.agent != agent) {
            return fail(ControlCode::bad_request, "Session account binding does not match its execution target");
        }
        if (auto bound = accounts::bind_pty(profile, *pty_spec); !bound) return std::unexpected(std::move(bound.error()));
        if (auto made = accounts::prepare_remote_directory(profile, *host, *manager); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto token = random_session_token();
    if (!token) return std::unexpected(std::move(token.error()));

    proto::LaunchRequest launch;
    launch.session_id = std::string(session_id);
    launch.session_token = std::move(*token);
    launch.argv = pty_spec->argv;
    launch.cwd = captured.cwd;
    // Taken from pty_spec rather than from captured, so that what the branches and the account
    // binding put there reaches the host.
    for (const auto& [name, value] : pty_spec->env) launch.environment.push_back(proto::EnvironmentVariable{name, value});
    launch.cols = pty_spec->cols;
    launch.rows = pty_spec->rows;
    launch.persistence = *persistence;
    launch.keyboard_enhancements = false;

    // The local spec supplies the common fields; the Holder and the deferred start are then
    // cleared, and the remote part says how the session is launched.
    SessionSpec spec = local_session_spec(server, session_id, agent_id, descriptor, *pty_spec);
    spec.holder.reset();
    spec.deferred = false;
    spec.remote = RemoteSessionSpec{host->id, *helper, std::move(launch), manager, bindings_folder};
    return spec;
}

}  // namespace pemu::engine::control
