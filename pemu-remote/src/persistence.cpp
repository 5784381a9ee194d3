#include "pemu/remote/persistence.hpp"

namespace pemu::remote::persistence {

// This build carries no client of a user service manager yet: it reports
// that nothing was started, and the launch refuses the supervised start
// without leaving the start record behind.
Result<bool> start_supervised_holder(const std::string& /*own_path*/,
                                     const std::string& /*session_id*/,
                                     const std::string& /*state_root*/) {
    return false;
}

Result<> stop_supervised_holder(const std::string& /*session_id*/) { return {}; }

Result<> stop_supervised_holder_until(const std::string& session_id, platform::Deadline /*deadline*/) {
    return stop_supervised_holder(session_id);
}

}  // namespace pemu::remote::persistence
