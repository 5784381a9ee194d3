// Pull requests, checks and discussion items.
#include "pemu/proto/git/pull_request.hpp"
#include "probe_record.hpp"

PEMU_PROBE_RECORD(PullRequestStatus);
PEMU_PROBE_RECORD(PrCheck);
PEMU_PROBE_RECORD(PrDiscussionItem);
