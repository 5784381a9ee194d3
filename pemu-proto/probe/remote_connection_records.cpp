// The remote connection state.
#include "pemu/proto/hosts/remote_connection.hpp"
#include "probe_record.hpp"

PEMU_PROBE_RECORD(RemoteConnection);
PEMU_PROBE_RECORD(RemoteConnectionState);
