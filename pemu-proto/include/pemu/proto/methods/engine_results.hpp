#pragma once
// Results of the engine-wide methods that are records of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/session/companions.hpp"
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

// "session.resources": what a resource sample changed in one session's
// record; only the changed parts are set, and only they are written.
struct SessionResourcesEvent {
    std::string id;
    std::optional<std::uint64_t> memory_bytes;
    std::optional<std::vector<PortInfo>> listening_ports;
    std::optional<std::vector<SessionArtifact>> artifacts;
    friend bool operator==(const SessionResourcesEvent&, const SessionResourcesEvent&) = default;
};
PEMU_RECORD(SessionResourcesEvent);

}  // namespace pemu::proto
