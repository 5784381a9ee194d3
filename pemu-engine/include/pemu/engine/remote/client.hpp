#pragma once
// The daemon's live client of one session that runs on an SSH host. It owns
// everything the daemon sends to the session's Holder: the attach channel
// (one `ssh` child running the Helper's `attach` verb), the opening Hello,
// the acceptance of the Holder's HelloAck, the controller epoch, the queue of
// frames not yet written, the input held for the next channel, and the
// bookkeeping that says whether an effect reached the Holder. It never reads
// the channel: the session's remote pump reads the frames from the
// descriptor `connect` returns and calls back into the client.
//
// Channels have generations: each `connect` installs a new one with the next
// number, and every call about a channel names its generation, so a reader
// of a superseded channel can never disturb its successor.
//
// Locks: "remote writer" guards the writer state, held across encoding and
// non-blocking writes, never across starting ssh, the blocking Hello write
// or a wait. "scrollback requests" and "image requests" each guard one map.
// No call holds two of them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pemu/engine/remote/binding.hpp"
#include "pemu/engine/remote/effect.hpp"
#include "pemu/engine/remote/executor.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/pty/checkpoint.hpp"

namespace pemu::engine::remote::client {

// Queued frames, held input and the new frame together stay within this.
inline constexpr std::uint64_t queue_budget = 1024 * 1024 + 4096;
// One flush writes at most this much, so no sender stalls behind a big queue.
inline constexpr std::size_t flush_budget = 65536;
inline constexpr const char* local_build_id = "engine-0.1.0";
inline constexpr proto::ProtocolVersion hello_protocol{1, 23};
// Input held while no channel is up, replayed after the next grant.
inline constexpr std::size_t reconnect_input_budget = 1024 * 1024;
// The binding's output offset is rewritten once per this much output.
inline constexpr std::uint64_t offset_checkpoint_step = 1024 * 1024;
// ... and at least this often while output keeps coming.
inline constexpr std::chrono::seconds offset_checkpoint_period{1};
// How long a caller waits for its tracked input to be confirmed.
inline constexpr std::chrono::seconds delivery_limit{5};
inline constexpr std::chrono::seconds scrollback_reply_limit{5};
inline constexpr std::chrono::seconds image_reply_limit{10};
inline constexpr std::chrono::seconds inspect_limit{120};
inline constexpr std::chrono::seconds reconnect_inspect_limit{15};
// The data frame type that carries terminal replies, from this helper minor.
inline constexpr std::uint8_t terminal_replies_frame = 11;
inline constexpr std::uint16_t terminal_replies_minor = 4;

struct TerminalSize {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// One reply handed from the pump to a waiting request. The waiter learns
// that no reply will come when the sender is dropped.
template <class T>
class ReplySlot {
  public:
    void send(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
        changed_.notify_all();
    }
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    // The reply, or none once the sender is gone without one.
    std::optional<T> wait() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return value_.has_value() || closed_; });
        return std::move(value_);
    }
    // The same, giving up after `limit`.
    template <class Rep, class Period>
    std::optional<T> wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return value_.has_value() || closed_; });
        return std::move(value_);
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<T> value_;
    bool closed_ = false;
};

template <class T>
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            if (slot_) slot_->close();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~ReplySender() {
        if (slot_) slot_->close();
    }
    void send(T value) {
        if (slot_) slot_->send(std::move(value));
    }

  private:
    std::shared_ptr<ReplySlot<T>> slot_;
};

// One queued frame.
struct PendingFrame {
    std::vector<std::uint8_t> bytes;                  // the whole encoded frame
    std::optional<std::vector<std::uint8_t>> replay;  // an input frame's bytes, for replay if never started
    std::uint64_t written = 0;
    std::optional<TerminalSize> size;  // a resize frame's size
    bool effect = false;               // input, Signal, TerminalReset, TerminalClear
    // Tracked input: the input frame carries its ticket, and the ping
    // behind it carries the same one, so its pong confirms the input.
    std::uint64_t ticket = 0;
    bool ping = false;
};

// What became of input that a cut left in doubt, once the next Holder said
// how much input it had taken: the reconnect's answer names it as it is.
using InputFate = proto::UncertainInput;

struct InputSettlement {
    InputFate fate = InputFate::unknown;
    // Text that reached the program without its Enter was cleared from its
    // input line before any later input.
    bool line_cleared = false;
    friend bool operator==(const InputSettlement&, const InputSettlement&) = default;
};

// One input frame started on a channel and not yet confirmed: the Holder's
// input count once it takes the frame, and whether the input then ends on
// a finished line.
struct InputSpan {
    std::uint64_t end = 0;
    bool ends_line = true;
};

// Input in doubt since a cut, in the Holder's count of the input it took.
struct UnsettledInput {
    std::uint64_t base = 0;       // the count the input before it came to
    bool base_ends_line = true;   // that input left no text on the line
    std::vector<InputSpan> spans;  // the frames in doubt, in order
    bool countable = true;        // the channel's Holder counted, and nothing else was in doubt
};

// What a Holder's count `received` says of `input`, and whether its line
// needs clearing (text left there without its Enter).
struct InputVerdict {
    InputFate fate = InputFate::unknown;
    bool clear_line = false;
    bool ends_line = true;  // the input that arrived leaves no text on the line
    friend bool operator==(const InputVerdict&, const InputVerdict&) = default;
};
InputVerdict settle_input(const UnsettledInput& input, std::optional<std::uint64_t> received);

// Whether input ending with `bytes` leaves the line finished: submitted,
// interrupted or erased.
bool ends_line(std::span<const std::uint8_t> bytes);

// The input sent to the Holder in its count of the input it took; under the
// "remote writer" lock.
struct InputLedger {
    // The count once every input frame started on the current channel is
    // taken; none without a channel, or when its Holder does not count.
    std::optional<std::uint64_t> sent;
    std::uint64_t confirmed = 0;    // the count the last pong stands for
    bool confirmed_ends_line = true;
    std::deque<InputSpan> inflight;  // started on this channel, not yet confirmed
    std::optional<UnsettledInput> unsettled;  // set by a cut that left input in doubt
    std::optional<InputVerdict> verdict;      // the next HelloAck's finding, for the grant after it
    std::optional<InputSettlement> settled;   // what the last settling found
};

// What became of tracked input; under the "remote writer" lock. Tickets
// grow with every tracked write, and input reaches the Holder in ticket
// order, so each mark stands for every ticket up to it.
struct DeliveryState {
    std::uint64_t next = 0;              // the last ticket given out
    std::uint64_t confirmed = 0;         // a pong came back behind it
    std::uint64_t written = 0;           // wholly written on the current channel
    std::uint64_t held = 0;              // the newest ticket in the held input
    std::uint64_t lost = 0;              // discarded by a failure: never delivered
    struct Ping {
        std::uint64_t ticket = 0;
        std::optional<std::uint64_t> input_mark;  // the Holder's input count its pong stands for
    };
    std::deque<Ping> awaiting;  // written pings, oldest first
};

// All channel state; only touched with the "remote writer" lock held.
struct WriterState {
    std::optional<std::uint64_t> accepted_epoch;
    std::vector<std::uint8_t> replay_input;
    std::deque<PendingFrame> pending;
    std::optional<ProcessChannel> child;  // its pipes moved out
    std::uint64_t generation = 0;
    std::uint64_t pending_bytes = 0;
    platform::UniqueFd channel_input;
    platform::UniqueFd wake_sender;
    platform::UniqueFd wake_receiver;
    std::optional<TerminalSize> remembered_size;
    bool failed = false;
    bool controlling = false;
    bool uncertain = false;
};

struct Connected {
    std::uint64_t generation = 0;
    platform::UniqueFd output;  // the Holder's frames
};

class RemoteSessionClient : public std::enable_shared_from_this<RemoteSessionClient> {
  public:
    // `output_offset` is the last offset already durable in the binding.
    static Result<std::shared_ptr<RemoteSessionClient>> make(std::shared_ptr<const RemoteManager> manager,
                                                             InstalledHelper helper, std::string session_id,
                                                             proto::SessionToken session_token,
                                                             std::string incarnation, RemoteBindingStore bindings,
                                                             std::uint64_t output_offset);
    RemoteSessionClient(const RemoteSessionClient&) = delete;
    RemoteSessionClient& operator=(const RemoteSessionClient&) = delete;
    // Tears the channel down and writes the observed offset; errors ignored.
    ~RemoteSessionClient();

    Result<Connected> connect(std::uint64_t last_output_offset, std::optional<std::uint64_t> last_grid_sequence,
                              std::optional<proto::GridResume> grid_resume);
    Result<void> validate_hello(const proto::HelloAck& ack) const;
    // `input_received`: the HelloAck's count of the input its Holder took,
    // which settles input a cut left in doubt.
    Result<void> accept_hello(std::uint64_t generation, std::uint64_t controller_epoch,
                              std::optional<std::uint64_t> input_received = std::nullopt);
    void observe_hello_capabilities(const proto::HelloAck& ack);
    Result<void> grant_control(std::uint64_t generation, std::uint64_t controller_epoch);
    Result<void> flush_pending(std::uint64_t generation);
    void disconnect(std::uint64_t generation);
    void close();

    // The Hello `connect` writes (its nonce given), for the helper's minor.
    proto::Hello build_hello(std::string nonce, std::uint64_t last_output_offset,
                             std::optional<std::uint64_t> last_grid_sequence,
                             std::optional<proto::GridResume> grid_resume) const;

    // Hands over the channel's wake receiver once: it turns readable when a
    // send left frames queued, and the pump then polls the channel input.
    Result<platform::UniqueFd> take_write_wakeup(std::uint64_t generation);

    // ---- Sending to the Holder. Each takes the "remote writer" lock and
    // sends only while this channel holds control.
    // `reports` marks bytes that answer terminal queries, not typed input.
    Result<void> write_terminal(std::span<const std::uint8_t> bytes, bool reports);
    // Typed input whose arrival is confirmed: a ping follows it, and a cut
    // before its pong leaves the client uncertain instead of silently
    // dropping it. Answers the input's ticket.
    Result<std::uint64_t> write_terminal_tracked(std::span<const std::uint8_t> bytes);
    // The last ticket given out (0 when none).
    std::uint64_t last_ticket() const;
    // Waits until the input of `ticket` reached the Holder (its pong came
    // back) or is held for the next channel, which replays it once. Fails
    // when it may be lost: the client failed or became uncertain, or
    // nothing was confirmed within `limit`.
    Result<void> await_delivery(std::uint64_t ticket, std::chrono::milliseconds limit);
    Result<void> resize(std::uint16_t columns, std::uint16_t rows);
    Result<void> scroll(std::uint8_t direction, std::uint16_t lines, std::uint16_t column, std::uint16_t row);
    // `number` in the wire numbering of signals (platform/signals.hpp).
    Result<void> signal(int number);
    Result<void> send_palette(const proto::TerminalPalette& palette);
    Result<void> clear_terminal();
    Result<void> reset_terminal();

    // ---- Hooks of the remote pump.
    // While frames are queued, a duplicate of the channel input to poll for
    // room; none when nothing is queued.
    Result<std::optional<platform::UniqueFd>> pending_write_fd(std::uint64_t generation);
    // Whether an effect may have reached the Holder without being confirmed.
    bool uncertain_effect() const;
    void complete_scrollback(proto::ScrollbackResponse response);
    void complete_image(proto::ImageResponse response);
    void observe_terminal_reset(std::uint64_t generation);
    // A pong on the channel of `generation`: the oldest written ping is
    // answered, and with it the input before it.
    void observe_pong(std::uint64_t generation);
    // Raises the observed offset; the binding follows every 1 MiB, and at
    // least once a second while output arrives.
    void observe_output_offset(std::uint64_t offset);

    // ---- Requests answered on the channel; the caller waits, no lock held.
    Result<proto::ReadScrollbackCellsResult> read_scrollback_cells(std::uint64_t first_row, std::uint64_t max_rows);
    Result<std::optional<proto::ImageChunk>> read_image(std::string key, std::uint64_t offset);

    // ---- The failed state and the way out of it.
    void fail_closed();
    Result<void> restart_failed(std::uint32_t expected_pid);
    // Waits until the first grant after a failure settled the input that was
    // in doubt (its line cleared first when it needed); none when nothing
    // was settled within `limit`.
    std::optional<InputSettlement> await_input_settlement(std::chrono::milliseconds limit);
    Result<proto::SessionInspection> inspect_for_reconnect(std::int32_t expected_pid) const;

    // ---- One-shot ssh commands through the manager; no client lock, any
    // state.
    Result<proto::RemoteProcessExited> kill() const;
    Result<proto::ProcessFacts> process_facts(std::chrono::milliseconds timeout) const;
    Result<proto::SessionInspection> inspect() const;
    // Whether the host still keeps this session's folder (its `list`, which
    // needs no token): false once the host collected it.
    Result<bool> kept_on_host() const;
    Result<proto::ListDirResult> list_dir(const proto::ListDirQuery& query, platform::Deadline deadline) const;

    // The writer state with the "remote writer" lock held, for the send
    // paths built on `write_message`.
    struct LockedWriter {
        std::unique_lock<std::mutex> guard;
        WriterState& state;
    };
    LockedWriter lock_writer() { return LockedWriter{std::unique_lock(writer_lock_), writer_}; }

    // Under the "remote writer" lock, for the send paths of the client.
    Result<void> write_message(WriterState& state, const proto::RemoteMessage& message,
                               std::uint64_t ticket = 0, bool ping = false);
    Result<void> flush_pending(WriterState& state);
    void terminate_current(WriterState& state);

    proto::SessionSelector selector() const;
    std::uint64_t observed_output_offset() const { return observed_offset_.load(); }
    std::uint64_t reset_generation() const { return reset_generation_.load(); }

    const InstalledHelper& helper() const { return helper_; }
    const std::string& session_id() const { return session_id_; }
    const std::string& incarnation() const { return incarnation_; }
    std::uint64_t acknowledged_epoch() const { return acknowledged_epoch_.load(); }
    bool inline_images() const { return inline_images_.load(); }
    bool query_replies() const { return query_replies_.load(); }

  private:
    friend struct ClientTestAccess;
    RemoteSessionClient(std::shared_ptr<const RemoteManager> manager, InstalledHelper helper, std::string session_id,
                        proto::SessionToken session_token, std::string incarnation,
                        pty::CheckpointWriter<std::uint64_t> offset_writer, std::uint64_t output_offset);

    // How the channel is written and opened; tests replace both.
    using ChannelWrite = std::function<platform::Result<std::size_t>(int fd, std::span<const std::uint8_t> bytes)>;
    using ChannelOpen = std::function<Result<ProcessChannel>()>;
    platform::Result<std::size_t> channel_write(int fd, std::span<const std::uint8_t> bytes) const;
    Result<ProcessChannel> open_channel() const;
    // Ends the channel after a failed send (the input not yet started goes
    // back to the held input).
    void tear_down(WriterState& state);
    // A frame's first byte went out: an input frame counts in the ledger.
    void note_started(PendingFrame& frame);
    // A frame went out whole: a ping is awaited.
    void note_written(const PendingFrame& frame);
    // At a teardown: input the channel left unconfirmed is in doubt when the
    // client is uncertain (`countable` false when something other than input
    // was in doubt too), else taken as arrived.
    void close_ledger(bool uncertain, bool countable);
    void drop_waiting_requests();
    // Hands the observed offset to the binding writer.
    void checkpoint_offset();

    InstalledHelper helper_;
    std::string session_id_;
    proto::SessionToken session_token_;
    std::string incarnation_;
    std::shared_ptr<const RemoteManager> manager_;
    pty::CheckpointWriter<std::uint64_t> offset_writer_;

    mutable std::mutex writer_lock_;  // "remote writer"
    WriterState writer_;
    DeliveryState delivery_;
    InputLedger ledger_;
    std::condition_variable delivery_changed_;

    std::atomic<std::uint64_t> expected_pid_{0};
    std::atomic<std::uint64_t> acknowledged_epoch_{0};
    std::atomic<std::uint64_t> epoch_floor_{0};
    std::atomic<std::uint64_t> observed_offset_{0};
    std::atomic<std::uint64_t> checkpointed_offset_{0};
    std::atomic<std::int64_t> checkpointed_at_{0};  // steady clock, nanoseconds
    std::atomic<std::uint64_t> next_request_id_{1};
    std::atomic<std::uint64_t> reset_generation_{0};

    std::mutex scrollback_lock_;  // "scrollback requests"
    std::unordered_map<std::uint64_t, ReplySender<proto::ReadScrollbackCellsResult>> scrollback_requests_;
    std::mutex image_lock_;  // "image requests"
    std::unordered_map<std::uint64_t, ReplySender<std::optional<proto::ImageChunk>>> image_requests_;

    std::atomic<bool> inline_images_{false};
    std::atomic<bool> query_replies_{false};

    ChannelWrite write_seam_;
    ChannelOpen open_seam_;
};

// The capabilities a Hello requires of a Holder, for the helper's minor.
std::vector<proto::RemoteCapability> required_capabilities(std::uint16_t helper_minor);

}  // namespace pemu::engine::remote::client
