// The session record and the records the session record
// carries or keys.
#include "pemu/proto/session/session_record.hpp"
#include "probe_record.hpp"

PEMU_PROBE_RECORD(SessionRecord);
PEMU_PROBE_RECORD(TitleSource);
PEMU_PROBE_RECORD(ScheduledRunInfo);
PEMU_PROBE_RECORD(PersistenceCapability);
PEMU_PROBE_RECORD(CompletedRunKey);
