// Preview-set connections: the membership read loop, admission of members
// through the attach hub, the shared bounded queue and its writer thread.

#include "pemu/engine/attach/preview_mux.hpp"

#include <poll.h>

#include <algorithm>
#include <map>
#include <span>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {

namespace ss = platform::stream_socket;
using Clock = std::chrono::steady_clock;

namespace preview_mux {

namespace {

constexpr std::size_t kWriterStack = 256 * 1024;

// Copies the text, so the packet does not depend on the caller's string.
SharedFrame shared_bytes(std::string_view text) {
    return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

}  // namespace

platform::Error invalid(std::string_view text) {
    return platform::Error::invalid_data(std::string(text));
}

// ---- the queue ----

bool MuxQueue::fits(std::size_t bytes, std::size_t buffers) const {
    // Call with mutex_ held. The limit on buffers has no exception, not even for a first seed.
    if (state_.frame_buffers + buffers > max_frame_buffers) return false;
    // A seed of two frames makes four buffers, a header and a frame each. With no frame bytes
    // queued it may pass max_frame_bytes as long as it stays under seed_allowance_bytes; otherwise
    // a seed above the normal limit could not get in however long its member waited.
    const bool seed_into_empty =
        buffers < 5 && state_.frame_bytes == 0 && bytes < seed_allowance_bytes;
    return seed_into_empty || state_.frame_bytes + bytes <= max_frame_bytes;
}

// Control lines do not wait for room. One that does not fit closes the whole queue, so a client
// that stops reading cannot pile them up.
bool MuxQueue::control(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_.load() && state_.control_packets < max_control_packets &&
            state_.control_bytes + line.size() <= max_control_bytes) {
            state_.control_bytes += line.size();
            state_.control_packets += 1;
            state_.packets.push_back(Packet{shared_bytes(line), nullptr});
            changed_.notify_all();
            return true;
        }
    }
    // Outside the block above because close takes the same mutex.
    close();
    return false;
}

MuxQueue::Admit MuxQueue::admit(std::vector<Packet> packets, std::size_t bytes,
                                std::size_t buffers) {
    // All packets go in or none do, and under one lock, so the frames of one seed stand next to
    // each other in the queue.
    std::lock_guard lock(mutex_);
    if (closed_.load()) return Admit::closed;
    if (!fits(bytes, buffers)) return Admit::over_limits;
    for (Packet& p : packets) state_.packets.push_back(std::move(p));
    state_.frame_bytes += bytes;
    state_.frame_buffers += buffers;
    changed_.notify_all();
    return Admit::queued;
}

bool MuxQueue::wait_for_room(std::size_t bytes, std::size_t buffers, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // True means that there was room at that moment; nothing is reserved. The caller has to try
    // its admission again and may find the room gone. A timeout or a closed queue gives false.
    return changed_.wait_until(lock, deadline, [&] {
        return closed_.load() || fits(bytes, buffers);
    }) && !closed_.load();
}

bool MuxQueue::drain(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // An empty list means that everything was sent, not just picked up, because write_loop removes
    // a packet after writing it.
    return changed_.wait_until(lock, deadline, [&] {
        return closed_.load() || state_.packets.empty();
    }) && !closed_.load();
}

void MuxQueue::close() {
    // The first call does the work and later ones return at once, so the reader, the writer and a
    // failed control may all close.
    if (closed_.exchange(true)) return;
    {
        // The flag is set before this lock is taken. A waiter that saw the old flag is therefore
        // already waiting when the notify comes and cannot miss it.
        std::lock_guard lock(mutex_);
        state_ = QueueState{};
    }
    // This wakes threads waiting on the queue. The shutdown after it ends a reader that sits in
    // poll, because it acts on the socket behind all the duplicated descriptors.
    changed_.notify_all();
    (void)ss::shutdown_both(shutdown_.get());
}

QueueState MuxQueue::counters() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool MuxQueue::write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    // Restarted by each send that takes bytes, so kWriteStall limits the time without progress and
    // not the whole write. A slow client that keeps reading is not dropped.
    auto progress = Clock::now();
    while (done < bytes.size()) {
        if (closed_.load()) return false;
        auto sent = ss::send_now(fd, std::span(bytes).subspan(done));
        // There are three outcomes: an error or zero bytes sent ends the write, a count is
        // progress, and an empty value means that the socket has no room now.
        if (!sent || (*sent && **sent == 0)) return false;
        if (*sent) {
            done += **sent;
            progress = Clock::now();
            continue;
        }
        // A client that takes nothing for this long is gone for us.
        if (Clock::now() - progress >= kWriteStall) return false;
        // The short poll brings the loop back to its closed and stall tests even when the socket
        // stays full.
        const int fds[] = {fd};
        (void)ss::poll_ready(std::span<const int>(fds), POLLOUT, std::chrono::milliseconds(1));
    }
    return true;
}

void MuxQueue::write_loop(platform::UniqueFd socket) {
    while (true) {
        Packet packet;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closed_.load() || !state_.packets.empty(); });
            if (closed_.load()) return;  // the socket closes with the thread
            // Copied and left at the front while it is written, so its bytes still count against
            // the limits and drain still waits for it.
            packet = state_.packets.front();
        }
        // Header and frame are separate writes. They stay together on the wire because this thread
        // is the one that writes packets.
        bool ok = write_all(socket.get(), *packet.header);
        if (ok && packet.frame) ok = write_all(socket.get(), *packet.frame);
        if (!ok) {
            close();
            return;
        }
        std::lock_guard lock(mutex_);
        // The lock was free during the write, so a close may have emptied the list in the
        // meantime.
        if (!state_.packets.empty()) state_.packets.pop_front();
        // Takes off at most what is there. After a close has reset a counter to 0, taking 500 from
        // it leaves 0 and does not wrap to a huge number.
        auto less = [](std::size_t& counter, std::size_t n) { counter -= std::min(counter, n); };
        if (packet.frame) {
            // Mirrors the sums made in MuxSink::seed: a 60-byte header with a 5,000-byte frame
            // gives back 5,060 bytes and two buffers.
            less(state_.frame_bytes, packet.header->size() + packet.frame->size());
            less(state_.frame_buffers, 2);
        } else {
            less(state_.control_bytes, packet.header->size());
            less(state_.control_packets, 1);
        }
        // Lets wait_for_room and drain look at the new counts.
        changed_.notify_all();
    }
}

// ---- members ----

SeedOutcome MuxSink::seed(const std::vector<SharedFrame>& frames) {
    if (!alive()) return {SeedOutcome::Kind::gone};
    std::vector<Packet> packets;
    std::size_t bytes = 0;
    for (const SharedFrame& frame : frames) {
        auto header =
            proto::PreviewSetHeader::encode({proto::PreviewSetChunk{member_, frame->size()}});
        // Nothing has been queued yet, so a failure here leaves no partial seed behind.
        if (!header) return {SeedOutcome::Kind::header_failed};
        bytes += header->size() + frame->size();
        packets.push_back(Packet{shared_bytes(*header), frame});
    }
    const std::size_t buffers = 2 * packets.size();
    switch (queue_->admit(std::move(packets), bytes, buffers)) {
        case MuxQueue::Admit::queued:
            return {SeedOutcome::Kind::queued};
        case MuxQueue::Admit::closed:
            return {SeedOutcome::Kind::gone};
        case MuxQueue::Admit::over_limits:
            break;
    }
    // The sizes go back with the refusal, so that the caller can wait for just that much room.
    return {SeedOutcome::Kind::over_limits, bytes, buffers};
}

void MuxSink::unavailable(proto::PreviewUnavailable reason) {
    // The exchange lets one caller through, so a member is reported unavailable at most once, and
    // not at all if it was already dead.
    if (!alive_.exchange(false)) return;
    auto header = proto::PreviewSetHeader::encode({proto::PreviewSetUnavailable{member_, reason}});
    if (header) (void)queue_->control(std::move(*header));
}

// ---- the connection ----

namespace {

// Keeps the sink with the id the hub registered it under, since both are needed to remove the
// member.
struct Member {
    std::shared_ptr<MuxSink> sink;
    std::uint64_t sink_id = 0;
};

// Used from the one thread that runs serve, so its member map has no lock.
class Connection {
  public:
    Connection(std::shared_ptr<AttachHub> hub, SharedRegistryLock registry, int socket,
               std::shared_ptr<MuxQueue> queue)
        : hub_(std::move(hub)),
          registry_(std::move(registry)),
          socket_(socket),
          queue_(std::move(queue)) {}

    // Reads and applies membership lines until the connection ends.
    platform::Result<void> read_loop(std::string buffer) {
        std::vector<char> chunk(kReadBytes);
        while (!queue_->closed()) {
            // Complete lines in the buffer are used up before the socket is read, including any
            // that came in with the leftover.
            const std::size_t newline = buffer.find('\n');
            if (newline == std::string::npos) {
                // Bounds what a client can make the buffer hold by sending no line feed.
                if (buffer.size() > kMembershipLineBytes) {
                    return std::unexpected(invalid(proto::preview_text::kOversizedMembership));
                }
                const int fds[] = {socket_};
                // Waits without a time limit; closing the queue shuts the socket down and so ends
                // the wait.
                auto ready = ss::poll_ready(std::span<const int>(fds), POLLIN, std::nullopt);
                if (!ready) return std::unexpected(ready.error());
                auto got = ss::receive(socket_, chunk);
                if (!got) {
                    if (got.error().kind == platform::ErrorKind::would_block ||
                        got.error().kind == platform::ErrorKind::interrupted) {
                        continue;
                    }
                    return std::unexpected(got.error());
                }
                // The client has finished. An incomplete last line is dropped and this counts as a
                // normal end.
                if (*got == 0) return {};
                buffer.append(chunk.data(), *got);
                continue;
            }
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // Tested again because one read can bring both the bytes past the limit and the line
            // feed, which skips the test above.
            if (line.size() > kMembershipLineBytes) {
                return std::unexpected(invalid(proto::preview_text::kOversizedMembership));
            }
            auto membership = record::read_bytes<proto::PreviewSetMembership>(line);
            if (!membership) return std::unexpected(proto::invalid(membership.error()));
            if (auto ok = proto::PreviewSetMembership::validate(*membership); !ok) {
                return std::unexpected(ok.error());
            }
            if (!apply(*membership)) return {};
        }
        return {};
    }

    // Every member goes; what is already queued (the ready line, refusals,
    // seeds) still reaches the client, within the writer's own stall limit,
    // and the writer ends with the queue.
    void end() {
        for (auto& [id, m] : members_) {
            m.sink->drop();
            hub_->deregister(id, m.sink_id);
        }
        members_.clear();
        (void)queue_->drain(Clock::now() + kWriteStall);
        // The writer waits on the queue until it is closed, so without this the join in serve
        // would not return.
        queue_->close();
    }

  private:
    // False when the connection is to end.
    bool apply(const proto::PreviewSetMembership& membership) {
        // Removal comes first, so the places it frees can serve the additions. With s1 and s2 held
        // at generation 1, a line naming s1 at generation 2 and s3 removes both old members, then
        // admits s1 afresh and s3.
        for (auto it = members_.begin(); it != members_.end();) {
            const bool kept = std::any_of(
                membership.members.begin(), membership.members.end(), [&](const auto& m) {
                    return m.session_id == it->first &&
                           m.generation == it->second.sink->member().generation;
                });
            if (kept) {
                ++it;
                continue;
            }
            it->second.sink->drop();  // removed on purpose: no header
            hub_->deregister(it->first, it->second.sink_id);
            it = members_.erase(it);
        }
        // One deadline covers the whole line, not each member. Once it has passed, the members
        // still to be admitted are refused with a timeout.
        const auto deadline = Clock::now() + kAdmissionWait;
        for (const proto::PreviewMember& m : membership.members) {
            if (members_.contains(m.session_id)) continue;
            auto sink = std::make_shared<MuxSink>(m, queue_);
            std::optional<proto::PreviewUnavailable> refused;
            while (true) {
                if (queue_->closed()) return false;
                if (Clock::now() >= deadline) {
                    refused = proto::PreviewUnavailable::admission_timeout;
                    break;
                }
                const MuxAdmission admission = hub_->add_mux(registry_, sink);
                if (admission.kind == MuxAdmission::Kind::admitted) {
                    members_.emplace(m.session_id, Member{sink, admission.sink_id});
                    break;
                }
                if (admission.kind == MuxAdmission::Kind::queue_full) {
                    (void)queue_->wait_for_room(admission.bytes, admission.buffers, deadline);
                    continue;
                }
                refused = admission.kind == MuxAdmission::Kind::no_session
                              ? proto::PreviewUnavailable::missing
                          : admission.kind == MuxAdmission::Kind::limit
                              ? proto::PreviewUnavailable::admission_limit
                              : proto::PreviewUnavailable::publisher_unavailable;
                break;
            }
            // A refused member is not put into the map, so a later line that still names it tries
            // again.
            if (refused) {
                auto header =
                    proto::PreviewSetHeader::encode({proto::PreviewSetUnavailable{m, *refused}});
                if (!header || !queue_->control(std::move(*header))) return false;
            }
        }
        return true;
    }

    std::shared_ptr<AttachHub> hub_;
    SharedRegistryLock registry_;
    int socket_;
    std::shared_ptr<MuxQueue> queue_;
    std::map<std::string, Member> members_;
};

}  // namespace

platform::Result<void> serve(const std::shared_ptr<AttachHub>& hub,
                             const SharedRegistryLock& registry, int socket,
                             std::string_view leftover) {
    // The flag belongs to the open socket, not to the descriptor, so the duplicates made below are
    // non-blocking too, as the writer needs.
    if (auto ok = platform::poll::set_nonblocking(socket, true); !ok)
        return std::unexpected(ok.error());
    // Duplicates of the caller's descriptor, which stays the caller's.
    platform::UniqueFd borrowed(socket);
    // The release after the two duplications comes before any return. Otherwise the wrapper would
    // close the caller's descriptor when an error leaves this function.
    auto for_shutdown = borrowed.duplicate();
    auto for_writer = borrowed.duplicate();
    (void)borrowed.release();
    if (!for_shutdown) return std::unexpected(for_shutdown.error());
    if (!for_writer) return std::unexpected(for_writer.error());

    auto queue = std::make_shared<MuxQueue>(std::move(*for_shutdown));
    auto writer = platform::SizedThread::start(
        "pemu-preview-writer", kWriterStack,
        [queue, fd = std::make_shared<platform::UniqueFd>(std::move(*for_writer))]() mutable {
            queue->write_loop(std::move(*fd));
        });
    if (!writer) return std::unexpected(writer.error());

    (void)queue->control(record::write_text(proto::PreviewSetReady{}) + "\n");
    // The ready line is queued before the first membership line is read, so it reaches the client
    // ahead of every seed and refusal.
    Connection connection(hub, registry, socket, queue);
    auto result = connection.read_loop(std::string(leftover));
    // Runs on errors as well, so members leave the hub and the writer is joined before the result
    // goes back.
    connection.end();
    writer->join();
    return result;
}

}  // namespace preview_mux

preview_mux::MuxAdmission AttachHub::add_mux(const SharedRegistryLock& registry,
                                             const std::shared_ptr<preview_mux::MuxSink>& sink) {
    using preview_mux::MuxAdmission;
    const std::string& id = sink->member().session_id;
    // Held from the lookup to the registration. Nothing in between waits for the client: a full
    // queue is reported back, and the connection waits for room without this lock.
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return {MuxAdmission::Kind::failed};
    auto session = engine_session((*guard)->get(id));
    if (!session) return {MuxAdmission::Kind::no_session};
    // From here each failing path gives the claim back, while the successful one goes on to
    // register_sink.
    if (!claim_preview()) return {MuxAdmission::Kind::limit};
    AttachmentSeed seed = session->preview_seed();
    session.reset();
    SinkOptions options;
    options.preview = true;
    auto frames = seed_frames(seed, options);
    if (!frames || frames->size() < 2) {
        release_preview_claim();
        return {MuxAdmission::Kind::failed};
    }
    const preview_mux::SeedOutcome queued = sink->seed(*frames);
    switch (queued.kind) {
        case preview_mux::SeedOutcome::Kind::queued:
            break;
        case preview_mux::SeedOutcome::Kind::over_limits:
            release_preview_claim();
            // The zero stands where the sink id would be, since nothing was registered.
            return {MuxAdmission::Kind::queue_full, 0, queued.bytes, queued.buffers};
        case preview_mux::SeedOutcome::Kind::gone:
        case preview_mux::SeedOutcome::Kind::header_failed:
            release_preview_claim();
            return {MuxAdmission::Kind::failed};
    }
    // Registered under the registry lock: the session cannot change between
    // its seed and the pump that takes over from it.
    const std::uint64_t sink_id = next_sink_id();
    std::shared_ptr<GridWake> wake = seed.wake;
    register_sink(registry_attach_sessions(registry), id, sink_id, PublicationOutput::member(sink),
                  std::move(seed), true, true);
    guard->unlock();
    if (wake) wake->notify();
    return {MuxAdmission::Kind::admitted, sink_id};
}

}  // namespace pemu::engine
