#include "pemu/remote/state.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "pemu/remote/build.hpp"
#include "pemu/remote/digest.hpp"

namespace pemu::remote {
namespace {

constexpr std::string_view not_normalized = "state path must be absolute and normalized";
constexpr std::string_view bad_identifier =
    "identifier must be 1..=128 ASCII alphanumeric, '.', '_' or '-' bytes";
// A runtime folder this long leaves no room for "/<32 digits>.sock" within
// the 108 bytes of a socket address.
constexpr std::size_t runtime_dir_limit = 62;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::unexpected<Error> os_failure() { return std::unexpected(Error::from_errno(errno)); }

Result<platform::UniqueFd> open_private(const std::string& path, int flags) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    return platform::open_file(path, flags | O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace

bool is_normalized_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (path.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

std::string join_path(std::string_view base, std::string_view leaf) {
    if (base.empty()) return std::string(leaf);
    std::string out(base);
    if (out.back() != '/') out += '/';
    out += leaf;
    return out;
}

std::string parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || path == "/") return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? std::string("/") : std::string(parent);
}

std::string file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    const auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    return std::string(name);
}

bool is_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<> validate_identifier(std::string_view text) {
    if (!is_identifier(text)) return fail(ErrorKind::invalid_input, std::string(bad_identifier));
    return {};
}

Result<std::string> home_dir() {
    auto home = env("HOME");
    if (!home) return fail(ErrorKind::not_found, "HOME is not set");
    if (!is_normalized_path(*home))
        return fail(ErrorKind::invalid_input, std::string(not_normalized));
    return *home;
}

Result<std::string> install_root() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    std::string root = join_path(join_path(join_path(join_path(*home, ".cache"), "pemu"), "bin"),
                                 std::string(protocol_folder));
    if (!is_normalized_path(root))
        return fail(ErrorKind::invalid_input, std::string(not_normalized));
    return root;
}

Result<StateLayout> state_layout() {
    std::string root;
    if (auto dir = env("PEMU_REMOTE_STATE_DIR")) {
        root = *dir;
    } else if (auto xdg = env("XDG_STATE_HOME")) {
        root = join_path(*xdg, "pemu");
    } else {
        auto home = home_dir();
        if (!home) return std::unexpected(home.error());
        root = join_path(join_path(join_path(*home, ".local"), "state"), "pemu");
    }
    return state_layout_at(root);
}

Result<StateLayout> state_layout_at(const std::string& root) {
    if (!is_normalized_path(root))
        return fail(ErrorKind::invalid_input, std::string(not_normalized));
    StateLayout layout{root, join_path(root, "sessions"), join_path(root, "launch-locks")};
    for (const std::string* dir : {&layout.root, &layout.sessions, &layout.launch_locks}) {
        if (auto ok = create_private_dir_all(*dir); !ok) return std::unexpected(ok.error());
    }
    return layout;
}

std::string runtime_dir() {
    if (auto xdg = env("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && xdg->front() == '/') {
        std::string chosen = join_path(*xdg, "pemu");
        if (chosen.size() < runtime_dir_limit) return chosen;
    }
    // An empty TMPDIR means the default, as the daemon's attach script's
    // ${TMPDIR:-/tmp} has it: both ends must name the same folder.
    auto tmp = env("TMPDIR");
    const std::string base = tmp && !tmp->empty() ? *tmp : std::string("/tmp");
    return join_path(base, "pemu-remote-" + std::to_string(::getuid()));
}

std::string short_digest(std::string_view session_id) {
    return sha256_hex(session_id).substr(0, 32);
}

Result<SessionPaths> session_paths(const StateLayout& layout, std::string_view session_id) {
    if (auto ok = validate_identifier(session_id); !ok) return std::unexpected(ok.error());
    const std::string runtime = runtime_dir();
    if (auto ok = create_private_dir_all(runtime); !ok) return std::unexpected(ok.error());
    const std::string digest = short_digest(session_id);
    const std::string dir = join_path(layout.sessions, session_id);
    return SessionPaths{
        .session_dir = dir,
        .socket = join_path(runtime, digest + ".sock"),
        .holder_lock = join_path(dir, "holder.lock"),
        .launch_lock = join_path(layout.launch_locks, digest + ".lock"),
        .session_json = join_path(dir, "session.json"),
        .auth_sha256 = join_path(dir, "auth.sha256"),
        .output_log = join_path(dir, "output.log"),
        .holder_log = join_path(dir, "holder.log"),
        .holder_start = join_path(dir, "holder-start.json"),
    };
}

Result<> reject_symlink(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts) {
        if (facts.error().os_error == ENOENT) return {};
        return std::unexpected(facts.error());
    }
    if (facts->symlink) {
        return fail(ErrorKind::permission_denied, "refusing to follow a symlink in remote state");
    }
    return {};
}

Result<> ensure_private_ancestors(const std::string& path) {
    const std::string parent = parent_path(path);
    if (parent.empty() || parent == "/") return {};
    if (!platform::files::facts_following(parent)) {
        if (auto ok = ensure_private_ancestors(parent); !ok) return ok;
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return os_failure();
    }
    auto facts = platform::files::facts_no_follow(parent);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->directory) {
        return fail(ErrorKind::permission_denied,
                    "state path ancestor is a symlink or non-directory");
    }
    return {};
}

Result<> create_private_dir_all(const std::string& path) {
    if (!is_normalized_path(path))
        return fail(ErrorKind::invalid_input, std::string(not_normalized));
    if (auto ok = ensure_private_ancestors(path); !ok) return ok;
    auto facts = platform::files::facts_no_follow(path);
    if (facts) {
        if (!facts->directory) {
            return fail(ErrorKind::permission_denied, "state path is not a directory");
        }
        if (auto changed = platform::change_mode(path, 0700); !changed) return std::unexpected(changed.error());
        // A folder someone else made (under a shared temporary folder) stays
        // open to them whatever its mode; only our own will do.
        if (facts->owner != ::geteuid()) {
            return fail(ErrorKind::permission_denied, "state path is not owned by this user");
        }
        return {};
    }
    if (facts.error().os_error != ENOENT) return std::unexpected(facts.error());
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return create_private_dir_all(path);
        return os_failure();
    }
    return {};
}

Result<platform::UniqueFd> create_new_private_file(const std::string& path) {
    return open_private(path, O_EXCL);
}

Result<platform::UniqueFd> create_private_file(const std::string& path) {
    return open_private(path, O_TRUNC);
}

}  // namespace pemu::remote
