#include "pemu/engine/held/output_source.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <thread>

#include "pemu/engine/held/echo_request.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine {

using namespace std::chrono_literals;

std::optional<int> OutputSource::wake_fd() const {
    if (!watcher_) return std::nullopt;
    return watcher_->user_wake_fd();
}

void OutputSource::open_if_due(std::uint64_t next) {
    if (!may_open_ || stream_) return;
    if (!reopen_ && !first_open_) return;
    auto opened = HolderOutputStream::open(socket_path_, next);
    if (!opened) {
        // The log serves this pass; the stream is tried again later.
        first_open_ = false;
    } else if (!*opened) {
        // The holder offers no stream: the log is polled from now on.
        may_open_ = false;
    } else {
        HolderOutputStream& fresh = **opened;
        stream_start_ = fresh.start_offset();
        held_pump_counters().stream_opens.fetch_add(1);
        if (fresh.resumed()) {
            stream_.emplace(std::move(fresh));
        } else {
            const std::uint64_t gap = stream_start_ > next ? stream_start_ - next : 0;
            if (gap <= stream_gap_limit) stream_.emplace(std::move(fresh));
            first_open_ = false;
        }
    }
    reopen_ = false;
}

void OutputSource::retry() {
    if (!stream_) reopen_ = true;
}

std::optional<OutputSource::Run> OutputSource::read_log(Shared& shared, std::uint64_t next) {
    LogRead got;
    {
        auto log = shared.log.lock();
        (void)log->refresh_from_disk();
        got = log->read(next, held_run_bytes);
    }
    if (got.bytes.empty()) return std::nullopt;
    run_ = std::move(got.bytes);
    held_pump_counters().log_runs.fetch_add(1);
    return Run{got.offset, run_, true};
}

std::optional<std::chrono::steady_clock::time_point> echo_watch_until(
    Shared& shared, std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point>& awaited) {
    std::chrono::steady_clock::time_point at;
    {
        auto slot = shared.echo_request.lock();
        const std::shared_ptr<EchoRequest>& request = *slot;
        if (!request || request->remaining != echo_publications) return std::nullopt;
        at = request->at;
    }
    if (now - at >= echo_watch || (awaited && *awaited == at)) return std::nullopt;
    awaited = at;
    return at + echo_watch;
}

OutputSource::StreamWait OutputSource::wait_for_stream_or_wake(
    std::chrono::steady_clock::duration wait) {
    namespace ss = platform::stream_socket;
    const std::array<int, 2> fds{stream_->descriptor(), watcher_->user_wake_fd()};
    auto ready = ss::poll_ready(std::span<const int>(fds),
                                POLLIN, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    if (!ready || (*ready)[1] == ss::Readiness::failed) return StreamWait::unusable;
    // A stream that failed is readable too: the read reports what happened.
    if ((*ready)[0] != ss::Readiness::not_ready) return StreamWait::readable;
    if ((*ready)[1] != ss::Readiness::ready) return StreamWait::quiet;
    (void)watcher_->queue().take_wake();
    return StreamWait::woken;
}

bool OutputSource::watch_for_echo(Shared& shared) {
    if (!stream_) return false;
    const auto until = echo_watch_until(shared, std::chrono::steady_clock::now(), awaited_echo_);
    if (!until) return false;
    // A plain poll each look: this loop allocates nothing.
    pollfd look{stream_->descriptor(), POLLIN, 0};
    while (std::chrono::steady_clock::now() < *until) {
        const auto seen = platform::poll::poll_retrying(&look, 1, 0);
        if (!seen || *seen != 0) break;
        std::this_thread::yield();
    }
    return true;
}

OutputSource::StreamRead OutputSource::read_stream(Shared& shared,
                                                   std::chrono::steady_clock::duration wait,
                                                   std::uint64_t next) {
    StreamRead read;
    if (!stream_) return read;
    if (watcher_ && stream_->buffered() == 0 && wait > std::chrono::steady_clock::duration::zero()) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        switch (wait_for_stream_or_wake(wait)) {
            case StreamWait::readable:
                wait = {};
                break;
            case StreamWait::quiet:
                return read;
            case StreamWait::unusable:
                break;
            case StreamWait::woken: {
                if (!watch_for_echo(shared)) return read;
                // Seen or not, the echo comes on the stream: a late one is
                // waited for there, not after a pass over everything else.
                wait = std::max(deadline - std::chrono::steady_clock::now(),
                                std::chrono::steady_clock::duration::zero());
                break;
            }
        }
    }
    auto got = stream_->next_run_into(std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                                      held_run_bytes, run_);
    if (!got) {
        close_stream();
        read.outcome = StreamRead::Outcome::broken;
        return read;
    }
    if (!*got || run_.empty()) return read;
    if (**got != next) {
        // Behind or ahead of what the pump has: the log fills the gap.
        close_stream();
        read.outcome = StreamRead::Outcome::out_of_step;
        return read;
    }
    held_pump_counters().stream_runs.fetch_add(1);
    read.outcome = StreamRead::Outcome::run;
    read.run = Run{**got, run_, false};
    return read;
}

void OutputSource::follow_replaced_log(Shared& shared) {
    watcher_->arm();
    shared.log.lock()->drop_read_handle();
}

void OutputSource::wait_for_stream_or_log(Shared& shared, std::chrono::milliseconds limit) {
    if (!watcher_ || !stream_) return;
    if (!watcher_->armed()) watcher_->arm();
    auto& queue = watcher_->queue();
    const int fd = stream_->descriptor();
    if (!queue.add_readable_once(fd)) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, 1000ms));
        return;
    }
    auto events = queue.wait(limit);
    queue.remove(fd);
    if (events && events->file_gone) follow_replaced_log(shared);
}

void OutputSource::wait_for_log(Shared& shared, std::chrono::milliseconds limit) {
    if (!watcher_) {
        std::this_thread::sleep_for(limit);
        return;
    }
    if (!watcher_->armed()) watcher_->arm();
    if (!watcher_->armed()) {
        std::this_thread::sleep_for(limit);
        return;
    }
    auto events = watcher_->queue().wait(limit);
    if (events && events->file_gone) follow_replaced_log(shared);
}

void OutputSource::drain_events(Shared& shared) {
    if (!watcher_) return;
    // A fired one-shot stays registered; it goes so the next wait can add
    // it again.
    if (stream_) watcher_->queue().remove(stream_->descriptor());
    // The log replaced while the pump slept: the next read opens the new
    // file.
    if (watcher_->drain_events()) shared.log.lock()->drop_read_handle();
}

std::optional<int> OutputSource::wake_descriptor() const {
    if (!watcher_) return std::nullopt;
    return watcher_->descriptor();
}

bool OutputSource::ready_to_park() {
    if (!watcher_ || !stream_) return false;
    if (!watcher_->armed()) watcher_->arm();
    auto& queue = watcher_->queue();
    const int fd = stream_->descriptor();
    queue.remove(fd);
    return queue.add_readable_once(fd).has_value();
}

void OutputSource::release_idle_buffers() {
    run_ = std::string();
    if (stream_) stream_->release_idle_buffer();
}

void OutputSource::close_stream() {
    if (stream_ && watcher_) watcher_->queue().remove(stream_->descriptor());
    stream_.reset();
}

void OutputSource::release() {
    close_stream();
    run_ = std::string();
    watcher_.reset();
}

}  // namespace pemu::engine
