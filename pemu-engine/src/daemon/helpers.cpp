/*
 * Installs the command-line programs and their resource bundle into a private folder and reports
 * which program path to use. For each name it walks an ordered list of likely places, takes the
 * first usable one and copies it to a temporary sibling, which is then renamed into place. Failed
 * installs are reported as diagnostics and do not stop the rest, so the caller still gets a path
 * or a bare name.
 */
#include "pemu/engine/daemon/helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::daemon::helpers {

namespace fs = std::filesystem;

// The order is the priority: beside the executable, then build folders, then the user's and the
// system's application folder. The build root lies three levels up, so /src/app/build/bin looks
// under /src/.build. The checks stop short paths from running past the root: /usr/bin has no third
// level and gets no build entries.
std::vector<fs::path> cli_helper_sources(const fs::path& executable_dir, const std::string& name) {
    std::vector<fs::path> out{executable_dir / name};
    const fs::path parent = executable_dir.parent_path();
    const fs::path grandparent = parent.parent_path();
    if (parent != executable_dir && grandparent != parent && grandparent.has_parent_path() &&
        grandparent.parent_path() != grandparent) {
        const fs::path third = grandparent.parent_path();
        out.push_back(third / ".build/debug" / name);
        out.push_back(third / ".build/arm64-apple-macosx/debug" / name);
    }
    if (const auto home = platform::home_dir()) {
        out.push_back(fs::path(platform::utf8::lossy(*home)) / "Applications/pemu.app/Contents/Resources/bin" / name);
    }
    out.push_back(fs::path("/Applications/pemu.app/Contents/Resources/bin") / name);
    return out;
}

namespace {

// Every hook of every agent runs the installed program as this user: only a
// file of this user or root that nobody else can change is copied.
bool trusted(const platform::files::Facts& facts) {
    // Mask 022 picks the write bits of group and others: 0755 leaves 0 and passes, 0775 leaves 020
    // and is refused.
    return (facts.owner == ::geteuid() || facts.owner == 0) && (facts.mode & 022) == 0;
}

// The source that was found, with the result of the ownership check, so the caller can report a
// refusal instead of treating the program as missing.
struct Candidate {
    fs::path path;
    bool trusted = false;
};

// The search ends at the first regular file with an execute bit, even if it then fails the
// ownership check. A later candidate is not used in its place.
std::optional<Candidate> first_executable(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        auto facts = platform::files::facts_following(path.string());
        if (!facts || !facts->regular || (facts->mode & 0111) == 0) continue;
        return Candidate{path, trusted(*facts)};
    }
    return std::nullopt;
}

// True when both canonical forms exist and are one file, or neither exists.
bool same_or_unresolvable(const fs::path& source, const fs::path& destination) {
    std::error_code e1;
    std::error_code e2;
    const fs::path a = fs::canonical(source, e1);
    const fs::path b = fs::canonical(destination, e2);
    // With neither side resolvable there is nothing to copy, so callers skip the install. A
    // missing destination alone gives false, which is the normal first install.
    if (e1 && e2) return true;
    return !e1 && !e2 && a == b;
}

// The temporary sits in the destination's own folder so that the rename stays on one file system.
// For pemutal and process 42 the name is .pemutal.42.tmp, and the pid keeps two processes from
// sharing it.
fs::path temporary_for(const fs::path& destination) {
    std::string name = ".";
    name += destination.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += ".tmp";
    return destination.parent_path() / name;
}

// Copies first and renames last, so the destination holds either the old program or the complete
// new one, and a failed copy leaves the old one in place.
platform::Result<void> install_program(const fs::path& source, const fs::path& destination) {
    if (!platform::utf8::valid(destination.filename().native())) {
        return platform::fail(platform::ErrorKind::invalid_input, "invalid helper name");
    }
    const fs::path temporary = temporary_for(destination);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    std::error_code error;
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
    if (error) {
        fs::remove(temporary, ignored);
        return platform::fail(platform::ErrorKind::other, error.message());
    }
    // Gives the owner full access and drops all rights of group and others, so 0755 becomes 0700.
    if (auto facts = platform::files::facts_following(temporary.string())) {
        (void)::chmod(temporary.c_str(), (facts->mode & 07000) | 0700);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        // The error number is saved first because the clean-up may overwrite errno.
        const int number = errno;
        fs::remove(temporary, ignored);
        return platform::os_error(number);
    }
    return {};
}

void install_one(const fs::path& executable_dir, const fs::path& bin_dir, const std::string& name) {
    const auto candidate = first_executable(cli_helper_sources(executable_dir, name));
    if (!candidate) return;
    const fs::path destination = bin_dir / name;
    if (!candidate->trusted) {
        platform::diagnostic("helper install failed for " + name +
                             ": file ownership or permissions are unsafe (source " + candidate->path.string() + ")");
        return;
    }
    if (same_or_unresolvable(candidate->path, destination)) return;
    auto installed = install_program(candidate->path, destination);
    if (installed) {
        platform::diagnostic("installed helper: " + candidate->path.string() + " -> " + destination.string());
    } else {
        platform::diagnostic("helper install failed for " + name + ": " + installed.error().message + " (source " +
                             candidate->path.string() + ")");
    }
}

// Like a program install, but for a folder: the first candidate that is a directory is used.
void install_bundle(const fs::path& executable_dir, const fs::path& bin_dir) {
    std::optional<fs::path> source;
    for (const auto& path : cli_helper_sources(executable_dir, bundle_name)) {
        if (auto facts = platform::files::facts_following(path.string()); facts && facts->directory) {
            source = path;
            break;
        }
    }
    if (!source) return;
    const fs::path destination = bin_dir / bundle_name;
    if (same_or_unresolvable(*source, destination)) return;
    const fs::path temporary = temporary_for(destination);
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    // The copy is completed before the old bundle is touched, so a failure here leaves the
    // installed one as it was.
    if (auto copied = copy_dir(*source, temporary); !copied) {
        fs::remove_all(temporary, ignored);
        platform::diagnostic("helper resource install failed: " + copied.error().message + " (source " +
                             source->string() + ")");
        return;
    }
    // A rename cannot replace a directory that has contents, so the old bundle has to go first.
    fs::remove_all(destination, ignored);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int number = errno;
        fs::remove_all(temporary, ignored);
        platform::diagnostic("helper resource activation failed: " + platform::Error::from_errno(number).message);
    }
}

}  // namespace

// Copies a tree recursively and stops at the first error it reports. What was copied by then
// stays, so the caller must remove the partial target, as install_bundle does.
platform::Result<void> copy_dir(const fs::path& from, const fs::path& to) {
    if (auto made = platform::private_files::create_dir_all(to.string()); !made) return made;
    std::error_code error;
    fs::directory_iterator entries(from, error);
    if (error) return platform::os_error(error.value());
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return platform::os_error(error.value());
        const fs::path target = to / entries->path().filename();
        // The status is read without following links, so a symlink lands in the refusing branch
        // below instead of pulling in content from outside the bundle.
        const auto status = entries->symlink_status(error);
        if (error) return platform::os_error(error.value());
        if (fs::is_regular_file(status)) {
            auto bytes = platform::read_file(entries->path().string());
            if (!bytes) return std::unexpected(bytes.error());
            if (auto written = platform::private_files::write(target.string(), *bytes); !written) return written;
        } else if (fs::is_directory(status)) {
            if (auto copied = copy_dir(entries->path(), target); !copied) return copied;
        } else {
            return platform::fail(platform::ErrorKind::invalid_data,
                                  "resource bundle contains a symlink or special file");
        }
    }
    return {};
}

std::string install_helpers(const fs::path& executable_dir, const fs::path& bin_dir) {
    (void)platform::private_files::create_dir_all(bin_dir.string());
    install_one(executable_dir, bin_dir, "pemutal");
    install_one(executable_dir, bin_dir, "pemutal-mcp");
    install_bundle(executable_dir, bin_dir);
    // This runs after the installs so that a fresh copy is found. A copy from an earlier run
    // serves as well if this install failed; next comes the program beside the executable, and
    // last the bare name.
    for (const fs::path& choice : {bin_dir / "pemutal", executable_dir / "pemutal"}) {
        if (platform::launch::is_executable(choice.string())) return choice.string();
    }
    return "pemutal";
}

}  // namespace pemu::engine::daemon::helpers
