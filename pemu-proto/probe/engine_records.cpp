/*
 * Lists the engine's parameter, result and event types with the probe's record macro, one entry
 * per type. It holds no logic of its own: the types come from the included headers, and the macro
 * does the work.
 */
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/engine_results.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(HelloParams);
PEMU_PROBE_RECORD(ClientActiveParams);
PEMU_PROBE_RECORD(EventsSubscribeParams);
PEMU_PROBE_RECORD(EventsWaitParams);
PEMU_PROBE_RECORD(HookReportParams);
PEMU_PROBE_RECORD(GovernorSettingsParams);
PEMU_PROBE_RECORD(ActivityListParams);
PEMU_PROBE_RECORD(EmptyParams);
PEMU_PROBE_RECORD(TelemetryUploadNowResult);
PEMU_PROBE_RECORD(SessionIdParams);
PEMU_PROBE_RECORD(SessionListResult);
PEMU_PROBE_RECORD(DaemonShutdownIfIdleResult);
PEMU_PROBE_RECORD(SessionClipboardEvent);
PEMU_PROBE_RECORD(SessionNotificationEvent);
PEMU_PROBE_RECORD(EventsWaitResult);
PEMU_PROBE_RECORD(SessionResourcesEvent);
