// The pump of a remote session: the reconnect loop, one channel's event
// loop, and the handshake and grid mirror of a channel.

#include "pemu/engine/session/remote_pump.hpp"

#include <poll.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>

#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

using namespace std::chrono_literals;
using State = proto::RemoteConnectionState;
using pemu::telemetry::Value;
using wall = std::chrono::system_clock;
using Outcome = ConnectionOutcome;
// The code of the Holder's last words while it ends its session.
constexpr std::string_view session_stopping_code = "session_stopping";

// Stops at the maximum instead of wrapping, so a long outage cannot bring the attempt count back
// to 0 and with it the short backoff cap.
std::uint32_t saturating_inc(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

term::MirrorModes mirror_modes(const proto::GridModes& m) {
    return term::MirrorModes{static_cast<std::uint8_t>(m.mouse_tracking), static_cast<std::uint8_t>(m.mouse_encoding),
                             static_cast<std::uint8_t>(m.alternate_screen ? 1 : 0),
                             static_cast<std::uint8_t>(m.bracketed_paste ? 1 : 0)};
}

// The log offset a replay frame (type 4) carries.
std::optional<std::uint64_t> replay_start(const proto::Frame& frame) {
    // The offset is eight bytes, most significant first: six zero bytes followed by 01 02 give
    // 258. Any other length yields no offset, and the replay is then handled as one that does not
    // line up.
    if (frame.payload.size() != 8) return std::nullopt;
    std::uint64_t offset = 0;
    for (const std::uint8_t byte : frame.payload) offset = (offset << 8) | byte;
    return offset;
}

}  // namespace

proto::TerminalPalette wire_palette(const term::TerminalPalette& p) {
    const auto color = [](const term::Rgb& c) { return proto::TerminalColor{c.r, c.g, c.b}; };
    proto::TerminalPalette out;
    // Appearance 0 is light; any other value becomes dark.
    out.appearance = p.appearance == 0 ? proto::TerminalAppearance::light : proto::TerminalAppearance::dark;
    out.foreground = color(p.foreground);
    out.background = color(p.background);
    out.cursor = color(p.cursor);
    for (std::size_t i = 0; i < out.ansi.size(); ++i) out.ansi[i] = color(p.ansi[i]);
    return out;
}

// Doubles the delay up to a cap of 2 seconds for the first attempts and 30 seconds from the eighth
// on. A delay of 500 ms grows to 1000 and 2000 and stays there; once attempts reaches 8 it goes on
// to 4000, 8000, 16000 and 30000.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff, std::uint32_t attempts) {
    const std::chrono::milliseconds cap = attempts < 8 ? 2000ms : 30000ms;
    return std::min(backoff * 2, cap);
}

// Compares a chunk with the next offset the daemon expects. The bytes from skip to end are new.
// With 100 expected, a chunk at 90 of size 30 gives end 120 and skip 100, so its first 10 bytes
// are dropped. A chunk at 90 of size 5 gives 95 for both, so nothing in it is new.
NewOutput new_output(std::uint64_t expected, std::uint64_t offset, std::uint64_t size, bool log_only) {
    NewOutput out;
    // The test subtracts instead of adding, so it cannot overflow itself; an end past the range is
    // held at the maximum.
    out.end = offset > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                        : offset + size;
    if (offset > expected) {
        // Inside a log-only span the Holder replays only what its log keeps,
        // so a hole there is expected; elsewhere it means lost output.
        out.gap = !log_only;
        // Everything in a chunk beyond the expected offset is new, so the skip is its own start.
        out.skip = offset;
        return out;
    }
    // Without the limit to end, a chunk that lies wholly behind the expected offset would get a
    // skip past its last byte.
    out.skip = std::min(expected, out.end);
    return out;
}

// Counts occurrences that do not overlap, since the search resumes after the whole match.
std::size_t count_holder_queries(std::string_view replies) {
    if (replies.size() < holder_query.size()) return 0;
    std::size_t count = 0;
    for (std::size_t at = replies.find(holder_query); at != std::string_view::npos;
         at = replies.find(holder_query, at + holder_query.size())) {
        ++count;
    }
    return count;
}

// A missing state maps to the unknown word, which is distinct from a known state without
// enhancements: that one keeps the default of ScreenKeyboardState and still carries the two
// application modes.
std::uint32_t keyboard_word(const std::optional<proto::KeyboardState>& keyboard) {
    if (!keyboard) return unknown_keyboard_word;
    term::ScreenKeyboardState s;
    if (keyboard->enhancements) {
        s.enhancements = term::ScreenKeyboardState::Enhancements::flags;
        s.flags = keyboard->enhancements->bits;
    }
    s.application_cursor_keys = keyboard->application_cursor_keys;
    s.application_keypad = keyboard->application_keypad;
    return s.word();
}

namespace {

// One channel of the pump.
class Connection {
  public:
    // Lives for one channel, so the decoder, the handshake flag and the log-only flag start afresh
    // on each connect. What has to outlast the channel is in Shared, the client and the
    // ResumeRecord, which are held by reference. The tick time starts at now, so the first tick
    // comes a full period later.
    Connection(Shared& shared, const detect::ManifestEngine& manifests, remote::client::RemoteSessionClient& client,
               std::uint64_t generation, int output, std::string_view agent, ResumeRecord& resume)
        : shared_(shared),
          manifests_(manifests),
          client_(client),
          generation_(generation),
          output_(output),
          agent_(agent),
          resume_(resume),
          last_tick_(wall::now()) {}

    Outcome run();

  private:
    void tick();
    // The handlers share one convention: an empty result keeps the channel going, and an outcome
    // ends run() with that value. Transport means the channel may be retried, fatal that the peer
    // broke the protocol or sent something unusable.
    std::optional<Outcome> handle(proto::RemoteMessage& message);
    std::optional<Outcome> handle_output(const proto::Frame& frame);
    std::optional<Outcome> handshake(const proto::HelloAck& ack);
    std::optional<Outcome> reset_state(const proto::TerminalResetState& reset);
    std::optional<Outcome> input_modes(const proto::InputModes& modes);
    std::optional<Outcome> snapshot(const proto::GridSnapshot& snap);
    std::optional<Outcome> delta(const proto::GridDelta& d);
    bool keyboard_check(RemoteGridState& state, std::uint64_t sequence);
    bool restore_screen(const proto::GridUpdate& publication, const proto::GridModes& modes);

    Shared& shared_;
    const detect::ManifestEngine& manifests_;
    remote::client::RemoteSessionClient& client_;
    std::uint64_t generation_;
    int output_;
    // A view, so the caller's string must outlive the connection.
    std::string_view agent_;
    ResumeRecord& resume_;
    proto::RemoteCodec codec_;
    wall::time_point last_tick_;
    // Until the hello is accepted, no other message is let through except the fatal error of a
    // Holder that is stopping.
    bool handshake_done_ = false;
    // Set while replayed output goes to the log but not to the screen.
    bool log_only_ = false;
    std::uint64_t last_generation_ = 0;
    ArtifactScan scan_;
    // Hands the word from keyboard_check() to snapshot() or delta(), which publish it only once
    // the mirror has accepted the update.
    std::uint32_t pending_keyboard_word_ = unknown_keyboard_word;
};

// Gives the reducer a signal for passing time, so the status can move on even when the channel is
// silent.
void Connection::tick() {
    const auto now = wall::now();
    ReducerOutcome outcome;
    {
        auto reducer = shared_.reducer.lock();
        outcome = reduce_signal(shared_.id, *reducer, signal::Tick{}, now);
    }
    apply(shared_, outcome);
    expire_stale_progress(shared_);
}

Outcome Connection::run() {
    auto wake = client_.take_write_wakeup(generation_);
    if (!wake) return Outcome::transport;
    if (shared_.stop.load()) return Outcome::stopped;
    std::vector<std::uint8_t> buffer(pump_read_size);
    for (;;) {
        if (shared_.exited.load()) return Outcome::exited;
        // Checked on every turn, not only after output: an idle channel
        // must still end within one poll period of a stop.
        if (shared_.stop.load()) return Outcome::stopped;
        scan_artifacts_if_due(shared_, scan_);
        // Steady output can keep the poll below from ever timing out, so ticks are also driven by
        // the clock here. The timeout branch covers the idle case.
        const auto period = shared_.wants_fast_tick() ? fast_poll : slow_poll;
        const auto now = wall::now();
        // A clock that went back counts as no time passed.
        if (now >= last_tick_ && now - last_tick_ >= period) {
            last_tick_ = now;
            tick();
        }
        auto pending = client_.pending_write_fd(generation_);
        if (!pending) return Outcome::transport;
        // poll ignores a negative descriptor, so -1 switches the write slot off when nothing is
        // queued. Watching a writable descriptor with nothing to write would make the loop spin.
        pollfd fds[3] = {{output_, POLLIN, 0},
                         {wake->get(), POLLIN, 0},
                         {*pending ? (*pending)->get() : -1, POLLOUT, 0}};
        auto ready = platform::poll::poll_once(fds, 3, static_cast<int>(period.count()));
        if (!ready) {
            if (ready.error().kind == platform::ErrorKind::interrupted) continue;
            return Outcome::transport;
        }
        if (*ready == 0) {
            last_tick_ = wall::now();
            tick();
            continue;
        }
        // Several wakeups may have piled up, and bytes left behind would end the next poll at
        // once. The loop relies on a read returning, not blocking, when the descriptor is empty.
        if (fds[1].revents != 0) {
            char drained[256];
            for (;;) {
                auto got = platform::read_some(wake->get(), drained, sizeof drained);
                if (!got || *got == 0) break;
            }
        }
        // A wakeup also triggers a flush, because data queued after the descriptor array was built
        // is not being watched for yet.
        if (fds[1].revents != 0 || fds[2].revents != 0) {
            if (!client_.flush_pending(generation_)) return Outcome::transport;
        }
        if (fds[0].revents == 0) continue;
        auto got = platform::read_some(output_, reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (!got) {
            if (got.error().kind == platform::ErrorKind::interrupted ||
                got.error().kind == platform::ErrorKind::would_block) {
                continue;
            }
            return Outcome::transport;
        }
        // Zero bytes mean the other end closed the stream, which is worth a reconnect and not a
        // failure.
        if (*got == 0) return Outcome::transport;
        auto messages = codec_.feed(std::span<const std::uint8_t>(buffer.data(), *got));
        if (!messages) return Outcome::fatal;
        // The first outcome ends the channel; later messages of the same batch are dropped.
        for (auto& message : *messages) {
            if (auto ended = handle(message)) return *ended;
        }
        if (shared_.stop.load()) return Outcome::stopped;
    }
}

std::optional<Outcome> Connection::handle(proto::RemoteMessage& message) {
    // A Holder ending its session for the host's own kill says so, before
    // or after the handshake: the channel is retried until the exit shows.
    if (const auto* last = std::get_if<proto::RemoteError>(&message);
        last != nullptr && last->fatal && last->code == session_stopping_code) {
        return Outcome::transport;
    }
    if (!handshake_done_ && !std::holds_alternative<proto::HelloAck>(message)) return Outcome::fatal;
    {
        // While a reset boundary is pending, nothing but input modes and the snapshot that
        // completes it may arrive. The lock is released before the dispatch because several
        // handlers take it themselves.
        auto grid = shared_.remote_grid.lock();
        const bool boundary = *grid && (*grid)->pending_reset.has_value();
        if (boundary && !std::holds_alternative<proto::GridSnapshot>(message) &&
            !std::holds_alternative<proto::InputModes>(message)) {
            return Outcome::fatal;
        }
    }
    return std::visit(
        [&](auto& m) -> std::optional<Outcome> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, proto::Frame>) {
                return handle_output(m);
            } else if constexpr (std::is_same_v<M, proto::HelloAck>) {
                if (handshake_done_) return Outcome::fatal;
                return handshake(m);
            } else if constexpr (std::is_same_v<M, proto::GridSnapshot>) {
                return snapshot(m);
            } else if constexpr (std::is_same_v<M, proto::GridDelta>) {
                return delta(m);
            } else if constexpr (std::is_same_v<M, proto::ProcessExit>) {
                // Recorded before returning, so exited is already set when pump_remote() looks at
                // the outcome.
                record_remote_exit(shared_, m.code, m.signal);
                return Outcome::exited;
            } else if constexpr (std::is_same_v<M, proto::ControlGranted>) {
                // The palette follows the grant, and a failure to send it does not end the
                // channel.
                if (!client_.grant_control(generation_, m.controller_epoch)) return Outcome::transport;
                if (auto palette = terminal_palette()) (void)client_.send_palette(wire_palette(*palette));
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, proto::ControlRevoked>) {
                // During a stop, losing control is expected and is not worth a warning. The
                // channel ends the same way in both cases.
                if (!shared_.stopping.load()) {
                    pemu::telemetry::record("remote.control_revoked", pemu::telemetry::Level::warn,
                                      {{"session", pemu::telemetry::id_value(shared_.id)}});
                }
                return Outcome::transport;
            } else if constexpr (std::is_same_v<M, proto::RemoteError>) {
                pemu::telemetry::record("remote.helper_error", pemu::telemetry::Level::error,
                                  {{"session", pemu::telemetry::id_value(shared_.id)},
                                   {"code", pemu::telemetry::id_value(m.code)},
                                   {"fatal", Value::boolean(m.fatal)}});
                if (m.fatal) return Outcome::fatal;
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, proto::ScrollbackResponse>) {
                client_.complete_scrollback(std::move(m));
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, proto::ForegroundProcess>) {
                apply_foreground_sample(shared_, agent_, shared_.child_pid.load(), m.pid, true);
                return std::nullopt;
            } else if constexpr (std::is_same_v<M, proto::InputModes>) {
                return input_modes(m);
            } else if constexpr (std::is_same_v<M, proto::TerminalResetState>) {
                return reset_state(m);
            } else if constexpr (std::is_same_v<M, proto::ImageResponse>) {
                // An image is acceptable only when the client has inline images on.
                if (!client_.inline_images()) return Outcome::fatal;
                client_.complete_image(std::move(m));
                return std::nullopt;
            } else {
                // Hello, Signal, AcquireControl, ReleaseControl, requests and
                // the daemon's own commands never come from a Holder.
                return Outcome::fatal;
            }
        },
        message);
}

std::optional<Outcome> Connection::handle_output(const proto::Frame& frame) {
    switch (frame.frame_type) {
        case proto::frame_type::notify_reset: {
            // A replay that starts where the daemon's copy stopped is what
            // the cut kept from it: it goes to the screen as live output
            // would, so the lines it scrolled away are in the history. From
            // anywhere else it can only go to the log, and the snapshot
            // after it stands for the screen.
            const auto start = replay_start(frame);
            // If the screen is current and the daemon's copy ends at 5000, a replay from 5000
            // leaves log_only_ false and is fed to the screen. A replay from 4000 or 6000, or one
            // without a readable offset, goes to the log alone.
            if (resume_.screen_current && start &&
                *start == shared_.expected_output_offset.load()) {
                return std::nullopt;
            }
            shared_.screen.lock()->reset_notification_sequence();
            log_only_ = true;
            // What goes by only to the log is missing from the screen until
            // a snapshot stands for it.
            resume_.screen_current = false;
            return std::nullopt;
        }
        case proto::frame_type::notify_reset_end:
            log_only_ = false;
            return std::nullopt;
        case proto::frame_type::pong:
            client_.observe_pong(generation_);
            return std::nullopt;
        case proto::frame_type::output:
            break;
        default:
            return Outcome::fatal;
    }
    const auto payload = frame.output_payload();
    if (!payload) return Outcome::fatal;
    const std::uint64_t expected = shared_.expected_output_offset.load();
    const NewOutput fresh = new_output(expected, payload->offset, payload->bytes.size(), log_only_);
    // The expected offset has not moved, so the next connect asks for output from the same place
    // again.
    if (fresh.gap) return Outcome::transport;
    if (fresh.any()) {
        // The number of leading bytes already seen: 10 when the chunk starts at 90 and 100 was
        // expected. In a log-only hole skip equals the chunk's offset, so the whole chunk is used.
        const auto from = static_cast<std::size_t>(fresh.skip - std::min(fresh.skip, payload->offset));
        const std::string_view bytes(reinterpret_cast<const char*>(payload->bytes.data()) + from,
                                     payload->bytes.size() - from);
        shared_.expected_output_offset.store(fresh.end);
        (void)shared_.log.lock()->append(bytes);
        std::optional<detect::ScreenObservation> observation;
        if (!log_only_) {
            std::size_t queries = 0;
            {
                auto screen = shared_.screen.lock();
                screen->feed(bytes);
                if (const auto* side = screen->notifications(); side && side->has_pending_output()) {
                    shared_.revision.fetch_add(1);
                }
                if (screen->take_bell()) shared_.bell.store(true);
                // Replies are taken in every case, so they do not pile up in the screen. They
                // matter only when the client reports no query replies of its own: each
                // holder_query found among them is then written to the terminal, after the screen
                // lock is released.
                const std::string replies = screen->take_replies();
                if (!client_.query_replies()) queries = count_holder_queries(replies);
                observation = evaluate_if_screen_changed(shared_, *screen, manifests_, agent_, last_generation_);
            }
            const std::span<const std::uint8_t> query(reinterpret_cast<const std::uint8_t*>(holder_query.data()),
                                                      holder_query.size());
            for (std::size_t i = 0; i < queries; ++i) {
                // After one failed write the remaining queries are given up; the channel itself
                // goes on.
                if (!client_.write_terminal(query, false)) break;
            }
        }
        const auto now = wall::now();
        ReducerOutcome last;
        {
            auto reducer = shared_.reducer.lock();
            // Replayed log-only output is not reported as fresh output. The Output outcome is
            // applied at once, since last has room for just one outcome, that of the Screen
            // signal.
            if (!log_only_) apply(shared_, reduce_signal(shared_.id, *reducer, signal::Output{}, now));
            reduce_program_status(shared_, *reducer, now);
            if (observation) last = reduce_signal(shared_.id, *reducer, signal::Screen{std::move(*observation)}, now);
        }
        apply(shared_, last);
        shared_.grid_wake->notify();
    }
    // Also reached when the chunk held nothing new, so the client still learns the current offset.
    client_.observe_output_offset(shared_.expected_output_offset.load());
    return std::nullopt;
}

std::optional<Outcome> Connection::handshake(const proto::HelloAck& ack) {
    // The order matters: the epoch and input count of a hello that fails validation must not reach
    // accept_hello().
    if (!client_.validate_hello(ack) ||
        !client_.accept_hello(generation_, ack.controller_epoch, ack.input_received)) {
        return Outcome::fatal;
    }
    client_.observe_hello_capabilities(ack);
    // An offer is good for one hello, so it is taken and cleared before the answer is looked at.
    const bool offered = resume_.offered;
    resume_.offered = false;
    if (ack.grid_resume) {
        if (const auto* accepted = std::get_if<proto::GridResumeAccepted>(&ack.grid_resume->value)) {
            // An acceptance is valid only for the base that was offered. If base 40 was offered
            // and the answer names 39, or nothing was offered, the next delta would not fit the
            // mirror.
            if (!offered || accepted->base_sequence != resume_.offered_base) return Outcome::fatal;
            pemu::telemetry::metrics::count("remote.grid_resume.accepted", 1);
            // Marks the next delta as the resumed one; a snapshot arriving first cancels it.
            resume_.accepted = true;
            resume_.accepted_base = accepted->base_sequence;
        } else {
            pemu::telemetry::metrics::count("remote.grid_resume.declined", 1);
        }
    }
    // A process that has already ended needs no further setup: the exit is recorded and the
    // channel closes before the handshake counts as done.
    if (const auto* exited = std::get_if<proto::RemoteProcessExited>(&ack.process_state.value)) {
        record_remote_exit(shared_, exited->code, exited->signal);
        return Outcome::exited;
    }
    const auto& running = std::get<proto::RemoteProcessRunning>(ack.process_state.value);
    shared_.child_pid.store(static_cast<std::int32_t>(running.pid));
    // Before the first sample of the new channel, so that it counts.
    mark_remote_transport_restored(shared_);
    apply_foreground_sample(shared_, agent_, static_cast<std::int32_t>(running.pid), ack.foreground_pid, true);
    const auto has = [&](proto::RemoteCapability c) {
        return std::find(ack.capabilities.begin(), ack.capabilities.end(), c) != ack.capabilities.end();
    };
    {
        auto grid = shared_.remote_grid.lock();
        if (*grid) {
            RemoteGridState& state = **grid;
            // Features depend on the protocol's minor number: 15 for reset tracking, 14 for the
            // enhanced keyboard and 9 for input modes. The last two also need their capability in
            // the hello. With minor 14 throughout and both capabilities listed, both keyboard
            // features are on and reset tracking is off.
            state.reset_tracking = client_.helper().protocol.minor >= 15;
            state.pending_reset.reset();
            state.enhanced_keyboard_allowed =
                ack.protocol.minor >= 14 && has(proto::RemoteCapability::enhanced_keyboard_v1);
            state.input_modes_tracked =
                ack.protocol.minor >= 9 && has(proto::RemoteCapability::terminal_input_modes_v1);
            // A keyboard state waiting from the previous channel belongs to a sequence of that
            // channel and must not be matched with one of this channel.
            state.pending_keyboard.reset();
            state.published_keyboard = unknown_keyboard_word;
        }
    }
    handshake_done_ = true;
    return std::nullopt;
}

std::optional<Outcome> Connection::reset_state(const proto::TerminalResetState& reset) {
    // Only stores the boundary. The snapshot with the same sequence carries it out, and until then
    // handle() restricts what may arrive.
    auto grid = shared_.remote_grid.lock();
    if (!*grid) return Outcome::fatal;
    RemoteGridState& state = **grid;
    const auto& applied = state.applied_reset;
    // The same generation may be announced again, as long as its offset is unchanged. With
    // generation 3 applied at offset 900, generation 4 is accepted and so is 3 at 900, but 3 at
    // 950 and generation 2 are not.
    const bool newer = !applied || reset.generation > applied->generation ||
                       (reset.generation == applied->generation && reset.output_offset == applied->output_offset);
    if (!state.reset_tracking || state.pending_reset || reset.incarnation != client_.incarnation() || !newer) {
        return Outcome::fatal;
    }
    state.pending_reset = RemoteResetBoundary{reset.incarnation, reset.generation, reset.sequence, reset.output_offset};
    return std::nullopt;
}

std::optional<Outcome> Connection::input_modes(const proto::InputModes& modes) {
    auto grid = shared_.remote_grid.lock();
    if (!*grid) return Outcome::fatal;
    RemoteGridState& state = **grid;
    if (!state.input_modes_tracked) return Outcome::fatal;
    // While one state waits, sequences must rise: after 12, another 12 or an 11 is fatal, and a 13
    // replaces the waiting one.
    if (state.pending_keyboard && state.pending_keyboard->first >= modes.sequence) return Outcome::fatal;
    state.pending_keyboard = std::make_pair(modes.sequence, modes.keyboard);
    return std::nullopt;
}

// With input modes tracked, a publication needs the keyboard state of its
// own sequence; the word it publishes is kept for the caller to store.
bool Connection::keyboard_check(RemoteGridState& state, std::uint64_t sequence) {
    if (!state.input_modes_tracked) {
        pending_keyboard_word_ = unknown_keyboard_word;
        return true;
    }
    // A missing state or one for another sequence fails the check. The caller decides what that
    // means: snapshot() ends as fatal, delta() as a transport failure.
    if (!state.pending_keyboard || state.pending_keyboard->first != sequence) return false;
    const std::uint32_t word = keyboard_word(state.pending_keyboard->second);
    // Any bit in the low byte needs the enhanced keyboard to have been agreed in the handshake.
    if ((word & 0xFF) != 0 && !state.enhanced_keyboard_allowed) return false;
    pending_keyboard_word_ = word;
    // Used up here, so the next publication needs a state of its own.
    state.pending_keyboard.reset();
    return true;
}

std::optional<Outcome> Connection::snapshot(const proto::GridSnapshot& snap) {
    // A snapshot replaces the whole mirror, so an accepted resume no longer has a base to apply
    // to.
    resume_.accepted = false;
    std::optional<proto::GridUpdate> published;
    {
        auto grid = shared_.remote_grid.lock();
        if (!*grid) return Outcome::fatal;
        RemoteGridState& state = **grid;
        std::optional<RemoteResetBoundary> boundary = std::move(state.pending_reset);
        // Moving from an optional leaves it engaged, so without this reset handle() would still
        // see a pending boundary and reject the messages that follow.
        state.pending_reset.reset();
        // With reset tracking on, a snapshot is valid only together with a boundary of the same
        // sequence.
        if (state.reset_tracking && (!boundary || boundary->sequence != snap.sequence)) return Outcome::fatal;
        // Generation 0 does not count as a reset, nor does the generation already applied. A
        // reconnect that announces the same generation therefore leaves the local screen's
        // contents to restore_screen().
        const bool reset_changed = boundary && boundary->generation != 0 &&
                                   (!state.applied_reset || state.applied_reset->generation != boundary->generation);
        if (!keyboard_check(state, snap.sequence)) return Outcome::fatal;
        // The mirror is changed only after the keyboard check, and the sequence and keyboard word
        // are published only after the mirror accepts.
        if (!state.mirror.apply_snapshot(snap.sequence, snap.update, mirror_modes(snap.modes))) return Outcome::fatal;
        state.last_sequence = snap.sequence;
        state.published_keyboard = pending_keyboard_word_;
        state.pending_keyboard.reset();
        if (reset_changed) {
            // The screen lock is taken while the grid lock is held. Code that holds the screen
            // lock must therefore not wait for the grid lock, or the two could deadlock.
            shared_.screen.lock()->reset();
            client_.observe_terminal_reset(boundary->generation);
            shared_.revision.fetch_add(1);
        }
        if (boundary) state.applied_reset = std::move(boundary);
        state.publications = state.publications == std::numeric_limits<std::uint64_t>::max()
                                 ? state.publications
                                 : state.publications + 1;
        // A full snapshot stands for whatever updates the attach side had not yet taken, so it
        // replaces them.
        state.pending_publication = snap.update;
        published = snap.update;
    }
    // Called after the block because set_remote_connection() takes the grid lock itself. The
    // session counts as connected from here on, when there is a picture to show, and not from the
    // handshake.
    set_remote_connection(shared_, State::connected);
    shared_.grid_wake->notify();
    if (!restore_screen(*published, snap.modes)) return Outcome::fatal;
    resume_.screen_current = true;
    return std::nullopt;
}

std::optional<Outcome> Connection::delta(const proto::GridDelta& d) {
    // An accepted resume covers just the first delta, so the flag is cleared even if that delta
    // fails.
    const bool resumed = resume_.accepted;
    resume_.accepted = false;
    std::optional<proto::GridUpdate> full;
    bool ok = true;
    {
        auto grid = shared_.remote_grid.lock();
        if (!*grid) {
            ok = false;
        } else {
            RemoteGridState& state = **grid;
            ok = keyboard_check(state, d.sequence);
            if (ok) {
                // A resumed delta is applied against the base agreed in the handshake; an ordinary
                // one goes on from the mirror's current state.
                ok = resumed ? state.mirror.apply_resumed_delta(resume_.accepted_base, d.sequence, d.update,
                                                               mirror_modes(d.modes))
                                   .has_value()
                             : state.mirror.apply_delta(d.sequence, d.update, mirror_modes(d.modes)).has_value();
            }
            if (ok) {
                state.last_sequence = d.sequence;
                state.published_keyboard = pending_keyboard_word_;
                if (state.publications != std::numeric_limits<std::uint64_t>::max()) ++state.publications;
                // After a resume the whole picture is needed, both for the attach side and for
                // restore_screen() below, so a full update is built from the mirror.
                if (resumed) {
                    full = state.mirror.full_update();
                    ok = full.has_value();
                    if (ok) state.pending_publication = full;
                } else if (!state.pending_publication) {
                    // With nothing waiting, the delta can be handed on as it is.
                    state.pending_publication = d.update;
                } else {
                    // Updates the attach side has not taken are not merged:
                    // one full update stands for all of them.
                    state.pending_publication = state.mirror.full_update();
                }
            }
        }
    }
    // A delta that does not fit is a reason to reconnect, not to fail the session.
    if (!ok) {
        pemu::telemetry::metrics::count("remote.delta_gaps", 1);
        return Outcome::transport;
    }
    // On a resumed channel no snapshot has marked the session connected, so the first delta does
    // it.
    if (resumed) set_remote_connection(shared_, State::connected);
    shared_.grid_wake->notify();
    if (resumed) {
        if (!restore_screen(*full, d.modes)) return Outcome::fatal;
        // Set after the restore succeeded, as it allows a later replay to be fed to the screen as
        // live output.
        resume_.screen_current = true;
    }
    return std::nullopt;
}

bool Connection::restore_screen(const proto::GridUpdate& publication, const proto::GridModes& modes) {
    std::optional<detect::ScreenObservation> observation;
    {
        // The size is set first so that the restored grid fits. The observation is taken under
        // this lock but reduced after it is released, so the screen and reducer locks are not held
        // together.
        auto screen = shared_.screen.lock();
        screen->resize(publication.cols, publication.rows);
        if (!screen->restore({}, 0, publication, modes.alternate_screen, modes.bracketed_paste,
                             static_cast<std::uint8_t>(modes.mouse_encoding),
                             static_cast<std::uint8_t>(modes.mouse_tracking))) {
            return false;
        }
        observation = evaluate_if_screen_changed(shared_, *screen, manifests_, agent_, last_generation_);
    }
    const auto now = wall::now();
    auto reducer = shared_.reducer.lock();
    reduce_program_status(shared_, *reducer, now);
    if (observation) apply(shared_, reduce_signal(shared_.id, *reducer, signal::Screen{std::move(*observation)}, now));
    return true;
}

// The resume offer for the next connect, when the mirror can make one.
std::optional<proto::GridResume> resume_offer(Shared& shared, const remote::client::RemoteSessionClient& client,
                                              std::optional<std::uint64_t>& last_sequence) {
    proto::GridDigestKey key{};
    // An offer needs an acknowledged epoch and a helper at protocol minor 17 or later. The random
    // key is drawn before the grid lock is taken; if that fails, no offer is made and the connect
    // goes ahead without one.
    const bool may_offer = client.acknowledged_epoch() != 0 && client.helper().protocol.minor >= 17;
    const bool keyed = may_offer && platform::random_bytes(key.data(), key.size());
    auto grid = shared.remote_grid.lock();
    if (!*grid) return std::nullopt;
    RemoteGridState& state = **grid;
    // Filled in before the remaining checks, so the connect can pass the last sequence along even
    // when there is no offer.
    last_sequence = state.last_sequence;
    // A mirror of 1024 rows can still be offered; one of 1025 cannot.
    if (!keyed || !state.last_sequence || state.mirror.rows() > 1024) return std::nullopt;
    auto digests = state.mirror.row_digests(key);
    if (!digests) return std::nullopt;
    const std::uint64_t generation = state.applied_reset ? state.applied_reset->generation : 0;
    return proto::GridResume::make(client.acknowledged_epoch(), *state.last_sequence, generation, state.mirror.cols(),
                                   state.mirror.rows(), key, *digests);
}

}  // namespace

ConnectionOutcome pump_remote_connection(Shared& shared, const detect::ManifestEngine& manifests,
                                         remote::client::RemoteSessionClient& client, std::uint64_t generation,
                                         int output, std::string_view agent, ResumeRecord& resume) {
    return Connection(shared, manifests, client, generation, output, agent, resume).run();
}

// Runs until the session stops, exits or fails for good. Each turn prepares a resume offer,
// connects, runs one channel to its end and disconnects; a transport outcome leads to another turn
// after a delay. The handle is taken by value, so the shared state lives at least as long as the
// pump.
void pump_remote(SharedHandle handle, const detect::ManifestEngine& manifests, RemoteClientHandle client,
                 std::string agent) {
    Shared& shared = *handle;
    (void)platform::set_current_thread_name("pemu-remote-session-" + shared.id);
    std::chrono::milliseconds backoff = first_backoff;
    std::uint32_t attempts = 0;
    std::uint32_t reconnects = 0;
    ResumeRecord resume;
    const auto ended = [&] { return shared.stop.load() || shared.exited.load(); };
    // Sleeps in short slices so that a stop is noticed within about one slice, even when the delay
    // is 30 seconds. The next delay is computed after the sleep, so the first wait uses
    // first_backoff itself.
    const auto wait = [&] {
        const auto until = std::chrono::steady_clock::now() + backoff;
        while (!shared.stop.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait_slice, until - now));
        }
        backoff = next_backoff(backoff, attempts);
    };
    const auto fail_closed = [&] {
        // A Holder that went away with its agent (ended on the host) leaves
        // nothing to fail: the session ended.
        if (remote_inspection_exited(shared, *client)) return;
        client->fail_closed();
        mark_remote_transport_failed(shared);
    };
    // The screen follows the stream from its start, or from a snapshot on
    // (a pump restarted after a failure); an adopted one is only the
    // Holder's picture until its first snapshot.
    {
        auto grid = shared.remote_grid.lock();
        resume.screen_current = shared.expected_output_offset.load() == 0 ||
                                (*grid && (*grid)->last_sequence.has_value());
    }
    while (!shared.stop.load() && !shared.exited.load()) {
        std::optional<std::uint64_t> last_sequence;
        auto offer = resume_offer(shared, *client, last_sequence);
        // The offer fields are made new for each attempt, but screen_current is carried over:
        // whether the screen has missed output does not change by reconnecting.
        resume = ResumeRecord{offer.has_value(), offer ? offer->base_sequence : 0, false, 0,
                              resume.screen_current};
        auto connected =
            client->connect(shared.expected_output_offset.load(), last_sequence, std::move(offer));
        if (!connected) {
            if (!ended()) set_remote_connection(shared, State::reconnecting);
            reconnects = saturating_inc(reconnects);
            attempts = saturating_inc(attempts);
            // The host is asked on reconnects 3, 6, 9 and so on whether the session has ended, so
            // a session that is gone does not leave the loop retrying without end.
            if (reconnects % 3 == 0 && remote_inspection_exited(shared, *client)) break;
            wait();
            continue;
        }
        const Outcome outcome = pump_remote_connection(shared, manifests, *client, connected->generation,
                                                       connected->output.get(), agent, resume);
        client->disconnect(connected->generation);
        // When the client reports an uncertain effect, the pump fails the session here even if the
        // outcome alone would have allowed a retry.
        if (client->uncertain_effect() && !ended()) {
            pemu::telemetry::record("remote.uncertain_input", pemu::telemetry::Level::error, {{"session", pemu::telemetry::id_value(shared.id)}});
            fail_closed();
            break;
        }
        if (outcome == Outcome::exited || outcome == Outcome::stopped) break;
        // During a stop a fatal outcome falls through to the retry path, which gives the loop the
        // chance to record the exit.
        if (outcome == Outcome::fatal && !shared.stopping.load()) {
            pemu::telemetry::record("remote.connection_fatal", pemu::telemetry::Level::error,
                              {{"session", pemu::telemetry::id_value(shared.id)}, {"reconnects", Value::u64(reconnects)}});
            fail_closed();
            break;
        }
        // Read before the state becomes reconnecting below. If the channel got as far as
        // connected, attempts and delay start over; a channel that broke earlier keeps lengthening
        // the delay. The reconnects count is not reset, so the inspection on each third one goes
        // on.
        bool was_connected = false;
        {
            auto grid = shared.remote_grid.lock();
            was_connected = *grid && (*grid)->connection.state == State::connected;
        }
        attempts = saturating_inc(attempts);
        if (was_connected) {
            attempts = 0;
            backoff = first_backoff;
        }
        if (!ended()) set_remote_connection(shared, State::reconnecting);
        reconnects = saturating_inc(reconnects);
        if (reconnects % 3 == 0 && remote_inspection_exited(shared, *client)) break;
        wait();
    }
    (void)shared.log.lock()->sync_now();
}

}  // namespace pemu::engine
