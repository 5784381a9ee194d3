// The app action records known to proto-probe.
#include "pemu/proto/methods/app_actions.hpp"
#include "probe_registry.hpp"

// Entries cover both directions of an action, the params and requests as well as the results, each
// given by its type name.
PEMU_PROBE_RECORD(ActionRisk);
PEMU_PROBE_RECORD(AppActionSpec);
PEMU_PROBE_RECORD(AppActionsPublishParams);
PEMU_PROBE_RECORD(AppActionsListResult);
PEMU_PROBE_RECORD(AppPerformParams);
PEMU_PROBE_RECORD(AppPerformRequest);
PEMU_PROBE_RECORD(AppPerformResult);
PEMU_PROBE_RECORD(AppReplyParams);
