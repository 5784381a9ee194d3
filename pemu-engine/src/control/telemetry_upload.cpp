/*
 * Runs a telemetry upload on request and reports how it went. The handler waits for the uploader's
 * answer within a fixed time limit, and a separate function without side effects turns that answer
 * into the status, batch and record counts of the reply. The outcome is then recorded as an event
 * of its own if telemetry is on.
 */
#include "pemu/engine/control/telemetry_upload.hpp"

#include <algorithm>
#include <limits>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::control {

namespace tm = ::pemu::telemetry;
using Outcome = tm::upload::UploadHandle::Outcome;

proto::TelemetryUploadNowResult upload_now_result(const tm::upload::UploadHandle::Answer& answer) {
    proto::TelemetryUploadNowResult result;
    switch (answer.outcome) {
        case Outcome::not_running: result.status = "unavailable"; return result;
        case Outcome::no_answer: result.status = "timeout"; return result;
        case Outcome::report: break;
    }
    const tm::upload::CycleReport& report = answer.report;
    // Without the user's consent nothing was sent, and nothing may be.
    if (report.declined) {
        result.status = "unavailable";
        return result;
    }
    // Failure comes first: a cycle that sent 2 batches and then failed is "failed", with its
    // counts still filled in.
    result.status = report.failed ? "failed" : report.batches != 0 ? "sent" : "up_to_date";
    // Clamped to the 32-bit maximum, because a plain cast would wrap to a small number.
    result.batches = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(report.batches, std::numeric_limits<std::uint32_t>::max()));
    result.records = report.records;
    return result;
}

MethodResult telemetry_upload_now(const HandlerContext&, const proto::EmptyParams&) {
    // Runs on a background request thread and takes no engine lock.
    const proto::TelemetryUploadNowResult result =
        upload_now_result(tm::upload::upload_now(tm::upload::now_timeout));
    if (tm::is_enabled()) {
        tm::record("telemetry.upload_now", tm::Level::info,
                   {{"status", tm::Value::text(tm::value::id(result.status))},
                    {"batches", tm::Value::u64(result.batches)}});
    }
    return encode(result);
}

}  // namespace pemu::engine::control
