// The agent kind.
#include "pemu/proto/session/agent_kind.hpp"
#include "probe_record.hpp"

PEMU_PROBE_RECORD(AgentKind);
