// The end of a held session: wait for the child, kill what is left of its
// group, drain the last output, append the exit marker, close every stream,
// remove the session's files and tell the host, in this order.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/process_watch.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::holder {

namespace {

namespace procs = platform::processes;

constexpr auto exit_poll = std::chrono::milliseconds(250);
constexpr int unknown_exit_code = 255;

// The exit watch's wake-up: only starts the lane.
void wake_exit(const std::shared_ptr<Shared>& session) {
    if (spawn_lane(session->spec.session_id, "exit", [session] { finish(session); })) return;
    std::this_thread::sleep_for(lane_retry);
    if (!watch_exit(session)) {
        pemu::telemetry::record("holder.exit_unwatchable", pemu::telemetry::Level::warn,
                          {{"session", pemu::telemetry::Value::text(session_field(*session))}});
    }
}

// Blocks until the direct child has ended, leaving it unreaped so that its
// pid and group cannot be reused meanwhile.
void wait_for_end(pid_t child, platform::UniqueFd exit_fd) {
    for (;;) {
        if (exit_fd) {
            auto ended = platform::wait_pidfd(exit_fd.get(), std::nullopt);
            exit_fd.reset();
            if (ended) return;
        }
        auto ended = procs::child_has_ended(child);
        if (ended && *ended) return;
        if (ended) {
            auto pidfd = platform::open_pidfd(child);
            if (pidfd) {
                exit_fd = std::move(*pidfd);
                continue;
            }
            if (pidfd.error().kind == platform::ErrorKind::not_found) return;
        }
        std::this_thread::sleep_for(exit_poll);
    }
}

HolderExitStatus from_exit(const pty::Exit& exit) {
    if (exit.kind == pty::Exit::Kind::signal) {
        const int wire = platform::signals::to_wire(exit.value).value_or(exit.value);
        return {HolderExitReason::signaled, std::nullopt, wire};
    }
    return {HolderExitReason::exited, exit.value, std::nullopt};
}

// A detached child is not ours to reap: its leader's watch tells when it
// ended (probing the pid when the watch fails) and the job runner's record
// how.
HolderExitStatus wait_detached(pty::DetachedLeader& leader) {
    if (auto exit = leader.wait()) return from_exit(*exit);
    return {HolderExitReason::exited, unknown_exit_code, std::nullopt};
}

HolderExitStatus reap(pid_t child) {
    auto status = procs::wait_for_child(child);
    // A status that cannot be collected is not a success.
    if (!status) return {HolderExitReason::exited, unknown_exit_code, std::nullopt};
    return from_exit(pty::Exit::from_wait_status(*status));
}

void drain_pty(Shared& session) {
    auto pty = session.pty.lock();
    auto reader = pty->writer();
    if (!reader) return;
    (void)platform::poll::set_nonblocking(reader->fd(), true);
    std::vector<char> buffer(pump_buffer_bytes);
    for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        if (!n) {
            if (n.error().kind == platform::ErrorKind::interrupted) continue;
            break;
        }
        if (*n == 0) break;
        append_log(session, std::string_view(buffer.data(), *n));
    }
}

}  // namespace

platform::Result<void> watch_exit(const std::shared_ptr<Shared>& session) {
    if (auto* reactor = platform::Reactor::shared()) {
        auto slot = session->exit_watch.lock();
        if (*slot) {
            auto id = reactor->when_readable(slot->get(), [session] { wake_exit(session); });
            if (id) return {};
        }
    }
    return spawn_lane(session->spec.session_id, "exit", [session] { finish(session); });
}

void finish(std::shared_ptr<Shared> session) {
    // 1. The exit descriptor.
    platform::UniqueFd exit_fd;
    {
        auto slot = session->exit_watch.lock();
        exit_fd = std::move(*slot);
    }
    const pid_t child = session->child_pid;
    std::shared_ptr<pty::DetachedLeader> leader;
    {
        auto pty = session->pty.lock();
        leader = pty->detached_leader();
    }

    // 2. The child's end.
    std::optional<HolderExitStatus> detached_status;
    if (leader) {
        exit_fd.reset();
        detached_status = wait_detached(*leader);
    } else {
        wait_for_end(child, std::move(exit_fd));
    }

    // 3. What is left of the group, frozen processes included.
    {
        auto frozen = session->frozen.lock();
        (void)process_tree::kill_stragglers(child, *frozen);
        if (session->guard) {
            session->guard->send_all('c', *frozen);
            session->guard->release_group(child);
        }
        frozen->clear();
    }

    // 4. Reap.
    const HolderExitStatus status = detached_status ? *detached_status : reap(child);

    // 5. Once only.
    if (session->finished.exchange(true)) return;

    // 6.
    if (pemu::telemetry::is_enabled()) {
        const auto runtime = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - session->started);
        pemu::telemetry::record(
            "holder.exit", pemu::telemetry::Level::info,
            {{"session", pemu::telemetry::Value::text(session_field(*session))},
             {"code", status.code ? pemu::telemetry::Value::i64(*status.code) : pemu::telemetry::Value::null()},
             {"signal",
              status.signal ? pemu::telemetry::Value::i64(*status.signal) : pemu::telemetry::Value::null()},
             {"runtime_s", pemu::telemetry::Value::u64(static_cast<std::uint64_t>(runtime.count()))}});
    }

    // 7. A pump waiting in poll wakes up.
    (void)platform::write_all(session->wake.write.get(), std::string_view("\x01", 1));

    // 8. Every input stream ends; a lane blocked in a read sees end of file.
    {
        std::vector<std::weak_ptr<InputStream>> streams;
        {
            auto list = session->input_streams.lock();
            streams.swap(*list);
        }
        for (const auto& weak : streams) {
            if (auto stream = weak.lock()) (void)platform::stream_socket::shutdown_both(stream->fd.get());
        }
    }

    // 9. The pump stops and is joined; one stuck in a blocking read is
    //    interrupted until it has gone.
    std::optional<std::thread> pump;
    {
        auto lane = session->pump.lock();
        lane->closed = true;
        if (lane->parked) {
            if (auto* reactor = platform::Reactor::shared()) reactor->cancel(*lane->parked);
            lane->parked.reset();
        }
        pump = std::move(lane->thread);
        lane->thread.reset();
    }
    if (pump && pump->joinable()) {
        if (pump->get_id() == std::this_thread::get_id()) {
            // Left detached: the pump is ending the session itself and
            // cannot join its own thread.
            pump->detach();
        } else {
            while (session->reader_blocking.load()) {
                procs::interrupt_thread(pump->native_handle(), SIGURG);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The pump clears the flag as it leaves its blocking mode.
            }
            pump->join();
        }
    }

    // 10. The last output, before the marker.
    drain_pty(*session);

    // 11. The marker, durably.
    {
        auto log = session->log.lock();
        const std::string marker = HolderExitMarker::encode(status);
        if (!marker.empty()) (void)log->append(marker);
        (void)log->sync();
        session->log_end.store(log->end());
    }
    session->log_changed.notify_all();

    // 12. Every output stream ends once its queue is drained.
    close_subscribers(*session);

    // 13. The session's files; the child record stays for the daemon.
    (void)platform::remove_file(session->spec.socket_path);
    (void)platform::remove_file(session->spec.pid_file_path);

    // 14.-15. No more connections.
    {
        auto accept = session->accept.lock();
        accept->closed = true;
        if (accept->parked) {
            if (auto* reactor = platform::Reactor::shared()) reactor->cancel(*accept->parked);
            accept->parked.reset();
        }
    }
    {
        auto listener = session->listener.lock();
        if (*listener && **listener) {
            (void)platform::stream_socket::shutdown_both((*listener)->get());
        }
        listener->reset();
    }

    // 16.-17. The host's action runs last.
    std::optional<HolderServer::OnFinish> on_finish;
    {
        auto slot = session->on_finish.lock();
        on_finish = std::move(*slot);
        slot->reset();
    }
    session.reset();
    if (on_finish && *on_finish) (*on_finish)();
}

}  // namespace pemu::engine::holder
