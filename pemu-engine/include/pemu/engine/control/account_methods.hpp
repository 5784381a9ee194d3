#pragma once
// The account methods: signing a saved Claude Code profile in through a
// sign-in tab, saving the login in use as a profile's, adding a profile
// (which opens its sign-in tab) and the account overview (which names a
// freshly signed-in profile after its e-mail).

#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/accounts/account_identity.hpp"
#include "pemu/engine/accounts/claude_accounts.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

inline constexpr std::string_view sign_in_open_text = "Finish or close the sign-in tab first.";
inline constexpr std::string_view unsupported_agent_text =
    "Account switching supports Claude Code and Codex";

// The places the Claude Code login operations work in for this server.
std::expected<claude_accounts::Places, proto::ControlError> claude_places(const HandlerContext& server);

// The shell (or "/bin/zsh"), "-i", "-l", "-c" and "exec " followed by the
// words, each single-quoted for a POSIX shell.
std::vector<std::string> sign_in_argv(const std::optional<std::string>& shell,
                                      const std::vector<std::string>& words);

MethodResult account_claude_login(const HandlerContext& server, const proto::AgentAccountId& params);
std::expected<proto::AgentAccountCatalog, proto::ControlError> account_claude_capture(
    const HandlerContext& server, const proto::AgentAccountId& params);
MethodResult account_codex_login(const HandlerContext& server, const proto::AgentAccountId& params);
std::expected<proto::AgentAccountCatalog, proto::ControlError> account_codex_capture(
    const HandlerContext& server, const proto::AgentAccountId& params);
MethodResult account_add(const HandlerContext& server, const proto::AgentAccountAgent& params);
std::expected<proto::AgentAccountOverview, proto::ControlError> account_overview(
    const HandlerContext& server, const proto::EmptyParams& params);

std::expected<proto::AgentAccountOverview, proto::ControlError> account_adopt(
    const HandlerContext& server, const proto::AgentAccountAgent& params);

// Whether a saved profile of this computer is the agent's default (true
// too when the catalog cannot be read).
bool has_default_profile(const HandlerContext& server, std::string_view agent);
// The readiness listing's sign-in state of a local agent: none unless the
// agent's program was found, HOME is set and no saved profile is its default.
std::optional<bool> agent_signed_in(const HandlerContext& server, std::string_view agent,
                                    bool program_found);

}  // namespace pemu::engine::control
