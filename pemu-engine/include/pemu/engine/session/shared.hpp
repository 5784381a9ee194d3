#pragma once

// The facts of one live session that its pump, the session object, the
// attach hub, the control threads and the registry have in common. Every
// piece of mutable state sits behind its own named lock (the name is the
// fatal message when the lock is found poisoned), counters and flags are
// atomics, and `revision` grows whenever something a client could see
// changed, so the registry finds changed sessions without taking a lock.
//
// Lock nesting (checked by NamedMutex in builds with assertions):
//   "reducer" is held while "status", "ran", "exec at", "needs input",
//   "last turn completed", "program status" and "foreground" are taken;
//   "ran" is held while "exec at" is taken;
//   "screen" is held while "progress", "program status", "title",
//   "foreground" (and "requested size", "history swap") are taken;
//   "screen" and "reducer" are never held together, and neither is held
//   while "log" or "pty" is taken. "grid wake" holds nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/engine/session/grid_wake.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/pump_sync.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/session/session_status.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine {

// Owned by the areas that fill them (completed terminals, the remote grid
// mirror, the scrollback swap, input echo); the shared record only holds
// their slots.
struct CompletedCapture;
struct RemoteGridState;
class SwapFile;
struct EchoRequest;

// The host replies' version text.
inline constexpr std::string_view host_reply_version = "pemu 0.11.4";
inline constexpr std::pair<std::uint16_t, std::uint16_t> local_cell_pixels{16, 34};

// The host terminal's palette, written by the session operations and read
// (under its read lock) by every new local screen.
void set_terminal_palette(std::optional<term::TerminalPalette> palette);
std::optional<term::TerminalPalette> terminal_palette();

// The error the input paths give when the enhanced keyboard state is not known.
struct InputModesUnavailable {
    static constexpr std::string_view text =
        "enhanced keyboard state is unavailable; input was not sent";
    std::string_view message() const { return text; }
};

// How the child ended: a code or a signal.
struct ChildExit {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    bool operator==(const ChildExit&) const = default;
};

struct KnownAgent {
    std::string binary;
    std::string manifest_id;
    std::string manifest_version;
    bool has_rules = false;
    bool operator==(const KnownAgent&) const = default;
};

struct ProgressTrack {
    bool foreign_foreground = false;
    std::int32_t foreground_pgid = 0;
    std::optional<std::chrono::steady_clock::time_point> updated_at;
    std::uint64_t report_count = 0;
    static constexpr std::uint8_t none = 255;
    std::uint8_t state = none;  // 0 normal, 1 error, 2 indeterminate, 3 paused
    std::uint8_t percent = 0;
};

struct ProgramStatusTrack {
    std::uint64_t generation = 0;
    std::optional<term::ProgramStatusSummary> summary;
    bool pending = false;
    std::uint8_t removal = term::kNoRemoval;
};

// A foreground program recognised in a shell session.
struct RecognizedKnownAgent {
    std::size_t index = 0;  // into `known_agents`
    bool operator==(const RecognizedKnownAgent&) const = default;
};
struct RecognizedActivity {
    std::string agent_id;
    bool operator==(const RecognizedActivity&) const = default;
};
using Recognized = std::variant<std::monostate, RecognizedKnownAgent, RecognizedActivity>;

struct ForegroundProgram {
    bool foreign = false;
    std::int32_t pgid = 0;
    std::optional<std::chrono::steady_clock::time_point> changed_at;
    std::optional<std::string> name;
    Recognized recognized;
    std::vector<proto::PortInfo> ports;
    std::optional<std::chrono::steady_clock::time_point> ports_sampled_at;
    std::optional<std::string> cwd;
    std::optional<std::chrono::steady_clock::time_point> cwd_sampled_at;
    std::optional<std::string> agent;
};

struct Shared {
    // ---- fields that own resources ----
    NamedMutex<std::optional<proto::ProcessIdentity>> child_identity{"child identity"};
    NamedMutex<std::shared_ptr<CompletedCapture>> completed_capture{"completed capture"};
    std::string id;
    std::string incarnation;
    NamedMutex<proto::SessionStatus> status{
        "status", proto::SessionStatus::of(proto::SessionStatus::Case::starting)};
    NamedMutex<std::optional<proto::NeedsInputDetail>> needs_input{"needs input"};
    NamedMutex<std::optional<proto::DateMillis>> last_turn_completed{"last turn completed"};
    NamedMutex<std::optional<std::string>> title{"title"};
    NamedMutex<std::optional<std::string>> prompt_title{"prompt title"};
    NamedMutex<std::string> prompt_input{"prompt input"};
    NamedMutex<OutputLog> log;
    NamedMutex<term::HeadlessScreen> screen;
    NamedMutex<std::optional<std::pair<std::uint16_t, std::uint16_t>>> requested_size{
        "requested size"};
    NamedMutex<ReducerSlot> reducer;
    NamedMutex<std::optional<ChildExit>> exit{"exit"};
    NamedMutex<std::vector<proto::SessionArtifact>> artifacts{"artifacts"};
    NamedMutex<std::string> queued_input{"queued input"};
    NamedMutex<std::shared_ptr<RemoteGridState>> remote_grid{"remote grid"};
    std::shared_ptr<GridWake> grid_wake;
    std::string agent;
    NamedMutex<std::optional<std::chrono::steady_clock::time_point>> exec_at{"exec at"};
    NamedMutex<std::optional<std::chrono::nanoseconds>> ran{"ran"};
    NamedMutex<std::optional<std::int32_t>> agent_exit{"agent exit"};
    std::optional<std::string> relaunch_notice;
    NamedMutex<std::shared_ptr<EchoRequest>> echo_request{"echo request"};
    PumpWake pump_wake;
    NamedMutex<std::shared_ptr<SwapFile>> history_swap{"history swap"};
    HeldPumpLatch held_pump;
    // Guards the session's pump thread handle, which a remote reconnect
    // swaps while a stop may be taking it.
    std::mutex pump_handle;
    NamedMutex<ForegroundProgram> foreground{"foreground"};
    NamedMutex<ProgressTrack> progress{"progress"};
    NamedMutex<ProgramStatusTrack> program_status{"program status"};
    std::vector<KnownAgent> known_agents;

    // ---- plain values, counters and flags ----
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::atomic<std::uint64_t> reset_generation{0};
    std::atomic<std::uint64_t> revision{0};
    std::atomic<std::uint64_t> capture_sequence{0};
    std::atomic<std::uint64_t> last_input_at{0};
    std::atomic<std::uint64_t> expected_output_offset{0};
    std::atomic<std::uint64_t> output_offset{0};
    std::atomic<std::int32_t> child_pid{0};
    // The holder epoch the captured child identity belongs to.
    std::atomic<std::uint64_t> child_epoch{0};
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cell_pixels;
    bool keyboard_tracked = true;
    std::atomic<bool> reset_requested{false};
    std::atomic<bool> clear_requested{false};
    std::atomic<bool> secret_input{false};
    std::atomic<bool> exited{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> hibernated{false};
    std::atomic<bool> repaint_pending{false};
    std::atomic<bool> full_grid_due{false};
    std::atomic<bool> stop_requested{false};
    // Set while a remote session is being stopped, and left set once it was.
    std::atomic<bool> stopping{false};
    std::atomic<bool> exit_telemetry_sent{false};
    std::atomic<bool> bell{false};
    std::atomic<bool> relaunch_requested{false};
    std::atomic<std::uint8_t> foreground_owner{0};  // 0 unknown, 1 the shell, 2 another program
    std::atomic<bool> shell_busy_prompt{false};
    // The agent's own reports of a submitted prompt (Claude Code's and
    // Cursor's prompt-submit hooks): a typed submission is confirmed by one
    // arriving after its Enter, whatever the status did in between.
    std::atomic<std::uint64_t> prompt_submit_reports{0};

    Shared(OutputLog log_, term::HeadlessScreen screen_, ReducerSlot reducer_)
        : log("log", std::move(log_)),
          screen("screen", std::move(screen_)),
          reducer("reducer", std::move(reducer_)) {}

    bool remote() const { return !cell_pixels.has_value(); }
    // The pumps poll fast while the agent may be doing something or the
    // user typed in the last 30 s.
    bool wants_fast_tick();
};

using SharedHandle = std::shared_ptr<Shared>;

// The process-wide construction counter of the incarnation texts.
std::uint64_t next_incarnation_counter();

AgentFamily agent_family(std::string_view agent);

// Builds the shared record of a session (never fails). `remote` is true for
// a session whose terminal lives on a remote host.
SharedHandle new_shared(const SessionSpec& spec, OutputLog log,
                        const detect::ManifestEngine& manifests, bool fresh, bool remote = false);

}  // namespace pemu::engine
