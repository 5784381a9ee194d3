#pragma once
// The state of one Holder process and the steps of its event loop. Single
// threaded apart from the checkpoint writer: everything here runs on the
// loop's thread without locks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/pty/checkpoint.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/output_log.hpp"
#include "pemu/remote/process_guard.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::remote::holder {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t client_read_bytes = 65536;
inline constexpr std::size_t raw_output_bytes = 65536;
inline constexpr std::size_t pty_read_budget = 65536;
inline constexpr auto pty_read_window = std::chrono::milliseconds(2);
inline constexpr std::size_t input_queue_limit = 1048576;
inline constexpr std::size_t client_queue_limit = 20971520;
inline constexpr std::uint64_t replay_window = 4194304;
inline constexpr std::uint64_t checkpoint_every = 1048576;
inline constexpr auto fatal_write_limit = std::chrono::milliseconds(100);
inline constexpr auto kill_after = std::chrono::milliseconds(500);
inline constexpr auto final_drain = std::chrono::milliseconds(500);
inline constexpr auto grid_quiet = std::chrono::milliseconds(1);
inline constexpr auto grid_pace = std::chrono::milliseconds(8);
inline constexpr auto foreground_recheck = std::chrono::seconds(1);
inline constexpr auto input_foreground_recheck = std::chrono::milliseconds(100);

struct AttachClient {
    platform::UniqueFd socket;
    proto::RemoteCodec codec;
    std::vector<std::uint8_t> queue;
    std::size_t written = 0;  // bytes of `queue` already on the socket

    bool accepted = false;
    std::uint64_t epoch = 0;
    std::uint16_t minor = 0;
    bool enhanced_keyboard = false;
    bool terminal_reset = false;
    bool terminal_clear = false;
    bool terminal_styles = false;
    bool grid_history = false;
    bool inline_images = false;
    bool query_replies = false;

    // What the client was last given.
    std::optional<term::ScreenKeyboardState> keyboard;
    struct Seeded {
        std::string incarnation;
        std::uint64_t sequence = 0;
        std::uint64_t generation = 0;
        std::uint64_t boundary = 0;
    };
    std::optional<Seeded> seeded;

    std::size_t queued() const { return queue.size() - written; }
};

struct ClientOutcome {
    bool closed = false;
    bool accepted_now = false;  // a pending client's Hello was accepted
};

class SessionHolder {
  public:
    static Result<SessionHolder> prepare(const HolderStart& start, const StateLayout& layout);
    Result<> run();

    SessionHolder(SessionHolder&&) noexcept = default;
    SessionHolder& operator=(SessionHolder&&) noexcept = delete;
    SessionHolder(const SessionHolder&) = delete;
    ~SessionHolder();

  private:
    SessionHolder() = default;

    // ---- clients ----
    Result<> accept_clients();
    Result<ClientOutcome> handle_client_input(AttachClient& client);
    Result<> handle_message(AttachClient& client, proto::RemoteMessage& message,
                            bool& accepted_now);
    Result<> handle_hello(AttachClient& client, proto::Hello& hello);
    Result<> handle_controller(AttachClient& client, proto::RemoteMessage& message);
    Result<> check_keyboard_gate(const AttachClient& client) const;
    Result<> send(AttachClient& client, proto::RemoteMessage message);
    static void send_fatal_error(AttachClient& client, std::string code, std::string message);
    static Result<> flush_client(AttachClient& client);
    Result<> flush_controller();
    void close_controller();
    void promote_pending();

    // ---- output path ----
    Result<> read_pty();
    // `typed`: the bytes of a controller's input frame, counted in
    // `input_received_` once taken.
    Result<> queue_input(std::string_view bytes, bool typed = false);
    Result<> flush_input();
    void forward_replies();
    Result<> flush_output_frame();
    Result<> send_grid_update();
    Result<> send_snapshot(AttachClient& client);
    Result<> send_to_controller(proto::RemoteMessage message);
    Result<> replay_output(AttachClient& client, std::optional<std::uint64_t> from);
    Result<> reset_terminal(AttachClient& client, bool clear);
    std::optional<Instant> next_grid_deadline() const;
    proto::GridModes grid_modes() const;
    std::optional<proto::KeyboardState> wire_keyboard() const;
    void apply_pty_size(std::uint16_t cols, std::uint16_t rows) const;
    void checkpoint();
    std::vector<proto::RemoteCapability> capabilities_for(const AttachClient& client) const;

    // ---- session end ----
    Result<> reap_agent();
    Result<> guard_died();
    Result<> report_exit();
    void check_foreground();

    HolderStart start_;
    SessionPaths paths_;
    SessionState state_;
    platform::UniqueFd holder_lock_;
    platform::UniqueFd listener_;

    std::optional<pty::Pty> pty_;
    platform::UniqueFd pty_read_;
    platform::UniqueFd pty_write_;
    platform::UniqueFd agent_pidfd_;
    std::optional<GuardHandle> guard_;
    bool agent_reaped_ = false;
    std::optional<pty::Exit> exit_;
    bool exit_reported_ = false;

    std::optional<term::HeadlessScreen> screen_;
    std::optional<RemoteOutputLog> log_;
    std::optional<pty::CheckpointWriter<SessionState>> writer_;

    std::optional<AttachClient> controller_;
    std::optional<AttachClient> pending_;
    std::optional<std::uint16_t> controller_minor_;

    // Read buffers, allocated once: a keystroke's echo must not pay for
    // clearing 64 KiB twice.
    std::string pty_buffer_ = std::string(pty_read_budget, '\0');
    std::vector<std::uint8_t> client_buffer_ = std::vector<std::uint8_t>(client_read_bytes);

    std::string input_;
    std::size_t input_written_ = 0;
    // Bytes of input frames taken for the program; a controller that lost
    // its channel learns from the next HelloAck which of its frames came.
    std::uint64_t input_received_ = 0;
    std::string raw_;
    std::uint64_t raw_offset_ = 0;

    int echo_ = 0;
    std::optional<Instant> first_unsent_;
    std::optional<Instant> last_output_;
    std::optional<Instant> last_flush_;
    std::optional<Instant> foreground_due_;
    std::optional<Instant> kill_deadline_;
    std::optional<Instant> drain_deadline_;
    bool foreground_sent_ = false;
    std::optional<pid_t> foreground_;

    std::uint64_t reset_generation_ = 0;
    std::uint64_t reset_boundary_ = 0;
    std::uint64_t checkpoint_offset_ = 0;
    bool stopping_ = false;
};

}  // namespace pemu::remote::holder
