// The host method records known to proto-probe.
#include "pemu/proto/hosts/host_methods.hpp"
#include "probe_registry.hpp"

// These lines run in order before main, so the records and schemas commands list these types in
// the order they stand here.
PEMU_PROBE_RECORD(HostInitializeParams);
PEMU_PROBE_RECORD(HostInitializeResult);
PEMU_PROBE_RECORD(HostSyncPrefsParams);
PEMU_PROBE_RECORD(PrefsSyncToolReport);
PEMU_PROBE_RECORD(HostSyncPrefsResult);
PEMU_PROBE_RECORD(HostLocateRepoParams);
PEMU_PROBE_RECORD(HostLocateRepoResult);
PEMU_PROBE_RECORD(HostListDirectoriesParams);
