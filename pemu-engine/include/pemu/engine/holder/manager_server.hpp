#pragma once

// The holder manager: the long-lived per-user process that hosts every held
// session of its user, so that sessions outlive a restart of the daemon. It
// answers one request per connection on "manager-v2.sock" (ping, launch,
// shutdown-if-idle), runs each launched session in this process, ends every
// session once the daemon has been gone for the abandon period, and stops by
// itself after the idle period without a session.
//
// Locks: "active" (the hosted session ids) before "idle" (the idle clock);
// "engine" (the watched daemon pid) is taken alone. The stop decision and the
// admission of a launch are both made under "active", so a launch answered
// with success is never lost to a manager that is stopping.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pemu/engine/holder/protocol.hpp"

namespace pemu::engine {

class HolderManagerServer {
  public:
    // Shorter idle periods are raised to this.
    static constexpr std::chrono::milliseconds min_idle{100};
    // A client gets this long to send its request line.
    static constexpr std::chrono::seconds request_read_limit{5};

    HolderManagerServer(std::string folder, std::chrono::nanoseconds idle);
    // The daemon to watch (only a pid above 1 counts) and how long the
    // sessions outlive it.
    HolderManagerServer& with_engine(std::optional<std::int32_t> pid,
                                     std::chrono::nanoseconds abandon);
    HolderManagerServer& with_agent_launcher(std::optional<std::string> path);
    HolderManagerServer& with_group_guard(bool on);

    // Serves until the manager stops; start-up errors end it at once.
    HolderResult<void> run();

  private:
    std::string folder_;
    std::chrono::nanoseconds idle_;
    std::optional<std::int32_t> engine_pid_;
    std::chrono::nanoseconds abandon_ = std::chrono::seconds(600);
    std::optional<std::string> agent_launcher_;
    bool group_guard_ = false;
};

// A duration as the manager's messages show it: "100ms", "1s", "600s",
// "1.5s".
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace pemu::engine
