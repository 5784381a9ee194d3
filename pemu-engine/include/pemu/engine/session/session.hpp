#pragma once

// One live session: the program on its pseudo-terminal (owned by the daemon,
// or kept by a holder so that it outlives the daemon), the pump thread that
// carries its output into the log and the headless screen, and the shared
// record every reader looks at. The registry makes sessions with `spawn` (or
// `attach` for a holder that already runs) and owns them until removal;
// dropping a session stops its pump and, for a daemon-owned terminal, kills
// the child's group.
//
// Every operation below takes the session by shared reference: control
// threads, the attach hub and the pump call them concurrently. Locks are
// taken one at a time, except that "screen" is held while "requested size"
// is taken (never the reverse); "pty" is never held across a write, and no
// session lock is held while a holder is waited for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/session/deferred_launch.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/publication.hpp"
#include "pemu/engine/session/release.hpp"
#include "pemu/engine/session/process_facts_reader.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/engine/session/transport.hpp"
#include "pemu/engine/session/view.hpp"
#include "pemu/engine/status/outcome.hpp"
#include "pemu/engine/status/reducer.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/wire/terminal.hpp"

namespace pemu::engine {

using Manifests = std::shared_ptr<const detect::ManifestEngine>;

// The transport labels of the launch events.
inline constexpr std::string_view transport_direct = "direct";
inline constexpr std::string_view transport_held = "held";
inline constexpr std::string_view transport_held_deferred = "held_deferred";
inline constexpr std::string_view transport_remote = "remote";

inline constexpr std::string_view both_holders_text =
    "a session cannot use local and remote Holders together";
inline constexpr std::string_view remote_unavailable_text =
    "remote sessions need the remote host client, which this build does not include";
inline constexpr std::string_view session_exited_text = "session has exited";
inline constexpr std::string_view direct_reset_text =
    "direct PTY sessions do not support an emulator reset";
inline constexpr std::string_view no_reset_owner_text =
    "session has no terminal owner to apply a reset";
inline constexpr std::string_view direct_clear_text =
    "this session's terminal cannot be cleared from the Engine";
inline constexpr std::string_view no_clear_owner_text =
    "session has no terminal owner to apply a clear";
inline constexpr std::string_view capture_too_large_text =
    "This terminal is too large for a retained search view";
inline constexpr std::uint64_t max_find_capture_cells = 160'000;
inline constexpr std::string_view direct_kill_timeout_text =
    "the Agent did not exit after SIGKILL; the session remains tracked";
inline constexpr std::string_view holder_exit_unconfirmed_text =
    "Holder did not confirm Agent exit; the session remains tracked";

// The pixel size of a terminal from its cell size, each side 65535 when the
// product does not fit in 16 bits.
std::pair<std::uint16_t, std::uint16_t> pixel_size(std::uint16_t cols, std::uint16_t rows,
                                                   std::uint16_t cell_width,
                                                   std::uint16_t cell_height);

// The pump thread's name for a session id, cut to what the system keeps.
std::string session_thread_name(std::string_view session_id);

// Whether typed input submits an answer (`Submit`) or just edits (`Input`).
bool is_submit(std::string_view bytes);

// The prompt buffer's edit by one piece of typed input; returns the text of
// a submitted line (untrimmed) when the input ended one.
std::optional<std::string> edit_prompt_buffer(std::string& buffer, std::string_view input);

// Pasted text as a bracketed paste: control characters but TAB, LF and CR
// become spaces, and the markers go around it.
std::string bracket_paste(std::string_view text);

// The deferred size a resize proposed was taken by a launch that has not
// started yet; otherwise the size waits in the shared record until applied
// to the screen, with the screen's replies handed back to write.
class MirrorResize {
  public:
    explicit MirrorResize(SharedHandle shared) : shared_(std::move(shared)) {}
    // Resizes the headless screen to the pending size; the replies to write
    // (with `write_reports`, once no registry lock is held).
    std::string apply() &&;

  private:
    SharedHandle shared_;
};

// The processes a held session's signal reached.
using SignalledProcesses = std::vector<HolderProcessSample>;

// A read handle on a session's screen and history that needs no registry
// lock.
class ScrollbackReader {
  public:
    // A remote session's window is asked of its host through `remote`.
    explicit ScrollbackReader(SharedHandle shared,
                              std::shared_ptr<remote::client::RemoteSessionClient> remote = nullptr)
        : shared_(std::move(shared)), remote_(std::move(remote)) {}
    proto::ReadScrollbackCellsResult read(std::int64_t first, std::int64_t count) &&;
    std::expected<proto::CaptureFindResult, proto::ControlError> capture_find(
        std::string_view owner) &&;

  private:
    std::expected<proto::CaptureFindResult, proto::ControlError> capture_remote_find(
        std::string_view owner) &&;

    SharedHandle shared_;
    std::shared_ptr<remote::client::RemoteSessionClient> remote_;
};

// The status a previous daemon stored for a session it ran.
struct PersistedStatus {
    proto::SessionStatus status;
    std::optional<proto::NeedsInputDetail> needs_input;
};

// The mode bytes of a local screen: the strongest mouse tracking that is
// on, pixel reports over SGR.
TerminalModes screen_modes(const term::HeadlessScreen& screen);

// What the registry knows of a remote session it takes up again: its
// binding and the Helper verified on its host.
struct RemoteAdoptSpec {
    remote::InstalledHelper helper;
    proto::SessionToken session_token;
    std::string incarnation;
    std::string bindings_folder;
    std::shared_ptr<const remote::RemoteManager> manager;
    // The binding's last output offset: output is asked for from there.
    std::uint64_t resume_offset = 0;
};

// What a reconnect of a failed remote session did: whether a new channel
// was started, and whether input of unknown fate was dropped with the old
// one.
struct RemoteRestart {
    bool started = false;
    bool uncertain_input = false;
};

class Session {
  public:
    using Direct = DirectTransport;
    using Held = HeldTransport;
    using Remote = RemoteTransport;
    using Transport = SessionTransport;

    // Starts the program on the transport its description names and records
    // the launch.
    static platform::Result<Session> spawn(const SessionSpec& spec, Manifests manifests);
    // A held session on a holder that already runs (a launch or an adoption).
    // A stored status is put in place before the pump starts, so the pump's
    // first report always lands after it.
    static platform::Result<Session> attach(const SessionSpec& spec, HolderClient client,
                                            std::uint64_t epoch_offset, Manifests manifests,
                                            bool fresh_launch,
                                            std::optional<HolderStat> child,
                                            std::optional<PersistedStatus> persisted = {});
    // A held session that outlived the daemon that launched it, taken up
    // again from its holder's `stat` answer: the holder's size and epoch,
    // the pump resuming from the log, and the stored status put back unless
    // the session's attention store knows better.
    static platform::Result<Session> adopt_with_status(const SessionSpec& spec,
                                                       std::string_view holders_folder,
                                                       const HolderStat& stat, Manifests manifests,
                                                       std::optional<PersistedStatus> persisted);

    // A remote session whose Holder outlived the daemon, from its binding.
    static platform::Result<Session> adopt_remote_with_status(const SessionSpec& spec,
                                                              const RemoteAdoptSpec& remote, Manifests manifests,
                                                              std::optional<PersistedStatus> persisted);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Stops the pump, cancels a pending launch, kills a direct child's group
    // unless it exited, and joins the pump.
    ~Session();

    const std::string& agent_id() const { return agent_; }
    const std::string& id() const { return shared_->id; }
    const SharedHandle& shared() const { return shared_; }
    const Transport& transport() const { return transport_; }
    bool held() const { return std::holds_alternative<Held>(transport_); }
    bool direct() const { return std::holds_alternative<Direct>(transport_); }
    bool remote() const { return std::holds_alternative<Remote>(transport_); }
    // The remote session client; none for a local session.
    std::shared_ptr<remote::client::RemoteSessionClient> remote_client() const {
        const auto* r = std::get_if<Remote>(&transport_);
        return r != nullptr ? r->client : nullptr;
    }
    const std::shared_ptr<DeferredLaunch>& deferred() const { return parts_.deferred; }
    // A held session whose pump runs in this daemon can apply resets and
    // clears to its screen.
    bool has_terminal_owner() const { return held() && terminal_owner_; }
    void set_terminal_owner(bool owner) { terminal_owner_ = owner; }
    // The pump thread, for a restart that hands it over; absent afterwards.
    PumpThread take_pump() {
        const std::lock_guard lock(shared_->pump_handle);
        return std::move(parts_.pump);
    }

    // ---- ending and hibernation ----
    // Ends the program (the polite signal first, the kill after `grace`)
    // and the pump; a failure leaves the program possibly running and the
    // session tracked.
    platform::Result<ChildExit> terminate(std::chrono::milliseconds grace);
    // While set, input is queued; clearing it writes the queue in order.
    platform::Result<void> set_hibernated(bool on) const;
    bool hibernated() const { return shared_->hibernated.load(); }
    // Starts a new channel for a remote session whose transport failed
    // closed, once the host confirmed it still holds the same program:
    // `ended` is that program's exit when the host saw it end, which is then
    // recorded instead.
    platform::Result<RemoteRestart> restart_failed_remote(Manifests manifests,
                                                          const std::optional<proto::RemoteProcessExited>& ended);

    // ---- input ----
    platform::Result<void> write_input(std::string_view bytes) const;
    platform::Result<void> paste_text(std::string_view text) const;
    // For a session on a host: waits until the input typed so far reached
    // its Holder, or is held for the next channel, which replays it once.
    // Fails when it may have been lost with a cut channel.
    platform::Result<void> await_input_delivery() const;
    platform::Result<void> write_mouse(std::string_view bytes) const;
    platform::Result<void> write_raw_kind(std::string_view bytes, bool remote_kind) const;
    // Terminal replies; best effort.
    void write_reports(std::string_view bytes) const;
    platform::Result<void> scroll(bool up, std::uint32_t count, std::uint32_t col,
                                  std::uint32_t row) const;

    // ---- terminal commands ----
    // None when a deferred launch took the size.
    platform::Result<std::optional<MirrorResize>> resize_pty(std::uint16_t cols,
                                                             std::uint16_t rows) const;
    // A local signal number (a symbolic constant); a held session reports
    // the processes it reached.
    platform::Result<SignalledProcesses> signal_tree(int signal) const;
    platform::Result<void> reset_terminal() const;
    platform::Result<bool> clear_scrollback() const;
    void apply_terminal_palette(std::optional<term::TerminalPalette> palette) const;

    // ---- keyboard, paste and secrets ----
    term::ScreenKeyboardState keyboard_state() const;
    bool enhanced_keyboard_owner() const;
    bool allows_keyboard_controller(bool client_supports_enhanced) const;
    bool bracketed_paste() const;
    bool refresh_secret_input() const;
    void capture_prompt_title(std::string_view text) const;
    ReducerOutcome feed_identified_signal(const status::StatusSignal& signal,
                                          SignalIdentity identity) const;
    // The agent's hooks announced the end of its conversation: a held
    // session checks a little later whether the agent went back to its
    // shell (a telemetry fact only).
    void note_agent_ended() const;

    ScrollbackReader scrollback_reader() const { return ScrollbackReader(shared_, remote_client()); }

    // ---- views, seeds and reads for others (view.cpp) ----
    // Every read takes the lock of what it reads, copies and releases it;
    // only `view` holds several ("remote grid", then "status", "needs
    // input", "last turn completed", "log", "ran", in that order).
    SessionView view() const;
    // A complete screen and the baseline that matches it, all of one grid
    // wake generation (retried while output moves it).
    AttachmentSeed preview_seed() const;
    // The same for a window that attaches, which counts as an interaction.
    AttachmentSeed attachment_seed() const;
    // What changed since `baseline` (advanced in place); one caller per
    // baseline.
    TerminalPublication terminal_publication(PublicationBaseline& baseline) const;
    std::optional<term::InlineImage> inline_image(std::string_view anchor) const;
    platform::Result<std::optional<std::string>> terminal_title() const;
    // The headless screen's columns and rows.
    std::pair<std::uint16_t, std::uint16_t> screen_size() const;
    // A handle that reads what the session's program is after the registry
    // lock is let go; no I/O here.
    ProcessFactsReader process_facts_reader() const;
    // The newest clipboard write, decoded and taken away.
    std::optional<std::string> take_clipboard() const;
    std::vector<term::TerminalNotification> take_notifications() const;
    std::uint64_t output_tail() const;
    proto::SessionStatus status() const;
    std::vector<proto::SessionArtifact> artifacts() const;
    std::shared_ptr<CompletedCapture> take_completed_capture() const;

  private:
    friend class SessionLaunch;
    Session(std::string agent, Transport transport, SharedHandle shared, SessionParts parts);

    platform::Result<void> deliver(std::string_view bytes, bool remote_kind) const;
    void observe_after_write() const;
    // Queues the bytes when the session is hibernated; false when awake.
    bool queue_while_hibernated(std::string_view bytes) const;

    std::string agent_;
    Transport transport_;
    SharedHandle shared_;
    SessionParts parts_;
    bool terminal_owner_ = true;
};

}  // namespace pemu::engine
