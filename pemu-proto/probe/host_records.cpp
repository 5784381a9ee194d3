// Host configuration records known to proto-probe.
#include "pemu/proto/hosts/hosts.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(HostsConfig);
PEMU_PROBE_RECORD(HostEntry);
PEMU_PROBE_RECORD(HostNodeConfig);
PEMU_PROBE_RECORD(HostTransport);
