// The schedule and tracked-task records known to proto-probe.
#include "pemu/proto/schedules/schedules.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "probe_registry.hpp"

// Puts two groups of types through PEMU_PROBE_RECORD, schedules first and tracked tasks after the
// blank line. Parameter types get entries of their own beside the records they accompany, and no
// command is defined here.
PEMU_PROBE_RECORD(ScheduleWhen);
PEMU_PROBE_RECORD(ScheduleSpec);
PEMU_PROBE_RECORD(ScheduleOutcome);
PEMU_PROBE_RECORD(LateReason);
PEMU_PROBE_RECORD(ScheduleRun);
PEMU_PROBE_RECORD(ScheduleRecord);
PEMU_PROBE_RECORD(ScheduleListResult);
PEMU_PROBE_RECORD(ScheduleUpdateParams);
PEMU_PROBE_RECORD(ScheduleIdParams);

PEMU_PROBE_RECORD(TaskStatus);
PEMU_PROBE_RECORD(TaskUpdate);
PEMU_PROBE_RECORD(TaskRecord);
PEMU_PROBE_RECORD(TaskSubmitParams);
PEMU_PROBE_RECORD(TaskGetParams);
PEMU_PROBE_RECORD(TaskReportParams);
PEMU_PROBE_RECORD(TaskAnswerParams);
PEMU_PROBE_RECORD(TaskCancelParams);
PEMU_PROBE_RECORD(TaskListParams);
