#pragma once
// Who is signed in, read from the agents' own files and from a profile's
// slot folder, in the shared form `Known`; the agents' default homes; the
// unique labels and fresh ids of new profiles. Readers never fail: a file
// that is missing, unsafe or malformed reads as nothing.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::accounts {

struct Homes {
    std::string claude;  // $HOME/.claude
    std::string codex;   // $HOME/.codex

    // "internal" "HOME is not set" without a HOME.
    static std::expected<Homes, proto::ControlError> detect(const std::optional<std::string>& home);
};

struct Known {
    std::optional<std::string> key;
    std::optional<std::string> email;
    std::optional<std::string> organization;
    std::optional<std::string> plan;

    proto::AgentAccountIdentity identity() const { return {email, organization, plan}; }
    static bool same_account(const Known& a, const Known& b);
};

inline constexpr std::string_view pending_name_file = ".pending-name";
inline constexpr std::string_view identity_file = "identity.json";

// A JSON string's text, trimmed, when non-empty and free of control characters.
std::optional<std::string> clean_text(const json::Value* value);
std::optional<std::string> email_name(std::string_view email);
std::optional<Known> claude_identity(const json::Value& account);
std::optional<Known> saved_record(const std::string& folder);
std::optional<Known> claude_store_identity(const std::string& folder);
std::optional<Known> codex_identity(std::string_view auth_json);

std::string unique_label(const std::vector<proto::AgentAccountProfile>& profiles,
                         std::string_view agent, std::string_view wanted,
                         const std::optional<std::string>& ignore_id);
std::expected<std::string, proto::ControlError> new_profile_id(
    const std::vector<proto::AgentAccountProfile>& profiles, std::string_view agent);

// How often Claude Code's status command may run for one login folder.
inline constexpr std::chrono::seconds status_interval{300};
// True (and the time recorded) when the folder may be asked now.
bool may_ask_status(const std::string& folder);
void forget_status(const std::string& folder);

}  // namespace pemu::engine::accounts
