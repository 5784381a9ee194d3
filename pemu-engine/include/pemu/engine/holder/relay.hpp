#pragma once

// The relay: turns a command line into a per-user job, so that the program it
// names (the holder manager) runs under the job runner and not as a
// descendant of whoever started the relay. When the job is refused the relay
// becomes that program itself, so that a manager runs in either case.

#include <string>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::engine {

struct RelayJob {
    std::string label;
    // The executable, then every argument after the label.
    std::vector<std::string> arguments;
    // The forwarded variables that are set and hold text, in a fixed order.
    std::vector<std::pair<std::string, std::string>> environment;
    // Where the job description is written: the folder after the first
    // "--manager", else the system's temporary folder.
    std::string folder;
};

// The job the relay submits for `args` (what follows "--relay": the label,
// then the program's arguments); invalid input "relay needs a label" without
// a label.
platform::Result<RelayJob> relay_job(const std::string& executable,
                                     const std::vector<std::string>& args);

// Submits the job; success once the runner accepted it. When it is refused,
// says so and replaces this process with the executable and the arguments
// after the label; returns only when that fails too.
platform::Result<void> run_relay(const std::string& executable,
                                 const std::vector<std::string>& args);

}  // namespace pemu::engine
