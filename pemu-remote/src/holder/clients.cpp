// The Holder's clients: accepting connections, the Hello handshake, what a
// controller may send, and adapting every outgoing message to the level the
// client negotiated.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "holder/session_holder.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/remote/build.hpp"

namespace pemu::remote::holder {
namespace {

using proto::RemoteCapability;

// The Holder's capabilities, in the order a HelloAck lists them.
constexpr std::array holder_capabilities{
    RemoteCapability::full_snapshot,
    RemoteCapability::incremental_grid,
    RemoteCapability::process_exit,
    RemoteCapability::signal,
    RemoteCapability::controller_lease,
    RemoteCapability::scrollback,
    RemoteCapability::terminal_annotations_v1,
    RemoteCapability::terminal_input_modes_v1,
    RemoteCapability::enhanced_keyboard_v1,
    RemoteCapability::process_identity_v1,
    RemoteCapability::stop_session_v1,
    RemoteCapability::terminal_reset_v1,
    RemoteCapability::terminal_clear_v1,
    RemoteCapability::inline_images_v1,
    RemoteCapability::grid_resume_v1,
    RemoteCapability::terminal_styles_v1,
    RemoteCapability::query_replies_v1,
    RemoteCapability::grid_history_v1,
};

// Everything a client may require that this Holder can grant; anything
// else is "unavailable".
bool grantable(RemoteCapability c) {
    switch (c) {
        case RemoteCapability::full_snapshot:
        case RemoteCapability::terminal_annotations_v1:
        case RemoteCapability::terminal_input_modes_v1:
        case RemoteCapability::enhanced_keyboard_v1:
        case RemoteCapability::process_identity_v1:
        case RemoteCapability::stop_session_v1:
        case RemoteCapability::terminal_reset_v1:
        case RemoteCapability::terminal_clear_v1:
        case RemoteCapability::inline_images_v1:
        case RemoteCapability::grid_resume_v1:
        case RemoteCapability::terminal_styles_v1:
        case RemoteCapability::query_replies_v1:
        case RemoteCapability::grid_history_v1:
        case RemoteCapability::incremental_grid:
        case RemoteCapability::process_exit:
        case RemoteCapability::signal:
        case RemoteCapability::controller_lease:
        case RemoteCapability::scrollback:
            return true;
        default:
            return false;
    }
}

bool has(const std::vector<RemoteCapability>& list, RemoteCapability c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

std::optional<int> local_signal(std::int32_t wire) {
    switch (wire) {
        case 1:
            return SIGHUP;
        case 2:
            return SIGINT;
        case 3:
            return SIGQUIT;
        case 9:
            return SIGKILL;
        case 15:
            return SIGTERM;
        case 18:
            return SIGCONT;
        case 19:
            return SIGSTOP;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> hex_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Strips what the client did not negotiate from a grid's rows.
void adapt_update(const AttachClient& client, proto::GridUpdate& update) {
    if (!client.grid_history) update.history.reset();
    for (proto::ChangedRow& row : update.changed_rows) {
        if (client.minor < 6) {
            row.metadata = proto::RowMetadata{};
            continue;
        }
        if (!client.terminal_styles) row.metadata.styles.clear();
    }
}

// One chunk of the screen's image `request.key`, from the request's offset
// (at the end when it asks past it). An image the wire cannot describe is
// answered as absent, like one the screen no longer holds.
proto::ImageResponse image_response(const term::HeadlessScreen& screen,
                                    const proto::ImageRequest& request) {
    proto::ImageResponse response{request.request_id, std::nullopt};
    const std::optional<term::InlineImage> image = screen.inline_image(request.key);
    if (!image || !image->data) return response;
    const std::vector<std::uint8_t>& data = *image->data;
    const std::uint64_t total = data.size();
    if (total > proto::max_inline_image_bytes || image->width == 0 || image->height == 0)
        return response;
    const std::uint64_t start = std::min(request.offset, total);
    const std::uint64_t end = std::min(total, start + proto::max_image_chunk_bytes);
    response.chunk = proto::ImageChunk{
        proto::ImageChunkHeader{image->format, image->compressed, image->width, image->height,
                                total, start},
        std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(start),
                                  data.begin() + static_cast<std::ptrdiff_t>(end))};
    return response;
}

}  // namespace

std::vector<RemoteCapability> SessionHolder::capabilities_for(const AttachClient& client) const {
    std::vector<RemoteCapability> out;
    for (const RemoteCapability c : holder_capabilities) {
        switch (c) {
            case RemoteCapability::terminal_annotations_v1:
                if (client.minor < 6) continue;
                break;
            case RemoteCapability::terminal_input_modes_v1:
                if (client.minor < 9) continue;
                break;
            case RemoteCapability::inline_images_v1:
                if (client.minor < 16) continue;
                break;
            case RemoteCapability::grid_resume_v1:
                if (client.minor < 17) continue;
                break;
            case RemoteCapability::query_replies_v1:
                if (client.minor < 19) continue;
                break;
            case RemoteCapability::enhanced_keyboard_v1:
                if (!client.enhanced_keyboard) continue;
                break;
            case RemoteCapability::terminal_reset_v1:
                if (!client.terminal_reset) continue;
                break;
            case RemoteCapability::terminal_clear_v1:
                if (!client.terminal_clear) continue;
                break;
            case RemoteCapability::terminal_styles_v1:
                if (!client.terminal_styles) continue;
                break;
            case RemoteCapability::grid_history_v1:
                if (!client.grid_history) continue;
                break;
            default:
                break;
        }
        out.push_back(c);
    }
    if (client.enhanced_keyboard && client.minor >= 20 && start_.request.keyboard_enhancements) {
        out.push_back(RemoteCapability::kitty_keyboard_v1);
    }
    return out;
}

proto::GridModes SessionHolder::grid_modes() const {
    namespace m = term::termmode;
    const auto& core = screen_->screen().core();
    const std::uint32_t mode = core.mode;
    proto::GridModes modes;
    modes.mouse_tracking = (mode & m::kMouseMotion) != 0  ? proto::MouseTrackingMode::any_motion
                           : (mode & m::kMouseDrag) != 0  ? proto::MouseTrackingMode::button_motion
                           : (mode & m::kMouseClick) != 0 ? proto::MouseTrackingMode::button_events
                                                          : proto::MouseTrackingMode::off;
    modes.mouse_encoding = (mode & m::kSgrPixelMouse) != 0 ? proto::MouseEncoding::sgr_pixels
                           : (mode & m::kSgrMouse) != 0    ? proto::MouseEncoding::sgr
                                                           : proto::MouseEncoding::legacy;
    modes.alternate_screen = core.alt_screen_active();
    modes.bracketed_paste = (mode & m::kBracketedPaste) != 0;
    return modes;
}

std::optional<proto::KeyboardState> SessionHolder::wire_keyboard() const {
    const term::ScreenKeyboardState state = screen_->input_keyboard_state();
    if (state.enhancements == term::ScreenKeyboardState::Enhancements::unknown) return std::nullopt;
    return state.wire();
}

Result<> SessionHolder::check_keyboard_gate(const AttachClient& client) const {
    if (client.enhanced_keyboard) return {};
    const term::ScreenKeyboardState state = screen_->input_keyboard_state();
    const bool unknown = state.enhancements == term::ScreenKeyboardState::Enhancements::unknown;
    const bool active =
        state.enhancements == term::ScreenKeyboardState::Enhancements::flags && state.flags != 0;
    if (unknown || active) {
        return fail(ErrorKind::unsupported,
                    "active enhanced keyboard modes require enhanced-keyboard-v1");
    }
    return {};
}

// ---- accepting ----

Result<> SessionHolder::accept_clients() {
    while (true) {
        auto accepted = platform::stream_socket::accept(listener_.get(), true);
        if (!accepted) {
            const int number = accepted.error().os_error;
            if (number == EAGAIN || number == EWOULDBLOCK) return {};
            // A connection that went away before it was taken is not the
            // Holder's failure.
            if (number == ECONNABORTED) continue;
            return std::unexpected(Error::from_errno(number, "accept"));
        }
        AttachClient client;
        client.socket = std::move(*accepted);
        pending_.reset();
        pending_.emplace(std::move(client));
    }
}

// ---- sending ----

Result<> SessionHolder::send(AttachClient& client, proto::RemoteMessage message) {
    const std::size_t before = client.queue.size();
    auto encode = [&](const proto::RemoteMessage& m) -> Result<> {
        if (auto ok = proto::RemoteCodec::encode_into(m, client.queue); !ok) {
            client.queue.resize(before);
            return fail(ErrorKind::invalid_data, ok.error().display());
        }
        return {};
    };
    if (auto* ack = std::get_if<proto::HelloAck>(&message)) {
        ack->capabilities = capabilities_for(client);
        return encode(message);
    }
    auto* snapshot = std::get_if<proto::GridSnapshot>(&message);
    auto* delta = std::get_if<proto::GridDelta>(&message);
    if (auto* response = std::get_if<proto::ScrollbackResponse>(&message)) {
        for (auto& meta : response->result.metadata) {
            if (client.minor < 6) {
                meta = proto::RowMetadata{};
            } else if (!client.terminal_styles) {
                meta.styles.clear();
            }
        }
        return encode(message);
    }
    if (!snapshot && !delta) return encode(message);

    if (auto gate = check_keyboard_gate(client); !gate) return gate;
    proto::GridUpdate& update = snapshot ? snapshot->update : delta->update;
    const std::uint64_t sequence = snapshot ? snapshot->sequence : delta->sequence;
    adapt_update(client, update);
    if (snapshot && client.terminal_reset) {
        if (!client.seeded) return fail(ErrorKind::other, "reset boundary is unavailable");
        if (auto ok = encode(proto::TerminalResetState{client.seeded->incarnation,
                                                       client.seeded->generation, sequence,
                                                       client.seeded->boundary});
            !ok) {
            return ok;
        }
    }
    if (client.minor >= 9) {
        if (auto ok = encode(proto::InputModes{sequence, wire_keyboard()}); !ok) return ok;
    }
    return encode(message);
}

void SessionHolder::send_fatal_error(AttachClient& client, std::string code, std::string message) {
    client.queue.clear();
    client.written = 0;
    if (!proto::RemoteCodec::encode_into(
            proto::RemoteError{std::move(code), std::move(message), true}, client.queue)) {
        return;
    }
    // The last words get a bounded wait; a peer that takes nothing for
    // 100 ms loses them.
    const auto deadline = Clock::now() + fatal_write_limit;
    std::size_t sent = 0;
    while (sent < client.queue.size()) {
        const auto n = platform::stream_socket::send_now(client.socket.get(),
                                                         std::span(client.queue).subspan(sent));
        if (n && *n && **n > 0) {
            sent += **n;
            continue;
        }
        if (n && !*n) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) break;
            pollfd p{client.socket.get(), POLLOUT, 0};
            const int ms = platform::poll_timeout_ms(left, true);
            if (!platform::poll::poll_retrying(&p, 1, ms)) break;
            continue;
        }
        break;
    }
    client.queue.clear();
}

Result<> SessionHolder::flush_client(AttachClient& client) {
    while (client.written < client.queue.size()) {
        const auto n = platform::stream_socket::send_now(
            client.socket.get(), std::span(client.queue).subspan(client.written));
        if (!n) return std::unexpected(n.error());
        if (!*n) return {};
        if (**n == 0) return fail(ErrorKind::write_zero, "attach write returned zero");
        client.written += **n;
    }
    client.queue.clear();
    client.written = 0;
    return {};
}

Result<> SessionHolder::flush_controller() {
    if (!controller_) return {};
    auto ok = flush_client(*controller_);
    if (!ok) {
        if (ok.error().os_error == EPIPE || ok.error().os_error == ECONNRESET) {
            close_controller();
            return {};
        }
        return ok;
    }
    return {};
}

void SessionHolder::close_controller() {
    controller_.reset();
    controller_minor_.reset();
}

void SessionHolder::promote_pending() {
    if (controller_) {
        (void)send(*controller_,
                   proto::ControlRevoked{controller_->epoch,
                                         "superseded by a newer authenticated attach"});
        (void)flush_client(*controller_);
    }
    controller_ = std::move(pending_);
    pending_.reset();
    controller_minor_ = controller_->minor;
}

// ---- reading ----

Result<ClientOutcome> SessionHolder::handle_client_input(AttachClient& client) {
    ClientOutcome outcome;
    std::vector<std::uint8_t>& buffer = client_buffer_;
    while (true) {
        const auto received = platform::stream_socket::receive(
            client.socket.get(), std::span(reinterpret_cast<char*>(buffer.data()), buffer.size()));
        if (!received) {
            const int number = received.error().os_error;
            if (number == EAGAIN || number == EWOULDBLOCK) return outcome;
            outcome.closed = true;
            return outcome;
        }
        const std::size_t n = *received;
        if (n == 0) {
            outcome.closed = true;
            return outcome;
        }
        auto messages = client.codec.feed(
            std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        if (!messages) {
            send_fatal_error(client, "invalid_frame", messages.error().display());
            outcome.closed = true;
            return outcome;
        }
        // Only the last size of a burst of resizes is applied.
        std::vector<bool> dropped(messages->size(), false);
        for (std::size_t i = 0; i + 1 < messages->size(); ++i) {
            const auto* frame = std::get_if<proto::Frame>(&(*messages)[i]);
            const auto* next = std::get_if<proto::Frame>(&(*messages)[i + 1]);
            if (!frame || !next || frame->frame_type != proto::frame_type::resize ||
                next->frame_type != proto::frame_type::resize || frame->payload.size() != 4) {
                continue;
            }
            const auto size = frame->resize_payload();
            if (size && proto::validate_terminal_dimensions(size->columns, size->rows))
                dropped[i] = true;
        }
        for (std::size_t i = 0; i < messages->size(); ++i) {
            if (dropped[i]) continue;
            bool accepted_now = false;
            auto handled = handle_message(client, (*messages)[i], accepted_now);
            if (accepted_now) outcome.accepted_now = true;
            if (!handled) {
                const std::string code =
                    stopping_ && handled.error().kind == ErrorKind::not_connected
                        ? "session_stopping"
                        : "protocol_error";
                send_fatal_error(client, code, handled.error().message);
                outcome.closed = true;
                return outcome;
            }
        }
    }
}

Result<> SessionHolder::handle_message(AttachClient& client, proto::RemoteMessage& message,
                                       bool& accepted_now) {
    if (!client.accepted) {
        auto* hello = std::get_if<proto::Hello>(&message);
        if (!hello) return fail(ErrorKind::invalid_data, "Hello must be the first attach message");
        auto ok = handle_hello(client, *hello);
        if (ok) accepted_now = true;
        return ok;
    }
    return handle_controller(client, message);
}

Result<> SessionHolder::handle_hello(AttachClient& client, proto::Hello& hello) {
    if (hello.protocol.major != protocol_major) {
        return fail(ErrorKind::invalid_data, "protocol major does not match");
    }
    if (hello.session_id != state_.session_id ||
        (hello.expected_incarnation && *hello.expected_incarnation != state_.session_incarnation)) {
        return fail(ErrorKind::permission_denied, "session identity or incarnation does not match");
    }
    auto verified = verify_session_token(paths_, hello.session_token);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return fail(ErrorKind::permission_denied, "session authentication failed");
    if (stopping_) return fail(ErrorKind::not_connected, "session is stopping");

    const std::uint16_t minor = hello.protocol.minor;
    const auto& required = hello.required_capabilities;
    for (const RemoteCapability c : required) {
        if (c == RemoteCapability::stop_session_v1 && minor < 12) {
            return fail(ErrorKind::unsupported, "stop-session-v1 requires protocol minor 12");
        }
        if (!grantable(c)) {
            return fail(ErrorKind::unsupported, "required capability " +
                                                    std::string(proto::capability_variant_name(c)) +
                                                    " is unavailable");
        }
        if (c == RemoteCapability::enhanced_keyboard_v1 && minor < 14) {
            return fail(ErrorKind::unsupported, "enhanced-keyboard-v1 requires protocol minor 14");
        }
        if (c == RemoteCapability::terminal_reset_v1 && minor < 15) {
            return fail(ErrorKind::unsupported, "terminal-reset-v1 requires protocol minor 15");
        }
        if (c == RemoteCapability::terminal_clear_v1 &&
            (minor < 22 || !has(required, RemoteCapability::terminal_reset_v1))) {
            return fail(ErrorKind::unsupported,
                        "terminal-clear-v1 requires protocol minor 22 and terminal-reset-v1");
        }
        if (c == RemoteCapability::terminal_styles_v1 && minor < 18) {
            return fail(ErrorKind::unsupported, "terminal-styles-v1 requires protocol minor 18");
        }
        if (c == RemoteCapability::grid_history_v1 &&
            (minor < 23 || !has(required, RemoteCapability::terminal_styles_v1))) {
            return fail(ErrorKind::unsupported,
                        "grid-history-v1 requires protocol minor 23 and terminal-styles-v1");
        }
    }
    client.minor = minor;
    client.enhanced_keyboard = has(required, RemoteCapability::enhanced_keyboard_v1);
    client.terminal_reset = has(required, RemoteCapability::terminal_reset_v1);
    client.terminal_clear = has(required, RemoteCapability::terminal_clear_v1);
    client.terminal_styles = has(required, RemoteCapability::terminal_styles_v1);
    client.grid_history = has(required, RemoteCapability::grid_history_v1);
    client.inline_images = minor >= 16;
    client.query_replies = minor >= 19;
    if (auto gate = check_keyboard_gate(client); !gate) return gate;

    // Grid resume: the rows the client still holds need not travel again.
    std::optional<proto::GridResumeOutcome> resume_outcome;
    std::optional<proto::GridUpdate> resume_rows;
    if (minor >= 17 && hello.grid_resume) {
        const proto::GridResume& offer = *hello.grid_resume;
        screen_->settle();
        proto::GridUpdate current = screen_->full_snapshot();
        const auto key = offer.key();
        proto::GridResumeDecline reason = proto::GridResumeDecline::unknown;
        bool ok = false;
        if (offer.controller_epoch == 0 || offer.controller_epoch != state_.controller_epoch) {
            reason = proto::GridResumeDecline::stale_controller_epoch;
        } else if (offer.reset_generation != reset_generation_) {
            reason = proto::GridResumeDecline::reset_generation_changed;
        } else if (offer.cols != current.cols || offer.rows != current.rows) {
            reason = proto::GridResumeDecline::geometry_changed;
        } else if (key && offer.row_digests.size() == 16u * offer.rows) {
            ok = true;
        }
        if (ok) {
            proto::GridUpdate selected = current;
            selected.full = false;
            selected.changed_rows.clear();
            for (proto::ChangedRow& row : current.changed_rows) {
                const auto held =
                    hex_u64(std::string_view(offer.row_digests).substr(16u * row.row, 16));
                const std::uint64_t now =
                    proto::grid_resume_row_digest(*key, current.cols, row.cells, row.metadata);
                if (!held || *held != now) selected.changed_rows.push_back(std::move(row));
            }
            resume_rows = std::move(selected);
            resume_outcome =
                proto::GridResumeOutcome{proto::GridResumeAccepted{offer.base_sequence}};
        } else {
            resume_outcome = proto::GridResumeOutcome{proto::GridResumeDeclined{reason}};
        }
    }

    state_.controller_epoch =
        state_.controller_epoch == UINT64_MAX ? UINT64_MAX : state_.controller_epoch + 1;
    client.epoch = state_.controller_epoch;
    client.accepted = true;
    controller_minor_ = minor;
    const std::optional<pid_t> foreground = pty_ ? pty_->foreground_pgid() : std::nullopt;
    foreground_ = foreground;
    foreground_sent_ = false;

    // Output not yet framed goes to the controller being replaced; the
    // newcomer's replay and snapshot cover it.
    if (auto ok = flush_output_frame(); !ok) return ok;

    proto::HelloAck ack;
    ack.protocol = proto::ProtocolVersion{protocol_major, protocol_minor};
    ack.holder_build_id = std::string(build_id);
    ack.session_incarnation = state_.session_incarnation;
    ack.controller_epoch = client.epoch;
    ack.process_state = state_.process_state;
    if (minor >= 10) ack.child_identity = state_.child_identity;
    ack.output_offset = state_.output_offset;
    ack.snapshot_sequence = state_.snapshot_sequence;
    if (foreground) ack.foreground_pid = static_cast<std::int32_t>(*foreground);
    ack.grid_resume = resume_outcome;
    // The controller being replaced sends nothing more once this client is
    // promoted, so the count is final for every earlier channel.
    ack.input_received = input_received_;
    if (auto ok = send(client, std::move(ack)); !ok) return ok;

    if (auto ok = replay_output(client, hello.last_acknowledged_output_offset); !ok) return ok;

    state_.snapshot_sequence =
        state_.snapshot_sequence == UINT64_MAX ? UINT64_MAX : state_.snapshot_sequence + 1;
    if (resume_rows) {
        client.seeded = AttachClient::Seeded{state_.session_incarnation, state_.snapshot_sequence,
                                             reset_generation_, reset_boundary_};
        client.keyboard = screen_->input_keyboard_state();
        if (auto ok = send(client, proto::GridDelta{state_.snapshot_sequence, grid_modes(),
                                                    std::move(*resume_rows)});
            !ok) {
            return ok;
        }
    } else if (auto ok = send_snapshot(client); !ok) {
        return ok;
    }
    if (auto ok = send(client, proto::ControlGranted{client.epoch}); !ok) return ok;
    checkpoint();
    return {};
}

Result<> SessionHolder::handle_controller(AttachClient& client, proto::RemoteMessage& message) {
    if (client.epoch != state_.controller_epoch) {
        return fail(ErrorKind::permission_denied, "controller epoch was revoked");
    }
    if (stopping_ && !std::holds_alternative<proto::StopSession>(message)) {
        return fail(ErrorKind::not_connected, "session is stopping");
    }
    if (auto* frame = std::get_if<proto::Frame>(&message)) {
        switch (frame->frame_type) {
            case proto::frame_type::input: {
                if (client.enhanced_keyboard &&
                    screen_->input_keyboard_state().enhancements ==
                        term::ScreenKeyboardState::Enhancements::unknown) {
                    return fail(ErrorKind::unsupported, "enhanced keyboard state is unknown");
                }
                if (auto gate = check_keyboard_gate(client); !gate) return gate;
                return queue_input(std::string_view(reinterpret_cast<const char*>(frame->payload.data()),
                                                    frame->payload.size()),
                                   true);
            }
            case proto::frame_type::mouse:
                return queue_input(std::string_view(
                    reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
            case proto::frame_type::resize: {
                if (frame->payload.size() != 4) {
                    return fail(ErrorKind::invalid_data,
                                "Resize payload must contain exactly two u16 values");
                }
                const auto size = frame->resize_payload();
                if (!proto::validate_terminal_dimensions(size->columns, size->rows)) {
                    return fail(ErrorKind::invalid_data, "Resize dimensions are invalid");
                }
                apply_pty_size(size->columns, size->rows);
                screen_->resize(size->columns, size->rows);
                forward_replies();
                state_.cols = size->columns;
                state_.rows = size->rows;
                state_.snapshot_sequence = state_.snapshot_sequence == UINT64_MAX
                                               ? UINT64_MAX
                                               : state_.snapshot_sequence + 1;
                checkpoint();
                return send_snapshot(client);
            }
            case proto::frame_type::ping:
                return send(client, proto::Frame{proto::frame_type::pong, {}});
            case proto::frame_type::scroll: {
                const auto scroll = frame->scroll_payload();
                if (frame->payload.size() != 7 || !scroll) {
                    return fail(ErrorKind::invalid_data, "Scroll payload is invalid");
                }
                const std::string bytes =
                    screen_->mouse_wheel(scroll->direction == 0 ? proto::WheelDirection::up
                                                                : proto::WheelDirection::down,
                                         scroll->count, scroll->column, scroll->row);
                return queue_input(bytes);
            }
            default:
                return fail(ErrorKind::invalid_data,
                            "terminal frame is not valid from a controller");
        }
    }
    if (auto* m = std::get_if<proto::Signal>(&message)) {
        const auto signal = local_signal(m->signal);
        if (m->controller_epoch != client.epoch || !signal) {
            return fail(ErrorKind::permission_denied, "signal or controller epoch is invalid");
        }
        if (agent_reaped_) {
            return fail(ErrorKind::not_connected,
                        "Agent has already been reaped; process group is no longer owned");
        }
        return pty_->kill_group(*signal);
    }
    if (auto* m = std::get_if<proto::StopSession>(&message)) {
        if (m->controller_epoch != client.epoch || client.minor < 12) {
            return fail(ErrorKind::permission_denied,
                        "stop capability or controller epoch is invalid");
        }
        if (stopping_) return {};
        if (!agent_reaped_) {
            (void)pty_->kill_group(SIGTERM);
            kill_deadline_ = Clock::now() + kill_after;
        }
        stopping_ = true;
        return {};
    }
    if (auto* m = std::get_if<proto::TerminalReset>(&message)) {
        if (!client.terminal_reset || m->controller_epoch != client.epoch ||
            m->expected_incarnation != state_.session_incarnation) {
            return fail(ErrorKind::permission_denied,
                        "terminal reset capability, incarnation or controller epoch is invalid");
        }
        return reset_terminal(client, false);
    }
    if (auto* m = std::get_if<proto::TerminalClear>(&message)) {
        if (!client.terminal_clear || m->controller_epoch != client.epoch ||
            m->expected_incarnation != state_.session_incarnation) {
            return fail(ErrorKind::permission_denied,
                        "terminal clear capability, incarnation or controller epoch is invalid");
        }
        if (screen_->screen().core().alt_screen_active()) return {};
        return reset_terminal(client, true);
    }
    if (std::holds_alternative<proto::AcquireControl>(message)) {
        return send(client, proto::ControlGranted{client.epoch});
    }
    if (auto* m = std::get_if<proto::ReleaseControl>(&message)) {
        if (m->controller_epoch != client.epoch) {
            return fail(ErrorKind::permission_denied, "release uses a stale controller epoch");
        }
        return fail(ErrorKind::other, "controller released");
    }
    if (auto* m = std::get_if<proto::ScrollbackRequest>(&message)) {
        const term::CapturedCells cells = screen_->scrollback_cells(m->first_row, m->max_rows);
        screen_->release_history_read_cache();
        proto::ScrollbackResponse response;
        response.request_id = m->request_id;
        response.result.metadata = cells.metadata;
        response.result.payload = cells.encoded_rows;
        response.result.first_row = static_cast<std::int64_t>(cells.first_row);
        response.result.row_count = static_cast<std::int64_t>(cells.row_count);
        response.result.total_rows = static_cast<std::int64_t>(cells.total_rows);
        response.result.live_start_row = static_cast<std::int64_t>(cells.history_rows);
        response.result.cols = static_cast<std::int64_t>(cells.cols);
        response.result.content_seq = cells.content_generation;
        return send(client, std::move(response));
    }
    if (auto* m = std::get_if<proto::ImageRequest>(&message)) {
        if (!client.inline_images) {
            return fail(ErrorKind::permission_denied, "inline-images-v1 was not negotiated");
        }
        if (client.queued() > client_queue_limit) {
            return fail(ErrorKind::would_block, "image output queue is full");
        }
        return send(client, image_response(*screen_, *m));
    }
    if (auto* m = std::get_if<proto::TerminalPalette>(&message)) {
        if (!client.query_replies) {
            return fail(ErrorKind::permission_denied, "query-replies-v1 was not negotiated");
        }
        const auto rgb = [](const proto::TerminalColor& c) { return term::Rgb{c[0], c[1], c[2]}; };
        term::TerminalPalette palette;
        palette.appearance = m->appearance == proto::TerminalAppearance::light ? 0 : 1;
        palette.foreground = rgb(m->foreground);
        palette.background = rgb(m->background);
        palette.cursor = rgb(m->cursor);
        for (std::size_t i = 0; i < palette.ansi.size(); ++i) palette.ansi[i] = rgb(m->ansi[i]);
        screen_->set_palette(palette);
        forward_replies();
        return {};
    }
    return fail(ErrorKind::invalid_data, "message is not valid from a controller");
}

}  // namespace pemu::remote::holder
