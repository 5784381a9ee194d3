#include "pemu/engine/daemon/layout_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::daemon::layout_migration {

namespace fs = std::filesystem;

platform::Result<bool> move_file(const fs::path& from, const fs::path& to) {
    auto facts = platform::files::facts_no_follow(from.string());
    if (!facts) {
        if (facts.error().os_error == ENOENT) return false;
        return std::unexpected(facts.error());
    }
    if (!facts->regular) return false;
    if (platform::files::facts_no_follow(to.string())) return false;

    auto bytes = platform::read_file(from.string());
    if (!bytes) return std::unexpected(bytes.error());
    auto opened = platform::open_file(to.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(opened.error());
    platform::UniqueFd file = std::move(*opened);
    auto written = platform::write_all(file.get(), *bytes);
    if (written) written = platform::full_sync(file.get());
    if (!written) {
        // A truncated copy would win over the complete old file at every
        // later start; take it away so the next start tries again.
        (void)::unlink(to.c_str());
        return std::unexpected(written.error());
    }
    file.reset();
    if (::unlink(from.c_str()) != 0) return platform::last_os_error();
    return true;
}

namespace {

// Component by component, as paths compare.
bool same_path(const fs::path& a, const fs::path& b) { return a == b; }

}  // namespace

Moved adopt_runtime_files(const fs::path& runtime_dir, const fs::path& config_dir,
                          const fs::path& state_dir) {
    Moved result;
    if (!same_path(runtime_dir, config_dir)) {
        for (const char* name : {"agents.json", "accounts.json"}) {
            auto moved = move_file(runtime_dir / name, config_dir / name);
            if (!moved) {
                ++result.failed;
            } else if (*moved) {
                ++result.moved;
            }
        }
    }

    const fs::path old_folder = runtime_dir / "remote-bindings";
    const fs::path new_folder = state_dir / "remote-bindings";
    if (same_path(old_folder, new_folder)) return result;
    std::error_code error;
    fs::directory_iterator entries(old_folder, error);
    if (error) return result;

    auto created = platform::private_files::create_dir_all(new_folder.string());
    if (created) created = platform::security::owner_only(new_folder.string(), true);
    if (!created) {
        platform::diagnostic_as_is("pemu-engine: cannot create " + new_folder.string() + ": " +
                                   created.error().message);
        ++result.failed;
        return result;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const std::string name = platform::utf8::lossy(entries->path().filename().native());
        if (name.starts_with(".")) continue;
        auto moved = move_file(entries->path(), new_folder / entries->path().filename());
        if (!moved) {
            ++result.failed;
        } else if (*moved) {
            ++result.moved;
        }
    }
    (void)::rmdir(old_folder.c_str());
    return result;
}

}  // namespace pemu::engine::daemon::layout_migration
