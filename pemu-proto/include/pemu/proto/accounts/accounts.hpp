#pragma once
// Saved agent login profiles and what the account methods say about them.
// The readers only check shape; which agents, folders and hosts are
// acceptable is the account methods' and the account store's decision.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct AgentAccountProfile {
    std::string id;
    std::string label;
    std::string agent;                // "claude-code" or "codex" for profiles the system makes
    std::optional<std::string> host;  // absent: a profile of this machine
    std::string config_home;
    bool is_default = false;
    std::optional<std::string> login_store;

    friend bool operator==(const AgentAccountProfile&, const AgentAccountProfile&) = default;
};

struct AgentAccountCatalog {
    std::vector<AgentAccountProfile> profiles;
    friend bool operator==(const AgentAccountCatalog&, const AgentAccountCatalog&) = default;
};

struct AgentAccountId {
    std::string id;
    friend bool operator==(const AgentAccountId&, const AgentAccountId&) = default;
};

struct AgentAccountAgent {
    std::string agent;
    friend bool operator==(const AgentAccountAgent&, const AgentAccountAgent&) = default;
};

struct SwitchAccountParams {
    std::string account_profile_id;
    friend bool operator==(const SwitchAccountParams&, const SwitchAccountParams&) = default;
};

// Who is signed in, as far as known. The e-mail is the user's own; nothing
// here invents one.
struct AgentAccountIdentity {
    std::optional<std::string> email;
    std::optional<std::string> organization;
    std::optional<std::string> plan;
    friend bool operator==(const AgentAccountIdentity&, const AgentAccountIdentity&) = default;
};

struct AgentAccountLogin {
    std::string profile_id;
    AgentAccountIdentity identity;
    bool signed_in = false;
    bool signing_in = false;
    std::optional<std::string> login_file;
    friend bool operator==(const AgentAccountLogin&, const AgentAccountLogin&) = default;
};

struct AgentLiveLogin {
    std::string agent;
    std::optional<std::string> profile_id;
    AgentAccountIdentity identity;
    friend bool operator==(const AgentLiveLogin&, const AgentLiveLogin&) = default;
};

struct AgentAccountOverview {
    AgentAccountCatalog catalog;
    std::vector<AgentAccountLogin> logins;
    std::vector<AgentLiveLogin> live;
    friend bool operator==(const AgentAccountOverview&, const AgentAccountOverview&) = default;
};

PEMU_RECORD(AgentAccountProfile);
PEMU_RECORD(AgentAccountCatalog);
PEMU_RECORD(AgentAccountId);
PEMU_RECORD(AgentAccountAgent);
PEMU_RECORD(SwitchAccountParams);
PEMU_RECORD(AgentAccountIdentity);
PEMU_RECORD(AgentAccountLogin);
PEMU_RECORD(AgentLiveLogin);
PEMU_RECORD(AgentAccountOverview);

// identity.json in a Claude Code profile's folder: pretty-printed, keys in
// declaration order, absent ones left out, "{}" when empty, no final newline.
std::string identity_json(const AgentAccountIdentity& identity);

// JSON Schemas of the account method parameters for the method catalog.
// The profile's "isDefault" is required only where the schema describes
// written output.
enum class SchemaUse : std::uint8_t { input, output };
json::Value agent_account_profile_schema(SchemaUse use = SchemaUse::input);
json::Value agent_account_id_schema();
json::Value agent_account_agent_schema();
json::Value switch_account_params_schema();

namespace account_text {
inline constexpr std::string_view no_home = "Execution host did not report its home directory";
inline constexpr std::string_view same_folder =
    "This profile uses the same account directory. Choose a different account.";
inline constexpr std::string_view bad_conversation_id =
    "conversation id is not usable in a file name";
}  // namespace account_text

// A working folder as Claude Code names its project folder: every "." and
// "/" becomes "-", everything else is kept.
std::string claude_project_slug(std::string_view cwd);

// Whether a conversation id may become a file name: ASCII letters, digits,
// "-", "_" and "." only, never "..", at most 200 bytes. Ids reported by
// agents go through this before any path is built from them.
bool conversation_id_usable(std::string_view id);

// home/.claude/projects/<slug>/<id>.jsonl. Fails when the id is not usable.
std::expected<std::string, std::string_view> claude_transcript_path(
    std::string_view home, std::string_view cwd, std::string_view conversation_id);

// Where a newly spawned Claude Code conversation will keep its transcript:
// under the profile's config home when the session runs under a profile,
// else under the user's home. Invalid UTF-8 in the inputs is replaced.
std::expected<std::string, std::string_view> spawn_transcript_path(
    const AgentAccountProfile* profile, std::string_view home, std::string_view cwd,
    std::string_view conversation_id);

// The folder a conversation continued under another profile is carried
// from, or the method's refusal: no HOME in the prepared environment (the
// last HOME entry counts), or the target profile uses that very folder.
std::expected<std::string, std::string_view> continue_source_folder(
    const std::vector<std::pair<std::string, std::string>>& environment,
    const AgentAccountProfile* current, const AgentAccountProfile& target);

}  // namespace pemu::proto
