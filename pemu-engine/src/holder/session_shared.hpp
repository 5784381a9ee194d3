#pragma once

// The state of one held session, shared by reference counting between its
// lanes and parked wake-up actions, and the lane helpers. Lock names are the
// strings given to each NamedLock. Locks are taken one at a time, except:
// "pump" then "reactor" (parking or cancelling the pump), "accept" then
// "listener" (parking the control lane), "pty" then "log" (the last drain).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/holder/frame_queue.hpp"
#include "pemu/engine/holder/named_lock.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/holder/server.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine::holder {

inline constexpr auto pump_idle = std::chrono::milliseconds(2000);
inline constexpr std::size_t pump_buffer_bytes = 65'536;
inline constexpr auto lane_retry = std::chrono::milliseconds(10);

struct PumpLane {
    std::optional<std::thread> thread;
    std::optional<std::uint64_t> parked;
    std::optional<pty::PtyStream> reader;
    bool closed = false;

    PumpLane() = default;
    PumpLane(const PumpLane&) = delete;
    // A handle replaced or left behind belongs to a thread that has ended or
    // is ending; the last owner of the session may be that very thread.
    ~PumpLane() {
        if (thread && thread->joinable()) thread->detach();
    }
};

struct AcceptState {
    bool closed = false;
    std::optional<std::uint64_t> parked;
};

// An output subscriber's connection and, under its "peer watch" lock, the
// reactor registration that notices the client closing it.
struct SubscriberLink {
    explicit SubscriberLink(platform::UniqueFd fd) : socket(std::move(fd)) {}
    // Cancels the peer watch and shuts the connection down.
    void finish();

    platform::UniqueFd socket;
    std::mutex peer_watch;
    std::optional<std::uint64_t> watch;
};

struct OutputSubscriber {
    std::shared_ptr<FrameQueue> queue;
    std::shared_ptr<SubscriberLink> link;
};

struct OutputState {
    // The log offset of the next byte the pump will produce.
    std::uint64_t end = 0;
    std::vector<OutputSubscriber> subscribers;
};

// One input stream's connection; the session lists it weakly, the input
// lane (or its parked wake-up) owns it.
struct InputStream {
    explicit InputStream(platform::UniqueFd fd_) : fd(std::move(fd_)) {}
    platform::UniqueFd fd;
};

struct Shared : std::enable_shared_from_this<Shared> {
    Shared(HolderLaunchSpec spec_, std::shared_ptr<SessionGuard> guard_, pty::Pty pty_,
           OutputLog log_, platform::Pipe wake_, platform::UniqueFd listener_,
           platform::UniqueFd exit_fd, std::chrono::steady_clock::time_point started_,
           std::uint64_t epoch);

    HolderLaunchSpec spec;
    std::chrono::steady_clock::time_point started;
    std::uint64_t epoch_offset = 0;
    platform::Pipe wake;
    std::shared_ptr<SessionGuard> guard;
    pid_t child_pid = -1;
    std::optional<proto::ProcessIdentity> child_identity;

    NamedLock<pty::Pty> pty;
    // Under "pty": what the session's writes have left in the terminal's
    // open line while it was in canonical mode.
    pty::UnfinishedLine typed_line;
    NamedLock<OutputLog> log;
    std::condition_variable_any log_changed;
    std::atomic<std::uint64_t> log_end{0};
    // Shared so a lane can keep polling on it while the end path drops it.
    NamedLock<std::shared_ptr<platform::UniqueFd>> listener;
    NamedLock<AcceptState> accept{"accept"};
    NamedLock<platform::UniqueFd> exit_watch;
    NamedLock<std::vector<HolderProcessSample>> frozen{"frozen"};
    NamedLock<std::vector<std::weak_ptr<InputStream>>> input_streams{"input streams"};
    NamedLock<OutputState> output{"output"};
    NamedLock<PumpLane> pump{"pump"};
    NamedLock<std::optional<HolderServer::OnFinish>> on_finish{"on finish"};

    std::atomic<bool> finished{false};
    std::atomic<bool> kill_requested{false};
    std::atomic<bool> reader_blocking{false};
    // A failed log append is told once per session, not once per chunk.
    std::atomic<bool> append_failure_reported{false};
};

// Starts a detached lane thread named after the lane and the session; the
// body's poisoned-lock failure or escaping exception ends the lane only.
platform::Result<void> spawn_lane(const std::string& session_id, std::string_view lane,
                                  std::function<void()> body);
// As spawn_lane, returning the joinable thread.
platform::Result<std::thread> spawn_joinable_lane(const std::string& session_id,
                                                  std::string_view lane,
                                                  std::function<void()> body);

// Appends to the output log under "log", publishes the end and wakes readers.
void append_log(Shared& session, std::string_view bytes);

// Starts the "pty" lane; the handle goes into the locked pump slot.
platform::Result<void> spawn_pump(const std::shared_ptr<Shared>& session, PumpLane& lane);
void pump_pty(const std::shared_ptr<Shared>& session);
// Input reached a session whose reader is parked: the child's answer is
// likely to follow at once, so the reader's lane starts now, while the
// child works, instead of after the answer has woken the reactor.
void unpark_pump(const std::shared_ptr<Shared>& session);

// Arranges for `finish` to run on an "exit" lane once the child has ended.
platform::Result<void> watch_exit(const std::shared_ptr<Shared>& session);
void finish(std::shared_ptr<Shared> session);

// A write into the terminal that stopped short: why, and how many of its
// bytes went in before it stopped.
struct PtyWriteFailure {
    std::string message;
    std::size_t delivered = 0;
};

// Writes every byte to the terminal under "pty", never blocking more than a
// second on a terminal that does not drain. With `withdrawn_fd`, the write
// also stops as soon as that stream's peer stops sending (it gave up on the
// write), so that nothing of it goes in after the writer was told it failed.
std::expected<void, PtyWriteFailure> write_pty(Shared& session, std::string_view bytes,
                                               int withdrawn_fd = -1);
// Registers an input stream and starts its "input" lane.
void start_input_stream(const std::shared_ptr<Shared>& session, platform::UniqueFd connection);

// Fan-out: numbers a chunk and offers it to every subscriber (the pump).
void broadcast(const std::shared_ptr<Shared>& session, std::string_view chunk);
// Makes the connection an output subscriber from `resume_from` (or from
// the output's end): the reply and the registration happen under "output".
void subscribe(const std::shared_ptr<Shared>& session, std::optional<std::uint64_t> resume_from,
               platform::UniqueFd connection);
// Closes every subscriber (the session end).
void close_subscribers(Shared& session);

// The "control" lane and its listener.
platform::Result<void> spawn_control(const std::shared_ptr<Shared>& session);

// Records a telemetry event of the session when telemetry is on.
std::string session_field(const Shared& session);

}  // namespace pemu::engine::holder
