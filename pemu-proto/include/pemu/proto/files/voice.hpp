#pragma once
// Whether the desktop app has an agent's turns read aloud, decided from the
// bytes of its "prefs.json".

#include <string_view>

namespace pemu::proto::voice {

// False unless the bytes are JSON whose `talkWithAgent` is true. Sessions
// are read aloud by default when `talkReadsByDefault` is true or not a
// flag; a session listed in `talkExceptions` goes the other way; one listed
// in `mutedNotificationSessions` is never read aloud.
bool reads_session_aloud(std::string_view prefs_bytes, std::string_view session_id);

// Whether talking with agents is switched on: false unless the bytes are
// JSON whose `talkWithAgent` is true.
bool talk_with_agent_enabled(std::string_view prefs_bytes);

}  // namespace pemu::proto::voice
