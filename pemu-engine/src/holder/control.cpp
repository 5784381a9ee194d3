// The "control" lane of a held session: accepts one connection at a time on
// the session socket, answers its one request, and parks the listener on the
// reactor after 500 ms without connections.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/term/replies.hpp"

namespace pemu::engine::holder {

namespace {

namespace procs = platform::processes;

constexpr int accept_wait_ms = 500;
// A client that connects and never writes must not hold up the session's
// later requests for ever.
constexpr auto request_read_limit = std::chrono::seconds(5);

constexpr std::string_view signal_text = "signal requires a valid sig";
constexpr std::string_view resize_text = "resize requires cols/rows >= 2";
constexpr std::string_view write_text = "write requires base64 data";
constexpr std::string_view input_version_text = "unsupported Holder input stream version";
constexpr std::string_view output_version_text = "unsupported Holder output stream version";
constexpr std::string_view finished_text = "holder has finished";

HolderResponse failure(std::string text) {
    HolderResponse reply;
    reply.ok = false;
    reply.error = std::move(text);
    return reply;
}

HolderResponse success() {
    HolderResponse reply;
    reply.ok = true;
    return reply;
}

HolderStat current_stat_without_identity(Shared& session) {
    auto pty = session.pty.lock();
    HolderStat stat;
    stat.child_pid = session.child_pid;
    stat.alive = !session.finished.load() && procs::send_signal(session.child_pid, 0).has_value();
    if (auto size = pty->size()) {
        stat.cols = size->cols;
        stat.rows = size->rows;
    }
    if (auto group = pty->foreground_pgid()) stat.foreground_pid = static_cast<std::int32_t>(*group);
    stat.log_offset = session.log_end.load();
    stat.epoch_offset = session.epoch_offset;
    stat.secret_input = pty->secret_input();
    return stat;
}

HolderResponse serve_stat(Shared& session, const HolderRequest& request) {
    HolderStat stat;
    if (!session.child_identity) {
        stat = current_stat_without_identity(session);
    } else {
        auto checked = pty::process_identity::inspect_with(
            *session.child_identity, [&](pid_t) { return current_stat_without_identity(session); });
        if (checked) {
            stat = *checked;
            stat.child_identity = session.child_identity;
        } else {
            stat = current_stat_without_identity(session);
            // A live process under the child's pid that is not the child is
            // never presented as the child.
            if (!stat.alive) stat.child_identity = session.child_identity;
        }
    }
    if (request.line_probe.value_or(false)) {
        auto pty = session.pty.lock();
        stat.awaiting_line = pty->job_awaits_line();
    }
    HolderResponse reply = success();
    reply.stat = std::move(stat);
    return reply;
}

HolderResponse serve_signal(Shared& session, const HolderRequest& request) {
    const auto invalid = [] { return failure(HolderError::invalid_request(std::string(signal_text)).display()); };
    if (!request.sig || *request.sig < 1 || *request.sig > 31) return invalid();
    const auto local = platform::signals::from_wire(*request.sig);
    if (!local) return invalid();
    HolderResponse reply = success();
    if (*local == SIGKILL) {
        session.kill_requested.store(true);
        reply.tree = process_tree::signal(session.child_pid, SIGKILL);
    } else if (*local == SIGCONT) {
        std::vector<HolderProcessSample> frozen;
        {
            auto list = session.frozen.lock();
            frozen = *list;
        }
        reply.tree = process_tree::resume(session.child_pid, frozen);
        auto list = session.frozen.lock();
        if (session.guard) session.guard->send_all('c', *list);
        list->clear();
    } else {
        auto tree = process_tree::signal(session.child_pid, *local);
        if (*local == SIGSTOP) {
            auto list = session.frozen.lock();
            if (session.guard) session.guard->send_all('c', *list);
            *list = tree;
            if (session.guard) session.guard->send_all('s', *list);
        }
        reply.tree = std::move(tree);
    }
    return reply;
}

HolderResponse serve_resize(Shared& session, const HolderRequest& request) {
    if (!request.cols || !request.rows || *request.cols < 2 || *request.rows < 2) {
        return failure(HolderError::invalid_request(std::string(resize_text)).display());
    }
    auto pty = session.pty.lock();
    (void)pty->resize_with_pixels(*request.cols, *request.rows, 0, 0);
    return success();
}

HolderResponse serve_write(Shared& session, const HolderRequest& request) {
    std::optional<std::string> bytes;
    if (request.data) bytes = term::base64_decode(*request.data);
    if (!bytes) return failure(HolderError::invalid_request(std::string(write_text)).display());
    auto written = write_pty(session, *bytes);
    if (!written) return failure(HolderError::transport(std::move(written.error().message)).display());
    return success();
}

HolderResponse dispatch(Shared& session, const HolderRequest& request) {
    switch (request.op) {
        case HolderOperation::stat:
            return serve_stat(session, request);
        case HolderOperation::signal:
            return serve_signal(session, request);
        case HolderOperation::kill_tree:
            session.kill_requested.store(true);
            process_tree::kill_tree(session.child_pid);
            return success();
        case HolderOperation::resize:
            return serve_resize(session, request);
        case HolderOperation::write:
            return serve_write(session, request);
        case HolderOperation::stream:
        case HolderOperation::output_stream:
            break;
    }
    return failure(HolderError::rejected("operation not available on this holder").display());
}

// `stream`: the reply, then the connection belongs to an input lane.
void serve_stream(const std::shared_ptr<Shared>& session, const HolderRequest& request,
                  platform::UniqueFd connection) {
    const auto version = request.stream_version.value_or(0);
    if (version != 1 && version != 2) {
        (void)socket::write_json_line(connection.get(), failure(std::string(input_version_text)));
        return;
    }
    HolderResponse reply = success();
    reply.stream_version = version;
    if (!socket::write_json_line(connection.get(), reply)) return;
    start_input_stream(session, std::move(connection));
}

void serve_output_stream(const std::shared_ptr<Shared>& session, const HolderRequest& request,
                         platform::UniqueFd connection) {
    if (request.stream_version.value_or(0) != 1) {
        (void)socket::write_json_line(connection.get(), failure(std::string(output_version_text)));
        return;
    }
    if (session->finished.load()) {
        (void)socket::write_json_line(connection.get(), failure(std::string(finished_text)));
        return;
    }
    subscribe(session, request.resume_from, std::move(connection));
}

void serve_connection(const std::shared_ptr<Shared>& shared, platform::UniqueFd connection) {
    Shared& session = *shared;
    // Only the holder's own user may drive its session.
    auto peer = platform::peer_credentials(connection.get());
    if (!peer || peer->uid != ::geteuid()) return;
    (void)platform::poll::set_nonblocking(connection, false);
    auto line = socket::read_line(connection.get(), platform::Clock::now() + request_read_limit);
    if (!line) {
        if (line.error().timed_out) return;
        (void)socket::write_json_line(connection.get(),
                                      failure(HolderError::transport(line.error().message).display()));
        return;
    }
    auto request = socket::decode_line<HolderRequest>(*line);
    if (request && request->op == HolderOperation::stream) {
        serve_stream(shared, *request, std::move(connection));
        return;
    }
    if (request && request->op == HolderOperation::output_stream) {
        serve_output_stream(shared, *request, std::move(connection));
        return;
    }
    HolderResponse reply = request ? dispatch(session, *request) : failure(request.error().display());
    (void)socket::write_json_line(connection.get(), reply);
}

void serve_control(const std::weak_ptr<Shared>& weak);

// Under "accept": true when the lane may end (parked, or nothing to accept).
bool park_control(const std::shared_ptr<Shared>& session, AcceptState& state) {
    auto* reactor = platform::Reactor::shared();
    if (!reactor) return false;
    std::shared_ptr<platform::UniqueFd> listener;
    {
        auto slot = session->listener.lock();
        listener = *slot;
    }
    if (!listener) return true;
    std::weak_ptr<Shared> weak = session;
    const int fd = listener->get();
    auto id = reactor->when_readable(fd, [weak, listener] {
        auto woken = weak.lock();
        if (!woken) return;
        auto parked = woken->accept.lock();
        parked->parked.reset();
        if (parked->closed) return;
        if (spawn_control(woken)) return;
        std::this_thread::sleep_for(lane_retry);
        (void)park_control(woken, *parked);
    });
    if (!id) return false;
    state.parked = *id;
    return true;
}

std::string_view delay_text(std::chrono::milliseconds delay) {
    if (delay == std::chrono::milliseconds(100)) return "100ms";
    if (delay == std::chrono::milliseconds(10)) return "10ms";
    return "1s";
}

void serve_control(const std::weak_ptr<Shared>& weak) {
    for (;;) {
        auto session = weak.lock();
        if (!session || session->finished.load()) return;
        std::shared_ptr<platform::UniqueFd> listener;
        {
            auto slot = session->listener.lock();
            listener = *slot;
        }
        if (!listener) return;
        const int listener_fd = listener->get();
        auto accepted = platform::stream_socket::accept(listener_fd);
        if (accepted) {
            serve_connection(session, std::move(*accepted));
            continue;
        }
        const int error = accepted.error().os_error;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            session.reset();
            pollfd waiter{listener_fd, POLLIN, 0};
            const auto ready = platform::poll::poll_retrying(&waiter, 1, accept_wait_ms);
            if (!ready || *ready != 0) continue;
            session = weak.lock();
            if (!session) return;
            auto state = session->accept.lock();
            if (state->closed) return;
            if (park_control(session, *state)) return;
            continue;
        }
        const auto delay = platform::stream_socket::accept_retry_delay(error);
        platform::diagnostic("accept: " + accepted.error().message + "; retrying in " +
                             std::string(delay_text(delay)));
        session.reset();
        std::this_thread::sleep_for(delay);
    }
}

}  // namespace

platform::Result<void> spawn_control(const std::shared_ptr<Shared>& session) {
    std::weak_ptr<Shared> weak = session;
    return spawn_lane(session->spec.session_id, "control", [weak] { serve_control(weak); });
}

}  // namespace pemu::engine::holder
