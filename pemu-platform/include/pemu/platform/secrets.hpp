#pragma once

// The owner-only secret store: one folder (0700) holding one file (0600) per
// item, named by service and account. It stands where a desktop keychain
// would, so it offers what the accounts code asks of one: find an item, add
// or replace it, delete it. Every check runs before a byte is read or
// written: the folder and the item must be the effective user's own, carry
// no group or other bit and not be symbolic links. Nothing here starts a
// child process, and no message ever holds a secret.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::platform::secrets {

// An item larger than this is refused on write and on read.
inline constexpr std::size_t max_secret_bytes = 1024 * 1024;

class SecretStore {
  public:
    SecretStore() = default;
    explicit SecretStore(std::string folder) : folder_(std::move(folder)) {}

    // The item's bytes, or none when no such item exists (the folder
    // included). An unsafe folder or item is an error, never "none".
    Result<std::optional<std::string>> find(std::string_view service,
                                            std::string_view account) const;
    // Creates the folder when needed and replaces the item whole: a reader
    // sees the old or the new secret, never a mix.
    Result<void> add_or_replace(std::string_view service, std::string_view account,
                                std::string_view secret) const;
    // True when an item was deleted, false when there was none.
    Result<bool> remove(std::string_view service, std::string_view account) const;

    const std::string& folder() const noexcept { return folder_; }
    // The item's file: the digest of service and account, so neither can
    // name a path of its own.
    std::string item_path(std::string_view service, std::string_view account) const;

  private:
    std::string folder_;
};

}  // namespace pemu::platform::secrets
