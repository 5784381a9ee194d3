/*
 * Stores each remote session binding as its own JSON file, named after the session id, in one
 * private folder. open creates the folder and returns the store; the methods that take an id check
 * its form before building a path from it. save writes a temporary file and renames it into place,
 * so a reader finds either the old binding or the new one. load_all passes over files it cannot
 * use, while an offset update fails if its file is unusable or belongs to another incarnation.
 */
#include "pemu/engine/remote/binding.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/private_files.hpp"

namespace pemu::engine::remote {

// The quoted names are the keys in the saved files, so renaming one cuts the link to bindings
// already on disk. The description is built once, on first use.
PEMU_RECORD(RemoteBinding) {
    static const record::RecordDesc d =
        record::Record<RemoteBinding>("RemoteBinding")
            .field("sessionId", &RemoteBinding::session_id)
            .field("hostId", &RemoteBinding::host_id)
            .field("helperBuildId", &RemoteBinding::helper_build_id)
            .field("protocol", &RemoteBinding::protocol)
            .field("sessionToken", &RemoteBinding::session_token)
            .field("sessionIncarnation", &RemoteBinding::session_incarnation)
            .field("lastOutputOffset", &RemoteBinding::last_output_offset, record::defaulted);
    return d;
}

namespace {

using platform::ErrorKind;
using platform::Result;

constexpr std::string_view bad_identifier = "remote binding identifier is invalid";

// The text becomes a file name, so a slash must never pass. Dots may: ".." becomes "...json", an
// ordinary name inside the folder. The limit of 128 leaves room for the suffix.
bool is_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<void> check_identifier(std::string_view text) {
    if (!is_identifier(text))
        return platform::fail(ErrorKind::invalid_input, std::string(bad_identifier));
    return {};
}

Result<void> data_sync(int fd) { return platform::data_sync(fd); }

}  // namespace

Result<RemoteBindingStore> RemoteBindingStore::open(const std::string& folder) {
    if (auto made = platform::security::private_dir_all(folder); !made) {
        return std::unexpected(made.error());
    }
    return RemoteBindingStore(folder);
}

std::string RemoteBindingStore::path_of(std::string_view session_id) const {
    std::string path = folder_;
    if (path.empty() || path.back() != '/') path += '/';
    path += session_id;
    path += ".json";
    return path;
}

// Looks at the link itself rather than its target. A missing file passes, because the first save
// of a session has nothing at that path yet.
Result<void> RemoteBindingStore::reject_symlink(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) {
        if (facts.error().os_error == ENOENT) return {};
        return std::unexpected(facts.error());
    }
    if (facts->symlink) {
        return platform::fail(ErrorKind::permission_denied, "remote binding path is a symlink");
    }
    return {};
}

Result<void> RemoteBindingStore::save(const RemoteBinding& binding) const {
    if (auto ok = check_identifier(binding.session_id); !ok) return ok;
    const std::string final_path = path_of(binding.session_id);
    if (auto ok = reject_symlink(final_path); !ok) return ok;

    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        // errno is copied at once, since building the message can call code that changes it.
        const int number = errno;
        return platform::fail(ErrorKind::other, "secure random source failed: " +
                                                    platform::Error::from_errno(number).message);
    }
    std::string temporary = folder_;
    if (temporary.empty() || temporary.back() != '/') temporary += '/';
    // Sixteen random bytes give 32 hex digits, so two saves at once do not share a temporary file.
    // The name has its only dot in front, which makes load_all skip a file left behind by a crash.
    temporary += ".tmp-" + platform::hex_lower(bytes);
    auto file = platform::security::create_private(temporary);
    if (!file) return std::unexpected(file.error());

    const std::string text = record::write_text(binding);
    auto written = [&]() -> Result<void> {
        if (auto ok = platform::write_all(file->get(), text); !ok) {
            return platform::fail(ErrorKind::invalid_data, ok.error().message);
        }
        if (auto ok = platform::write_all(file->get(), "\n"); !ok) return ok;
        // Synced before the rename, so the final name does not come to stand for contents that
        // never reached the disk.
        if (auto ok = data_sync(file->get()); !ok) return ok;
        return platform::rename_file(temporary, final_path);
    }();
    file->reset();
    // The result of unlink is ignored so that the caller sees the error that stopped the save.
    if (!written) (void)::unlink(temporary.c_str());
    return written;
}

Result<RemoteBinding> RemoteBindingStore::load_one(const std::string& path) const {
    auto file = platform::security::read_owned(path, true);
    if (!file) return std::unexpected(file.error());
    // Asking for one byte over the limit tells a full file from one that is too long without
    // reading all of a huge one: exactly 64 KiB passes, one byte more fails.
    auto bytes = platform::read_all(file->get(), remote_binding_limit + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > remote_binding_limit) {
        return platform::fail(ErrorKind::invalid_data, "remote binding file exceeds 64 KiB");
    }
    auto binding = record::read_bytes<RemoteBinding>(*bytes);
    if (!binding) return platform::fail(ErrorKind::invalid_data, binding.error().display());
    // Checks the form of the id found inside the file, not whether it equals the file's name; the
    // offset update makes that comparison itself.
    if (auto ok = check_identifier(binding->session_id); !ok) return std::unexpected(ok.error());
    return std::move(*binding);
}

// An error on the folder ends the call, while an error on one file only logs it and moves on, so
// one bad binding does not hide the rest. The order is whatever the directory gives.
Result<std::vector<RemoteBinding>> RemoteBindingStore::load_all() const {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) return platform::last_os_error();
    std::vector<std::string> paths;
    while (true) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so it must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved before closedir, which may set errno itself.
            const int number = errno;
            ::closedir(dir);
            if (number != 0) return platform::os_error(number);
            break;
        }
        const std::string_view name = entry->d_name;
        // Only "<stem>.json": temporary files and other names are not bindings.
        const auto dot = name.rfind('.');
        // "abc.json" passes with its dot at 3; ".json" has an empty stem and is skipped.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot) != ".json") continue;
        std::string path = folder_;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        paths.push_back(std::move(path));
    }
    std::vector<RemoteBinding> bindings;
    for (const auto& path : paths) {
        auto binding = load_one(path);
        if (!binding) {
            platform::diagnostic_as_is("pemu-engine: skipping unusable remote binding " + path +
                                       ": " + binding.error().message);
            continue;
        }
        bindings.push_back(std::move(*binding));
    }
    return bindings;
}

Result<void> RemoteBindingStore::remove(std::string_view session_id) const {
    if (auto ok = check_identifier(session_id); !ok) return ok;
    const std::string path = path_of(session_id);
    if (auto ok = reject_symlink(path); !ok) return ok;
    // A file that is already gone counts as removed, so the call can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::last_os_error();
    return {};
}

// Moves the stored offset forward only. With 500 on disk, 400 and 500 succeed without a write and
// 501 rewrites the file.
Result<void> RemoteBindingStore::update_output_offset_for_incarnation(std::string_view session_id,
                                                                      std::string_view incarnation,
                                                                      std::uint64_t offset) const {
    if (auto ok = check_identifier(session_id); !ok) return ok;
    auto binding = load_one(path_of(session_id));
    if (!binding) return std::unexpected(binding.error());
    // Without the incarnation test, a late report from an earlier run of the session could move
    // the offset of the present one.
    if (binding->session_id != session_id || binding->session_incarnation != incarnation) {
        return platform::fail(ErrorKind::invalid_data,
                              "remote binding identity does not match its filename");
    }
    if (offset <= binding->last_output_offset) return {};
    binding->last_output_offset = offset;
    return save(*binding);
}

}  // namespace pemu::engine::remote
