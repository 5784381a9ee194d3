#pragma once
// Starting a Holder under the user's service manager, so that it survives
// the end of the login session that launched it.

#include <string>

#include "pemu/platform/local_socket.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::persistence {

// Starts `own_path __holder-file <session id> <state root>` as a transient
// unit of the user's service manager. True when the unit was started; false
// when no usable service manager answered and nothing was started.
Result<bool> start_supervised_holder(const std::string& own_path, const std::string& session_id,
                                     const std::string& state_root);

// Stops the session's unit; a unit that is not there is fine.
Result<> stop_supervised_holder(const std::string& session_id);
// As above, never waiting past the deadline.
Result<> stop_supervised_holder_until(const std::string& session_id, platform::Deadline deadline);

}  // namespace pemu::remote::persistence
