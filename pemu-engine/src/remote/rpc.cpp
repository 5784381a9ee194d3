// The Helper's one-shot verbs and the manager's operations built on them.
// Every call is its own ssh command over the host's shared connection; no
// call keeps state here, so any number may run at once.

#include <algorithm>
#include <thread>
#include <vector>

#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine::remote {

namespace {

using platform::ErrorKind;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whole output, surrounding whitespace aside, must be the one refusal
// object: a refusal followed by anything else is not a structured refusal.
std::optional<proto::RemoteManagementFailure> whole_refusal(std::string_view out) {
    while (!out.empty() && is_json_space(out.front())) out.remove_prefix(1);
    while (!out.empty() && is_json_space(out.back())) out.remove_suffix(1);
    if (out.empty()) return std::nullopt;
    auto refusal = record::read_bytes<proto::RemoteManagementFailure>(out);
    if (!refusal) return std::nullopt;
    return *refusal;
}

Failure helper_refusal(const proto::RemoteManagementFailure& refusal) {
    return Failure(refusal.into_io_error().error);
}

// Whole milliseconds of what is left, the call's limit.
Result<milliseconds> remaining_limit(platform::Deadline deadline) {
    auto left = platform::unix_socket::remaining(deadline);
    if (!left) return std::unexpected(Failure(left.error()));
    return std::max(milliseconds(1), duration_cast<milliseconds>(*left));
}

bool unambiguous_exit(const proto::RemoteProcessState& state) {
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&state.value);
    if (exited == nullptr) return false;
    if (exited->code && !exited->signal) return true;
    return !exited->code && exited->signal && *exited->signal > 0;
}

}  // namespace

Result<CommandOutput> require_rpc_success(CommandOutput output) {
    if (output.status != 0 && !output.out_dropped) {
        if (auto refusal = whole_refusal(output.out)) return std::unexpected(helper_refusal(*refusal));
    }
    return require_success(std::move(output), "remote Helper RPC");
}

Result<CommandOutput> RemoteManager::rpc_output(const InstalledHelper& helper, HelperVerb verb,
                                                std::string_view request, milliseconds limit) const {
    auto command = helper.transport.helper_command(helper.build_id, verb);
    if (!command) return std::unexpected(command.error());
    auto ran = run_ssh(*command, request, limit, helper_output_bound);
    if (!ran) return std::unexpected(ran.error());
    auto output = require_rpc_success(std::move(*ran));
    if (!output) return output;
    if (output->out_dropped) return failed(ErrorKind::invalid_data, "remote Helper response was truncated");
    return output;
}

Result<proto::LaunchResult> RemoteManager::launch(const InstalledHelper& helper,
                                                  const proto::LaunchRequest& request) const {
    // A repeated launch of the same session is one launch on the Helper's
    // side, so a second try cannot start it twice.
    auto first = rpc<proto::LaunchResult>(helper, HelperVerb::launch, request, launch_limit);
    if (first) return first;
    std::this_thread::sleep_for(launch_retry_pause);
    auto second = rpc<proto::LaunchResult>(helper, HelperVerb::launch, request, launch_limit);
    if (second) return second;
    return failed(second.error().kind, "remote launch failed before and after idempotent retry: " +
                                           first.error().message + "; " + second.error().message);
}

Result<bool> RemoteManager::keeps_session(const InstalledHelper& helper, std::string_view session_id) const {
    auto listed =
        rpc_input<std::vector<proto::SessionInspection>>(helper, HelperVerb::list, {}, client::inspect_limit);
    if (!listed) return std::unexpected(listed.error());
    return std::any_of(listed->begin(), listed->end(),
                       [&](const proto::SessionInspection& kept) { return kept.session_id == session_id; });
}

Result<proto::SessionInspection> RemoteManager::kill(const InstalledHelper& helper,
                                                     const proto::SessionSelector& selector) const {
    if (helper.protocol.major != 1) {
        return failed(ErrorKind::unsupported, "remote Helper protocol major does not match this Engine");
    }
    auto reply = rpc<proto::SessionInspection>(helper, HelperVerb::kill, selector, kill_limit);
    if (!reply) return reply;
    const bool same = reply->session_id == selector.session_id && reply->holder_build_id == helper.build_id &&
                      (!selector.expected_incarnation ||
                       reply->session_incarnation == *selector.expected_incarnation);
    if (!same) return failed(ErrorKind::invalid_data, "stop returned a different remote session identity");
    if (!unambiguous_exit(reply->process_state)) {
        return failed(ErrorKind::invalid_data, "stop did not return unambiguous observed exit facts");
    }
    return reply;
}

Result<ProcessChannel> RemoteManager::attach(const InstalledHelper& helper, std::string_view session_id) const {
    auto command = helper.transport.helper_attach_command(helper.build_id, session_id);
    if (!command) return std::unexpected(command.error());
    if (auto ok = prepare_control_folder(control_dir_); !ok) return std::unexpected(ok.error());
    return executor_.open(std::move(*command));
}

Result<proto::ProcessIdentity> identity_from_inspection(std::string_view build_id,
                                                        const proto::SessionSelector& selector,
                                                        const proto::SessionInspection& inspection) {
    if (inspection.session_id != selector.session_id || inspection.holder_build_id != build_id ||
        !selector.expected_incarnation || inspection.session_incarnation != *selector.expected_incarnation) {
        return failed(ErrorKind::invalid_data,
                      "remote identity facts do not match the expected session incarnation/build");
    }
    const auto* running = std::get_if<proto::RemoteProcessRunning>(&inspection.process_state.value);
    if (running == nullptr) return failed(ErrorKind::not_connected, "remote Agent has exited");
    if (!inspection.child_identity) {
        return failed(ErrorKind::unsupported, "remote Holder has no verified running child identity");
    }
    if (inspection.child_identity->pid < 0 ||
        static_cast<std::uint32_t>(inspection.child_identity->pid) != running->pid) {
        return failed(ErrorKind::invalid_data, "remote child identity disagrees with its process PID");
    }
    return *inspection.child_identity;
}

Result<proto::ProcessFacts> RemoteManager::inspect_process_facts(const InstalledHelper& helper,
                                                                 const proto::SessionSelector& selector,
                                                                 platform::Deadline deadline) const {
    if (!selector.expected_incarnation) {
        return failed(ErrorKind::invalid_input, "process facts require a pinned incarnation");
    }
    if (helper.protocol.major != 1 || helper.protocol.minor < 13) {
        return failed(ErrorKind::unsupported, "remote Helper does not support process facts");
    }
    auto left = platform::unix_socket::remaining(deadline);
    if (!left) return std::unexpected(Failure(left.error()));
    const auto whole_ms = duration_cast<milliseconds>(*left).count();
    proto::ProcessInspectionRequest request{selector.session_id, selector.session_token,
                                            selector.expected_incarnation, true,
                                            static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole_ms, 1, 1000))};
    auto limit = remaining_limit(deadline);
    if (!limit) return std::unexpected(limit.error());
    auto reply =
        rpc_input<proto::SessionInspection>(helper, HelperVerb::inspect, record::write_text(request), *limit);
    if (!reply) return std::unexpected(reply.error());
    if (auto still = platform::unix_socket::remaining(deadline); !still) return std::unexpected(Failure(still.error()));
    auto identity = identity_from_inspection(helper.build_id, selector, *reply);
    if (!identity) return std::unexpected(identity.error());
    if (!reply->process_facts) return failed(ErrorKind::unsupported, "remote Helper omitted process facts");
    if (!(reply->process_facts->identity == *identity)) {
        return failed(ErrorKind::invalid_data, "process facts changed child identity");
    }
    if (auto valid = reply->process_facts->validate(); !valid) {
        return failed(ErrorKind::invalid_data, std::string(valid.error()));
    }
    return std::move(*reply->process_facts);
}

Result<proto::ListDirResult> RemoteManager::list_dir(const InstalledHelper& helper,
                                                     const proto::ListDirRequest& request,
                                                     platform::Deadline deadline) const {
    if (helper.protocol.major != 1 || helper.protocol.minor < 21) {
        return failed(ErrorKind::unsupported, "remote Helper does not support list-dir-v1");
    }
    if (!request.selector.expected_incarnation) {
        return failed(ErrorKind::invalid_input, "list-dir requires a pinned incarnation");
    }
    if (auto valid = request.validate(); !valid) return failed(ErrorKind::invalid_input, valid.error().display());
    auto limit = remaining_limit(deadline);
    if (!limit) return std::unexpected(limit.error());
    auto reply = rpc<proto::ListDirResult>(helper, HelperVerb::list_dir, request, *limit);
    if (!reply) return reply;
    if (reply->entries.size() > request.limit) {
        return failed(ErrorKind::invalid_data, "remote Helper exceeded the list-dir limit");
    }
    return reply;
}

namespace {

// A Helper removed behind the daemon's back fails the first call; the
// second runs on a freshly installed one and its answer is the one kept.
template <typename Reply, typename Request>
Result<Reply> call_with_reinstall(const RemoteManager& manager, const proto::HostEntry& host, HelperVerb verb,
                                  const Request& request) {
    auto helper = manager.ensure_helper(host);
    if (!helper) return std::unexpected(helper.error());
    auto first = manager.rpc<Reply>(*helper, verb, request, listing_limit);
    if (first) return first;
    manager.forget_current_helper(host);
    helper = manager.ensure_helper(host);
    if (!helper) return std::unexpected(helper.error());
    return manager.rpc<Reply>(*helper, verb, request, listing_limit);
}

}  // namespace

Result<proto::DirectoryListResult> RemoteManager::list_directories(const proto::HostEntry& host,
                                                                   const proto::DirectoryListRequest& request) const {
    return call_with_reinstall<proto::DirectoryListResult>(*this, host, HelperVerb::directories, request);
}

Result<proto::ExecutableDiscoveryResult> RemoteManager::discover_executables(
    const proto::HostEntry& host, const proto::ExecutableDiscoveryRequest& request) const {
    return call_with_reinstall<proto::ExecutableDiscoveryResult>(*this, host, HelperVerb::executables, request);
}

Result<proto::EnvironmentCaptureResult> RemoteManager::capture_environment(
    const InstalledHelper& helper, const proto::EnvironmentCaptureRequest& request) const {
    return rpc<proto::EnvironmentCaptureResult>(helper, HelperVerb::environment, request, environment_limit);
}

Result<CommandOutput> RemoteManager::run_fixed_script(const proto::HostEntry& host, std::string_view script,
                                                      std::string_view input, milliseconds limit,
                                                      std::size_t stdout_limit) const {
    // The Helper itself is not used, but a host without a working one is
    // not one the daemon runs anything on.
    if (auto helper = ensure_helper(host); !helper) return std::unexpected(helper.error());
    return run_ssh(transport(host).channel(script), input, limit, stdout_limit);
}

}  // namespace pemu::engine::remote
