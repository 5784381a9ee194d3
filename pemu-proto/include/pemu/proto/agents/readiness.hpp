#pragma once
// "agent.readiness": which agent programs are installed on this machine or a
// remote host, with each agent's descriptor from its manifest. The daemon
// writes these records and the MCP bridge reads them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct AgentReadinessParams {
    std::optional<std::string> host;  // absent: this machine
    bool force_refresh = false;       // "forceRefresh"

    friend bool operator==(const AgentReadinessParams&, const AgentReadinessParams&) = default;
};
PEMU_RECORD(AgentReadinessParams);

// `agent.configure`: where an agent's program is, its launch arguments and
// whether quick create offers it, for this machine or a host.
struct AgentConfigureParams {
    std::optional<std::string> host;
    AgentKind kind;
    std::optional<std::string> executable_path;
    bool show_in_quick_create = false;
    std::optional<std::vector<std::string>> launch_args;  // none: keep the stored ones

    friend bool operator==(const AgentConfigureParams&, const AgentConfigureParams&) = default;
};
PEMU_RECORD(AgentConfigureParams);

// A keystroke typed into an agent's terminal: to approve or deny a prompt.
struct AgentKeystroke {
    std::string text;
    bool submit = false;

    friend bool operator==(const AgentKeystroke&, const AgentKeystroke&) = default;
};
PEMU_RECORD(AgentKeystroke);

// Install and sign-in help for an agent.
struct AgentSetup {
    std::optional<std::string> url;
    std::optional<std::string> install_hint;         // "installHint"
    std::optional<std::string> sign_in_hint;         // "signInHint"
    std::optional<std::string> install_command;      // "installCommand"
    std::optional<std::string> install_requirement;  // "installRequirement"

    friend bool operator==(const AgentSetup&, const AgentSetup&) = default;
};
PEMU_RECORD(AgentSetup);

// The agent block of a manifest as clients see it. The keys clients choose
// and prompt agents by are named; the rest of the block travels unread.
struct AgentDescriptor {
    std::string id;
    std::string display_name;  // "displayName"
    std::string short_label;   // "shortLabel"
    std::vector<std::string> aliases;
    std::string glyph;
    bool first_class = false;  // "firstClass"
    std::optional<AgentKeystroke> approve;
    std::optional<AgentKeystroke> deny;
    std::optional<AgentSetup> setup;
    json::Object extra;

    friend bool operator==(const AgentDescriptor&, const AgentDescriptor&) = default;
};
PEMU_RECORD(AgentDescriptor);

// Where a readiness item's program path came from: found on the agents'
// search PATH, or the path the user configured.
enum class AgentPathSource : std::uint8_t { system_path, manual };
PEMU_ENUM(AgentPathSource);

struct AgentReadinessItem {
    std::string kind;  // the manifest id, a plain string
    std::string binary;
    std::optional<std::string> path;
    std::optional<std::string> detected_path;
    std::optional<std::string> configured_path;
    std::optional<AgentPathSource> path_source;
    bool show_in_quick_create = true;
    std::vector<std::string> launch_args;
    std::optional<std::string> error;
    std::optional<AgentDescriptor> descriptor;
    std::optional<bool> signed_in;

    friend bool operator==(const AgentReadinessItem&, const AgentReadinessItem&) = default;
};
PEMU_RECORD(AgentReadinessItem);

struct AgentReadinessResult {
    std::optional<std::string> host;
    std::optional<DateMillis> scanned_at;  // "scannedAt"
    std::vector<AgentReadinessItem> agents;

    friend bool operator==(const AgentReadinessResult&, const AgentReadinessResult&) = default;
};
PEMU_RECORD(AgentReadinessResult);

}  // namespace pemu::proto
