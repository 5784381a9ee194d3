#pragma once
// api.list, api.describe and api.llms: the method catalog (built once) and
// the app's published actions at the moment of the request.

#include <expected>
#include <span>

#include "pemu/engine/control/app_actions.hpp"
#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/api.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

// The answers from a catalog and one copy of the published actions.
proto::ApiListResult api_list_from(std::span<const proto::api_catalog::ApiMethod> methods,
                                   const AppActionHub::Snapshot& app);
std::expected<proto::ApiDescribeResult, proto::ControlError> api_describe_from(
    std::span<const proto::api_catalog::ApiMethod> methods, const AppActionHub::Snapshot& app,
    std::string_view name);

std::expected<proto::ApiListResult, proto::ControlError> api_list(const HandlerContext& server,
                                                                  const proto::EmptyParams&);
std::expected<proto::ApiDescribeResult, proto::ControlError> api_describe(const HandlerContext& server,
                                                                          const proto::ApiDescribeParams& params);
std::expected<proto::ApiTextResult, proto::ControlError> api_llms(const HandlerContext& server,
                                                                  const proto::EmptyParams&);

// Checks the draft, requires a live unarchived session and publishes
// "session.api_request" with the params as received; answers whether the
// app sends it at once (a GET with autoSend).
std::expected<json::Value, proto::ControlError> session_open_api_request(const HandlerContext& server,
                                                                        const std::optional<json::Value>& params);

}  // namespace pemu::engine::control
