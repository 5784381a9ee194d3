#pragma once
// Claude Code's logins as the accounts code sees them: where a login store
// keeps its login (a secret item and the credential file
// `.credentials.json` of its folder), reading, testing and copying logins,
// the owner-only file reads and writes every accounts file goes through, and
// who owns a login (the provider's profile answer, a per-slot kept copy of
// it, and the shared `oauthAccount` of `.claude.json`).
//
// Claude Code on this platform keeps its login in the credential file, so a
// login copied into a store must land where Claude Code started with that
// folder reads it. Secret items are consulted too: a login kept there by an
// earlier copy is still one.
//
// Every failure is a bad_request with a sentence that says what to do; no
// message, argument vector or diagnostic ever carries a login.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/platform/secrets.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::claude_accounts {

template <class T>
using Answer = std::expected<T, proto::ControlError>;

inline constexpr std::string_view safety_text =
    "Cannot safely read or save the Claude login. Check file ownership and permissions.";
inline constexpr std::string_view no_login_text =
    "No Claude login is active on this computer. Sign in with Deda Virav first.";
inline constexpr std::string_view refused_save_text =
    "The Keychain refused to save the login. Unlock the login keychain and retry.";
inline constexpr std::string_view refused_lookup_text =
    "The Keychain refused the lookup. Unlock the login keychain and retry.";

inline constexpr std::string_view base_service = "Claude Code-credentials";
inline constexpr std::string_view fallback_account = "claude-code-user";
inline constexpr std::string_view credential_file_name = ".credentials.json";
inline constexpr std::size_t private_file_cap = 1024 * 1024;

proto::ControlError safety_error();

// The keychain stand-in: the daemon's secret store and the account name
// every item is filed under.
struct Keychain {
    platform::secrets::SecretStore items;
    std::string account;
};

// USER when it is set and not empty, else "claude-code-user".
std::string keychain_account(const std::optional<std::string>& user);

// One login store: a configuration folder (a profile's slot folder) or,
// without one, the default store.
struct Store {
    std::optional<std::string> config_dir;

    // `.credentials.json` of the folder, or of the default Claude folder.
    std::string file(const std::string& default_claude) const;
    // "Claude Code-credentials", with "-" and the first 8 hexadecimal digits
    // of the folder path's SHA-256 for a folder store (the path's bytes as
    // given: no trailing "/" added or removed).
    std::string service() const;
};

// Everything the login operations need to find logins: the default Claude
// folder (`~/.claude`), the keychain and the curl program the identity
// lookups run.
struct Places {
    std::string default_claude;
    Keychain keychain;
    std::string curl;
    std::string profile_url;
};

inline constexpr std::string_view default_profile_url = "https://api.anthropic.com/api/oauth/profile";

// The bytes of a regular file of the effective user (at most 1 MiB), none
// when it does not exist.
Answer<std::optional<std::string>> read_private(const std::string& path);
// Replaces the file whole through an owner-only temporary sibling; the
// parent folder is made safe first.
Answer<void> write_private(const std::string& path, std::string_view bytes);
// Creates the folder owner-only when it cannot be found; then it must be a
// real folder of the effective user without group or other write.
Answer<void> directory(const std::string& path);

// Copies the login of `from` into `to`: the secret item when `from` has
// one (and the credential file of `to` when one is there, so it cannot
// shadow the copy), otherwise the credential file of `from` into the
// credential file of `to`.
Answer<void> copy_login(const Places& places, const Store& from, const Store& to);
// Secret item first, then the credential file; every failure reads as none.
std::optional<json::Value> read_login(const Places& places, const Store& store);
// Credential file first (any bytes count), then the secret item.
Answer<bool> has_login(const Places& places, const Store& store);
// has_login of the default store; none when that failed.
std::optional<bool> default_login_present(const Places& places);

// The first "{" from which a JSON object parses, text after it allowed.
std::optional<json::Value> first_json_object(std::string_view text);

// --- identity ---

// Who owns the login, asked of the provider with its access token (on
// curl's standard input, never its argument vector). Answers are cached for
// the process: a record for good, a failure for 300 seconds. A token that
// expires within 30 seconds is not used.
std::optional<json::Value> login_owner(const Places& places, const json::Value& login);
// Empties the process-wide owner cache.
void forget_owners();
// The account record of a profile answer; none when a required value is
// missing.
std::optional<json::Value> profile_record(const json::Value& answer);
bool same_account(const json::Value& a, const json::Value& b);

// `.claude.json` beside the default Claude folder.
std::string global_config_path(const std::string& default_claude);
std::optional<json::Value> read_global_config(const std::string& default_claude);
std::optional<json::Value> shared_identity(const std::string& default_claude);
std::optional<json::Value> login_identity(const Places& places,
                                          const std::optional<json::Value>& login);
std::optional<json::Value> store_identity(const Places& places, const Store& store);
// `oauth-account.json` of a slot folder.
std::optional<json::Value> kept_identity(const std::string& slot);
void keep_identity(const std::string& slot, const json::Value& record);
// The `oauthAccount` of the folder's own `.claude.json`, when an object.
std::optional<json::Value> signed_in_account(const std::string& folder);
void verify_identity(const Places& places, const std::string& slot);
void snapshot_identity(const Places& places, const std::string& slot);
// Puts the record into the shared `.claude.json` as `oauthAccount` under the
// lock folder `.claude.json.lock`; gives up after about 6 seconds.
void install_identity(const std::string& default_claude, const json::Value& record);

// Pretty JSON (two-space indent, keys in byte order) with a final line feed.
std::string pretty(const json::Value& value);

}  // namespace pemu::engine::claude_accounts
