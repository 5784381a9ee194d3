// How a Holder starts: its two entry points, finding the agent's program and
// preparing the session (token, lock, socket, log, agent, guard, screen,
// session.json, checkpoint writer).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "holder/session_holder.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/holder.hpp"

namespace pemu::remote::holder {
namespace {

constexpr std::string_view default_search_path = "/usr/local/bin:/usr/bin:/bin";

bool executable_file(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    return facts && facts->regular && (facts->mode & 0111) != 0;
}

std::uint64_t unix_now_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Writes why a supervised Holder failed into holder.log; nothing when the
// path is a link, and errors while writing are dropped.
void record_supervised_failure(const std::string& holder_log, const Error& error) {
    if (!reject_symlink(holder_log)) return;
    auto file = platform::open_file(holder_log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!file) return;
    (void)platform::write_all(file->get(), "supervised Holder failed: " + error.message + "\n");
}

Result<> prepare_and_run(const HolderStart& start, const StateLayout& layout) {
    auto holder = SessionHolder::prepare(start, layout);
    if (!holder) return std::unexpected(holder.error());
    return holder->run();
}

}  // namespace

Result<std::vector<std::string>> resolve_agent_argv(
    const std::vector<std::string>& argv, const std::vector<proto::EnvironmentVariable>& env) {
    if (argv.empty()) return fail(ErrorKind::invalid_input, "argv is empty");
    if (argv.front().find('/') != std::string::npos) return argv;
    std::string_view search = default_search_path;
    for (const auto& variable : env) {
        if (variable.name == "PATH") search = variable.value;
    }
    while (true) {
        const std::size_t colon = search.find(':');
        const std::string_view dir = search.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = join_path(dir, argv.front());
            if (executable_file(candidate)) {
                std::vector<std::string> resolved = argv;
                resolved.front() = std::move(candidate);
                return resolved;
            }
        }
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return fail(ErrorKind::not_found, "Agent executable was not found on the captured remote PATH");
}

Result<> run_from_stdin(int in_fd) {
    auto start = read_json_request<HolderStart>(in_fd, holder_start_limit);
    if (!start) return std::unexpected(start.error());
    if (auto ok = start->request.validate(); !ok) {
        return fail(ErrorKind::invalid_input, ok.error().display());
    }
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    return prepare_and_run(*start, *layout);
}

Result<> run_from_start_file(const std::string& identifier, const std::string& state_root) {
    if (auto ok = validate_identifier(identifier); !ok) return ok;
    auto layout = state_layout_at(state_root);
    if (!layout) return std::unexpected(layout.error());
    auto paths = session_paths(*layout, identifier);
    if (!paths) return std::unexpected(paths.error());

    auto outcome = [&]() -> Result<> {
        if (auto ok = reject_symlink(paths->holder_start); !ok) return ok;
        auto file = platform::open_file(paths->holder_start, O_RDONLY | O_NOFOLLOW);
        if (!file) return std::unexpected(file.error());
        auto start = [&]() -> Result<HolderStart> {
            auto bytes = read_request_bytes(file->get(), holder_start_limit);
            if (!bytes) return std::unexpected(bytes.error());
            return decode_request<HolderStart>(*bytes);
        }();
        // The record holds the token: it goes whether or not it could be read.
        file->reset();
        if (auto removed = platform::remove_file(paths->holder_start); !removed) {
            return std::unexpected(removed.error());
        }
        if (!start) return std::unexpected(start.error());
        if (start->request.session_id != identifier) {
            return fail(ErrorKind::permission_denied,
                        "supervised Holder start identity does not match");
        }
        return prepare_and_run(*start, *layout);
    }();
    if (!outcome) record_supervised_failure(paths->holder_log, outcome.error());
    return outcome;
}

SessionHolder::~SessionHolder() = default;

Result<SessionHolder> SessionHolder::prepare(const HolderStart& start, const StateLayout& layout) {
    const proto::LaunchRequest& request = start.request;
    SessionHolder h;
    h.start_ = start;

    auto paths = session_paths(layout, request.session_id);
    if (!paths) return std::unexpected(paths.error());
    h.paths_ = std::move(*paths);
    if (auto ok = create_private_dir_all(h.paths_.session_dir); !ok)
        return std::unexpected(ok.error());
    if (auto ok = bind_session_token(h.paths_, request.session_token); !ok) {
        return std::unexpected(ok.error());
    }
    auto lock = lock_exclusive(h.paths_.holder_lock);
    if (!lock) return std::unexpected(lock.error());
    h.holder_lock_ = std::move(*lock);

    if (auto ok = remove_stale_socket(h.paths_.socket); !ok) return std::unexpected(ok.error());
    auto listener = platform::stream_socket::listen_owner_only(h.paths_.socket);
    if (!listener) return std::unexpected(listener.error());
    h.listener_ = std::move(*listener);
    if (auto ok = platform::poll::set_nonblocking(h.listener_, true); !ok) {
        return std::unexpected(ok.error());
    }

    // The log opens before the agent runs, so a log that cannot be used ends
    // the start before the agent's program has done anything.
    auto log = RemoteOutputLog::open(h.paths_.output_log);
    if (!log) return std::unexpected(log.error());
    h.log_.emplace(std::move(*log));

    auto argv = resolve_agent_argv(request.argv, request.environment);
    if (!argv) return std::unexpected(argv.error());
    auto own_path = platform::current_executable_path();
    if (!own_path) return std::unexpected(own_path.error());

    pty::PtySpec spec(std::move(*argv), request.cwd);
    for (const auto& variable : request.environment)
        spec.env.emplace_back(variable.name, variable.value);
    spec.cols = request.cols;
    spec.rows = request.rows;
    auto spawned = pty::Pty::spawn(spec);
    if (!spawned) return std::unexpected(spawned.error());
    h.pty_.emplace(std::move(*spawned));

    auto guard = GuardHandle::spawn(*own_path, h.pty_->child_pid());
    if (!guard) {
        (void)h.pty_->kill_group(SIGTERM);
        (void)h.pty_->kill_group(SIGKILL);
        return fail(guard.error().kind,
                    "cannot start Agent process guard: " + guard.error().message);
    }
    h.guard_.emplace(std::move(*guard));

    h.apply_pty_size(request.cols, request.rows);

    auto reader = h.pty_->writer();
    if (!reader) return std::unexpected(reader.error());
    // Copies keep the descriptors past the streams.
    auto read_copy = platform::duplicate_fd(reader->fd());
    if (!read_copy) return std::unexpected(read_copy.error());
    h.pty_read_ = std::move(*read_copy);
    auto writer = h.pty_->writer();
    if (!writer) return std::unexpected(writer.error());
    auto write_copy = platform::duplicate_fd(writer->fd());
    if (!write_copy) return std::unexpected(write_copy.error());
    h.pty_write_ = std::move(*write_copy);
    if (auto ok = platform::poll::set_nonblocking(h.pty_read_, true); !ok) {
        return std::unexpected(ok.error());
    }
    auto pidfd = pty::pidfd_open(h.pty_->child_pid());
    if (!pidfd) return std::unexpected(pidfd.error());
    h.agent_pidfd_ = std::move(*pidfd);

    auto screen =
        request.keyboard_enhancements
            ? term::HeadlessScreen::new_with_keyboard_enhancements(request.cols, request.rows)
            : term::HeadlessScreen::new_screen(request.cols, request.rows);
    // The screen keeps the pictures its programs place, which clients read
    // back with image requests. Its notification side channel only answers
    // the status-record query, so that an agent here finds out, as it does
    // in a local session, that its status records are read; the records
    // themselves reach the daemon with the output.
    h.screen_.emplace(std::move(screen)
                          .with_notifications(true)
                          .with_inline_images()
                          .with_host_replies("pemu " + std::string(build_id.substr(0, 12))));

    SessionState& s = h.state_;
    s.session_id = request.session_id;
    s.session_incarnation = start.incarnation;
    s.holder_build_id = std::string(build_id);
    s.holder_pid = static_cast<std::uint32_t>(::getpid());
    s.process_state.value =
        proto::RemoteProcessRunning{static_cast<std::uint32_t>(h.pty_->child_pid())};
    if (const auto& identity = h.pty_->identity();
        identity && static_cast<pid_t>(identity->pid) == h.pty_->child_pid()) {
        s.child_identity = identity;
    }
    s.cols = request.cols;
    s.rows = request.rows;
    s.output_offset = h.log_->end_offset();
    s.persistence = request.persistence;
    s.created_at_unix_ms = unix_now_ms();
    h.checkpoint_offset_ = s.output_offset;
    h.reset_boundary_ = s.output_offset;
    if (auto ok = write_session_state(h.paths_.session_json, s); !ok)
        return std::unexpected(ok.error());

    // Every later write of session.json meets launches and stops on the
    // session's launch lock.
    auto checkpoint = pty::CheckpointWriter<SessionState>::create(
        "holder-checkpoint",
        [path = h.paths_.session_json,
         lock_path = h.paths_.launch_lock](const SessionState& state) -> Result<> {
            auto held = lock_blocking(lock_path);
            if (!held) return std::unexpected(held.error());
            return write_session_state(path, state);
        });
    if (!checkpoint) return std::unexpected(checkpoint.error());
    h.writer_.emplace(std::move(*checkpoint));

    h.raw_.reserve(raw_output_bytes);
    return h;
}

void SessionHolder::apply_pty_size(std::uint16_t cols, std::uint16_t rows) const {
    const auto pixels = [](std::uint16_t cells, std::uint32_t per) {
        return static_cast<std::uint16_t>(std::min<std::uint32_t>(cells * per, 65535));
    };
    (void)pty_->resize_with_pixels(cols, rows, pixels(cols, 16), pixels(rows, 34));
}

}  // namespace pemu::remote::holder
