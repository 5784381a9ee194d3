// How an upload outcome becomes the answer of `telemetry.upload_now`.

#include "pemu/engine/control/telemetry_upload.hpp"

#include <gtest/gtest.h>

namespace pemu::engine::control {
namespace {

namespace up = ::pemu::telemetry::upload;
using Outcome = up::UploadHandle::Outcome;

// Turns literal upload answers into the status word and two counts sent back to the caller. The
// flags outrank the counts: a failed report with 2 and 7 still says "failed" but keeps both
// numbers. Zero batches without a flag means "up_to_date". A batch count of 5000000000 is held at
// 4294967295, the 32-bit maximum, where plain truncation would give 705032704.
TEST(TelemetryUploadNow, EachOutcomeHasItsStatus) {
    struct Case {
        up::UploadHandle::Answer answer;
        proto::TelemetryUploadNowResult result;
    };
    const Case cases[] = {
        {{Outcome::not_running, {}}, {"unavailable", 0, 0}},
        {{Outcome::no_answer, {}}, {"timeout", 0, 0}},
        {{Outcome::report, {0, 0, 0, false, true}}, {"unavailable", 0, 0}},
        {{Outcome::report, {0, 0, 0, true, false}}, {"failed", 0, 0}},
        {{Outcome::report, {2, 7, 100, true, false}}, {"failed", 2, 7}},
        {{Outcome::report, {1, 5, 100, false, false}}, {"sent", 1, 5}},
        {{Outcome::report, {0, 0, 0, false, false}}, {"up_to_date", 0, 0}},
        {{Outcome::report, {5000000000ull, 9, 1, false, false}}, {"sent", 4294967295u, 9}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upload_now_result(c.answer), c.result) << c.result.status << " " << c.result.batches;
    }
}

}  // namespace
}  // namespace pemu::engine::control
