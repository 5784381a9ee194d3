// The preview stream and preview set records known to proto-probe.
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/preview/preview.hpp"
#include "pemu/proto/preview/preview_set.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(PreviewRequest);
PEMU_PROBE_RECORD(PreviewReady);
PEMU_PROBE_RECORD(PreviewSetRequest);
PEMU_PROBE_RECORD(PreviewSetReady);
PEMU_PROBE_RECORD(PreviewMember);
PEMU_PROBE_RECORD(PreviewSetMembership);
PEMU_PROBE_RECORD(PreviewUnavailable);
PEMU_PROBE_RECORD(PreviewSetHeader);
