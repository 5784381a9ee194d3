#pragma once
// The steps the account methods and the account switch share: the agents'
// default homes, the profiles' slot folders (made owner-only when missing),
// the account store under the server's mutex, the open sign-in tab check and
// Claude Code's own status answer.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control::account_support {

template <class T>
using Answer = std::expected<T, proto::ControlError>;

std::string path_text(const std::filesystem::path& path);

// Component by component, so a trailing "/" does not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A profile's folder as it names it: "~/" is `home`.
std::filesystem::path expand_home(const std::string& folder, const std::string& home);

// One catalog read, or one upsert, under the account store mutex.
Answer<proto::AgentAccountCatalog> read_catalog(const HandlerContext& s);
Answer<proto::AgentAccountCatalog> upsert(const HandlerContext& s, const proto::AgentAccountProfile& profile);

// `$HOME/.claude` and `$HOME/.codex` (the latter with the file backend),
// checked; the slot folders of a profile id, made when missing.
Answer<std::string> claude_home(const HandlerContext& s);
Answer<std::string> claude_slot(const HandlerContext& s, std::string_view id);
Answer<std::string> codex_home(const HandlerContext& s);
Answer<std::string> codex_slot(const HandlerContext& s, std::string_view id);

// The login store of the default local Claude Code profile; none when the
// default store holds the login in use.
Answer<std::optional<std::string>> current_claude_store(const HandlerContext& s);

// "Finish or close the sign-in tab first." while a session that has not
// exited works in the slot folder.
Answer<void> ensure_login_finished(const HandlerContext& s, const std::string& slot);

// `claude auth status --json` for a login folder: the first JSON object it
// prints, none when Claude Code cannot be run or prints none.
std::optional<json::Value> claude_auth_status(const HandlerContext& s, const std::string& folder);

}  // namespace pemu::engine::control::account_support
