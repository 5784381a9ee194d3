// The computer-use records known to proto-probe.
#include "pemu/proto/methods/computer.hpp"
#include "probe_registry.hpp"

// Params, status and event types are each listed separately; naming one does not list another.
PEMU_PROBE_RECORD(ComputerActParams);
PEMU_PROBE_RECORD(ComputerStatusParams);
PEMU_PROBE_RECORD(ComputerSetupAction);
PEMU_PROBE_RECORD(ComputerSetupParams);
PEMU_PROBE_RECORD(ComputerStatus);
PEMU_PROBE_RECORD(ComputerSetupNeededEvent);
