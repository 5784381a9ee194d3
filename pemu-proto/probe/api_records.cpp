// The api listing and api request records known to proto-probe.
#include "pemu/proto/methods/api.hpp"
#include "pemu/proto/methods/api_request.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(ApiEntry);
PEMU_PROBE_RECORD(ApiListResult);
PEMU_PROBE_RECORD(ApiDescribeParams);
PEMU_PROBE_RECORD(ApiDescribeResult);
PEMU_PROBE_RECORD(ApiTextResult);
PEMU_PROBE_RECORD(ApiHeaderDraft);
PEMU_PROBE_RECORD(ApiVariableDraft);
PEMU_PROBE_RECORD(ApiEnvironmentDraft);
PEMU_PROBE_RECORD(ApiRequestDraft);
PEMU_PROBE_RECORD(SessionOpenApiRequestParams);
