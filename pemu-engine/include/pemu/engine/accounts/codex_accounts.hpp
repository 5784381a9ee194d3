#pragma once
// Codex's logins: `auth.json` in a Codex home (`~/.codex` or a slot folder
// used as CODEX_HOME), valid only while that home's `config.toml` keeps the
// file credential backend. Login files must be the user's own with no group
// or other bit; a write replaces the file whole and refuses when another
// writer changed it meanwhile.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/engine/accounts/claude_accounts.hpp"

namespace pemu::engine::codex_accounts {

using claude_accounts::Answer;

inline constexpr std::string_view safety_text =
    "Cannot safely read or save Codex login. Check file ownership, permissions and credential "
    "backend.";
inline constexpr std::string_view backend_text =
    "Account switching currently requires Codex's file credential backend. The configured "
    "backend was not changed.";
inline constexpr std::string_view sign_in_first_text =
    "Sign in to this profile, or save its current login, before switching.";
inline constexpr std::string_view changed_text = "Codex login changed during switching. Retry.";

Answer<void> directory(const std::string& path);
// Success when Codex in that home keeps its login in `auth.json`.
Answer<void> file_backend(const std::string& home);
// The bytes of an owner-only login file, none when it does not exist.
Answer<std::optional<std::string>> read(const std::string& path);
// The bytes of a usable login: an API key, or access and refresh tokens.
Answer<std::string> login(const std::string& path);
// Replaces the file whole; "Codex login changed during switching. Retry."
// when it changed between this call's first read and the rename.
Answer<void> write(const std::string& path, std::string_view bytes);
// (tokens.account_id, the id token's "sub").
std::optional<std::pair<std::string, std::string>> identity(std::string_view login);

// Unpadded base64url (RFC 4648 section 5); padding and stray bits refused.
std::optional<std::string> decode_base64url(std::string_view text);

// A hook between the second read and the rename of `write`, for the race
// it must notice; empty in the daemon.
void set_write_hook_for_tests(void (*hook)(const std::string& path));

}  // namespace pemu::engine::codex_accounts
