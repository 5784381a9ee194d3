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

}  // namespace pemu::engine::control
