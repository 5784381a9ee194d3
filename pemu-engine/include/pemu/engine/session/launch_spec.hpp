#pragma once

// What a launch is told: where held sessions live (`HolderConfig`) and the
// launch description the control server builds (`SessionSpec`). Plain
// values, so the shared state can be built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemu/engine/status/authority.hpp"

namespace pemu::engine {

struct HolderConfig {
    // Sockets, pid files and child records of the holder manager and servers.
    std::string holders_folder;
    std::string holder_program;
    bool operator==(const HolderConfig&) const = default;
};

// The remote part of a launch description: the host that runs the session.
// Filled by the remote host client once it exists; until then a launch that
// carries one is refused.
struct RemoteSessionSpec {
    std::string host_id;
    bool operator==(const RemoteSessionSpec&) const = default;
};

struct SessionSpec {
    std::string session_id;
    // The program and its terminal.
    std::vector<std::string> argv;
    // The child's complete environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::string cwd;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    // The agent's manifest id ("claude-code", "shell", ...).
    std::string agent_id;
    // Holds "<id>.bin" and "<id>.attention.sqlite".
    std::string log_folder;
    // Present: a held session.
    std::optional<HolderConfig> holder;
    // Present: a remote session.
    std::optional<RemoteSessionSpec> remote;
    // With a holder: the program starts once the first size is known.
    bool deferred = false;
    StatusAuthority status_authority = StatusAuthority::process;

    bool operator==(const SessionSpec&) const = default;
};

}  // namespace pemu::engine
