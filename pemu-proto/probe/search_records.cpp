// The search and find records known to proto-probe.
#include "pemu/proto/search/search.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(FindHistoryParams);
PEMU_PROBE_RECORD(FindHistoryResult);
PEMU_PROBE_RECORD(SearchCursor);
PEMU_PROBE_RECORD(GlobalSearchParams);
PEMU_PROBE_RECORD(SearchLine);
PEMU_PROBE_RECORD(ScreenHit);
PEMU_PROBE_RECORD(ConversationHit);
PEMU_PROBE_RECORD(SearchIncomplete);
PEMU_PROBE_RECORD(GlobalSearchResult);
