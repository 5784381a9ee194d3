#pragma once
// Where the remote agent keeps what outlives one run on a host, and how it
// makes folders and files there: the state root (session folders, launch
// locks), the runtime folder (Holder sockets) and the install root (installed
// builds). Every folder is the user's own with mode 0700, every file 0600, and
// symbolic links are refused wherever remote state is opened. Nothing is
// cached between calls: each run resolves its paths from its environment.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

struct StateLayout {
    std::string root;
    std::string sessions;      // root/sessions: one folder per session id
    std::string launch_locks;  // root/launch-locks: one lock file per session
};

// The nine paths of one session, in this order.
struct SessionPaths {
    std::string session_dir;
    std::string socket;
    std::string holder_lock;
    std::string launch_lock;
    std::string session_json;
    std::string auth_sha256;
    std::string output_log;
    std::string holder_log;
    std::string holder_start;
};

// Absolute, without a ".." component ("." and repeated slashes pass).
bool is_normalized_path(std::string_view path);

// `base`/`leaf` as text; an empty base gives the bare leaf (a relative path,
// which the normalized-path checks then refuse).
std::string join_path(std::string_view base, std::string_view leaf);

// The path's parent by its text (trailing slashes ignored); empty for "/" and
// for a path with no slash.
std::string parent_path(std::string_view path);
// The last component (trailing slashes ignored); empty when there is none.
std::string file_name(std::string_view path);

// 1 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
bool is_identifier(std::string_view text);
Result<> validate_identifier(std::string_view text);

// The state root from the environment, prepared (root, sessions and
// launch-locks exist with mode 0700).
Result<StateLayout> state_layout();
Result<StateLayout> state_layout_at(const std::string& root);

// Checks the id, prepares the runtime folder and derives the paths; the
// session folder itself is not created.
Result<SessionPaths> session_paths(const StateLayout& layout, std::string_view session_id);

// The first 16 bytes of the id's SHA-256 as 32 lower-case hexadecimal digits:
// the name of a session's socket and launch lock.
std::string short_digest(std::string_view session_id);

// The runtime folder the Holder sockets live in (not created).
std::string runtime_dir();

Result<std::string> home_dir();
// home/.cache/pemu/bin/protocol-1 (not created).
Result<std::string> install_root();

// A symbolic link at the path fails; a missing path is fine. Only the last
// component is examined.
Result<> reject_symlink(const std::string& path);

// Makes the path an existing folder with mode 0700 owned by this user,
// creating missing ancestors (0700) on the way.
Result<> create_private_dir_all(const std::string& path);
// Examines the nearest existing ancestor and creates the missing ones.
Result<> ensure_private_ancestors(const std::string& path);

// Write-only, mode 0600, never through a symbolic link: a new file only, or
// a file created or truncated.
Result<platform::UniqueFd> create_new_private_file(const std::string& path);
Result<platform::UniqueFd> create_private_file(const std::string& path);

// ---- Who owns a session ----
// A Holder owns its session by an exclusive flock on holder.lock for its
// whole life; flock belongs to the open file description, so a second open
// of the same file conflicts even inside one process. Launches, stops and
// the Holder's session.json writes meet on the session's launch lock.

// Takes the lock without waiting; the descriptor carries it. Any failure to
// take it reads "a Holder already owns this session". Leaves the file 0600.
Result<platform::UniqueFd> lock_exclusive(const std::string& path);
// Whether another descriptor holds the lock now; a free lock is taken and
// dropped at once. A missing file is created empty with mode 0600.
Result<bool> probe_lock(const std::string& path);
// Polls for the lock every 10 ms at most; none once the deadline passed.
Result<std::optional<platform::UniqueFd>> lock_until(const std::string& path,
                                                     platform::Deadline deadline);
// Takes the lock, waiting as long as it takes.
Result<platform::UniqueFd> lock_blocking(const std::string& path);

// auth.sha256 holds the digest of the session token, never the token: made
// when missing, otherwise the token must match it.
Result<> bind_session_token(const SessionPaths& paths, const proto::SessionToken& token);
// Whether the token matches auth.sha256, which must exist.
Result<bool> verify_session_token(const SessionPaths& paths, const proto::SessionToken& token);
// The comparison both use: whole length, no early exit.
bool constant_time_equal(std::string_view stored, std::string_view digest) noexcept;

// Removes a socket an earlier Holder left at the path; anything else there
// (a link included, even to a socket) is refused and left in place.
Result<> remove_stale_socket(const std::string& path);

// Whether the pid names a live process (one of another user's counts).
bool process_exists(int pid) noexcept;

}  // namespace pemu::remote
