// Records of the wire conventions known to proto-probe.
#include "pemu/proto/terminal/terminal_progress.hpp"
#include "pemu/proto/core/wire.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(TerminalProgress);
PEMU_PROBE_RECORD(Project);
