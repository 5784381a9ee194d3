// The Holder's event loop: output from the agent to the log, the screen and
// the controller; input from the controller to the agent; grid pacing;
// checkpoints; the agent's end and the session's stop.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "holder/session_holder.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"

namespace pemu::remote::holder {
namespace {

// The query a program makes to learn whether the host answers colour
// queries; a controller that cannot answer must not see the Holder's own
// reply reach the agent as if it had come from it.
constexpr std::string_view host_query_reply = "\x1b]7501;?\x1b\\";

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "wait status: " + std::to_string(status);
}

bool guard_succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

proto::Frame offset_frame(std::uint8_t type, std::uint64_t offset, std::string_view bytes = {}) {
    proto::Frame frame{type, {}};
    frame.payload.reserve(8 + bytes.size());
    put_u64(frame.payload, offset);
    frame.payload.insert(frame.payload.end(), bytes.begin(), bytes.end());
    return frame;
}

std::uint64_t plus_one(std::uint64_t value) { return value == UINT64_MAX ? value : value + 1; }

int timeout_until(std::optional<Instant> deadline, Instant now) {
    if (!deadline) return -1;
    if (*deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return static_cast<int>(std::min<long long>(left, platform::max_poll_timeout_ms));
}

}  // namespace

void SessionHolder::checkpoint() { (void)writer_->submit(state_); }

std::optional<Instant> SessionHolder::next_grid_deadline() const {
    if (!first_unsent_) return std::nullopt;
    const Instant cap = *first_unsent_ + grid_pace;
    const Instant paced = last_flush_ ? *last_flush_ + grid_pace : *first_unsent_;
    const Instant quiet = (last_output_ ? *last_output_ : *first_unsent_) + grid_quiet;
    return std::min(cap, std::max(paced, quiet));
}

// ---- input ----

Result<> SessionHolder::queue_input(std::string_view bytes, bool typed) {
    if (bytes.empty()) return {};
    if (input_.size() - input_written_ + bytes.size() > input_queue_limit) {
        return fail(ErrorKind::would_block, "pending input queue is full");
    }
    if (input_written_ == input_.size()) {
        input_.clear();
        input_written_ = 0;
    }
    input_.append(bytes);
    if (typed) input_received_ += bytes.size();
    echo_ = 2;
    foreground_due_ = Clock::now() + input_foreground_recheck;
    return flush_input();
}

Result<> SessionHolder::flush_input() {
    while (input_written_ < input_.size()) {
        const auto written = platform::write_some(
            pty_write_.get(), std::string_view(input_).substr(input_written_));
        if (!written) {
            const int number = written.error().os_error;
            if (number == EAGAIN || number == EWOULDBLOCK) return {};
            // The agent's side of the terminal is gone: nobody will read
            // this input, and typing after the agent's end must not end
            // the session the final screen is still served from.
            if (number == EIO && !pty_read_) {
                input_.clear();
                input_written_ = 0;
                return {};
            }
            return std::unexpected(Error::from_errno(number, "PTY input write"));
        }
        if (*written == 0) return fail(ErrorKind::write_zero, "PTY input write returned zero");
        input_written_ += *written;
    }
    input_.clear();
    input_written_ = 0;
    return {};
}

void SessionHolder::forward_replies() {
    std::string replies = screen_->take_replies();
    if (replies.empty()) return;
    if (controller_ && controller_->accepted && !controller_->query_replies) {
        for (std::size_t at = replies.find(host_query_reply); at != std::string::npos;
             at = replies.find(host_query_reply, at)) {
            replies.erase(at, host_query_reply.size());
        }
    }
    if (replies.empty() || !pty_write_) return;
    if (input_.size() - input_written_ + replies.size() > input_queue_limit) return;
    if (input_written_ == input_.size()) {
        input_.clear();
        input_written_ = 0;
    }
    input_.append(replies);
    (void)flush_input();
}

// ---- output ----

Result<> SessionHolder::read_pty() {
    std::string& buffer = pty_buffer_;
    std::size_t total = 0;
    const Instant started = Clock::now();
    while (total < pty_read_budget && Clock::now() - started < pty_read_window) {
        const auto got = platform::read_some(pty_read_.get(), buffer.data(), pty_read_budget - total);
        if (!got) {
            const int number = got.error().os_error;
            if (number == EAGAIN || number == EWOULDBLOCK) break;
            if (number != EIO) return std::unexpected(Error::from_errno(number, "PTY read"));
        }
        const std::size_t n = got ? *got : 0;
        if (n == 0) {
            // The agent's side is gone: the terminal has nothing more to say.
            pty_read_.reset();
            break;
        }
        total += static_cast<std::size_t>(n);
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const std::uint64_t chunk_offset = log_->end_offset();
        if (auto appended = log_->append(chunk); !appended)
            return std::unexpected(appended.error());
        state_.output_offset = log_->end_offset();
        const Instant now = Clock::now();
        if (!first_unsent_) first_unsent_ = now;
        screen_->feed(chunk);
        forward_replies();
        last_output_ = now;
        if (controller_) {
            if (raw_.empty()) raw_offset_ = chunk_offset;
            raw_.append(chunk);
            if (raw_.size() >= raw_output_bytes) {
                if (auto ok = flush_output_frame(); !ok) return ok;
            }
        }
        if (state_.output_offset - checkpoint_offset_ >= checkpoint_every) {
            checkpoint();
            checkpoint_offset_ = state_.output_offset;
        }
    }
    return {};
}

Result<> SessionHolder::flush_output_frame() {
    if (raw_.empty()) return {};
    std::string bytes;
    bytes.reserve(raw_output_bytes);
    bytes.swap(raw_);
    return send_to_controller(offset_frame(proto::frame_type::output, raw_offset_, bytes));
}

Result<> SessionHolder::send_grid_update() {
    if (echo_ > 0) --echo_;
    first_unsent_.reset();
    last_flush_ = Clock::now();
    screen_->settle();
    if (!controller_) return {};
    proto::GridUpdate update = screen_->grid_update(false);
    state_.snapshot_sequence = plus_one(state_.snapshot_sequence);
    if (update.full) {
        return send_to_controller(
            proto::GridSnapshot{state_.snapshot_sequence, grid_modes(), std::move(update)});
    }
    return send_to_controller(
        proto::GridDelta{state_.snapshot_sequence, grid_modes(), std::move(update)});
}

Result<> SessionHolder::send_snapshot(AttachClient& client) {
    client.keyboard = screen_->input_keyboard_state();
    client.seeded = AttachClient::Seeded{state_.session_incarnation, state_.snapshot_sequence,
                                         reset_generation_, reset_boundary_};
    screen_->settle();
    proto::GridUpdate update = screen_->grid_update(true);
    return send(client,
                proto::GridSnapshot{state_.snapshot_sequence, grid_modes(), std::move(update)});
}

Result<> SessionHolder::send_to_controller(proto::RemoteMessage message) {
    if (!controller_) return {};
    AttachClient& c = *controller_;
    c.keyboard = screen_->input_keyboard_state();
    c.seeded = AttachClient::Seeded{state_.session_incarnation, state_.snapshot_sequence,
                                    reset_generation_, reset_boundary_};
    if (!check_keyboard_gate(c)) {
        send_fatal_error(c, "enhanced_keyboard_required",
                         "active enhanced keyboard modes require enhanced-keyboard-v1");
        close_controller();
        return {};
    }
    if (auto sent = send(c, std::move(message)); !sent) {
        close_controller();
        return sent;
    }
    if (c.queued() <= client_queue_limit) return {};
    if (c.written > 0) {
        // A frame is half on the wire: the stream cannot be cut cleanly.
        close_controller();
        return {};
    }
    c.queue.clear();
    c.written = 0;
    if (auto sent = send(c, proto::RemoteError{"slow_client_reseed",
                                               "incremental output was discarded; applying a fresh "
                                               "terminal snapshot",
                                               false});
        !sent) {
        close_controller();
        return sent;
    }
    state_.snapshot_sequence = plus_one(state_.snapshot_sequence);
    if (auto sent = send_snapshot(c); !sent) {
        close_controller();
        return sent;
    }
    return {};
}

Result<> SessionHolder::replay_output(AttachClient& client, std::optional<std::uint64_t> from) {
    const std::uint64_t end = log_->end_offset();
    if (!from || *from >= end) return {};
    const std::uint64_t floor = end > replay_window ? end - replay_window : 0;
    std::uint64_t at = std::max(*from, floor);
    if (auto ok = send(client, offset_frame(proto::frame_type::notify_reset, at)); !ok) return ok;
    while (at < end) {
        auto chunk = log_->read_from(at, raw_output_bytes);
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->bytes.empty()) break;
        if (auto ok =
                send(client, offset_frame(proto::frame_type::output, chunk->offset, chunk->bytes));
            !ok) {
            return ok;
        }
        at = chunk->offset + chunk->bytes.size();
    }
    return send(client, offset_frame(proto::frame_type::notify_reset_end, end));
}

Result<> SessionHolder::reset_terminal(AttachClient& client, bool clear) {
    if (client.queued() > client_queue_limit) {
        return fail(ErrorKind::would_block, "reset output queue is full");
    }
    if (reset_generation_ == UINT64_MAX) {
        return fail(ErrorKind::other, "terminal reset generation exhausted");
    }
    if (state_.snapshot_sequence == UINT64_MAX) {
        return fail(ErrorKind::other, "terminal sequence exhausted");
    }
    if (auto ok = flush_output_frame(); !ok) return ok;
    if (clear) {
        screen_->feed("\x1b[H\x1b[2J");
        (void)screen_->clear_scrollback();
        (void)screen_->take_replies();
    } else {
        screen_->reset();
    }
    reset_generation_ += 1;
    reset_boundary_ = state_.output_offset;
    state_.snapshot_sequence += 1;
    first_unsent_.reset();
    return send_snapshot(client);
}

// ---- the agent's end ----

Result<> SessionHolder::reap_agent() {
    guard_->release();
    auto status = guard_->wait();
    if (!status) return std::unexpected(status.error());
    guard_.reset();
    if (!guard_succeeded(*status)) {
        return fail(ErrorKind::other,
                    "Agent process guard exited with " + describe_status(*status));
    }
    auto exit = pty_->wait();
    if (!exit) return std::unexpected(exit.error());
    agent_pidfd_.reset();
    agent_reaped_ = true;
    exit_ = *exit;
    return {};
}

Result<> SessionHolder::guard_died() {
    auto status = guard_->try_wait();
    if (!status) return std::unexpected(status.error());
    if (!*status) return {};
    guard_->release();
    guard_.reset();
    (void)pty_->kill_group(SIGKILL);
    (void)pty_->wait_timeout(std::chrono::seconds(5));
    return fail(ErrorKind::other,
                "Agent process guard exited unexpectedly with " + describe_status(**status));
}

Result<> SessionHolder::report_exit() {
    exit_reported_ = true;
    if (auto ok = flush_output_frame(); !ok) return ok;
    if (first_unsent_) {
        if (auto ok = send_grid_update(); !ok) return ok;
    }
    proto::RemoteProcessExited exited;
    if (exit_->kind == pty::Exit::Kind::signal) {
        exited.signal = exit_->value;
    } else {
        exited.code = exit_->value;
    }
    state_.process_state.value = exited;
    state_.output_offset = log_->end_offset();
    if (auto ok = log_->sync_data(); !ok) return ok;
    // A reader that sees ProcessExit must find the exit in session.json.
    if (auto ok = writer_->submit(state_); !ok) return ok;
    if (auto ok = writer_->flush(); !ok) return ok;
    return send_to_controller(proto::ProcessExit{exited.code, exited.signal});
}

void SessionHolder::check_foreground() {
    if (!controller_ || controller_->minor < 5) {
        if (foreground_due_ && *foreground_due_ <= Clock::now()) foreground_due_.reset();
        return;
    }
    const std::optional<pid_t> now = pty_ ? pty_->foreground_pgid() : std::nullopt;
    if (!foreground_sent_ || now != foreground_) {
        foreground_ = now;
        foreground_sent_ = true;
        std::optional<std::int32_t> pid;
        if (now) pid = static_cast<std::int32_t>(*now);
        (void)send_to_controller(proto::ForegroundProcess{pid});
    }
    const Instant t = Clock::now();
    if (!agent_reaped_ && now && *now != pty_->child_pid()) {
        foreground_due_ = t + foreground_recheck;
    } else if (foreground_due_ && *foreground_due_ <= t) {
        foreground_due_.reset();
    }
}

// ---- the loop ----

Result<> SessionHolder::run() {
    enum Slot { listener, notify, pty, agent, guard, controller, pending, count };
    while (true) {
        // 1. How long poll may wait.
        const Instant now = Clock::now();
        std::optional<Instant> wake;
        const auto earliest = [&](std::optional<Instant> t) {
            if (t && (!wake || *t < *wake)) wake = t;
        };
        if (auto grid = next_grid_deadline()) earliest(echo_ > 0 ? now : *grid);
        earliest(foreground_due_);
        if (stopping_) {
            earliest(kill_deadline_);
            earliest(drain_deadline_);
        }
        const int timeout = timeout_until(wake, now);

        std::array<pollfd, count> fds{};
        for (auto& p : fds) p.fd = -1;
        fds[listener] = {listener_.get(), POLLIN, 0};
        fds[notify] = {writer_->notify_fd(), POLLIN, 0};
        if (pty_read_) {
            fds[pty] = {pty_read_.get(), POLLIN, 0};
            if (input_written_ < input_.size()) fds[pty].events |= POLLOUT;
        }
        if (agent_pidfd_) fds[agent] = {agent_pidfd_.get(), POLLIN, 0};
        if (guard_ && !agent_reaped_) fds[guard] = {guard_->pidfd(), POLLIN, 0};
        if (controller_) {
            fds[controller] = {controller_->socket.get(), POLLIN, 0};
            if (controller_->queued() > 0) fds[controller].events |= POLLOUT;
        }
        if (pending_) fds[pending] = {pending_->socket.get(), POLLIN, 0};

        // 2. Wait.
        if (auto polled = platform::poll::poll_once(fds.data(), fds.size(), timeout); !polled) {
            if (polled.error().kind == ErrorKind::interrupted) continue;
            return std::unexpected(Error::from_errno(polled.error().os_error, "poll"));
        }
        const auto ready = [&](Slot s, short events) {
            return fds[s].fd >= 0 &&
                   (fds[s].revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0;
        };

        // 3. The checkpoint writer failed.
        if (ready(notify, POLLIN)) {
            if (auto ok = writer_->check(); !ok) return ok;
        }
        // 4. New connections.
        if (ready(listener, POLLIN)) {
            if (auto ok = accept_clients(); !ok) return ok;
        }
        // 5. Output and input on the terminal.
        if (ready(pty, POLLIN)) {
            if (auto ok = read_pty(); !ok) return ok;
        }
        if (fds[pty].fd >= 0 && (fds[pty].revents & POLLOUT) != 0 && pty_write_) {
            if (auto ok = flush_input(); !ok) return ok;
        }
        // 6. The agent exited.
        if (ready(agent, POLLIN)) {
            if (auto ok = reap_agent(); !ok) return ok;
        }
        // 7. The guard died first.
        if (guard_ && !agent_reaped_ && ready(guard, POLLIN)) {
            if (auto ok = guard_died(); !ok) return ok;
        }
        // 8. The controller.
        if (controller_ && ready(controller, POLLIN)) {
            auto outcome = handle_client_input(*controller_);
            if (!outcome) return std::unexpected(outcome.error());
            if (outcome->closed) {
                (void)flush_client(*controller_);  // what was queued for it, as far as it goes
                close_controller();
            }
        }
        if (controller_ && fds[controller].fd == controller_->socket.get() &&
            (fds[controller].revents & POLLOUT) != 0) {
            if (auto ok = flush_controller(); !ok) return ok;
        }
        // 9. The pending client.
        if (pending_ && ready(pending, POLLIN) && fds[pending].fd == pending_->socket.get()) {
            auto outcome = handle_client_input(*pending_);
            if (!outcome) return std::unexpected(outcome.error());
            if (outcome->closed) {
                (void)flush_client(*pending_);
                pending_.reset();
            } else if (pending_->accepted) {
                promote_pending();
                if (auto ok = flush_controller(); !ok) return ok;
            }
        }
        // 10. Grid pacing: the update after input goes at once.
        if (auto grid = next_grid_deadline(); grid && (echo_ > 0 || Clock::now() >= *grid)) {
            if (auto ok = flush_output_frame(); !ok) return ok;
            if (auto ok = send_grid_update(); !ok) return ok;
        }
        // 11. The agent's end, once its output has all been read.
        if (!pty_read_ && exit_ && !exit_reported_) {
            if (auto ok = report_exit(); !ok) return ok;
        }
        // 12. Who is in front.
        check_foreground();
        // 13. The stop.
        if (stopping_) {
            if (!agent_reaped_ && kill_deadline_ && Clock::now() >= *kill_deadline_) {
                (void)pty_->kill_group(SIGKILL);
                kill_deadline_.reset();
            }
            if (agent_reaped_ && exit_reported_ && !pty_read_) {
                if (!drain_deadline_) drain_deadline_ = Clock::now() + final_drain;
                if (auto ok = flush_controller(); !ok) return ok;
                if (!controller_ || controller_->queued() == 0 ||
                    Clock::now() >= *drain_deadline_) {
                    return {};
                }
            }
        }
        if (auto ok = flush_controller(); !ok) return ok;
    }
}

}  // namespace pemu::remote::holder
