#include "pemu/engine/control/host_usage.hpp"

#include "pemu/engine/control/host_methods.hpp"

namespace pemu::engine::control {

std::vector<proto::TranscriptUsageDirectory> usage_folders_of(const HandlerContext&, const proto::HostEntry&) {
    return {};
}

std::expected<proto::TranscriptUsageResult, proto::ControlError> host_usage(const HandlerContext& server,
                                                                          const proto::HostUsageParams& params) {
    const auto& remote = server.remote_manager();
    if (!remote) return std::unexpected(remote_transport_unavailable());
    auto host = resolve_host(server, params.host);
    if (!host) return std::unexpected(std::move(host.error()));
    const proto::TranscriptUsageRequest request{usage_folders_of(server, *host)};
    auto result = remote->transcript_usage(*host, request);
    if (!result) return std::unexpected(remote_control_error(std::move(result.error())));
    return std::move(*result);
}

}  // namespace pemu::engine::control
