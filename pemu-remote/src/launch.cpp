// `launch`: one session id at a time (the launch lock), a live Holder reused
// only under its own token, otherwise the session folder reset and a fresh
// Holder started and waited for.

#include "pemu/remote/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "pemu/platform/child.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/persistence.hpp"
#include "pemu/remote/session_state.hpp"

namespace pemu::remote::holder {
namespace {

constexpr auto ready_limit = std::chrono::seconds(5);
constexpr auto ready_poll = std::chrono::milliseconds(10);
constexpr std::size_t holder_log_excerpt = 4096;
constexpr std::size_t incarnation_bytes = 16;

bool path_exists(const std::string& path) {
    return platform::files::facts_following(path).has_value();
}

std::optional<std::uint32_t> running_pid(const SessionState& state) {
    if (const auto* running = std::get_if<proto::RemoteProcessRunning>(&state.process_state.value))
        return running->pid;
    return std::nullopt;
}

proto::LaunchResult result_of(const SessionState& state) {
    return proto::LaunchResult{
        .session_id = state.session_id,
        .session_incarnation = state.session_incarnation,
        .holder_pid = state.holder_pid,
        .process_pid = running_pid(state).value_or(0),
        .persistence = state.persistence,
    };
}

// The live Holder of the session answers the launch, when it may.
Result<proto::LaunchResult> reuse_live(const proto::LaunchRequest& request,
                                       const SessionPaths& paths, const SessionState& state) {
    auto same_token = verify_session_token(paths, request.session_token);
    if (!same_token) return std::unexpected(same_token.error());
    if (!*same_token) {
        return fail(ErrorKind::permission_denied, "session token does not match the live Holder");
    }
    if (auto ok = check_holder_build(state.holder_build_id); !ok)
        return std::unexpected(ok.error());
    const auto pid = running_pid(state);
    if (!pid) {
        return fail(ErrorKind::already_exists,
                    "the requested session already exists and has exited");
    }
    if (!process_exists(static_cast<int>(*pid))) {
        return fail(ErrorKind::already_exists, "the requested Agent has exited");
    }
    return result_of(state);
}

void discard_start_file(const SessionPaths& paths) {
    (void)platform::remove_file(paths.holder_start);
}

// How the Holder was started, for the readiness wait.
struct Started {
    std::optional<platform::ChildProcess> child;  // a direct start only
};

Result<Started> start_supervised(const proto::LaunchRequest& request, const SessionPaths& paths,
                                 const StateLayout& layout, const std::string& own_path,
                                 const std::string& json, platform::UniqueFd holder_log) {
    if (auto ok = write_holder_start_file(paths.holder_start, json); !ok) {
        discard_start_file(paths);
        return std::unexpected(ok.error());
    }
    holder_log.reset();  // the supervised Holder does not inherit it
    auto started = persistence::start_supervised_holder(own_path, request.session_id, layout.root);
    // The start record holds the token and the whole environment: it never
    // outlives a start that did not happen.
    if (!started) {
        discard_start_file(paths);
        return std::unexpected(started.error());
    }
    if (!*started) {
        discard_start_file(paths);
        return fail(ErrorKind::unsupported,
                    "the detected transient user supervisor is no longer available");
    }
    return Started{};
}

Result<Started> start_direct(const std::string& own_path, const std::string& json,
                             const platform::UniqueFd& holder_log) {
    platform::ChildCommand command;
    command.program = own_path;
    command.args = {"__holder"};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_fd = holder_log.get();
    // Its own session and process group: the Holder must not go down with
    // the SSH session that launched it.
    command.new_session = true;
    auto child = platform::spawn_child(command);
    if (!child) return std::unexpected(child.error());
    if (!child->stdin_pipe()) {
        return fail(ErrorKind::broken_pipe, "Holder stdin is unavailable");
    }
    auto written = platform::write_all_to_pipe(child->stdin_pipe().get(), json);
    child->stdin_pipe().reset();  // the Holder reads to the end
    if (!written) return std::unexpected(written.error());
    return Started{std::move(*child)};
}

Result<proto::LaunchResult> wait_until_ready(const proto::LaunchRequest& request,
                                             const SessionPaths& paths,
                                             const std::string& incarnation, Started& started) {
    const auto deadline = std::chrono::steady_clock::now() + ready_limit;
    while (true) {
        if (auto state = load_session_state(paths.session_json);
            state && state->session_incarnation == incarnation && path_exists(paths.socket)) {
            if (running_pid(*state)) return result_of(*state);
            return fail(ErrorKind::other, "Holder child exited during launch");
        }
        if (started.child) {
            auto status = started.child->try_wait();
            if (!status) return std::unexpected(status.error());
            if (*status) {
                return fail(ErrorKind::other, "Holder exited during launch with " +
                                                  platform::describe_wait_status(**status) + ": " +
                                                  holder_log_head(paths.holder_log));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (started.child) {
                (void)platform::processes::signal_group(started.child->pid(), SIGKILL);
                (void)started.child->wait();
            } else {
                (void)persistence::stop_supervised_holder(request.session_id);
                discard_start_file(paths);
            }
            return fail(ErrorKind::timed_out, "Holder did not become ready within five seconds");
        }
        std::this_thread::sleep_for(ready_poll);
    }
}

}  // namespace

Result<proto::LaunchResult> launch(const proto::LaunchRequest& request,
                                   const std::string& own_path) {
    if (auto ok = request.validate(); !ok) {
        return fail(ErrorKind::invalid_input, ok.error().display());
    }
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto paths = session_paths(*layout, request.session_id);
    if (!paths) return std::unexpected(paths.error());
    if (auto ok = create_private_dir_all(paths->session_dir); !ok) {
        return std::unexpected(ok.error());
    }
    // Held until the launch returns: launches of one session id run one
    // after the other.
    auto launch_lock = lock_blocking(paths->launch_lock);
    if (!launch_lock) return std::unexpected(launch_lock.error());

    auto state = load_session_state(paths->session_json);
    auto holder_alive = probe_lock(paths->holder_lock);
    if (!holder_alive) return std::unexpected(holder_alive.error());
    if (*holder_alive) {
        if (state && path_exists(paths->socket)) return reuse_live(request, *paths, *state);
        // A live Holder whose record or socket went missing still owns its
        // token digest and output log: a reset would lose them and the new
        // Holder would stop on holder.lock anyway.
        return fail(ErrorKind::already_exists, "a Holder already owns this session");
    }

    if (auto ok = reset_session_files(*paths); !ok) return std::unexpected(ok.error());
    if (auto ok = bind_session_token(*paths, request.session_token); !ok) {
        return std::unexpected(ok.error());
    }
    auto incarnation = random_hex(incarnation_bytes);
    if (!incarnation) return std::unexpected(incarnation.error());
    auto holder_log = create_new_private_file(paths->holder_log);
    if (!holder_log) return std::unexpected(holder_log.error());
    auto json = encode_holder_start(request, *incarnation);
    if (!json) return fail(ErrorKind::invalid_data, json.error().message);

    auto started =
        request.persistence == proto::PersistenceCapability::user_supervisor
            ? start_supervised(request, *paths, *layout, own_path, *json, std::move(*holder_log))
            : start_direct(own_path, *json, *holder_log);
    if (!started) return std::unexpected(started.error());
    holder_log->reset();
    return wait_until_ready(request, *paths, *incarnation, *started);
}

Result<> check_holder_build(std::string_view holder_build_id) {
    if (holder_build_id.size() == build_id.size() && holder_build_id == build_id) return {};
    return fail(ErrorKind::invalid_data, "the live Holder uses Helper build " +
                                             std::string(holder_build_id) + "; this Helper is " +
                                             std::string(build_id));
}

Result<> reset_session_files(const SessionPaths& paths) {
    for (const std::string* path : {&paths.socket, &paths.session_json, &paths.auth_sha256,
                                    &paths.output_log, &paths.holder_log, &paths.holder_start}) {
        auto facts = platform::files::facts_no_follow(*path);
        if (!facts) {
            if (facts.error().os_error == ENOENT) continue;
            return std::unexpected(facts.error());
        }
        if (facts->regular || facts->socket) {
            if (auto ok = platform::remove_file(*path); !ok) return ok;
        } else if (facts->symlink) {
            return fail(ErrorKind::permission_denied, "refusing to reset a symlinked session path");
        } else {
            return fail(ErrorKind::permission_denied,
                        "refusing to reset an unexpected session path");
        }
    }
    return {};
}

Result<> write_holder_start_file(const std::string& path, std::string_view bytes) {
    // The session folder was made private with its ancestors checked; the
    // file itself is new, never reached through a link.
    auto file = create_new_private_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = platform::write_all(file->get(), bytes); !ok) return ok;
    return platform::full_sync(file->get());
}

std::string holder_log_head(const std::string& path) {
    std::string text;
    if (auto file = platform::open_file(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (auto bytes = platform::read_all(file->get(), holder_log_excerpt)) text = *bytes;
    }
    return std::string(platform::utf8::trim_white_space(platform::utf8::lossy(text)));
}

}  // namespace pemu::remote::holder
