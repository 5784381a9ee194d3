// Records of the recovery folder and the agent-action event known to
// proto-probe.
#include "pemu/proto/announcements.hpp"
#include "pemu/proto/recovery.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(SessionRecoveryCapsule);
PEMU_PROBE_RECORD(HookActivitySeed);
PEMU_PROBE_RECORD(AgentActionEvent);
