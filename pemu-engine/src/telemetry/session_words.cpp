/*
 * Maps session states and exit reasons to the fixed words used in telemetry. The returned views
 * point at string literals, so they stay valid for the whole run, and a value with no case of its
 * own becomes "unknown".
 */
#include "pemu/engine/telemetry/session_words.hpp"

namespace pemu::engine::telemetry_words {

std::string_view status(proto::SessionStatus::Case which) noexcept {
    using Case = proto::SessionStatus::Case;
    switch (which) {
        case Case::starting:
            return "starting";
        case Case::idle:
            return "idle";
        case Case::working:
            return "working";
        case Case::needs_input:
            return "needs_input";
        case Case::exited:
            return "exited";
        // Leaves the switch instead of returning, so that a number outside the enumerators also
        // reaches the final return.
        case Case::unknown:
            break;
    }
    return "unknown";
}

std::string_view exit_reason(proto::ExitReason reason) noexcept {
    switch (reason) {
        case proto::ExitReason::exited:
            return "exited";
        case proto::ExitReason::signaled:
            return "signaled";
        case proto::ExitReason::daemon_restart:
            return "daemon_restart";
        case proto::ExitReason::external:
            return "external";
        case proto::ExitReason::archived:
            return "archived";
        // Shares the final return with out-of-range values, as in the status mapping.
        case proto::ExitReason::unknown:
            break;
    }
    return "unknown";
}

}  // namespace pemu::engine::telemetry_words
