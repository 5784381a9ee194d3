#pragma once
// Whether an agent's program is already signed in, judged only from the
// environment and the agent's own files in the home folder: yes, no, or
// none when credentials may live elsewhere (an API key in the environment,
// a custom configuration folder, a key helper, another credential backend).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"

namespace pemu::engine::agent_sign_in {

// True when the variable is set and not empty.
using EnvLookup = std::function<bool(std::string_view name)>;
// The default store's login test (claude_accounts::default_login_present
// with the daemon's places bound).
using LoginPresent = std::function<std::optional<bool>(const std::string& default_claude)>;

inline constexpr std::string_view claude_variables[] = {
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",   "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CONFIG_DIR",       "CLAUDE_SECURESTORAGE_CONFIG_DIR",
};
inline constexpr std::string_view codex_variables[] = {"OPENAI_API_KEY", "CODEX_API_KEY",
                                                       "CODEX_HOME"};

// A regular file (links followed) of at most 1 MiB, parsed as JSON.
std::optional<json::Value> read_json(const std::string& path);
std::optional<bool> claude_signed_in(const std::string& home, const EnvLookup& env,
                                     const LoginPresent& login_present);
std::optional<bool> codex_signed_in(const std::string& home, const EnvLookup& env);

}  // namespace pemu::engine::agent_sign_in
