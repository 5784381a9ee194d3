// The remote agent's launch, persistence-probe, failure and inspection records.
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "probe_record.hpp"

// Passes the launch, persistence-probe, failure and inspection types to PEMU_PROBE_RECORD, one use
// per type, with requests and results as separate entries and no functions defined here.
PEMU_PROBE_RECORD(HelperProbe);
PEMU_PROBE_RECORD(SessionSelector);
PEMU_PROBE_RECORD(LaunchRequest);
PEMU_PROBE_RECORD(LaunchResult);
PEMU_PROBE_RECORD(PersistenceProbeAction);
PEMU_PROBE_RECORD(PersistenceProbeRequest);
PEMU_PROBE_RECORD(PersistenceProbeResult);
PEMU_PROBE_RECORD(RemoteManagementFailure);
PEMU_PROBE_RECORD(ProcessInspectionRequest);
PEMU_PROBE_RECORD(SessionInspection);
