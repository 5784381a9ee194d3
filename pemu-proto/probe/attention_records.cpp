// Attention records known to proto-probe.
#include "pemu/proto/attention/attention.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(AttentionState);
PEMU_PROBE_RECORD(AttentionEvent);
PEMU_PROBE_RECORD(AttentionKind);
