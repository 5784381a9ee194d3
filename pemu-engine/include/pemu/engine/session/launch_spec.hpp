#pragma once

// What a launch is told: where held sessions live (`HolderConfig`) and the
// launch description the control server builds (`SessionSpec`). Plain
// values, so the shared state can be built from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemu/engine/remote/manager.hpp"
#include "pemu/engine/status/authority.hpp"

namespace pemu::engine {

struct HolderConfig {
    // Sockets, pid files and child records of the holder manager and servers.
    std::string holders_folder;
    std::string holder_program;
    bool operator==(const HolderConfig&) const = default;
};

// The remote part of a launch description: the host that runs the session,
// the Helper verified there and what the Helper is asked to launch.
struct RemoteSessionSpec {
    std::string host_id;
    remote::InstalledHelper helper;
    proto::LaunchRequest request;
    std::shared_ptr<const remote::RemoteManager> manager;
    std::string bindings_folder;
    bool operator==(const RemoteSessionSpec& other) const {
        return host_id == other.host_id && helper == other.helper && request == other.request &&
               manager == other.manager && bindings_folder == other.bindings_folder;
    }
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
