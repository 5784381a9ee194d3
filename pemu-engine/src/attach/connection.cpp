// Attach and preview connections: a control connection whose first line
// asked for a session's terminal stream, from its seed to its end, the
// client's frames, and the refusals.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/completed_terminal.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/proto/preview/preview.hpp"
#include "pemu/record/record.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t live_read_bytes = 65'536;
// An ended session takes no input, so beyond pings there is little to read and a small buffer is
// enough.
constexpr std::size_t completed_read_bytes = 4'096;

// Call this with the registry already locked. The shared pointer keeps the session alive after the
// lock is given up, which the input path in handle_frame relies on; callers test it for null.
std::shared_ptr<Session> live_session(Registry& registry, const std::string& id) {
    return engine_session(registry.get(id));
}

// {"preview":<id>,"version":1} and a line feed.
std::string preview_ready_line(const std::string& id) {
    return record::write_text(proto::PreviewReady{proto::SessionId{id}, 1}) + "\n";
}

// The ready line and the grid frame in one buffer, so the client never
// sees one without the other.
SharedFrame with_ready_line(const std::string& id, const SharedFrame& grid) {
    // The grid frame is shared and may be in use elsewhere, so the line and the grid are copied
    // into a new buffer instead of the line being put into the existing one.
    const std::string line = preview_ready_line(id);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(line.begin(), line.end());
    bytes->insert(bytes->end(), grid->begin(), grid->end());
    return bytes;
}

pemu::telemetry::Value session_value(const std::string& id) {
    return pemu::telemetry::Value::text(pemu::telemetry::value::id(id));
}

// Rounds to two decimals for the log: 12.3456 ms becomes 1234.56, then 1235, then 12.35.
double rounded_ms(Clock::duration elapsed) {
    return std::round(std::chrono::duration<double, std::milli>(elapsed).count() * 100.0) / 100.0;
}

// The read side of a connection: what was read past the first line, then
// the socket until it ends. `take` gets each read's decoded frames in
// order; false from it (or a decoding error) ends the reading.
template <class Take>
void read_frames(int socket, std::string_view leftover, std::size_t buffer_bytes, Take take) {
    // One codec serves the whole connection, so the leftover bytes and each later read are decoded
    // as one continuous stream. Starting a new codec between them would lose its place in that
    // stream.
    proto::FrameCodec codec;
    auto feed = [&](std::span<const std::uint8_t> bytes) {
        auto frames = codec.feed(bytes);
        return frames && take(*frames);
    };
    // The leftover was already taken off the socket by whoever read the first line. It has to be
    // fed before the first receive, or the client's frames would be handled out of order or lost.
    if (!leftover.empty() &&
        !feed(std::span(reinterpret_cast<const std::uint8_t*>(leftover.data()), leftover.size()))) {
        return;
    }
    std::vector<std::uint8_t> buffer(buffer_bytes);
    while (true) {
        const auto n = platform::stream_socket::receive(
            socket, std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
        if (n && *n > 0) {
            if (!feed(std::span(buffer.data(), *n))) return;
            continue;
        }
        // A successful read of zero bytes means that the peer has closed its sending side.
        if (n) return;
        // On a non-blocking socket this means no data yet, not an end. Waiting until it is
        // readable avoids a busy loop, and a failed wait ends the reading.
        if (n.error().os_error == EAGAIN || n.error().os_error == EWOULDBLOCK) {
            if (!wait_readable(socket)) return;
            continue;
        }
        return;
    }
}

// Gives null when the encoding fails; both users test for that and end the connection.
SharedFrame pong_frame() {
    auto bytes = encoded(proto::Frame{proto::frame_type::pong, {}});
    return bytes ? *bytes : nullptr;
}

}  // namespace

// ---- the rejection log ------------------------------------------------------------

std::optional<std::uint64_t> RejectionLog::decide(const std::string& session_id,
                                                  Clock::time_point now) {
    // An empty result means log nothing; a number means log now, with that many rejections left
    // out since the last report. For one session, a first rejection gives 0, three more inside the
    // window give nothing, and the next one after the window gives 3 and opens a new window.
    if (auto it = entries_.find(session_id); it != entries_.end()) {
        if (now - it->second.start >= window) {
            const std::uint64_t suppressed = it->second.suppressed;
            it->second = Entry{now, 0};
            return suppressed;
        }
        ++it->second.suppressed;
        return std::nullopt;
    }
    // Entries whose window has passed go before a new one is added, and their suppressed counts go
    // with them unreported. Sessions still inside their window stay, so pruning does not make them
    // log early.
    if (entries_.size() >= prune_at) {
        std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.start >= window; });
    }
    entries_.emplace(session_id, Entry{now, 0});
    return 0;
}

void AttachHub::reject(control::ConnectionWriter& writer, const std::string& session_id,
                       proto::AttachRejection reason) {
    // Only the log entry is rate limited; the client is sent its rejection frame each time. The
    // write may take up to reject_write_limit, so callers holding the registry lock release it
    // before they come here.
    std::optional<std::uint64_t> report;
    {
        std::lock_guard lock(rejections_mutex_);
        report = rejections_.decide(session_id, Clock::now());
    }
    if (report && pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("attach.rejected", pemu::telemetry::Level::info,
                          {{"session", session_value(session_id)},
                           {"reason", pemu::telemetry::Value::static_text(pemu::telemetry::StaticText(
                                          std::string_view(reason.word())))},
                           {"suppressed", pemu::telemetry::Value::u64(*report)}});
    }
    auto bytes = proto::FrameCodec::encode(proto::Frame::attach_rejected(reason));
    if (!bytes) return;
    (void)writer.write_within(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
        reject_write_limit);
}

std::size_t AttachHub::preview_count() const {
    std::lock_guard lock(mutex_);
    return preview_count_locked();
}

// Needs mutex_ held by the caller, so that claim_preview can count and claim in one locked step.
// It counts registered sinks; claims not yet turned into sinks are kept apart in preview_claims_.
std::size_t AttachHub::preview_count_locked() const {
    std::size_t n = 0;
    for (const auto& [id, entry] : sessions_) {
        for (const Sink& s : entry.sinks) n += s.preview ? 1 : 0;
    }
    return n;
}

bool AttachHub::claim_preview() {
    std::lock_guard lock(mutex_);
    // Claims count as well as registered previews, since a seed is built between the claim and the
    // registration. With a limit of 4, three registered previews and one claim already refuse the
    // next; without the claims, two clients arriving together could both take the last place.
    if (preview_count_locked() + preview_claims_ >= max_previews) return false;
    ++preview_claims_;
    return true;
}

void AttachHub::release_preview_claim() {
    std::lock_guard lock(mutex_);
    // The test keeps the count from going below zero if a release comes without a claim.
    if (preview_claims_ > 0) --preview_claims_;
}

// ---- one connection -----------------------------------------------------------------

void AttachHub::serve_kind(const SharedRegistryLock& registry, const std::string& session_id,
                           int socket, std::string_view leftover,
                           const std::shared_ptr<control::ConnectionWriter>& writer,
                           AttachKind kind) {
    // A window may not take the keyboard of a program that needs enhanced
    // keys it cannot send; a hibernated session wakes for its window.
    if (!kind.preview) {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return;
        if (auto s = live_session(**guard, session_id);
            s && !s->allows_keyboard_controller(kind.enhanced_keyboard)) {
            guard->unlock();
            reject(*writer, session_id, proto::AttachRejection::keyboard_unsupported());
            return;
        }
        (void)(*guard)->wake_session(session_id);
    }

    // The queue gets its own descriptor, which it owns from here on, while this thread goes on
    // reading from the caller's socket.
    auto duplicate = writer->duplicate_socket();
    if (!duplicate) return;
    SinkOptions options;
    options.enhanced_keyboard = kind.enhanced_keyboard;
    // Previews get no styles, and history depends on styles. A window that asks for history alone
    // gets neither, and a preview that asks for both gets neither.
    options.styles = kind.styles && !kind.preview;
    options.history = kind.history && options.styles;
    options.preview = kind.preview;
    options.reseedable = true;
    // Shared because two sides use it: this thread queues pongs on it and reads its close reason,
    // and the registered sink publishes through it.
    auto queue = std::make_shared<SinkQueue>(SinkOutput(std::move(*duplicate), options));

    // An ended session is shown from its kept final screen.
    std::optional<completed_terminal::RunHandle> completed;
    std::uint64_t view_id = 0;
    {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return;
        // The live test, the fetch of the kept run and the watch on its view happen under one
        // lock, so the session cannot change state between them. If there is no kept run either,
        // the code goes on to the live path, which finds no session.
        if (!(*guard)->is_live(session_id)) {
            completed = (*guard)->completed_run(session_id);
            if (completed) {
                view_id = next_sink_id();
                if (auto view = writer->duplicate_socket()) {
                    (*guard)->watch_completed_view(session_id, view_id, std::move(*view));
                }
            }
        }
    }
    // Runs after the registry lock is released, because loading a kept screen and serving its
    // client can take long.
    if (completed) {
        serve_completed(registry, session_id, socket, leftover, *writer, kind, *queue, view_id,
                        *completed);
        return;
    }

    // Taken before the lock, so the measured seed time includes the wait for the registry.
    const auto start = Clock::now();
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return;
    auto session = live_session(**guard, session_id);
    // A window is told that the session is missing; a preview is closed without an answer.
    if (!session) {
        guard->unlock();
        if (!kind.preview) reject(*writer, session_id, proto::AttachRejection::session_not_found());
        return;
    }
    AttachmentSeed seed;
    if (!kind.preview) {
        // Asked a second time because the registry was unlocked after the first check, and the
        // program may have changed its keyboard mode since.
        if (!session->allows_keyboard_controller(kind.enhanced_keyboard)) {
            guard->unlock();
            reject(*writer, session_id, proto::AttachRejection::keyboard_unsupported());
            return;
        }
        seed = session->attachment_seed();
    } else {
        // Previews are cheap to ask for and costly to feed: past the limit
        // a new one is closed without an answer.
        if (!claim_preview()) return;
        seed = session->preview_seed();
    }
    // This function runs as long as the client stays connected. Without the reset, an open window
    // would keep the session object alive all that time.
    session.reset();

    auto frames = seed_frames(seed, options);
    // Both frames are indexed below, so fewer than two cannot be used. A preview must give back
    // its claim here, or its place would stay taken.
    if (!frames || frames->size() < 2) {
        if (kind.preview) release_preview_claim();
        return;
    }
    SharedFrame first = kind.preview ? with_ready_line(session_id, (*frames)[0]) : (*frames)[0];
    const std::size_t seed_bytes = first->size();
    {
        // Both seed frames are queued before the sink is registered, so whatever the pump
        // publishes comes after them.
        std::lock_guard lock(queue->mutex);
        queue->output.enqueue(first);
        queue->output.enqueue((*frames)[1]);
    }

    // Registered under the registry lock: the session cannot change between
    // its seed and the pump that takes over from it.
    const std::uint64_t sink_id = next_sink_id();
    // Copied out first, because the seed is moved into register_sink and the wake is still needed
    // for the notify and for pings.
    std::shared_ptr<GridWake> wake = seed.wake;
    register_sink(registry_attach_sessions(registry), session_id, sink_id, PublicationOutput(queue),
                  std::move(seed), kind.preview, kind.preview);
    guard->unlock();
    // Done after the unlock, since the hub's questions about a session take the registry lock
    // themselves and a woken pump would otherwise just wait for it.
    if (wake) wake->notify();
    // The user looks at this session now: its pull requests are refreshed.
    if (!kind.preview && viewer_observer_) viewer_observer_(session_id);

    pemu::telemetry::metrics::observe("attach.seed", Clock::now() - start);
    pemu::telemetry::record("attach.open", pemu::telemetry::Level::debug,
                      {{"session", session_value(session_id)},
                       {"preview", pemu::telemetry::Value::boolean(kind.preview)},
                       {"seed_bytes", pemu::telemetry::Value::u64(seed_bytes)},
                       {"ms", pemu::telemetry::Value::f64(rounded_ms(Clock::now() - start))}});

    read_frames(socket, leftover, live_read_bytes, [&](const std::vector<proto::Frame>& batch) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const proto::Frame& frame = batch[i];
            // A preview may send nothing but pings and pongs; any other frame ends its connection.
            if (kind.preview) {
                if (frame.frame_type != proto::frame_type::ping &&
                    frame.frame_type != proto::frame_type::pong) {
                    return false;
                }
            } else if (frame.frame_type == proto::frame_type::resize && i + 1 < batch.size() &&
                       batch[i + 1].frame_type == proto::frame_type::resize) {
                // Only the last size of a burst reaches the program.
                continue;
            }
            if (!handle_frame(registry, session_id, *queue, wake, frame, kind.enhanced_keyboard)) {
                return false;
            }
        }
        return true;
    });

    // Reading has ended, so the sink is taken out of the hub before its end is reported.
    deregister(session_id, sink_id);
    std::optional<LagReason> dropped;
    {
        std::lock_guard lock(queue->mutex);
        // A reason here means that the queue gave up on a client that lagged, and the end is
        // logged as a drop; without one it is an ordinary close.
        dropped = queue->output.close_reason();
    }
    const auto attached_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    if (dropped) {
        pemu::telemetry::metrics::count("attach.reseeds", 1);
        pemu::telemetry::record("attach.sink_dropped", pemu::telemetry::Level::warn,
                          {{"session", session_value(session_id)},
                           {"reason", pemu::telemetry::Value::static_text(
                                          pemu::telemetry::StaticText(lag_reason_text(*dropped)))},
                           {"preview", pemu::telemetry::Value::boolean(kind.preview)},
                           {"attached_s", pemu::telemetry::Value::u64(attached_s)}});
    } else {
        pemu::telemetry::record("attach.close", pemu::telemetry::Level::debug,
                          {{"session", session_value(session_id)},
                           {"preview", pemu::telemetry::Value::boolean(kind.preview)},
                           {"attached_s", pemu::telemetry::Value::u64(attached_s)}});
    }
}

void AttachHub::serve_completed(const SharedRegistryLock& registry, const std::string& session_id,
                                int socket, std::string_view leftover,
                                control::ConnectionWriter& writer, AttachKind kind, SinkQueue& queue,
                                std::uint64_t view_id, const completed_terminal::RunHandle& run) {
    // Stays false if the run cannot be loaded, has no screen, does not encode or cannot be
    // written. A window then gets a rejection at the end in place of a screen.
    bool sent = false;
    if (auto loaded = run.load(); loaded && *loaded) {
        if (auto screen = (**loaded).screen()) {
            const proto::GridUpdate update = screen->grid_update(true);
            const SinkOptions& options = queue.output.options();
            auto grid = grid_frame(update, grid_variant_for(options.styles, options.history));
            const TerminalModes modes = screen_modes(*screen);
            proto::Frame modes_frame = proto::Frame::modes_with_keyboard_capability(
                modes.alternate_screen, modes.bracketed_paste, modes.mouse_encoding,
                modes.mouse_mode, (**loaded).keyboard, kind.enhanced_keyboard);
            // Nothing runs: no input can be secret.
            if (!modes_frame.payload.empty()) {
                // The complement widens to int, so the cast brings the result back to one byte.
                // The other bits of the byte stay as they were.
                modes_frame.payload[0] = static_cast<std::uint8_t>(modes_frame.payload[0] & ~modes_secret_input_bit);
            }
            // A failed grid is turned into a failed result of the same type as an encoded one, so
            // one test below covers both kinds of failure.
            auto grid_bytes = grid ? encoded(*grid) : platform::Result<SharedFrame>(std::unexpected(
                                                           platform::Error::make(platform::ErrorKind::invalid_data,
                                                                                 grid.error().display())));
            auto modes_bytes = encoded(modes_frame);
            // Both frames must be ready before either is queued, so the client does not get a grid
            // without its modes.
            if (grid_bytes && modes_bytes) {
                SharedFrame first =
                    kind.preview ? with_ready_line(session_id, *grid_bytes) : *grid_bytes;
                {
                    std::lock_guard lock(queue.mutex);
                    queue.output.enqueue(first);
                    queue.output.enqueue(*modes_bytes);
                }
                // No pump serves an ended session, so this thread writes the queue out itself,
                // after it has released the queue's lock.
                sent = drain_output(queue);
            }
        }
    }

    if (sent) {
        const SharedFrame pong = pong_frame();
        read_frames(socket, leftover, completed_read_bytes, [&](const std::vector<proto::Frame>& batch) {
            for (const proto::Frame& frame : batch) {
                // Each ping is answered at once. Other frames from a window, such as input, are
                // ignored because no program is there to take them, while a preview that sends
                // them is cut off.
                if (frame.frame_type == proto::frame_type::ping) {
                    if (!pong) return false;
                    {
                        std::lock_guard lock(queue.mutex);
                        if (!queue.output.enqueue(pong)) return false;
                    }
                    if (!drain_output(queue)) return false;
                } else if (kind.preview && frame.frame_type != proto::frame_type::pong) {
                    return false;
                }
            }
            return true;
        });
    }

    {
        std::lock_guard lock(queue.mutex);
        queue.output.close();
    }
    // Undoes the watch set up in serve_kind, under the same view id, whether or not the screen was
    // sent.
    if (auto guard = registry->lock_unless_poisoned()) {
        (*guard)->forget_completed_view(session_id, view_id);
    }
    if (!sent && !kind.preview) {
        reject(writer, session_id, proto::AttachRejection::session_not_found());
    }
}

// ---- client frames ---------------------------------------------------------------------

bool AttachHub::handle_frame(const SharedRegistryLock& registry, const std::string& session_id,
                             SinkQueue& queue, const std::shared_ptr<GridWake>& wake,
                             const proto::Frame& frame, bool enhanced_keyboard) {
    namespace ft = proto::frame_type;
    // True keeps the connection and false ends it. Frames that cannot be decoded or are of an
    // unknown type are passed over; a poisoned registry or a failed write ends the connection.
    switch (frame.frame_type) {
        case ft::resize: {
            auto size = frame.resize_payload();
            if (!size) return true;
            // A terminal of one column or one row is of no use to anyone.
            const std::uint16_t cols = std::max<std::uint16_t>(size->columns, 2);
            const std::uint16_t rows = std::max<std::uint16_t>(size->rows, 2);
            std::optional<MirrorResize> mirror;
            {
                auto guard = registry->lock_unless_poisoned();
                if (!guard) return false;
                (*guard)->set_last_client_size(cols, rows);
                if (auto s = live_session(**guard, session_id)) {
                    // The terminal itself is resized under the registry lock. The mirror's part of
                    // the work is just carried out of the block, to be applied after the unlock; a
                    // failed resize leaves it empty.
                    if (auto resized = s->resize_pty(cols, rows); resized && *resized) {
                        mirror.emplace(std::move(**resized));
                    }
                }
            }
            if (mirror) {
                // Applying uses up the mirror value and runs without the registry lock. It may
                // produce replies meant for the program, so the registry is locked again and the
                // session looked up anew, as it may have ended meanwhile.
                const std::string replies = std::move(*mirror).apply();
                if (!replies.empty()) {
                    auto guard = registry->lock_unless_poisoned();
                    if (!guard) return false;
                    if (auto s = live_session(**guard, session_id)) s->write_reports(replies);
                }
            }
            return true;
        }
        case ft::pong:
            return true;
        case ft::ping: {
            const SharedFrame pong = pong_frame();
            if (!pong) return false;
            bool accepted = false;
            {
                std::lock_guard lock(queue.mutex);
                accepted = queue.output.enqueue(pong);
            }
            // The pump writes it on its next round.
            if (wake) wake->notify();
            // A queue that refuses the pong ends the connection.
            return accepted;
        }
        case ft::input:
        case ft::mouse:
        case ft::scroll: {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return false;
            const std::string_view payload(reinterpret_cast<const char*>(frame.payload.data()),
                                           frame.payload.size());
            // Scrolling stays under the registry lock and does not wake a session, unlike input
            // and mouse. A payload under seven bytes is ignored and the connection goes on.
            if (frame.frame_type == ft::scroll) {
                if (frame.payload.size() < 7) return true;
                if (auto s = live_session(**guard, session_id)) {
                    auto p = frame.scroll_payload();
                    if (p) (void)s->scroll(p->direction == 0, p->count, p->column, p->row);
                }
                return true;
            }
            // Checked for each input frame, since a program can start to need enhanced keys long
            // after the window attached. The connection then ends before the keys are written.
            if (frame.frame_type == ft::input) {
                if (auto s = live_session(**guard, session_id);
                    s && !s->allows_keyboard_controller(enhanced_keyboard)) {
                    return false;
                }
            }
            (void)(*guard)->wake_session(session_id);
            // Looked up after the wake, so that a session brought back by it is found. If there is
            // still none, the frame is dropped and the client stays connected.
            auto s = live_session(**guard, session_id);
            if (!s) return true;
            // The write asks the holder about the terminal after it: that
            // round trip must not hold every other client's request, nor
            // this session's next frame, behind the registry.
            guard.reset();
            // The payload is a view into the frame, which the caller's batch keeps alive until
            // this returns.
            auto written = frame.frame_type == ft::input ? s->write_input(payload) : s->write_mouse(payload);
            return written.has_value();
        }
        default:
            return true;
    }
}

}  // namespace pemu::engine
