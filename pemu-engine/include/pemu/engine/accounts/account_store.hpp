#pragma once

// The saved account profiles ("accounts.json"): which configuration folder
// each Claude Code or Codex login lives in. The file names folders only,
// never a token. Every call reads and checks the whole file; nothing is
// cached. The store has no lock: the control server keeps it behind a
// mutex and callers hold that mutex across a read-modify-write.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::accounts {

template <typename T>
using Answer = std::expected<T, proto::ControlError>;

inline constexpr std::size_t max_profiles = 64;
inline constexpr std::size_t max_file_bytes = 512 * 1024;

namespace text {
inline constexpr std::string_view cannot_read = "Cannot read account profiles";
inline constexpr std::string_view unsafe_file = "Account profiles must be an owner-only regular file";
inline constexpr std::string_view too_large = "Account profile file is too large";
inline constexpr std::string_view invalid = "Account profiles are invalid; the file has been preserved";
inline constexpr std::string_view bad_version = "Unsupported account profile version";
inline constexpr std::string_view too_many = "Too many account profiles";
inline constexpr std::string_view duplicates = "Account profiles contain duplicate identities or defaults";
inline constexpr std::string_view at_most = "At most 64 account profiles are supported";
inline constexpr std::string_view not_saved = "Account profiles could not be saved";
inline constexpr std::string_view no_folder = "Missing account directory";
inline constexpr std::string_view gone = "The selected account profile no longer exists";
inline constexpr std::string_view other_owner = "The selected account belongs to a different Agent or host";
inline constexpr std::string_view bad_id = "Invalid account profile id";
inline constexpr std::string_view bad_label = "Enter an account name of at most 120 bytes";
inline constexpr std::string_view bad_agent = "Account profiles support Claude Code and Codex";
inline constexpr std::string_view bad_host = "Invalid execution host";
inline constexpr std::string_view store_not_here = "Login stores apply to local Claude Code profiles";
inline constexpr std::string_view bad_store = "Invalid login store path";
inline constexpr std::string_view bad_home =
    "Choose an absolute account directory or a path starting with ~/";
}  // namespace text

// The field rules of one profile, in a fixed order; the first broken rule
// answers bad_request.
Answer<void> validate(const proto::AgentAccountProfile& profile);

// Both absent, or equal.
bool same_host(const std::optional<std::string>& a, const std::optional<std::string>& b);

class AccountStore {
  public:
    explicit AccountStore(std::string path) : path_(std::move(path)) {}

    // The checked catalog; a missing file is the empty catalog. A file that
    // is unsafe or does not read is refused and left exactly as it is.
    Answer<proto::AgentAccountCatalog> catalog() const;
    // Writes the catalog atomically (owner-only temporary file, synced,
    // renamed over the file); does not check it.
    Answer<void> save(const proto::AgentAccountCatalog& catalog) const;
    // Adds or replaces (moved to the end) one profile; a new default takes
    // the flag from the one of the same agent and host.
    Answer<proto::AgentAccountCatalog> upsert(const proto::AgentAccountProfile& profile) const;
    // Removes the id (an unknown one is no error) and writes the file.
    Answer<proto::AgentAccountCatalog> remove(std::string_view id) const;
    // The profile a launch of `agent` on `host` runs under: the named one,
    // else the default of that agent and host, else none. An empty id asks
    // for the agent's own login.
    Answer<std::optional<proto::AgentAccountProfile>> resolve(
        const std::optional<std::string>& profile_id, std::string_view agent,
        const std::optional<std::string>& host) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The written form of the file: version 1, pretty-printed, final newline.
std::string written_form(const proto::AgentAccountCatalog& catalog);

}  // namespace pemu::engine::accounts
