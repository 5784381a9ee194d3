#pragma once
// The answer to switching every open tab of an agent to another saved login.
// Only written: nothing in the system reads it back.

#include <optional>
#include <string>
#include <vector>

#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// One session a switch did not move at once, with the reason (used for
// failures and for sessions deferred until their next restart).
struct AccountSwitchFailure {
    SessionId session_id;
    std::string message;  // a sentence for the user
    friend bool operator==(const AccountSwitchFailure&, const AccountSwitchFailure&) = default;
};

struct SwitchAccountResult {
    std::vector<SessionRecord> switched;  // the moved sessions' updated records
    std::vector<AccountSwitchFailure> failures;
    std::vector<SessionId> unchanged;
    std::vector<AccountSwitchFailure> deferred;
    bool default_changed = false;
    std::optional<std::string> default_error;
};

PEMU_RECORD(AccountSwitchFailure);
PEMU_RECORD(SwitchAccountResult);

}  // namespace pemu::proto
