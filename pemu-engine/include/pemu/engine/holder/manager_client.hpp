#pragma once

// The daemon's side of the holder manager's socket: ping, launch a session's
// holder, and ask the manager to end when it holds no session. Every request
// names the daemon's process id and runs under a deadline, so a manager that
// accepts but never answers cannot hold the caller (and the launch lock it
// may hold) for ever.

#include <chrono>
#include <cstdint>
#include <string>

#include "pemu/engine/holder/protocol.hpp"

namespace pemu::engine {

class HolderManagerClient {
  public:
    struct Limits {
        std::chrono::nanoseconds quick = std::chrono::seconds(10);   // ping, shutdown-if-idle
        std::chrono::nanoseconds launch = std::chrono::seconds(60);  // launch
    };

    explicit HolderManagerClient(std::string socket_path);
    HolderManagerClient(std::string socket_path, Limits limits);

    const std::string& socket_path() const { return socket_path_; }

    // Each answers the manager's process id.
    HolderResult<std::int32_t> ping() const;
    HolderResult<std::int32_t> launch(const HolderLaunchSpec& spec) const;
    HolderResult<std::int32_t> shutdown_if_idle() const;
    // Ping succeeded.
    bool is_alive() const;
    // Sends the request as it is (the other calls fill `version` 2 and
    // `enginePID`); the deadline follows its operation.
    HolderResult<std::int32_t> request(const HolderManagerRequest& request) const;

  private:
    HolderManagerRequest make(HolderManagerOperation op) const;

    std::string socket_path_;
    Limits limits_;
};

}  // namespace pemu::engine
