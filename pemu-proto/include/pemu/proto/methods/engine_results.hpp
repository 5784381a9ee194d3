#pragma once
// Results of the engine-wide methods that are records of their own.

#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// events.wait: the session's record when the wait ended, and whether the
// time ran out before a status matched.
struct EventsWaitResult {
    SessionRecord session;
    bool timed_out = false;
};
PEMU_RECORD(EventsWaitResult);

}  // namespace pemu::proto
