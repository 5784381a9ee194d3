// Session status, exit information, evidence and the small enumerations.
#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "probe_record.hpp"

// Passes session status types to PEMU_PROBE_RECORD one at a time. The reason, source and kind
// types are named separately, besides the larger records, and the file has no functions of its
// own.
PEMU_PROBE_RECORD(SessionStatus);
PEMU_PROBE_RECORD(ExitInfo);
PEMU_PROBE_RECORD(StatusEvidence);
PEMU_PROBE_RECORD(NeedsInputDetail);
PEMU_PROBE_RECORD(RiskHint);
PEMU_PROBE_RECORD(ExitReason);
PEMU_PROBE_RECORD(NeedsInputSource);
PEMU_PROBE_RECORD(NeedsInputKind);
PEMU_PROBE_RECORD(StatusEvidenceSource);
PEMU_PROBE_RECORD(StatusFallbackReason);
PEMU_PROBE_RECORD(Resumability);
PEMU_PROBE_RECORD(ArtifactKind);
PEMU_PROBE_RECORD(HibernationReason);
PEMU_PROBE_RECORD(ActivityKind);
