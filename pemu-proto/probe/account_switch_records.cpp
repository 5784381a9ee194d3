// The account switch result known to proto-probe.
#include "pemu/proto/accounts/account_switch.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(AccountSwitchFailure);
PEMU_PROBE_RECORD(SwitchAccountResult);
