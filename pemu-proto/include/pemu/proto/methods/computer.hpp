#pragma once
// The params of the computer-use methods: one driver step for a session,
// the status check and a setup step the person asked for.

#include <cstdint>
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

}  // namespace pemu::proto
