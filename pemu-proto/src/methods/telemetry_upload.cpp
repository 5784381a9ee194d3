/*
 * Describes the result of an immediate telemetry upload as a record of a status and two further
 * fields, `batches` and `records`, built once on first use.
 */
#include "pemu/proto/methods/telemetry_upload.hpp"

namespace pemu::proto {

PEMU_RECORD(TelemetryUploadNowResult) {
    using R = TelemetryUploadNowResult;
    static const record::RecordDesc d = record::Record<R>("TelemetryUploadNowResult")
                                            .field("status", &R::status)
                                            .field("batches", &R::batches)
                                            .field("records", &R::records);
    return d;
}

}  // namespace pemu::proto
