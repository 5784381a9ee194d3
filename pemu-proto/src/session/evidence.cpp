// Descriptions of the status evidence and the needs-input detail.

#include "pemu/proto/session/evidence.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Every field after the first three may be left off a positional array.
PEMU_RECORD(StatusEvidence) {
    using E = StatusEvidence;
    static const rec::RecordDesc d =
        rec::Record<E>("StatusEvidence")
            .field("status", &E::status)
            .field("source", &E::source)
            .field("signalAt", &E::signal_at)
            .field("matchedRuleId", &E::matched_rule_id, rec::may_end)
            .field("startupGraceActive", &E::startup_grace_active, rec::defaulted)
            .field("antiFlickerActive", &E::anti_flicker_active, rec::defaulted)
            .field("manifestId", &E::manifest_id, rec::may_end)
            .field("manifestVersion", &E::manifest_version, rec::may_end)
            .field("fallbackReason", &E::fallback_reason, rec::may_end);
    return d;
}

// The optional strings and the options need their slots in a positional
// array; only "secret" may be left off.
PEMU_RECORD(NeedsInputDetail) {
    using D = NeedsInputDetail;
    static const rec::RecordDesc d =
        rec::Record<D>("NeedsInputDetail")
            .field("kind", &D::kind)
            .field("source", &D::source)
            .field("toolName", &D::tool_name)
            .field("summary", &D::summary)
            .field("promptExcerpt", &D::prompt_excerpt)
            .field("options", &D::options)
            .field("riskHint", &D::risk_hint)
            .field("occurredAt", &D::occurred_at)
            .field("secret", &D::secret, rec::defaulted | rec::when_true);
    return d;
}

}  // namespace pemu::proto
