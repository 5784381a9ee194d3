#pragma once
// The params of the computer-use methods: one driver step for a session,
// the status check and a setup step the person asked for.

#include <cstdint>
#include <optional>
#include <string>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct ComputerActParams {
    SessionId session_id;
    std::string tool;  // a driver tool name, or "tools" for the catalog
    json::Value args;  // null when absent

    friend bool operator==(const ComputerActParams&, const ComputerActParams&) = default;
};
PEMU_RECORD(ComputerActParams);

struct ComputerStatusParams {
    bool probe = false;  // start a stopped driver daemon so its grants can be read

    friend bool operator==(const ComputerStatusParams&, const ComputerStatusParams&) = default;
};
PEMU_RECORD(ComputerStatusParams);

enum class ComputerSetupAction : std::uint8_t { install, restart };
PEMU_ENUM(ComputerSetupAction);

struct ComputerSetupParams {
    ComputerSetupAction action = ComputerSetupAction::install;

    friend bool operator==(const ComputerSetupParams&, const ComputerSetupParams&) = default;
};
PEMU_RECORD(ComputerSetupParams);

// The answer of computer.status and computer.setup; written only.
struct ComputerStatus {
    bool supported = true;
    std::optional<std::string> version;   // the driver's own version, when it could be read
    std::optional<std::string> app_path;  // the app bundle that holds the permissions
    bool outdated = false;
    std::string tested_version;
    std::optional<bool> accessibility;  // none while unknown
    std::optional<bool> screen_recording;
    bool installing = false;
    std::optional<std::string> install_error;
    std::optional<std::string> install_log;

    friend bool operator==(const ComputerStatus&, const ComputerStatus&) = default;
};
PEMU_RECORD(ComputerStatus);

// The payload of "computer.setup_needed": which session's step found
// computer use not ready, and the badge it acts under.
struct ComputerSetupNeededEvent {
    SessionId session_id;
    std::string badge;

    friend bool operator==(const ComputerSetupNeededEvent&, const ComputerSetupNeededEvent&) = default;
};
PEMU_RECORD(ComputerSetupNeededEvent);

}  // namespace pemu::proto
