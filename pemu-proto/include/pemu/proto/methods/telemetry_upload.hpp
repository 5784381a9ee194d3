#pragma once
// The answer of `telemetry.upload_now`: how the upload went and how much it
// carried.

#include <cstdint>
#include <string>

#include "pemu/record/record.hpp"

namespace pemu::proto {

struct TelemetryUploadNowResult {
    // "sent", "up_to_date", "failed", "timeout" or "unavailable".
    std::string status;
    // Batches uploaded; a caller with a larger count stores the 32-bit
    // maximum, 4294967295.
    std::uint32_t batches = 0;
    std::uint64_t records = 0;

    friend bool operator==(const TelemetryUploadNowResult&, const TelemetryUploadNowResult&) = default;
};
PEMU_RECORD(TelemetryUploadNowResult);

}  // namespace pemu::proto
