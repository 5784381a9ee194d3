#pragma once
// host.usage: the token and cost totals the agents' transcripts on a host
// record, per provider, model and UTC day, as the host's Helper reports
// them (checked, otherwise unchanged).

#include <expected>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"

namespace pemu::engine::control {

std::expected<proto::TranscriptUsageResult, proto::ControlError> host_usage(const HandlerContext& server,
                                                                          const proto::HostUsageParams& params);

// The configuration folders of the host's saved account profiles, in
// catalog order (profiles of this machine never count), besides the host's
// default folders; the account store's refusal when it cannot be read.
std::expected<std::vector<proto::TranscriptUsageDirectory>, proto::ControlError> usage_folders_of(
    const HandlerContext& server, const proto::HostEntry& host);

}  // namespace pemu::engine::control
