/*
 * Two plain value records that SessionRecord holds as optional fields beside its status, so either
 * can be absent.
 */
#pragma once
// Why a session has its status, and what a waiting agent needs from the person.

#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/session/session_status.hpp"
#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

struct StatusEvidence {
    // Starts in the unknown case, whereas SessionRecord::status starts as starting.
    SessionStatus status;
    StatusEvidenceSource source = StatusEvidenceSource::unknown;
    DateMillis signal_at{};
    std::optional<std::string> matched_rule_id;
    bool startup_grace_active = false;
    bool anti_flicker_active = false;
    std::optional<std::string> manifest_id;
    std::optional<std::string> manifest_version;
    std::optional<StatusFallbackReason> fallback_reason;

    // signal_at takes part, so the same status backed by a later signal compares unequal.
    friend bool operator==(const StatusEvidence&, const StatusEvidence&) = default;
};
PEMU_RECORD(StatusEvidence);

struct NeedsInputDetail {
    NeedsInputKind kind = NeedsInputKind::unknown;
    NeedsInputSource source = NeedsInputSource::unknown;
    std::optional<std::string> tool_name;
    std::string summary;
    std::optional<std::string> prompt_excerpt;
    // No list and an empty list are distinct values and compare unequal.
    std::optional<std::vector<std::string>> options;
    // A spelling the reader does not know also ends up as unknown, which is separate from neutral.
    RiskHint risk_hint = RiskHint::unknown;
    DateMillis occurred_at{};
    bool secret = false;

    friend bool operator==(const NeedsInputDetail&, const NeedsInputDetail&) = default;
};
PEMU_RECORD(NeedsInputDetail);

}  // namespace pemu::proto
