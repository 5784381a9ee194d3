// The agent kind.
#include "pemu/proto/agent_kind.hpp"
#include "probe_record.hpp"

PEMU_PROBE_RECORD(AgentKind);
