#pragma once

// Running an agent under a saved account profile: the launch sees the
// profile's folder in exactly one variable and none of the account
// variables of the daemon's or the user's environment, which could point
// it at another login, key or endpoint.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine::remote {
class RemoteManager;
class FixedScriptRunner;
}

namespace pemu::engine::accounts {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Never inherited by a bound launch, whatever its agent.
inline constexpr std::array<std::string_view, 14> account_variables = {
    "CODEX_HOME",
    "CODEX_SQLITE_HOME",
    "CODEX_API_KEY",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "CLAUDE_CONFIG_DIR",
    "CLAUDE_SECURESTORAGE_CONFIG_DIR",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
};

namespace text {
inline constexpr std::string_view no_home = "Execution host did not report a home directory";
inline constexpr std::string_view bad_folder =
    "Account directory must be an ordinary directory owned by you";
inline constexpr std::string_view not_this_host = "Account directory is not bound to this host";
inline constexpr std::string_view remote_failed = "Cannot prepare the account directory on this host";
}  // namespace text

// The one variable a profile's launch gets: the login store of a Claude
// Code profile that has one, else its configuration folder.
std::vector<std::pair<std::string, std::string>> launch_assignments(
    const proto::AgentAccountProfile& profile);

// Expands a "~/" folder with the environment's last HOME, removes the
// account variables and appends the profile's assignment. A failure
// leaves the environment untouched.
Answer<void> bind(proto::AgentAccountProfile& profile, Environment& environment);

// `bind` on the launch's environment; a local profile's folder is then made
// owner-only and checked, and a login-shell launch runs the agent through
// /usr/bin/env so the shell's start-up files cannot set the variables again.
Answer<void> bind_pty(proto::AgentAccountProfile& profile, pty::PtySpec& spec);

// Makes the profile's (absolute) folder on its host, owner-only, refusing a
// link there.
Answer<void> prepare_remote_directory(const proto::AgentAccountProfile& profile,
                                      const proto::HostEntry& host,
                                      const remote::RemoteManager& manager);
// The same through any runner of fixed scripts on the host.
Answer<void> prepare_remote_directory(const proto::AgentAccountProfile& profile,
                                      const proto::HostEntry& host, remote::FixedScriptRunner& runner);

// The script `prepare_remote_directory` runs; the folder comes on its
// standard input, never in the command.
extern const std::string_view remote_directory_script;

}  // namespace pemu::engine::accounts

namespace pemu::engine::agent_workspace {

// Notes a reported working folder and edited path; whether anything
// changed. A record is made only when there is something to note.
bool fold(std::optional<proto::AgentWorkspace>& record, const std::optional<std::string>& cwd,
          const std::optional<std::string>& edited, proto::DateMillis now);

}  // namespace pemu::engine::agent_workspace
