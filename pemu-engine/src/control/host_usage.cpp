/*
 * Asks a host for its transcript usage, limited to the config folders of the accounts registered
 * for that host. The folders come from the account catalog, and the request then goes out through
 * the remote manager.
 */
#include "pemu/engine/control/host_usage.hpp"

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/control/server.hpp"

namespace pemu::engine::control {

// The account store stays locked until this returns, so the list is copied out and `host_usage`
// makes its remote call with the store free.
std::expected<std::vector<proto::TranscriptUsageDirectory>, proto::ControlError> usage_folders_of(
    const HandlerContext& server, const proto::HostEntry& host) {
    auto store = server.accounts().lock_unless_poisoned();
    if (!store) return std::unexpected(poisoned());
    auto catalog = (*store)->catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    std::vector<proto::TranscriptUsageDirectory> folders;
    for (const proto::AgentAccountProfile& profile : catalog->profiles) {
        if (profile.host != host.id) continue;
        // The agent ids become the names used in the usage request: `codex` stays `codex`, while
        // `claude-code` is sent as `claude`. Profiles of other agents add no folder.
        if (profile.agent == "codex") folders.push_back({"codex", profile.config_home});
        if (profile.agent == "claude-code") folders.push_back({"claude", profile.config_home});
    }
    return folders;
}

std::expected<proto::TranscriptUsageResult, proto::ControlError> host_usage(const HandlerContext& server,
                                                                          const proto::HostUsageParams& params) {
    const auto& remote = server.remote_manager();
    if (!remote) return std::unexpected(remote_transport_unavailable());
    auto host = resolve_host(server, params.host);
    if (!host) return std::unexpected(std::move(host.error()));
    auto folders = usage_folders_of(server, *host);
    if (!folders) return std::unexpected(std::move(folders.error()));
    // A host without matching profiles still gets a request, with an empty folder list.
    const proto::TranscriptUsageRequest request{std::move(*folders)};
    auto result = remote->transcript_usage(*host, request);
    if (!result) return std::unexpected(remote_control_error(std::move(result.error())));
    return std::move(*result);
}

}  // namespace pemu::engine::control
