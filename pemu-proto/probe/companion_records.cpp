// The session record's companion records.
#include "pemu/proto/session/companions.hpp"
#include "probe_record.hpp"

// These entries take the macro through probe_record.hpp, and each type named must be declared by
// the headers included above.
PEMU_PROBE_RECORD(HibernationInfo);
PEMU_PROBE_RECORD(CommandRun);
PEMU_PROBE_RECORD(WorktreeInfo);
PEMU_PROBE_RECORD(PortInfo);
PEMU_PROBE_RECORD(AgentPlace);
PEMU_PROBE_RECORD(AgentWorkspace);
PEMU_PROBE_RECORD(SessionCapabilities);
PEMU_PROBE_RECORD(SessionArtifact);
PEMU_PROBE_RECORD(ActivityEntry);
