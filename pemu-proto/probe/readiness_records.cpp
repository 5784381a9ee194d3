// The agent readiness and configuration records known to proto-probe.
#include "pemu/proto/agents/readiness.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(AgentReadinessParams);
PEMU_PROBE_RECORD(AgentConfigureParams);
PEMU_PROBE_RECORD(AgentKeystroke);
PEMU_PROBE_RECORD(AgentSetup);
PEMU_PROBE_RECORD(AgentDescriptor);
PEMU_PROBE_RECORD(AgentPathSource);
PEMU_PROBE_RECORD(AgentReadinessItem);
PEMU_PROBE_RECORD(AgentReadinessResult);
