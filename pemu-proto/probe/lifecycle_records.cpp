/*
 * Adds the session spawn, rename, migrate and history types to the shared registry. Each macro
 * line runs once before main and stores one entry, which proto-probe's record commands then find
 * by the type's name.
 */
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(SessionSpawnParams);
PEMU_PROBE_RECORD(SessionSpawnTrackedParams);
PEMU_PROBE_RECORD(SessionForkParams);
PEMU_PROBE_RECORD(SessionMigrateParams);
PEMU_PROBE_RECORD(SessionMigrateResult);
PEMU_PROBE_RECORD(RenameAuthor);
PEMU_PROBE_RECORD(SessionRenameParams);
PEMU_PROBE_RECORD(AgentRenameResult);
PEMU_PROBE_RECORD(SessionReparentWorktreeParams);
PEMU_PROBE_RECORD(HistoryEntry);
PEMU_PROBE_RECORD(ResumeFromHistoryParams);
PEMU_PROBE_RECORD(SessionHistoryResult);
PEMU_PROBE_RECORD(SessionReconnectResult);
PEMU_PROBE_RECORD(ContinueAccountParams);
