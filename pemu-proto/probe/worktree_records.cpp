// The worktree and project method records known to proto-probe.
#include "pemu/proto/methods/worktree_methods.hpp"
#include "probe_registry.hpp"

// Passes the worktree method types to PEMU_PROBE_RECORD, parameters and results alike, together
// with the health, overview and integration strategy types. The host usage and project parameters
// close the same list.
PEMU_PROBE_RECORD(WorktreeCreateParams);
PEMU_PROBE_RECORD(WorktreeListParams);
PEMU_PROBE_RECORD(WorktreeRemoveParams);
PEMU_PROBE_RECORD(WorktreeCleanupParams);
PEMU_PROBE_RECORD(WorktreeScanParams);
PEMU_PROBE_RECORD(WorktreeHealth);
PEMU_PROBE_RECORD(WorktreeOverviewEntry);
PEMU_PROBE_RECORD(WorktreeOverviewResult);
PEMU_PROBE_RECORD(WorktreeScanResult);
PEMU_PROBE_RECORD(IntegrateStrategy);
PEMU_PROBE_RECORD(WorktreeIntegrateParams);
PEMU_PROBE_RECORD(WorktreeIntegrateResult);
PEMU_PROBE_RECORD(HostUsageParams);
PEMU_PROBE_RECORD(ProjectAddParams);
