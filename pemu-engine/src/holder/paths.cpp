#include "pemu/engine/holder/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "holder/text.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine {
namespace {

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;
constexpr mode_t shared_parent_mode = 01777;
constexpr mode_t holders_mode = 0700;

std::string join(const std::string& folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::string(name)).string();
}

HolderError unsafe(const std::string& folder) {
    return HolderError::transport(
        "create holders directory: directory ownership or permissions are unsafe: " + folder);
}

HolderError creation_failed(const platform::Error& error) {
    return HolderError::transport("create holders directory: " + error.message);
}

// Creates one folder with `mode` unless something already stands there.
HolderResult<void> make_if_absent(const std::string& folder, mode_t mode) {
    auto made = platform::files::make_directory(folder, mode);
    if (!made && made.error().os_error != EEXIST) return std::unexpected(creation_failed(made.error()));
    return {};
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = fnv_offset_basis;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= fnv_prime;
    }
    return hash;
}

std::string safe_directory(std::string_view folder) {
    std::string text = holder_text::lossy_utf8(folder);
    if (text.size() > 1 && text.back() == '/') {
        while (!text.empty() && text.back() == '/') text.pop_back();
    }
    if (text.size() <= holders_folder_max_bytes) return text;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fnv1a_64(text)));
    std::string out(holders_fallback_parent);
    out += '/';
    out += hex;
    return out;
}

HolderResult<std::string> prepare_holders_directory(std::string_view folder) {
    namespace files = platform::files;
    std::string directory = safe_directory(folder);
    const std::string parent(holders_fallback_parent);
    const bool fallback = directory.size() > parent.size() &&
                          directory.compare(0, parent.size(), parent) == 0 &&
                          directory[parent.size()] == '/';
    if (!fallback) {
        auto made = platform::private_files::create_dir_all(directory);
        if (!made) return std::unexpected(creation_failed(made.error()));
        return directory;
    }

    // The shared parent: made world-writable and sticky like /tmp itself so
    // every user can hold a folder there, and trusted only when it is a real
    // folder of root or of this user.
    if (auto made = make_if_absent(parent, shared_parent_mode); !made) {
        return std::unexpected(made.error());
    }
    auto parent_facts = files::facts_no_follow(parent);
    if (!parent_facts) return std::unexpected(creation_failed(parent_facts.error()));
    if (parent_facts->symlink || !parent_facts->directory ||
        (parent_facts->owner != 0 && parent_facts->owner != files::effective_uid())) {
        return std::unexpected(unsafe(parent));
    }

    // This user's folder: another user could have made it first to plant a
    // manager socket, so it must be ours, owner-only and not a link.
    if (auto made = make_if_absent(directory, holders_mode); !made) {
        return std::unexpected(made.error());
    }
    auto facts = files::facts_no_follow(directory);
    if (!facts) return std::unexpected(creation_failed(facts.error()));
    if (facts->symlink || !facts->directory || facts->owner != files::effective_uid() ||
        facts->mode != holders_mode) {
        return std::unexpected(unsafe(directory));
    }
    return directory;
}

HolderPaths::HolderPaths(std::string_view holders_folder, std::string session_id)
    : directory_(safe_directory(holders_folder)), session_id_(std::move(session_id)) {}

std::string HolderPaths::pid_file() const { return join(directory_, session_id_ + ".pid"); }

std::string HolderPaths::child_record() const {
    std::filesystem::path path(pid_file());
    path.replace_extension("child");
    return path.string();
}

HolderManagerPaths::HolderManagerPaths(std::string_view holders_folder)
    : directory_(safe_directory(holders_folder)) {}

std::string HolderManagerPaths::socket() const { return join(directory_, "manager-v2.sock"); }
std::string HolderManagerPaths::pid_file() const { return join(directory_, "manager-v2.pid"); }
std::string HolderManagerPaths::lock_file() const { return join(directory_, "manager-v2.lock"); }

bool HolderManagerPaths::is_manager_socket(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    if (p.extension() != ".sock") return false;
    const std::string stem = p.stem().string();
    return stem.size() >= 9 && stem.starts_with("manager-v") && platform::utf8::valid(stem);
}

}  // namespace pemu::engine
