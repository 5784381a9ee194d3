/*
 * Stores each secret as a file of its own in one folder, under a name derived from the service and
 * account. Reading and removing treat a missing folder or item as a plain absence, while saving
 * creates the folder when needed. A folder that exists but fails its ownership or permission check
 * stops all three operations with an error. The size limit is enforced both when saving and when
 * reading.
 */
#include "pemu/platform/secrets.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/sha256.hpp"

namespace pemu::platform::secrets {

namespace {

constexpr std::string_view unsafe_store = "secret store folder ownership or permissions are unsafe";
constexpr std::string_view unsafe_item = "secret item ownership or permissions are unsafe";
constexpr std::string_view oversized_item = "secret item is larger than the store allows";

// Gives each refusal the kind permission_denied, the oversized ones included, so only the message
// tells them apart.
Error store_error(std::string_view message) {
    return Error::make(ErrorKind::permission_denied, std::string(message));
}

// Missing folder: false. A folder that fails its check: an error.
Result<bool> existing_folder(const std::string& folder) {
    auto checked = security::validate_directory(folder, group_or_other_bits);
    if (checked) return true;
    if (checked.error().kind == ErrorKind::not_found) return false;
    return std::unexpected(store_error(unsafe_store));
}

}  // namespace

// The zero byte keeps the two parts apart: without it, service "ab" with account "c" and service
// "a" with account "bc" would both hash "abc". Hashing also gives a name of fixed length without
// slashes, whatever the inputs contain. Changing this scheme would leave already stored items
// unreachable.
std::string SecretStore::item_path(std::string_view service, std::string_view account) const {
    std::string key;
    key.reserve(service.size() + account.size() + 1);
    key.append(service);
    key.push_back('\0');
    key.append(account);
    return folder_ + "/" + sha256_hex(key) + ".secret";
}

Result<std::optional<std::string>> SecretStore::find(std::string_view service,
                                                     std::string_view account) const {
    auto present = existing_folder(folder_);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<std::string>{};
    auto fd = security::open_regular(item_path(service, account), false, false, false);
    if (!fd) {
        if (fd.error().kind == ErrorKind::not_found) return std::optional<std::string>{};
        return std::unexpected(store_error(unsafe_item));
    }
    // The check is made on the open descriptor, so the file that was checked is the one read below
    // even if the path is replaced meanwhile.
    if (!security::validate_file(fd->get(), true)) {
        return std::unexpected(store_error(unsafe_item));
    }
    auto size = file_size(fd->get());
    if (!size) return std::unexpected(size.error().in_context("cannot read secret item"));
    // A secret of exactly max_secret_bytes is still accepted, here and after the read.
    if (*size > max_secret_bytes) return std::unexpected(store_error(oversized_item));
    // One byte more than allowed tells a file that grew after the size check.
    auto bytes = read_all(fd->get(), max_secret_bytes + 1);
    if (!bytes) return std::unexpected(bytes.error().in_context("cannot read secret item"));
    if (bytes->size() > max_secret_bytes) return std::unexpected(store_error(oversized_item));
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> SecretStore::add_or_replace(std::string_view service, std::string_view account,
                                         std::string_view secret) const {
    // Refused before anything touches the disk; otherwise an item could be saved that find would
    // then reject.
    if (secret.size() > max_secret_bytes) return std::unexpected(store_error(oversized_item));
    if (auto made = security::private_dir_all(folder_); !made) {
        return std::unexpected(store_error(unsafe_store));
    }
    // The same check that find makes, so no secret is written into a folder that find would refuse
    // to read from.
    if (!security::validate_directory(folder_, group_or_other_bits)) {
        return std::unexpected(store_error(unsafe_store));
    }
    const std::string path = item_path(service, account);
    // A planted link or folder in the item's place is refused, not replaced:
    // it says someone else has been writing here.
    struct stat facts {};
    // lstat looks at a link itself, where stat would follow it and report its target. When lstat
    // fails, usually because the item is new, the write below goes ahead and reports its own
    // errors.
    if (::lstat(path.c_str(), &facts) == 0 && !S_ISREG(facts.st_mode)) {
        return std::unexpected(store_error(unsafe_item));
    }
    auto replaced = replace_durably(path, path, secret);
    if (!replaced) return std::unexpected(replaced.error().in_context("cannot save secret item"));
    return {};
}

// True means an item was deleted, false that there was none, so removing the same item twice gives
// true and then false, not an error.
Result<bool> SecretStore::remove(std::string_view service, std::string_view account) const {
    auto present = existing_folder(folder_);
    if (!present) return std::unexpected(present.error());
    if (!*present) return false;
    auto removed = remove_file(item_path(service, account));
    if (removed) return true;
    if (removed.error().kind == ErrorKind::not_found) return false;
    return std::unexpected(removed.error().in_context("cannot delete secret item"));
}

}  // namespace pemu::platform::secrets
