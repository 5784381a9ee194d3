#pragma once

// Preview sets: live previews of many sessions over one connection. The
// connection thread reads membership lines and admits or removes members;
// every member is a preview sink of the attach hub, fed by its session's
// pump, and all of them queue on one bounded queue per connection that the
// writer thread ("pemu-preview-writer") drains. The pump never waits for
// the client: the queue's limits turn slowness into refusals or a closed
// connection.
//
// Lock order: the registry, the hub's map ("attach hub"), then the queue
// ("preview queue"). The pump seeds members with neither of the first two
// held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/attach/sink_output.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/proto/preview/preview_set.hpp"

namespace pemu::engine {

class AttachHub;
class Registry;
template <class T>
class NamedMutex;
using SharedRegistryLock = std::shared_ptr<NamedMutex<Registry>>;

namespace preview_mux {

inline constexpr std::size_t kMembershipLineBytes = 65'536;
inline constexpr std::size_t kReadBytes = 65'536;
inline constexpr std::chrono::seconds kAdmissionWait{2};
inline constexpr std::chrono::seconds kWriteStall{2};

// One header line and, for a chunk, the frame after it (the pump's buffer).
struct Packet {
    SharedFrame header;
    SharedFrame frame;
};

struct QueueState {
    std::deque<Packet> packets;
    std::size_t frame_bytes = 0;    // headers and frames of chunk packets
    std::size_t frame_buffers = 0;  // two per chunk packet
    std::size_t control_bytes = 0;
    std::size_t control_packets = 0;
};

class MuxQueue {
  public:
    static constexpr std::size_t max_frame_bytes = 8'388'608;
    static constexpr std::size_t max_frame_buffers = 512;
    // An empty queue takes one seed (a grid and a modes frame) of any size
    // a frame can have.
    static constexpr std::size_t seed_allowance_bytes = 16'779'393;
    static constexpr std::size_t max_control_packets = 65;
    static constexpr std::size_t max_control_bytes = 65'536;

    // `shutdown` is a duplicate of the connection's socket, shut down on close.
    explicit MuxQueue(platform::UniqueFd shutdown) : shutdown_(std::move(shutdown)) {}

    // Queues a header-only packet; a queue past its control limits closes.
    bool control(std::string line);
    enum class Admit : std::uint8_t { queued, closed, over_limits };
    // Queues one member's packets together, when they fit.
    Admit admit(std::vector<Packet> packets, std::size_t bytes, std::size_t buffers);
    // Waits until `bytes` and `buffers` would fit, the queue closes or the
    // deadline passes; true when they fit.
    bool wait_for_room(std::size_t bytes, std::size_t buffers,
                       std::chrono::steady_clock::time_point deadline);
    // Waits until the writer has written every queued packet, the queue is
    // closed or the deadline passes; true when nothing is left queued.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Drops everything, wakes every waiter and shuts the connection down;
    // only the first call acts.
    void close();
    bool closed() const { return closed_.load(); }
    // The writer thread's body: writes packets in order until the queue closes.
    void write_loop(platform::UniqueFd socket);

    QueueState counters() const;

  private:
    bool fits(std::size_t bytes, std::size_t buffers) const;  // under the lock
    bool write_all(int fd, const std::vector<std::uint8_t>& bytes);

    mutable std::mutex mutex_;  // "preview queue"
    std::condition_variable changed_;
    QueueState state_;
    std::atomic<bool> closed_{false};
    platform::UniqueFd shutdown_;
};

struct SeedOutcome {
    enum class Kind : std::uint8_t { queued, gone, over_limits, header_failed };
    Kind kind = Kind::queued;
    std::size_t bytes = 0, buffers = 0;  // needed, for over_limits
};

// One member of a preview set, registered with the hub as a preview sink.
class MuxSink {
  public:
    MuxSink(proto::PreviewMember member, std::shared_ptr<MuxQueue> queue)
        : member_(std::move(member)), queue_(std::move(queue)) {}

    // Queues one chunk per frame, all or none.
    SeedOutcome seed(const std::vector<SharedFrame>& frames);
    // Tells the client once that the member is gone.
    void unavailable(proto::PreviewUnavailable reason);
    // The member is no longer wanted: nothing more is queued or reported.
    void drop() { alive_.store(false); }
    bool alive() const { return alive_.load(); }
    const proto::PreviewMember& member() const { return member_; }
    const std::shared_ptr<MuxQueue>& queue() const { return queue_; }

  private:
    proto::PreviewMember member_;
    std::shared_ptr<MuxQueue> queue_;
    std::atomic<bool> alive_{true};
};

// What `AttachHub::add_mux` made of one member.
struct MuxAdmission {
    enum class Kind : std::uint8_t { admitted, no_session, limit, queue_full, failed };
    Kind kind = Kind::failed;
    std::uint64_t sink_id = 0;
    std::size_t bytes = 0, buffers = 0;  // the seed's needs, for queue_full
};

// Serves a preview-set connection to its end. `socket` is the connection's
// descriptor (the caller closes it after) and `leftover` what was read past
// the first line.
platform::Result<void> serve(const std::shared_ptr<AttachHub>& hub,
                             const SharedRegistryLock& registry, int socket,
                             std::string_view leftover);

// A membership line the connection cannot take.
platform::Error invalid(std::string_view text);

}  // namespace preview_mux
}  // namespace pemu::engine
