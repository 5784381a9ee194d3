// What a live session shows others: the view the registry folds into the
// record, the seeds and publications the attach side sends to windows and
// previews, and the plain reads of the control methods.
//
// A session whose screen arrives from a remote host keeps its grid, modes
// and connection state in the "remote grid" slot; the reads below are
// answered by the local headless screen, which the remote pump restores
// from that grid.

#include <ctime>

#include "pemu/engine/session/session.hpp"
#include "pemu/engine/session/remote_pump.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/term/headless/program_status.hpp"

namespace pemu::engine {

namespace {

using platform::Error;
using platform::ErrorKind;

constexpr std::string_view remote_title_text =
    "Remote Helper snapshots do not provide current terminal titles";

std::uint64_t unix_now_seconds() {
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// None while the keyboard is unknown: before the local screen is ready, or
// when the screen itself cannot tell.
std::optional<proto::KeyboardState> screen_keyboard(const Shared& shared,
                                                    const term::HeadlessScreen& screen) {
    if (!shared.keyboard_tracked) return std::nullopt;
    const term::ScreenKeyboardState state = screen.input_keyboard_state();
    if (state.enhancements == term::ScreenKeyboardState::Enhancements::unknown) return std::nullopt;
    return state.wire();
}

// The screen's state as a baseline compares it.
PublicationBaseline screen_baseline(const Shared& shared, const term::HeadlessScreen& screen,
                                    const TerminalModes& modes,
                                    const std::optional<proto::KeyboardState>& keyboard) {
    // The caller must have read modes and keyboard under the same screen lock, or the baseline
    // would mix two moments. The reset generation is included so that a reset alone counts as a
    // change.
    PublicationBaseline b;
    b.cols = screen.cols();
    b.rows = screen.rows();
    b.reset_epoch = shared.reset_generation.load();
    b.content_generation = screen.content_generation();
    b.keyboard = keyboard;
    b.mouse_encoding = modes.mouse_encoding;
    b.mouse_mode = modes.mouse_mode;
    const term::CursorPosition cursor = screen.cursor();
    b.cursor_col = cursor.col;
    b.cursor_row = cursor.row;
    b.cursor_visible = cursor.visible;
    b.alternate_screen = modes.alternate_screen;
    return b;
}

bool secret_input_now(const Shared& shared) {
    // Once the session has exited the flag no longer counts, so a program that ends while asking
    // for a secret does not leave it showing.
    return shared.secret_input.load() && !shared.exited.load();
}

std::optional<proto::TerminalProgress> progress_of(const ProgressTrack& track) {
    using S = proto::TerminalProgressState;
    switch (track.state) {
        case 0: return proto::TerminalProgress{S::normal, track.percent};
        case 1: return proto::TerminalProgress{S::error, track.percent};
        case 2: return proto::TerminalProgress{S::indeterminate, track.percent};
        case 3: return proto::TerminalProgress{S::paused, track.percent};
        default: return std::nullopt;
    }
}

}  // namespace

// The mode bytes of a local screen: the strongest mouse tracking that is on,
// pixel reports over SGR.
TerminalModes screen_modes(const term::HeadlessScreen& screen) {
    namespace m = term::termmode;
    const std::uint32_t mode = screen.screen().core().mode;
    TerminalModes out;
    out.alternate_screen = screen.screen().core().alt_screen_active();
    out.bracketed_paste = (mode & m::kBracketedPaste) != 0;
    // Several tracking bits may be on together, so the order of the tests decides: with click and
    // drag both set the result is button_motion, where testing click first would give
    // button_events.
    out.mouse_mode = (mode & m::kMouseMotion) != 0  ? proto::MouseTrackingMode::any_motion
                     : (mode & m::kMouseDrag) != 0  ? proto::MouseTrackingMode::button_motion
                     : (mode & m::kMouseClick) != 0 ? proto::MouseTrackingMode::button_events
                                                    : proto::MouseTrackingMode::off;
    out.mouse_encoding = (mode & m::kSgrPixelMouse) != 0 ? proto::MouseEncoding::sgr_pixels
                         : (mode & m::kSgrMouse) != 0    ? proto::MouseEncoding::sgr
                                                         : proto::MouseEncoding::legacy;
    return out;
}


// Gathers the record in two stages. Titles, foreground and reducer are each read under a short
// lock of their own, so they may stem from slightly different moments. From the remote grid on,
// guards are held together so that status, needs_input, last turn, output position and ran match
// each other.
SessionView Session::view() const {
    Shared& s = *shared_;
    SessionView v;
    v.session_id = s.id;
    v.terminal_title = *s.title.lock();
    if (auto prompt = *s.prompt_title.lock()) {
        v.title = std::move(prompt);
        v.title_source = proto::TitleSource::prompt;
    } else if (v.terminal_title) {
        v.title = v.terminal_title;
        v.title_source = proto::TitleSource::terminal;
    }
    {
        auto fg = s.foreground.lock();
        v.listening_ports = fg->ports;
        // The first source with an answer wins: the agent noted in the slot, then a recognized
        // activity, then a known agent. An index past the end of known_agents leaves
        // foreground_agent untouched.
        if (fg->agent) {
            v.foreground_agent = fg->agent;
        } else if (const auto* activity = std::get_if<RecognizedActivity>(&fg->recognized)) {
            v.foreground_agent = activity->agent_id;
        } else if (const auto* known = std::get_if<RecognizedKnownAgent>(&fg->recognized);
                   known && known->index < s.known_agents.size()) {
            v.foreground_agent = s.known_agents[known->index].manifest_id;
        }
        v.foreground_program = fg->name;
        v.working_directory = fg->cwd;
    }
    {
        auto reducer = s.reducer.lock();
        v.attention = reducer->reducer().attention().state();
        v.evidence = reducer->reducer().last_evidence();
    }

    // Kept from here to the end, in this order; released last taken first.
    auto remote = s.remote_grid.lock();
    if (*remote) v.remote_connection = (*remote)->connection;
    std::optional<proto::TerminalProgress> progress;
    // A stored summary silences the separate progress track even when it yields no progress
    // itself: a working summary without a number shows nothing, although the track may stand at 40
    // percent.
    bool summary_kept = false;
    {
        auto program = s.program_status.lock();
        if (program->summary) {
            summary_kept = true;
            const term::ProgramStatusSummary& sum = *program->summary;
            if (sum.progress && sum.state == term::ProgramState::working) {
                progress = proto::TerminalProgress{proto::TerminalProgressState::normal,
                                                   *sum.progress};
            } else if (sum.progress && sum.state == term::ProgramState::blocked) {
                progress = proto::TerminalProgress{proto::TerminalProgressState::paused,
                                                   *sum.progress};
            }
        }
    }
    if (!summary_kept) progress = progress_of(*s.progress.lock());
    // Code that holds more than one of these locks must take them in this same order, or two
    // threads could each wait for the other.
    auto status = s.status.lock();
    auto needs_input = s.needs_input.lock();
    auto last_turn = s.last_turn_completed.lock();
    auto log = s.log.lock();
    v.exited = s.exited.load();
    auto ran = s.ran.lock();
    v.status = *status;
    v.needs_input = *needs_input;
    v.last_turn_completed = *last_turn;
    v.output_position = log->end();
    v.ran = *ran;
    // Tests the value already in the view instead of loading the flag again, so a view marked
    // exited cannot carry progress.
    v.progress = v.exited ? std::nullopt : progress;
    ran.unlock();
    log.unlock();
    last_turn.unlock();
    needs_input.unlock();
    status.unlock();
    remote.unlock();
    return v;
}

AttachmentSeed Session::preview_seed() const {
    Shared& s = *shared_;
    while (true) {
        // Read before the snapshot and compared after it. If it goes from 7 to 8 in between, the
        // seed is dropped and built again, so the wake_generation handed out is the one seen on
        // both sides of the snapshot.
        const std::uint64_t generation = s.grid_wake->generation();
        AttachmentSeed seed;
        {
            auto screen = s.screen.lock();
            // The flag outlives this call: terminal_publication_of takes it up and forces the next
            // update it builds to cover the whole grid, including the rows still waiting here.
            if (screen->has_unpublished_rows()) s.full_grid_due.store(true);
            seed.update = screen->full_snapshot();
            seed.modes = screen_modes(*screen);
            seed.keyboard = screen_keyboard(s, *screen);
            // Taken under the same lock as the snapshot, so it describes exactly that update.
            // Passed on to a publication, it yields no new update until something differs.
            seed.baseline = screen_baseline(s, *screen, seed.modes, seed.keyboard);
        }
        if (s.grid_wake->generation() != generation) continue;  // output moved on: again
        seed.secret_input = secret_input_now(s);
        seed.wake = s.grid_wake;
        seed.wake_generation = generation;
        return seed;
    }
}

AttachmentSeed Session::attachment_seed() const {
    // Attaching counts as input, which preview_seed alone does not, so wants_fast_tick holds for
    // 30 seconds even without a working agent. The time is stored before the ring so that a pump
    // woken by it can see it.
    shared_->last_input_at.store(unix_now_seconds());
    shared_->pump_wake.ring();
    return preview_seed();
}

namespace {

// The session's methods and its own threads answer alike.
TerminalPublication terminal_publication_of(Shared& s, PublicationBaseline& baseline) {
    TerminalPublication p;
    auto screen = s.screen.lock();
    p.modes = screen_modes(*screen);
    p.keyboard = screen_keyboard(s, *screen);
    const PublicationBaseline now = screen_baseline(s, *screen, p.modes, p.keyboard);
    // A baseline that knows nothing (a new pump, or one that starts over)
    // gets the whole screen.
    const bool unknown = baseline == PublicationBaseline{};
    // While a repaint is pending the baseline is left alone too, so the difference remains and a
    // later call can still send it.
    if (now != baseline && !s.repaint_pending.load()) {
        baseline = now;
        // Reads and clears the flag in one step, and only on the path that builds an update, so a
        // call with nothing to send does not use it up.
        const bool force = s.full_grid_due.exchange(false);
        // Even without changed rows the update carries the new cursor.
        p.update = screen->grid_update(force || unknown);
    }
    screen.unlock();
    p.secret_input = secret_input_now(s);
    return p;
}

}  // namespace

TerminalPublication Session::terminal_publication(PublicationBaseline& baseline) const {
    return terminal_publication_of(*shared_, baseline);
}

std::optional<TerminalPublication> SessionPublicationSource::publication(
    PublicationBaseline& baseline) {
    return terminal_publication_of(shared_, baseline);
}

std::optional<term::InlineImage> Session::inline_image(std::string_view anchor) const {
    return shared_->screen.lock()->inline_image(anchor);
}

platform::Result<std::optional<std::string>> Session::terminal_title() const {
    // Checked first, so a remote session reports an error instead of an empty title, which would
    // look like a program that set none.
    if (std::holds_alternative<Remote>(transport_)) {
        return std::unexpected(Error::make(ErrorKind::unsupported, std::string(remote_title_text)));
    }
    return shared_->screen.lock()->title();
}

std::pair<std::uint16_t, std::uint16_t> Session::screen_size() const {
    const auto screen = shared_->screen.lock();
    // Both numbers are read under one lock, so a resize cannot pair old columns with new rows.
    return {static_cast<std::uint16_t>(screen->cols()), static_cast<std::uint16_t>(screen->rows())};
}

std::optional<std::string> Session::take_clipboard() const {
    // The guard is a temporary that ends with this statement, so decoding runs without holding the
    // screen. The payload aGk, for example, stands for hi. One that fails to decode or gives empty
    // text is not put back, and the caller gets none.
    std::optional<std::string> written = shared_->screen.lock()->take_clipboard();
    if (!written) return std::nullopt;
    std::optional<std::string> bytes = term::decode_base64_unpadded(*written);
    if (!bytes) return std::nullopt;
    std::string text = platform::utf8::lossy(*bytes);
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<term::TerminalNotification> Session::take_notifications() const {
    return shared_->screen.lock()->take_notifications();
}

std::uint64_t Session::output_tail() const { return shared_->log.lock()->end(); }

proto::SessionStatus Session::status() const { return *shared_->status.lock(); }

std::vector<proto::SessionArtifact> Session::artifacts() const {
    return *shared_->artifacts.lock();
}

std::shared_ptr<CompletedCapture> Session::take_completed_capture() const {
    // Swaps in null under the lock, so of two callers just one gets the capture, and the other
    // gets null until a new one is stored.
    return std::exchange(*shared_->completed_capture.lock(), nullptr);
}

}  // namespace pemu::engine
