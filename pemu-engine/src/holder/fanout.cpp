// Output fan-out of a held session: every chunk the pump reads goes to each
// subscriber's frame queue, and a per-subscriber "output" lane writes the
// frames to its connection, first replaying from the log what a resuming
// client missed, so that each byte arrives once, in order.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::holder {

namespace {

namespace ss = platform::stream_socket;
using Clock = std::chrono::steady_clock;

constexpr auto offer_wait = std::chrono::milliseconds(500);
constexpr auto writer_idle = std::chrono::milliseconds(2000);
constexpr auto log_wait = std::chrono::milliseconds(500);
constexpr auto dense_output = std::chrono::microseconds(100);
constexpr std::size_t send_buffer_bytes = 262'144;
constexpr std::size_t write_buffer_bytes = 262'144;
constexpr std::size_t frame_header_bytes = 12;

void append_header(std::string& out, std::uint64_t offset, std::size_t length) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(offset >> shift));
    const auto len = static_cast<std::uint32_t>(length);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
}

// One frame on the offering thread, never waiting for room: `none` when the
// socket took nothing; the rest of a frame it took in part is sent in full
// (within the offer's wait), since nothing else may come between.
FrameQueue::Sent send_lone_frame(int fd, std::uint64_t offset, std::string_view bytes) {
    std::string frame;
    frame.reserve(frame_header_bytes + bytes.size());
    append_header(frame, offset, bytes.size());
    frame.append(bytes);
    const auto* data = reinterpret_cast<const std::uint8_t*>(frame.data());
    auto took = ss::send_now(fd, std::span<const std::uint8_t>(data, frame.size()));
    if (!took) return FrameQueue::Sent::failed;
    if (!*took || **took == 0) return FrameQueue::Sent::none;
    if (**took == frame.size()) return FrameQueue::Sent::all;
    const auto rest = std::string_view(frame).substr(**took);
    if (!ss::send_all_until(fd, rest, Clock::now() + offer_wait)) return FrameQueue::Sent::failed;
    return FrameQueue::Sent::all;
}

void remove_subscriber(Shared& session, const FrameQueue* queue) {
    auto output = session.output.lock();
    std::erase_if(output->subscribers, [&](const OutputSubscriber& s) { return s.queue.get() == queue; });
}

// Frames into a 256 KiB buffer, sent when it fills or on flush.
class FrameWriter {
  public:
    explicit FrameWriter(int fd) : fd_(fd) { buffer_.reserve(write_buffer_bytes + frame_header_bytes); }
    bool put(std::uint64_t offset, std::string_view bytes) {
        append_header(buffer_, offset, bytes.size());
        buffer_.append(bytes);
        return buffer_.size() < write_buffer_bytes || flush();
    }
    bool flush() {
        if (buffer_.empty()) return true;
        const bool sent = ss::send_all(fd_, buffer_).has_value();
        buffer_.clear();
        return sent;
    }

  private:
    int fd_;
    std::string buffer_;
};

platform::Result<void> spawn_writer(const std::shared_ptr<Shared>& session, OutputSubscriber subscriber,
                                    std::uint64_t start, std::uint64_t end);

void write_output(const std::weak_ptr<Shared>& weak, const OutputSubscriber& subscriber,
                  std::uint64_t start, std::uint64_t end) {
    FrameQueue& queue = *subscriber.queue;
    FrameWriter writer(subscriber.link->socket.get());
    auto finish_subscriber = [&] {
        (void)writer.flush();
        queue.close();
        subscriber.link->finish();
        if (auto session = weak.lock()) remove_subscriber(*session, &queue);
    };

    // The missing range, from the log; the pump numbers chunks before the
    // log lane writes them, so the newest bytes may still be on their way.
    while (start < end) {
        auto session = weak.lock();
        if (!session) return finish_subscriber();
        LogRead read;
        {
            auto log = session->log.lock();
            while (start >= log->end()) {
                if (queue.is_closed() || session->finished.load()) {
                    log.unlock();
                    return finish_subscriber();
                }
                session->log_changed.wait_for(log.native(), log_wait);
            }
            read = log->read(start, static_cast<std::size_t>(std::min<std::uint64_t>(end - start, max_output_frame)));
        }
        // Bytes the log no longer holds leave a gap: the client resumes anew.
        if (read.offset != start || read.bytes.empty()) return finish_subscriber();
        if (!writer.put(start, read.bytes) || !writer.flush()) return finish_subscriber();
        queue.note_progress();
        start += read.bytes.size();
    }

    const bool can_park = platform::Reactor::shared() != nullptr;
    std::optional<Clock::time_point> last_frame;
    for (;;) {
        OutputFrame frame;
        if (can_park) {
            const auto got = queue.pop_within(writer_idle, frame);
            if (got == FrameQueue::Pop::closed) return finish_subscriber();
            if (got == FrameQueue::Pop::timed_out) {
                // The pump starts a new lane with its next offer.
                if (queue.park_writer()) {
                    if (!writer.flush()) {
                        queue.close();
                        subscriber.link->finish();
                    }
                    return;
                }
                continue;
            }
        } else {
            auto popped = queue.pop();
            if (!popped) return finish_subscriber();
            frame = std::move(*popped);
        }
        for (;;) {
            const auto now = Clock::now();
            if (!writer.put(frame.offset, frame.bytes)) return finish_subscriber();
            const bool dense = last_frame && now - *last_frame < dense_output;
            last_frame = now;
            auto next = queue.try_pop();
            if (!next && dense) next = queue.linger(dense_output);
            if (!next) {
                if (!writer.flush()) return finish_subscriber();
                break;
            }
            frame = std::move(*next);
        }
    }
}

platform::Result<void> spawn_writer(const std::shared_ptr<Shared>& session, OutputSubscriber subscriber,
                                    std::uint64_t start, std::uint64_t end) {
    std::weak_ptr<Shared> weak = session;
    return spawn_lane(session->spec.session_id, "output",
                      [weak, subscriber, start, end] { write_output(weak, subscriber, start, end); });
}

void watch_peer(const std::weak_ptr<Shared>& weak, const OutputSubscriber& subscriber);

// The client sent something or went away: it sends nothing after its request,
// so anything readable is discarded and an end of stream ends the subscriber.
void peer_readable(const std::weak_ptr<Shared>& weak, const OutputSubscriber& subscriber) {
    {
        std::lock_guard lock(subscriber.link->peer_watch);
        subscriber.link->watch.reset();
    }
    std::array<char, 64> scratch{};
    for (;;) {
        auto got = ss::receive_before(subscriber.link->socket.get(), scratch, Clock::now());
        if (got && !*got) {
            if (!subscriber.queue->is_closed()) watch_peer(weak, subscriber);
            return;
        }
        if (got && **got > 0) continue;
        if (!got && got.error().kind == platform::ErrorKind::interrupted) continue;
        break;  // end of stream or an error
    }
    if (!subscriber.queue->close()) return;  // a running writer ends it
    subscriber.link->finish();
    auto session = weak.lock();
    if (!session) return;
    // The reactor thread never waits for a busy subscriber list.
    if (auto output = session->output.try_lock()) {
        std::erase_if((*output)->subscribers,
                      [&](const OutputSubscriber& s) { return s.queue == subscriber.queue; });
        return;
    }
    (void)spawn_lane(session->spec.session_id, "output",
                     [session, queue = subscriber.queue] { remove_subscriber(*session, queue.get()); });
}

void watch_peer(const std::weak_ptr<Shared>& weak, const OutputSubscriber& subscriber) {
    auto* reactor = platform::Reactor::shared();
    if (!reactor) return;
    std::lock_guard lock(subscriber.link->peer_watch);
    auto id = reactor->when_readable(subscriber.link->socket.get(),
                                     [weak, subscriber] { peer_readable(weak, subscriber); });
    if (id) subscriber.link->watch = *id;
}

}  // namespace

void SubscriberLink::finish() {
    {
        std::lock_guard lock(peer_watch);
        if (watch) {
            if (auto* reactor = platform::Reactor::shared()) reactor->cancel(*watch);
            watch.reset();
        }
    }
    (void)ss::shutdown_both(socket.get());
}

void broadcast(const std::shared_ptr<Shared>& session, std::string_view chunk) {
    std::uint64_t offset = 0;
    std::vector<OutputSubscriber> subscribers;
    {
        auto output = session->output.lock();
        offset = output->end;
        output->end += chunk.size();
        subscribers = output->subscribers;
    }
    bool pruned = false;
    for (const auto& subscriber : subscribers) {
        std::optional<Clock::time_point> pacing_since;
        for (;;) {
            const int fd = subscriber.link->socket.get();
            const auto result = subscriber.queue->offer_or_send(
                offset, chunk, offer_wait,
                [fd](std::uint64_t at, std::string_view bytes) { return send_lone_frame(fd, at, bytes); });
            if (result == FrameQueue::Offer::stalled) {
                // A slow reader paces the child; it is dropped only once the
                // session is over or being killed.
                if (session->finished.load() || session->kill_requested.load()) {
                    pemu::telemetry::record("holder.subscriber_dropped", pemu::telemetry::Level::warn,
                                      {{"session", pemu::telemetry::Value::text(session_field(*session))},
                                       {"offset", pemu::telemetry::Value::u64(offset)}});
                    if (subscriber.queue->close()) subscriber.link->finish();
                    pruned = true;
                    break;
                }
                if (!pacing_since) pacing_since = Clock::now() - offer_wait;
                continue;
            }
            if (result == FrameQueue::Offer::closed) {
                if (subscriber.queue->close()) subscriber.link->finish();
                pruned = true;
            } else if (result == FrameQueue::Offer::wake_writer) {
                if (!spawn_writer(session, subscriber, offset, offset)) {
                    subscriber.queue->close();
                    subscriber.link->finish();
                    pruned = true;
                }
            }
            if (pacing_since && result != FrameQueue::Offer::closed) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - *pacing_since).count();
                pemu::telemetry::record("holder.output_paced", pemu::telemetry::Level::info,
                                  {{"session", pemu::telemetry::Value::text(session_field(*session))},
                                   {"offset", pemu::telemetry::Value::u64(offset)},
                                   {"ms", pemu::telemetry::Value::f64(std::round(ms * 100.0) / 100.0)}});
            }
            break;
        }
    }
    if (pruned) {
        auto output = session->output.lock();
        std::erase_if(output->subscribers, [](const OutputSubscriber& s) { return s.queue->is_closed(); });
    }
}

void subscribe(const std::shared_ptr<Shared>& session, std::optional<std::uint64_t> resume_from,
               platform::UniqueFd connection) {
    OutputSubscriber subscriber;
    {
        auto output = session->output.lock();
        const std::uint64_t end = output->end;
        std::uint64_t start = end;
        if (resume_from) {
            auto log = session->log.lock();
            start = std::min(end, std::max(*resume_from, log->base()));
        }
        (void)ss::set_send_buffer(connection.get(), send_buffer_bytes);
        HolderResponse reply;
        reply.ok = true;
        reply.stream_version = 1;
        reply.start_offset = start;
        if (resume_from) reply.resumed = true;
        if (!socket::write_json_line(connection.get(), reply)) return;
        subscriber.queue = std::make_shared<FrameQueue>(subscriber_queue_bytes);
        subscriber.link = std::make_shared<SubscriberLink>(std::move(connection));
        if (start < end) {
            subscriber.queue->claim_writer();
            if (!spawn_writer(session, subscriber, start, end)) {
                subscriber.queue->close();
                subscriber.link->finish();
                return;
            }
        }
        output->subscribers.push_back(subscriber);
    }
    watch_peer(session, subscriber);
}

void close_subscribers(Shared& session) {
    std::vector<OutputSubscriber> subscribers;
    {
        auto output = session.output.lock();
        subscribers.swap(output->subscribers);
    }
    for (const auto& subscriber : subscribers) {
        if (subscriber.queue->close()) subscriber.link->finish();
    }
}

}  // namespace pemu::engine::holder
