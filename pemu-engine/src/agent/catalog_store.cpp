#include "pemu/engine/agent/catalog_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "pemu/engine/local_path/search_path.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::agent {

namespace rec = pemu::record;
using platform::Error;
using platform::ErrorKind;

PEMU_RECORD(AgentPreference) {
    using P = AgentPreference;
    static const rec::RecordDesc d =
        rec::Record<P>("AgentPreference")
            .field("executablePath", &P::executable_path)
            .field("showInQuickCreate", &P::show_in_quick_create)
            .field("launchArgs", &P::launch_args, rec::defaulted | rec::when_non_empty);
    return d;
}

PEMU_RECORD(AgentConfigFile) {
    using F = AgentConfigFile;
    static const rec::RecordDesc d = rec::Record<F>("ConfigFile")
                                         .field("version", &F::version, rec::defaulted)
                                         .field("targets", &F::targets, rec::defaulted);
    return d;
}

namespace {

std::string host_key(const std::optional<std::string>& host) {
    return host ? *host : std::string(local_host_key);
}

constexpr std::string_view not_normalized =
    "executable path must be normalized and absolute or home-relative";

bool valid_key(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool valid_launch_args(const std::vector<std::string>& args) {
    if (args.size() > 64) return false;
    return std::ranges::all_of(args, [](const std::string& arg) {
        return !arg.empty() && arg.size() <= 4096 && arg.find('\0') == std::string::npos;
    });
}

// A per-thread token for the temporary file's name.
std::string thread_token() {
    static std::atomic<std::uint64_t> next{0};
    thread_local const std::uint64_t token = next.fetch_add(1);
    return std::to_string(token);
}

}  // namespace

platform::Result<AgentCatalogStore> AgentCatalogStore::open(std::string path) {
    AgentCatalogStore store(std::move(path));
    auto fd = platform::security::read_owned(store.path_, true);
    if (!fd) {
        if (fd.error().kind == ErrorKind::not_found) return store;
        return std::unexpected(std::move(fd.error()));
    }
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto file = rec::read_text<AgentConfigFile>(*bytes);
    if (!file) return std::unexpected(Error::make(ErrorKind::invalid_data, file.error().display()));
    if (file->version > 1) {
        return std::unexpected(Error::make(
            ErrorKind::invalid_data, "Agent configuration was written by a newer Pemu build"));
    }
    store.targets_ = std::move(file->targets);
    store.version_ = file->version;
    return store;
}

AgentCatalogStore AgentCatalogStore::empty(std::string path) {
    return AgentCatalogStore(std::move(path));
}

AgentPreference AgentCatalogStore::preference(const std::optional<std::string>& host,
                                              std::string_view agent_id) const {
    const auto target = targets_.find(host_key(host));
    if (target == targets_.end()) return {};
    const auto found = target->second.find(std::string(agent_id));
    return found == target->second.end() ? AgentPreference{} : found->second;
}

void AgentCatalogStore::cache(const std::optional<std::string>& host,
                              proto::AgentReadinessResult result, Clock::time_point now) {
    cache_.insert_or_assign(host_key(host), CachedCatalog{std::move(result), now});
}

std::optional<proto::AgentReadinessResult> AgentCatalogStore::cached(
    const std::optional<std::string>& host, Clock::time_point now) const {
    const auto found = cache_.find(host_key(host));
    if (found == cache_.end() || now - found->second.stored > catalog_cache_lifetime) {
        return std::nullopt;
    }
    return found->second.result;
}

void AgentCatalogStore::invalidate(const std::optional<std::string>& host) {
    cache_.erase(host_key(host));
}

platform::Result<void> AgentCatalogStore::configure(const std::optional<std::string>& host,
                                                    std::string_view agent_id,
                                                    AgentPreference preference) {
    if (!valid_key(agent_id)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "agent id contains unsupported characters"));
    }
    if (host && !valid_key(*host)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "host id contains unsupported characters"));
    }
    if (preference.executable_path) {
        if (auto valid = validate_user_path(*preference.executable_path); !valid) return valid;
    }
    if (!valid_launch_args(preference.launch_args)) {
        return std::unexpected(Error::make(
            ErrorKind::invalid_input,
            "launch arguments must be at most 64 non-empty, NUL-free values of at most 4096 bytes"));
    }
    const std::filesystem::path file(path_);
    const std::filesystem::path folder = file.parent_path();
    if (folder.empty()) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "Agent configuration path has no parent"));
    }
    AgentTargets changed = targets_;
    changed[host_key(host)].insert_or_assign(std::string(agent_id), std::move(preference));
    const std::string text = rec::write_pretty(AgentConfigFile{version_, changed}) + "\n";
    if (auto made = platform::security::private_dir_all(folder.string()); !made) return made;
    const std::string temporary =
        (folder / (".agents-" + std::to_string(::getpid()) + "-" + thread_token() + ".tmp"))
            .string();
    auto written = [&]() -> platform::Result<void> {
        auto fd = platform::security::open_regular(temporary, true, true, false);
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (::ftruncate(fd->get(), 0) != 0) return platform::last_os_error();
        if (auto all = platform::write_all(fd->get(), text); !all) return all;
        if (auto synced = platform::full_sync(fd->get()); !synced) return synced;
        if (auto closed = platform::close_checked(std::move(*fd)); !closed) return closed;
        return platform::rename_file(temporary, path_);
    }();
    if (!written) {
        (void)platform::remove_file(temporary);
        return written;
    }
    (void)platform::sync_folder(folder.string());
    targets_ = std::move(changed);
    cache_.erase(host_key(host));
    return {};
}

platform::Result<void> validate_user_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.find('\0') != std::string_view::npos) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input,
                        "executable path must be non-empty, NUL-free, and at most 4096 bytes"));
    }
    if (!path.starts_with('/') && path != "~" && !path.starts_with("~/")) {
        return std::unexpected(Error::make(ErrorKind::invalid_input, std::string(not_normalized)));
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(start, slash - start);
        if (piece == "." || piece == "..") {
            return std::unexpected(
                Error::make(ErrorKind::invalid_input, std::string(not_normalized)));
        }
        start = slash + 1;
    }
    return {};
}

platform::Result<std::string> validate_executable(std::string_view path) {
    if (auto valid = validate_user_path(path); !valid) return std::unexpected(valid.error());
    std::filesystem::path expanded;
    if (path == "~" || path.starts_with("~/")) {
        const auto home = platform::home_dir();
        if (!home || home->empty()) {
            return std::unexpected(Error::make(ErrorKind::not_found, "HOME is not set"));
        }
        expanded = path == "~" ? std::filesystem::path(*home)
                               : std::filesystem::path(*home) / std::string(path.substr(2));
    } else {
        expanded = std::string(path);
    }
    if (!expanded.is_absolute()) {
        return std::unexpected(Error::make(ErrorKind::invalid_input,
                                           "executable path must be absolute or home-relative"));
    }
    if (!platform::launch::is_executable(expanded.string())) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "path is not an executable regular file"));
    }
    return platform::utf8::lossy(expanded.string());
}

ExecutableResolution resolve_local(std::string_view program,
                                   const std::optional<std::string>& configured) {
    ExecutableResolution resolution;
    const std::string search = local_path::search_path(std::nullopt);
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (!error) {
        auto found = platform::launch::find_executable(program, {{"PATH", search}}, cwd.string());
        if (found && platform::launch::is_executable(*found)) {
            resolution.detected_path = platform::utf8::lossy(*found);
        }
    }
    if (configured) {
        auto valid = validate_executable(*configured);
        if (valid) {
            resolution.configured_path = std::move(*valid);
        } else {
            resolution.configured_error = valid.error().message;
        }
    }
    return resolution;
}

}  // namespace pemu::engine::agent
