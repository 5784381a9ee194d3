// Agent account records known to proto-probe.
#include "pemu/proto/accounts/accounts.hpp"
#include "probe_registry.hpp"

// The macro takes the bare type name at file scope, so a new entry needs its declaring header
// included above.
PEMU_PROBE_RECORD(AgentAccountProfile);
PEMU_PROBE_RECORD(AgentAccountCatalog);
PEMU_PROBE_RECORD(AgentAccountId);
PEMU_PROBE_RECORD(AgentAccountAgent);
PEMU_PROBE_RECORD(SwitchAccountParams);
PEMU_PROBE_RECORD(AgentAccountIdentity);
PEMU_PROBE_RECORD(AgentAccountLogin);
PEMU_PROBE_RECORD(AgentLiveLogin);
PEMU_PROBE_RECORD(AgentAccountOverview);
