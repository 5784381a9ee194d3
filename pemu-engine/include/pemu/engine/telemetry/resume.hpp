#pragma once
// The telemetry event of a session resume: what was decided for which
// record.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::telemetry {

// Records "session.resume" with the record's facts, the decision word and
// the conversation the resume acts on; nothing while telemetry is off.
void record_resume(const proto::SessionRecord& record, std::string_view decision,
                   const std::optional<std::string>& conversation);

}  // namespace pemu::engine::telemetry
