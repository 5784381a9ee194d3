#pragma once
// The host methods: setting a host up for remote sessions, pushing agent
// preferences to it, finding a checkout on it or among the local projects,
// and listing one folder level on it or on this machine. hosts.json is read
// afresh on every call.

#include <expected>
#include <string>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/remote/failure.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/proto/hosts/host_methods.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::control {

// The first entry of hosts.json with this id; "unknown host {}; check
// hosts.json" (the id in debug form) without one.
std::expected<proto::HostEntry, proto::ControlError> resolve_host(const HandlerContext& server,
                                                                  const std::string& id);

// The answer of a remote method on an engine without a remote manager.
proto::ControlError remote_transport_unavailable();

// The host's fixed scripts, run over the remote manager's connection.
class HostScripts final : public remote::FixedScriptRunner {
  public:
    explicit HostScripts(const remote::RemoteManager& manager) : manager_(manager) {}
    platform::Result<remote::CommandOutput> run_fixed_script(const proto::HostEntry& host, std::string_view script,
                                                             std::string_view input, std::chrono::seconds time_limit,
                                                             std::size_t stdout_cap) override {
        return manager_.run_fixed_script(host, script, input, time_limit, stdout_cap);
    }

  private:
    const remote::RemoteManager& manager_;
};

// A remote host client's failure as the control error its class calls for.
proto::ControlError remote_control_error(remote::Failure failure);

std::expected<proto::HostInitializeResult, proto::ControlError> host_initialize(
    const HandlerContext& server, const proto::HostInitializeParams& params);
std::expected<proto::HostSyncPrefsResult, proto::ControlError> host_sync_prefs(
    const HandlerContext& server, const proto::HostSyncPrefsParams& params);
std::expected<proto::HostLocateRepoResult, proto::ControlError> host_locate_repo(
    const HandlerContext& server, const proto::HostLocateRepoParams& params);
std::expected<proto::DirectoryListResult, proto::ControlError> host_list_directories(
    const HandlerContext& server, const proto::HostListDirectoriesParams& params);

}  // namespace pemu::engine::control
