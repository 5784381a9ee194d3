#pragma once
// `telemetry.upload_now`: one upload cycle now, its outcome as a status
// with the batches and records it uploaded.

#include <chrono>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/telemetry/upload.hpp"

namespace pemu::engine::control {

// The answer for an outcome of the uploader: "unavailable" (not running, or
// the user has not agreed to uploads), "timeout", "failed", "sent" or
// "up_to_date".
proto::TelemetryUploadNowResult upload_now_result(const ::pemu::telemetry::upload::UploadHandle::Answer& answer);

MethodResult telemetry_upload_now(const HandlerContext& server, const proto::EmptyParams& params);

}  // namespace pemu::engine::control
