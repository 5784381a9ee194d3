/*
 * Runs one command to its end and collects its output, feeding it optional input meanwhile.
 * run_child starts the child with spawn_child, serves its pipes from a single poll loop so that
 * neither side waits for ever on a full pipe, and reaps the child once they are all closed.
 * write_some_to_pipe and drain_once each make one transfer per round. A deadline, when given,
 * covers the whole run; passing it, or a failure in the loop, kills and reaps the child before the
 * error is returned.
 */
#include "pemu/platform/child_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/processes.hpp"

namespace pemu::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One write to a pipe whose reader may be gone: the SIGPIPE it raises is
// blocked and taken back, so only the EPIPE error remains. A SIGPIPE that
// was already waiting stays for whoever expects it.
Result<std::size_t> write_some_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    // A standard signal does not queue: a SIGPIPE already pending and the one from this write
    // would merge into one, and taking that back would lose the earlier one.
    const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    // The signal has to be taken while it is still blocked; restoring the mask first would deliver
    // it.
    if (error == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (n < 0) return os_error(error);
    return static_cast<std::size_t>(n);
}

// Appends what one read gives; false once the pipe has ended.
Result<bool> drain_once(int fd, std::string& into, std::size_t cap, bool& dropped) {
    char buffer[65536];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN) return true;
        return last_os_error();
    }
    if (n == 0) return false;
    const auto got = static_cast<std::size_t>(n);
    // Bytes past the cap are still read, so a full pipe does not stall the child, but they are not
    // kept: with cap 10 and 8 bytes stored, a read of 5 finds room 2, appends 2 and sets dropped.
    const std::size_t room = into.size() < cap ? cap - into.size() : 0;
    into.append(buffer, std::min(got, room));
    if (got > room) dropped = true;
    return true;
}

}  // namespace

bool ChildRun::succeeded() const noexcept {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

int ChildRun::exit_code() const noexcept {
    // Real exit codes lie in 0 to 255, so -1 can only mean a child that did not exit normally.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Result<ChildRun> run_child(ChildCommand command, const ChildRunOptions& options) {
    // The caller's stream modes are overridden here. A stderr_fd still takes precedence in
    // spawn_child, and run.err then stays empty.
    command.stdin_mode = options.input ? Stdio::pipe : Stdio::null;
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::pipe;
    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;

    auto started = spawn_child(command);
    if (!started) return std::unexpected(started.error());
    ChildProcess child = std::move(*started);
    // A session leader's pid is also its group's id, so the kill can reach descendants still in
    // that group.
    const bool own_group = command.new_session;
    auto kill_and_reap = [&] {
        if (own_group) {
            (void)processes::signal_group(child.pid(), SIGKILL);
        } else {
            (void)child.kill(SIGKILL);
        }
        (void)child.wait();
    };
    auto timed_out = [&]() -> Result<ChildRun> {
        kill_and_reap();
        return fail(ErrorKind::timed_out, "command timed out");
    };

    ChildRun run;
    UniqueFd in = std::move(child.stdin_pipe());
    UniqueFd out = std::move(child.stdout_pipe());
    UniqueFd err = std::move(child.stderr_pipe());
    std::string_view pending = options.input.value_or(std::string_view{});
    if (in && pending.empty()) in.reset();
    if (in) {
        // A blocking write of more than the pipe can hold would keep this loop from draining the
        // output the child may be stuck on.
        if (auto made = poll::set_nonblocking(in, true); !made) {
            kill_and_reap();
            return std::unexpected(made.error());
        }
    }

    while (in || out || err) {
        pollfd fds[3];
        nfds_t count = 0;
        int in_index = -1, out_index = -1, err_index = -1;
        if (in) {
            in_index = static_cast<int>(count);
            fds[count++] = pollfd{in.get(), POLLOUT, 0};
        }
        if (out) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out.get(), POLLIN, 0};
        }
        if (err) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err.get(), POLLIN, 0};
        }
        int timeout = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return timed_out();
            timeout = poll_timeout_ms(left, true);
        }
        const int ready = poll::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const Error failure = Error::from_errno(errno);
            kill_and_reap();
            return std::unexpected(failure);
        }
        if (ready == 0) continue;  // the deadline check above answers

        if (in_index >= 0 && fds[in_index].revents != 0) {
            auto wrote = write_some_to_pipe(in.get(), pending);
            if (!wrote) {
                // EAGAIN leaves the bytes for a later round. Another error, such as EPIPE from a
                // child that stopped reading, is only recorded, and the output is still collected.
                if (wrote.error().os_error != EAGAIN) {
                    run.input_error = wrote.error();
                    in.reset();
                }
            } else {
                pending.remove_prefix(*wrote);
                if (pending.empty()) in.reset();
            }
        }
        for (auto [index, fd, text, cap, dropped] :
             {std::tuple{out_index, &out, &run.out, options.stdout_cap, &run.out_dropped},
              std::tuple{err_index, &err, &run.err, options.stderr_cap, &run.err_dropped}}) {
            // Non-zero revents includes a hang-up; the read then gives the remaining bytes or the
            // end of the stream.
            if (index < 0 || fds[index].revents == 0) continue;
            auto more = drain_once(fd->get(), *text, cap, *dropped);
            if (!more) {
                kill_and_reap();
                return std::unexpected(more.error());
            }
            if (!*more) fd->reset();
        }
    }

    if (!deadline) {
        auto status = child.wait();
        if (!status) return std::unexpected(status.error());
        run.wait_status = *status;
        return run;
    }
    // Both outputs have ended; the child normally exits at the same moment,
    // and one that lingers still answers to the deadline.
    for (;;) {
        // The status is asked for before the clock, so a child that has already exited counts as
        // finished even when the deadline has just passed.
        auto status = child.try_wait();
        if (!status) return std::unexpected(status.error());
        if (status->has_value()) {
            run.wait_status = **status;
            return run;
        }
        if (Clock::now() >= *deadline) return timed_out();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace pemu::platform
