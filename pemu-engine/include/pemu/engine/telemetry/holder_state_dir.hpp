#pragma once

// The telemetry state folder handed to the holder manager, so that held
// sessions record into the daemon's own spool. Start-up sets it once, right
// after the recorder started; the manager's launcher reads it.

#include <optional>
#include <string>

namespace pemu::engine::telemetry {

// Only the first call has an effect.
void set_holder_state_dir(std::string folder);
std::optional<std::string> holder_state_dir();

}  // namespace pemu::engine::telemetry
