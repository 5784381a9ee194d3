#include "pemu/engine/remote/client.hpp"

#include <algorithm>
#include <csignal>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pemu/platform/files.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/signals.hpp"

namespace pemu::engine::remote {

Failure Failure::of(client::RemoteTransportFailed marker) {
    Failure f(platform::Error::make(platform::ErrorKind::not_connected, marker.message()));
    f.transport_failed = marker;
    return f;
}

Failure Failure::of(effect::EffectWriteError error) {
    const auto kind =
        error.outcome == effect::EffectOutcome::NotApplied ? error.source.kind : platform::ErrorKind::other;
    Failure f(platform::Error::make(kind, error.message()));
    f.effect_write = std::move(error);
    return f;
}

namespace client {

using platform::ErrorKind;
using proto::RemoteCapability;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::unexpected<Failure> transport_failed() { return std::unexpected(Failure::of(RemoteTransportFailed{})); }
std::unexpected<Failure> superseded() { return failed(ErrorKind::not_connected, "SSH channel was superseded"); }
std::unexpected<Failure> channel_closed() { return failed(ErrorKind::not_connected, "SSH channel is closed"); }

bool has(const std::vector<RemoteCapability>& list, RemoteCapability wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
}

// Raises `value` to at least `candidate`; it never goes down.
void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t candidate) {
    std::uint64_t current = value.load();
    while (current < candidate && !value.compare_exchange_weak(current, candidate)) {
    }
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Kills the child's group and closes what is left of the channel.
void end_channel(ProcessChannel& channel) {
    channel.stdin_pipe.reset();
    channel.stdout_pipe.reset();
    if (channel.child.pid() > 0 && !channel.child.exited()) terminate_process_group(channel.child);
}

}  // namespace

std::vector<RemoteCapability> required_capabilities(std::uint16_t m) {
    std::vector<RemoteCapability> list{RemoteCapability::full_snapshot,   RemoteCapability::incremental_grid,
                                       RemoteCapability::process_exit,    RemoteCapability::signal,
                                       RemoteCapability::controller_lease, RemoteCapability::scrollback};
    if (m >= 14) list.push_back(RemoteCapability::enhanced_keyboard_v1);
    if (m >= 15) {
        list.push_back(RemoteCapability::terminal_reset_v1);
        if (m >= 22) list.push_back(RemoteCapability::terminal_clear_v1);
        if (m >= 18) list.push_back(RemoteCapability::terminal_styles_v1);
        if (m >= 23) list.push_back(RemoteCapability::grid_history_v1);
    }
    return list;
}

bool ends_line(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    // Enter submits the line; an interrupt or a line kill drops it.
    const std::uint8_t last = bytes.back();
    return last == '\r' || last == '\n' || last == 0x03 || last == 0x15;
}

InputVerdict settle_input(const UnsettledInput& input, std::optional<std::uint64_t> received) {
    if (!input.countable || !received || *received < input.base) return InputVerdict{};
    // The Holder takes a frame whole or not at all, in order: the count
    // lands on the end of the last frame that came.
    std::uint64_t at = input.base;
    bool ends = input.base_ends_line;
    std::size_t arrived = 0;
    for (const InputSpan& span : input.spans) {
        if (span.end > *received) break;
        at = span.end;
        ends = span.ends_line;
        ++arrived;
    }
    // Inside a frame, or past them all (another controller typed): no
    // telling which of ours came.
    if (at != *received) return InputVerdict{};
    InputVerdict verdict;
    if (arrived == input.spans.size()) {
        verdict.fate = InputFate::delivered;
    } else if (arrived == 0) {
        verdict.fate = InputFate::discarded;
    } else {
        verdict.fate = InputFate::partly_delivered;
    }
    // What came without its Enter, or text whose Enter never came, is not
    // left for the next input to run with.
    verdict.clear_line = !ends && !input.spans.empty();
    verdict.ends_line = ends || verdict.clear_line;
    return verdict;
}

RemoteSessionClient::RemoteSessionClient(std::shared_ptr<const RemoteManager> manager, InstalledHelper helper,
                                         std::string session_id, proto::SessionToken session_token,
                                         std::string incarnation, pty::CheckpointWriter<std::uint64_t> offset_writer,
                                         std::uint64_t output_offset)
    : helper_(std::move(helper)),
      session_id_(std::move(session_id)),
      session_token_(std::move(session_token)),
      incarnation_(std::move(incarnation)),
      manager_(std::move(manager)),
      offset_writer_(std::move(offset_writer)),
      observed_offset_(output_offset),
      checkpointed_offset_(output_offset),
      checkpointed_at_(steady_ns()) {}

Result<std::shared_ptr<RemoteSessionClient>> RemoteSessionClient::make(
    std::shared_ptr<const RemoteManager> manager, InstalledHelper helper, std::string session_id,
    proto::SessionToken session_token, std::string incarnation, RemoteBindingStore bindings,
    std::uint64_t output_offset) {
    // A failed offset write is dropped: the next one carries a newer offset,
    // and a stale offset only means replaying a little more output.
    auto writer = pty::CheckpointWriter<std::uint64_t>::create(
        "remote-binding",
        [store = std::move(bindings), id = session_id, inc = incarnation](const std::uint64_t& offset)
            -> platform::Result<void> {
            (void)store.update_output_offset_for_incarnation(id, inc, offset);
            return {};
        });
    if (!writer) {
        session_token.release();
        return std::unexpected(Failure(writer.error()));
    }
    return std::shared_ptr<RemoteSessionClient>(new RemoteSessionClient(
        std::move(manager), std::move(helper), std::move(session_id), std::move(session_token),
        std::move(incarnation), std::move(*writer), output_offset));
}

RemoteSessionClient::~RemoteSessionClient() {
    {
        std::lock_guard guard(writer_lock_);
        terminate_current(writer_);
    }
    (void)offset_writer_.submit(observed_offset_.load());
    (void)offset_writer_.finish();
}

platform::Result<std::size_t> RemoteSessionClient::channel_write(int fd, std::span<const std::uint8_t> bytes) const {
    if (write_seam_) return write_seam_(fd, bytes);
    return platform::write_some(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<ProcessChannel> RemoteSessionClient::open_channel() const {
    if (open_seam_) return open_seam_();
    return manager_->attach(helper_, session_id_);
}

proto::Hello RemoteSessionClient::build_hello(std::string nonce, std::uint64_t last_output_offset,
                                              std::optional<std::uint64_t> last_grid_sequence,
                                              std::optional<proto::GridResume> grid_resume) const {
    proto::Hello hello;
    hello.protocol = hello_protocol;
    hello.local_build_id = local_build_id;
    hello.session_id = session_id_;
    hello.session_token = session_token_;
    hello.expected_incarnation = incarnation_;
    hello.requested_role = proto::RemoteRole::controller;
    hello.client_nonce = std::move(nonce);
    hello.required_capabilities = required_capabilities(helper_.protocol.minor);
    hello.last_acknowledged_output_offset = last_output_offset;
    hello.last_acknowledged_grid_sequence = last_grid_sequence;
    // A Holder older than grid resume would not know the key.
    if (helper_.protocol.minor >= 17) hello.grid_resume = std::move(grid_resume);
    return hello;
}

Result<Connected> RemoteSessionClient::connect(std::uint64_t last_output_offset,
                                               std::optional<std::uint64_t> last_grid_sequence,
                                               std::optional<proto::GridResume> grid_resume) {
    {
        std::lock_guard guard(writer_lock_);
        if (writer_.failed) return transport_failed();
    }
    inline_images_.store(false);
    query_replies_.store(false);

    auto channel = open_channel();
    if (!channel) return std::unexpected(channel.error());
    // From here on a failure ends the new child and leaves the current
    // channel as it is.
    const auto abandon = [&](Failure error) -> std::unexpected<Failure> {
        end_channel(*channel);
        return std::unexpected(std::move(error));
    };

    auto nonce = random_hex();
    if (!nonce) return abandon(nonce.error());
    const proto::Hello hello =
        build_hello(std::move(*nonce), last_output_offset, last_grid_sequence, std::move(grid_resume));
    auto encoded = proto::RemoteCodec::encode(hello);
    if (!encoded) return abandon(platform::Error::make(ErrorKind::other, encoded.error().display()));

    // The Hello is the one blocking write, done before the channel is
    // installed and without the lock.
    const int input = channel->stdin_pipe.get();
    if (auto ok = platform::poll::set_nonblocking(input, false); !ok) return abandon(ok.error());
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    if (auto ok = platform::write_all_to_pipe(input, bytes); !ok) return abandon(ok.error());
    if (auto ok = platform::poll::set_nonblocking(input, true); !ok) return abandon(ok.error());

    auto wake = platform::make_socket_pair();
    if (!wake) return abandon(wake.error());
    for (const auto* end : {&wake->first, &wake->second}) {
        if (auto ok = platform::poll::set_nonblocking(*end, true); !ok) return abandon(ok.error());
    }

    std::unique_lock guard(writer_lock_);
    if (writer_.failed) {
        guard.unlock();
        return abandon(Failure::of(RemoteTransportFailed{}));
    }
    terminate_current(writer_);
    writer_.wake_sender = std::move(wake->first);
    writer_.wake_receiver = std::move(wake->second);
    if (writer_.generation != std::numeric_limits<std::uint64_t>::max()) ++writer_.generation;
    writer_.accepted_epoch.reset();
    writer_.channel_input = std::move(channel->stdin_pipe);
    Connected connected{writer_.generation, std::move(channel->stdout_pipe)};
    writer_.child = std::move(*channel);
    return connected;
}

Result<void> RemoteSessionClient::validate_hello(const proto::HelloAck& ack) const {
    if (auto ok = ack.validate(); !ok) return failed(ErrorKind::other, ok.error().display());
    if (ack.protocol.major != 1 || ack.holder_build_id != helper_.build_id ||
        ack.session_incarnation != incarnation_) {
        return failed(ErrorKind::invalid_data, "remote HelloAck identity, build, or protocol does not match");
    }
    if (ack.controller_epoch < epoch_floor_.load()) {
        return failed(ErrorKind::permission_denied, "remote reconnect controller epoch did not advance");
    }
    const std::uint64_t expected = expected_pid_.load();
    if (const auto* running = std::get_if<proto::RemoteProcessRunning>(&ack.process_state.value);
        expected != 0 && running != nullptr && running->pid != expected) {
        return failed(ErrorKind::invalid_data, "remote process identity changed after reconnect inspection");
    }
    const std::uint16_t m = helper_.protocol.minor;
    const std::uint16_t a = ack.protocol.minor;
    const auto& caps = ack.capabilities;
    if (m >= 14 && (a < 14 || !has(caps, RemoteCapability::enhanced_keyboard_v1) ||
                    !has(caps, RemoteCapability::terminal_input_modes_v1))) {
        return failed(ErrorKind::unsupported, "remote Holder did not confirm enhanced-keyboard-v1");
    }
    if (m >= 15 && (a < 15 || !has(caps, RemoteCapability::terminal_reset_v1))) {
        return failed(ErrorKind::unsupported, "remote Holder did not confirm terminal-reset-v1");
    }
    if (m >= 22 && (a < 22 || !has(caps, RemoteCapability::terminal_clear_v1))) {
        return failed(ErrorKind::unsupported, "remote Holder did not confirm terminal-clear-v1");
    }
    for (RemoteCapability base : {RemoteCapability::full_snapshot, RemoteCapability::incremental_grid,
                                  RemoteCapability::process_exit, RemoteCapability::signal,
                                  RemoteCapability::controller_lease, RemoteCapability::scrollback}) {
        if (!has(caps, base)) return failed(ErrorKind::unsupported, "remote Holder is missing a required capability");
    }
    return {};
}

Result<void> RemoteSessionClient::accept_hello(std::uint64_t generation, std::uint64_t controller_epoch,
                                               std::optional<std::uint64_t> input_received) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || !writer_.channel_input) return superseded();
    writer_.accepted_epoch = controller_epoch;
    raise_to(acknowledged_epoch_, controller_epoch);
    writer_.controlling = false;
    // The Holder took nothing more from earlier channels once it answered
    // this one: its count says which of the input in doubt came.
    if (ledger_.unsettled) {
        const InputVerdict verdict = settle_input(*ledger_.unsettled, input_received);
        ledger_.unsettled.reset();
        ledger_.verdict = verdict;
        ledger_.confirmed_ends_line = verdict.ends_line;
    }
    ledger_.sent = input_received;
    ledger_.confirmed = input_received.value_or(0);
    ledger_.inflight.clear();
    return {};
}

void RemoteSessionClient::observe_hello_capabilities(const proto::HelloAck& ack) {
    if (ack.protocol.minor < 16) {
        inline_images_.store(false);
        query_replies_.store(false);
        return;
    }
    inline_images_.store(has(ack.capabilities, RemoteCapability::inline_images_v1));
    query_replies_.store(ack.protocol.minor >= 19 && has(ack.capabilities, RemoteCapability::query_replies_v1));
}

Result<void> RemoteSessionClient::grant_control(std::uint64_t generation, std::uint64_t controller_epoch) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || !writer_.channel_input) return superseded();
    if (writer_.accepted_epoch != controller_epoch) {
        return failed(ErrorKind::permission_denied, "remote controller epoch does not match HelloAck");
    }
    if (writer_.remembered_size) {
        const TerminalSize size = *writer_.remembered_size;
        writer_.remembered_size.reset();
        if (auto ok = write_message(writer_, proto::Frame::resize(size.columns, size.rows)); !ok) return ok;
    }
    if (ledger_.verdict) {
        // The line is cleared before anything typed meanwhile, and tracked
        // as typed input is: a cut that loses it is in doubt in its turn.
        if (ledger_.verdict->clear_line) {
            const std::uint64_t ticket = delivery_.next + 1;
            if (auto ok = write_message(writer_, proto::Frame{proto::frame_type::input, {0x15}}, ticket); !ok) {
                return ok;
            }
            delivery_.next = ticket;
            if (auto pinged = write_message(writer_, proto::Frame{proto::frame_type::ping, {}}, ticket, true);
                !pinged && pinged.error().kind != ErrorKind::would_block) {
                return pinged;
            }
        }
        ledger_.settled = InputSettlement{ledger_.verdict->fate, ledger_.verdict->clear_line};
        ledger_.verdict.reset();
        delivery_changed_.notify_all();
    }
    if (!writer_.replay_input.empty()) {
        std::vector<std::uint8_t> held = std::move(writer_.replay_input);
        writer_.replay_input.clear();
        const std::uint64_t ticket = delivery_.held > delivery_.confirmed ? delivery_.held : 0;
        delivery_.held = 0;
        proto::Frame frame{proto::frame_type::input, held};
        if (auto ok = write_message(writer_, frame, ticket); !ok) {
            // A frame that was queued keeps its own copy for a teardown to
            // move back; one that was refused for room was never queued.
            if (ok.error().kind == ErrorKind::would_block) {
                writer_.replay_input = std::move(held);
                delivery_.held = std::max(delivery_.held, ticket);
            }
            return ok;
        }
        // Tracked input held back is confirmed as it would have been live;
        // without room for the ping a later one confirms it.
        if (ticket != 0) {
            auto pinged =
                write_message(writer_, proto::Frame{proto::frame_type::ping, {}}, ticket, true);
            if (!pinged && pinged.error().kind != ErrorKind::would_block) return pinged;
        }
    }
    writer_.controlling = true;
    return {};
}

Result<void> RemoteSessionClient::write_message(WriterState& state,
                                                const proto::RemoteMessage& message,
                                                std::uint64_t ticket, bool ping) {
    if (state.failed) return transport_failed();
    if (!state.channel_input) return channel_closed();
    auto encoded = proto::RemoteCodec::encode(message);
    if (!encoded) return failed(ErrorKind::invalid_input, encoded.error().display());
    const std::uint64_t total =
        saturating_add(saturating_add(state.pending_bytes, state.replay_input.size()), encoded->size());
    if (total > queue_budget) return failed(ErrorKind::would_block, "remote input queue is full");

    PendingFrame frame;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, proto::Frame>) {
                if (m.frame_type == proto::frame_type::input) {
                    frame.replay = m.payload;
                    frame.effect = true;
                } else if (m.frame_type == proto::frame_type::resize) {
                    if (auto size = m.resize_payload()) frame.size = TerminalSize{size->columns, size->rows};
                }
            } else if constexpr (std::is_same_v<M, proto::Signal> || std::is_same_v<M, proto::TerminalReset> ||
                                 std::is_same_v<M, proto::TerminalClear>) {
                frame.effect = true;
            }
        },
        message);
    frame.bytes = std::move(*encoded);
    frame.ticket = ticket;
    frame.ping = ping;
    state.pending_bytes += frame.bytes.size();
    state.pending.push_back(std::move(frame));

    auto flushed = flush_pending(state);
    if (!state.pending.empty() && state.wake_sender) {
        const std::uint8_t wake = 1;
        (void)platform::write_some(state.wake_sender.get(), std::string_view(reinterpret_cast<const char*>(&wake), 1));
    }
    return flushed;
}

Result<void> RemoteSessionClient::flush_pending(WriterState& state) {
    if (!state.channel_input) return channel_closed();
    std::size_t budget = flush_budget;
    while (!state.pending.empty()) {
        PendingFrame& frame = state.pending.front();
        while (frame.written < frame.bytes.size()) {
            if (budget == 0) return {};
            const std::size_t chunk = std::min<std::size_t>(budget, frame.bytes.size() - frame.written);
            auto wrote = channel_write(state.channel_input.get(), std::span(frame.bytes).subspan(frame.written, chunk));
            if (!wrote && wrote.error().kind == ErrorKind::interrupted) continue;
            if (!wrote && wrote.error().kind == ErrorKind::would_block) return {};
            if (!wrote || *wrote == 0) {
                platform::Error source = wrote ? platform::Error::make(ErrorKind::write_zero,
                                                                       "remote effect write returned zero")
                                               : wrote.error();
                const auto outcome =
                    frame.written == 0 ? effect::EffectOutcome::NotApplied : effect::EffectOutcome::Unknown;
                return std::unexpected(Failure::of(effect::EffectWriteError{std::move(source), outcome}));
            }
            if (frame.written == 0) note_started(frame);
            frame.written += *wrote;
            budget -= std::min(budget, *wrote);
        }
        note_written(frame);
        state.pending_bytes -= std::min<std::uint64_t>(state.pending_bytes, frame.bytes.size());
        state.pending.pop_front();
    }
    return {};
}

void RemoteSessionClient::note_started(PendingFrame& frame) {
    if (!frame.replay || !ledger_.sent) return;
    ledger_.sent = *ledger_.sent + frame.replay->size();
    ledger_.inflight.push_back(InputSpan{*ledger_.sent, ends_line(*frame.replay)});
}

void RemoteSessionClient::note_written(const PendingFrame& frame) {
    if (frame.ping) {
        // Its pong stands for every input frame before it, tracked or not.
        delivery_.awaiting.push_back(DeliveryState::Ping{frame.ticket, ledger_.sent});
    } else if (frame.ticket != 0) {
        delivery_.written = std::max(delivery_.written, frame.ticket);
    }
}

void RemoteSessionClient::close_ledger(bool uncertain, bool countable) {
    if (uncertain) {
        if (!ledger_.unsettled) {
            ledger_.unsettled = UnsettledInput{ledger_.confirmed, ledger_.confirmed_ends_line, {}, true};
        }
        UnsettledInput& doubt = *ledger_.unsettled;
        doubt.spans.insert(doubt.spans.end(), ledger_.inflight.begin(), ledger_.inflight.end());
        // A Holder that does not count leaves every frame in doubt unknown.
        doubt.countable = doubt.countable && countable && ledger_.sent.has_value();
    } else if (!ledger_.inflight.empty()) {
        // Nothing was in doubt: what went out unconfirmed counts as come.
        ledger_.confirmed_ends_line = ledger_.inflight.back().ends_line;
    }
    ledger_.inflight.clear();
    ledger_.sent.reset();
}

Result<void> RemoteSessionClient::flush_pending(std::uint64_t generation) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || !writer_.channel_input) return superseded();
    if (auto ok = flush_pending(writer_); !ok) return ok;
    if (writer_.remembered_size) {
        const TerminalSize size = *writer_.remembered_size;
        writer_.remembered_size.reset();
        if (auto ok = write_message(writer_, proto::Frame::resize(size.columns, size.rows)); !ok) {
            writer_.remembered_size = size;
            if (ok.error().kind == ErrorKind::would_block) return {};
            return ok;
        }
    }
    return {};
}

void RemoteSessionClient::terminate_current(WriterState& state) {
    state.controlling = false;
    const std::optional<TerminalSize> remembered = state.remembered_size;
    // A signal, reset or clear in doubt cannot be settled by the input count.
    bool countable = true;
    for (PendingFrame& frame : state.pending) {
        if (frame.effect && frame.written != 0) {
            // The Holder may have seen part of it: never send it again.
            state.uncertain = true;
            if (!frame.replay) countable = false;
        } else if (!frame.replay) {
            if (frame.effect) {
                state.uncertain = true;
                countable = false;
            }
        } else {
            state.replay_input.insert(state.replay_input.end(), frame.replay->begin(),
                                      frame.replay->end());
            delivery_.held = std::max(delivery_.held, frame.ticket);
        }
        if (frame.size) state.remembered_size = frame.size;
    }
    state.pending.clear();
    state.pending_bytes = 0;
    // Tracked input wholly written without its pong: the channel may have
    // died with it still in a pipe, or the Holder may have it.
    if (delivery_.written > delivery_.confirmed) state.uncertain = true;
    if (state.channel_input) close_ledger(state.uncertain, countable);
    delivery_.written = delivery_.confirmed;
    delivery_.awaiting.clear();
    delivery_changed_.notify_all();
    if (remembered) state.remembered_size = remembered;
    state.wake_sender.reset();
    state.wake_receiver.reset();
    state.channel_input.reset();
    if (state.child) {
        end_channel(*state.child);
        state.child.reset();
    }
}

Result<platform::UniqueFd> RemoteSessionClient::take_write_wakeup(std::uint64_t generation) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || !writer_.channel_input) return superseded();
    if (!writer_.wake_receiver) return failed(ErrorKind::other, "SSH writer wakeup already taken");
    return std::move(writer_.wake_receiver);
}

void RemoteSessionClient::disconnect(std::uint64_t generation) {
    {
        std::lock_guard guard(writer_lock_);
        if (generation != writer_.generation) return;
        terminate_current(writer_);
        writer_.accepted_epoch.reset();
    }
    // A cut is where a later attach resumes: the binding says so at once.
    if (observed_offset_.load() > checkpointed_offset_.load()) checkpoint_offset();
}

void RemoteSessionClient::close() {
    {
        std::lock_guard guard(writer_lock_);
        terminate_current(writer_);
        writer_.accepted_epoch.reset();
    }
    drop_waiting_requests();
    (void)offset_writer_.submit(observed_offset_.load());
    (void)offset_writer_.finish();
}

// ---- Sending to the Holder.

void RemoteSessionClient::tear_down(WriterState& state) {
    terminate_current(state);
    state.accepted_epoch.reset();
}

Result<void> RemoteSessionClient::write_terminal(std::span<const std::uint8_t> bytes, bool reports) {
    if (bytes.empty()) return {};
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (writer_.uncertain) return failed(ErrorKind::other, "remote input delivery is uncertain");
    if (writer_.controlling && writer_.channel_input) {
        const std::uint8_t type = reports && helper_.protocol.minor >= terminal_replies_minor
                                      ? terminal_replies_frame
                                      : proto::frame_type::input;
        auto sent = write_message(writer_, proto::Frame{type, {bytes.begin(), bytes.end()}});
        if (sent) return {};
        const auto kind = sent.error().kind;
        if (kind == ErrorKind::would_block || kind == ErrorKind::invalid_input) return sent;
        // The teardown moves input that never started into the held input,
        // which the next grant replays; only a started frame is lost.
        tear_down(writer_);
        if (writer_.uncertain) return sent;
        return {};
    }
    // No channel: replies are held with the typed input and replayed as
    // typed input, since the next Holder answers no earlier query.
    if (writer_.replay_input.size() + bytes.size() > reconnect_input_budget) {
        return failed(ErrorKind::would_block, "remote reconnect input queue is full");
    }
    writer_.replay_input.insert(writer_.replay_input.end(), bytes.begin(), bytes.end());
    return {};
}

Result<std::uint64_t> RemoteSessionClient::write_terminal_tracked(
    std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (writer_.uncertain) return failed(ErrorKind::other, "remote input delivery is uncertain");
    if (bytes.empty()) return delivery_.next;
    if (writer_.controlling && writer_.channel_input) {
        const std::uint64_t ticket = delivery_.next + 1;
        auto sent = write_message(
            writer_, proto::Frame{proto::frame_type::input, {bytes.begin(), bytes.end()}}, ticket);
        if (sent) {
            delivery_.next = ticket;
            sent = write_message(writer_, proto::Frame{proto::frame_type::ping, {}}, ticket, true);
            // Without room for its ping the input is still on its way; a
            // later ping confirms it, a teardown first makes it uncertain.
            if (sent || sent.error().kind == ErrorKind::would_block) return ticket;
            tear_down(writer_);
            if (writer_.uncertain) return std::unexpected(std::move(sent.error()));
            return ticket;
        }
        const auto kind = sent.error().kind;
        if (kind == ErrorKind::would_block || kind == ErrorKind::invalid_input) {
            return std::unexpected(std::move(sent.error()));
        }
        delivery_.next = ticket;
        tear_down(writer_);
        if (writer_.uncertain) return std::unexpected(std::move(sent.error()));
        return ticket;
    }
    if (writer_.replay_input.size() + bytes.size() > reconnect_input_budget) {
        return failed(ErrorKind::would_block, "remote reconnect input queue is full");
    }
    writer_.replay_input.insert(writer_.replay_input.end(), bytes.begin(), bytes.end());
    delivery_.held = ++delivery_.next;
    return delivery_.next;
}

std::uint64_t RemoteSessionClient::last_ticket() const {
    std::lock_guard guard(writer_lock_);
    return delivery_.next;
}

Result<void> RemoteSessionClient::await_delivery(std::uint64_t ticket,
                                                 std::chrono::milliseconds limit) {
    std::unique_lock guard(writer_lock_);
    const auto settled = [&] {
        return delivery_.confirmed >= ticket || ticket <= delivery_.lost || writer_.failed ||
               writer_.uncertain || (delivery_.held >= ticket && !writer_.replay_input.empty());
    };
    const bool done = delivery_changed_.wait_for(guard, limit, settled);
    if (delivery_.confirmed >= ticket) return {};
    if (ticket <= delivery_.lost || writer_.failed) return transport_failed();
    if (writer_.uncertain) return failed(ErrorKind::other, "remote input delivery is uncertain");
    // Held for the next channel, which replays it once after its grant.
    if (done) return {};
    return failed(ErrorKind::timed_out, "remote input delivery was not confirmed");
}

Result<void> RemoteSessionClient::resize(std::uint16_t columns, std::uint16_t rows) {
    if (auto ok = proto::validate_terminal_dimensions(columns, rows); !ok) {
        return failed(ErrorKind::invalid_input, ok.error().display());
    }
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (writer_.controlling && writer_.channel_input) {
        if (auto sent = write_message(writer_, proto::Frame::resize(columns, rows)); !sent) {
            const bool full = sent.error().kind == ErrorKind::would_block;
            if (!full) tear_down(writer_);
            writer_.remembered_size = TerminalSize{columns, rows};
        }
        return {};
    }
    writer_.remembered_size = TerminalSize{columns, rows};
    return {};
}

Result<void> RemoteSessionClient::scroll(std::uint8_t direction, std::uint16_t lines, std::uint16_t column,
                                         std::uint16_t row) {
    if (lines == 0) return {};
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    // A wheel event is only worth something now: never remembered.
    if (writer_.controlling && writer_.channel_input) {
        if (auto sent = write_message(writer_, proto::Frame::scroll(direction, lines, column, row));
            !sent && sent.error().kind != ErrorKind::would_block) {
            tear_down(writer_);
        }
    }
    return {};
}

namespace {

// The signals a remote session takes, and the number each target's Holder
// expects for it.
struct RemoteSignalRow {
    int local;
    int linux_number;
};
constexpr RemoteSignalRow remote_signals[] = {
    {SIGHUP, 1}, {SIGINT, 2}, {SIGQUIT, 3}, {SIGKILL, 9}, {SIGTERM, 15}, {SIGSTOP, 19}, {SIGCONT, 18},
};

std::optional<int> remote_signal_number(int wire, RemoteTarget target) {
    const auto local = platform::signals::from_wire(wire);
    if (!local) return std::nullopt;
    for (const auto& row : remote_signals) {
        if (row.local != *local) continue;
        if (target == RemoteTarget::aarch64_apple_darwin) return platform::signals::to_wire(row.local);
        return row.linux_number;
    }
    return std::nullopt;
}

}  // namespace

Result<void> RemoteSessionClient::signal(int number) {
    std::lock_guard guard(writer_lock_);
    if (!writer_.accepted_epoch || !writer_.controlling) {
        return failed(ErrorKind::not_connected, "remote controller is reconnecting");
    }
    const auto translated = number > 19 ? std::nullopt : remote_signal_number(number, helper_.target);
    if (!translated) return failed(ErrorKind::invalid_input, "unsupported remote signal");
    return write_message(writer_, proto::Signal{*writer_.accepted_epoch, *translated});
}

Result<void> RemoteSessionClient::send_palette(const proto::TerminalPalette& palette) {
    if (!query_replies_.load()) return {};
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (writer_.controlling && writer_.channel_input) {
        if (auto sent = write_message(writer_, palette); !sent && sent.error().kind != ErrorKind::would_block) {
            tear_down(writer_);
        }
    }
    return {};
}

Result<void> RemoteSessionClient::clear_terminal() {
    if (helper_.protocol.minor < 22) {
        return failed(ErrorKind::unsupported, "live Holder does not support terminal-clear-v1");
    }
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (!writer_.accepted_epoch || !writer_.controlling) {
        return failed(ErrorKind::not_connected, "remote controller is reconnecting; clear was not accepted");
    }
    return write_message(writer_, proto::TerminalClear{*writer_.accepted_epoch, incarnation_});
}

Result<void> RemoteSessionClient::reset_terminal() {
    if (helper_.protocol.minor < 15) {
        return failed(ErrorKind::unsupported, "live Holder does not support terminal-reset-v1");
    }
    std::lock_guard guard(writer_lock_);
    if (writer_.failed) return transport_failed();
    if (!writer_.accepted_epoch || !writer_.controlling) {
        return failed(ErrorKind::not_connected, "remote controller is reconnecting; reset was not accepted");
    }
    return write_message(writer_, proto::TerminalReset{*writer_.accepted_epoch, incarnation_});
}

// ---- Hooks of the remote pump.

Result<std::optional<platform::UniqueFd>> RemoteSessionClient::pending_write_fd(std::uint64_t generation) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || !writer_.channel_input) return superseded();
    if (writer_.pending.empty()) return std::optional<platform::UniqueFd>{};
    auto copy = writer_.channel_input.duplicate();
    if (!copy) return std::unexpected(Failure(copy.error()));
    return std::optional<platform::UniqueFd>(std::move(*copy));
}

bool RemoteSessionClient::uncertain_effect() const {
    std::lock_guard guard(writer_lock_);
    return writer_.uncertain;
}

void RemoteSessionClient::complete_scrollback(proto::ScrollbackResponse response) {
    std::optional<ReplySender<proto::ReadScrollbackCellsResult>> sender;
    {
        std::lock_guard guard(scrollback_lock_);
        auto found = scrollback_requests_.find(response.request_id);
        if (found == scrollback_requests_.end()) return;
        sender.emplace(std::move(found->second));
        scrollback_requests_.erase(found);
    }
    sender->send(std::move(response.result));
}

void RemoteSessionClient::complete_image(proto::ImageResponse response) {
    std::optional<ReplySender<std::optional<proto::ImageChunk>>> sender;
    {
        std::lock_guard guard(image_lock_);
        auto found = image_requests_.find(response.request_id);
        if (found == image_requests_.end()) return;
        sender.emplace(std::move(found->second));
        image_requests_.erase(found);
    }
    sender->send(std::move(response.chunk));
}

void RemoteSessionClient::observe_terminal_reset(std::uint64_t generation) {
    reset_generation_.store(generation);
    std::lock_guard guard(scrollback_lock_);
    scrollback_requests_.clear();
}

void RemoteSessionClient::observe_pong(std::uint64_t generation) {
    std::lock_guard guard(writer_lock_);
    if (generation != writer_.generation || delivery_.awaiting.empty()) return;
    const DeliveryState::Ping ping = delivery_.awaiting.front();
    delivery_.awaiting.pop_front();
    delivery_.confirmed = std::max(delivery_.confirmed, ping.ticket);
    if (ping.input_mark) {
        ledger_.confirmed = *ping.input_mark;
        while (!ledger_.inflight.empty() && ledger_.inflight.front().end <= *ping.input_mark) {
            ledger_.confirmed_ends_line = ledger_.inflight.front().ends_line;
            ledger_.inflight.pop_front();
        }
    }
    delivery_changed_.notify_all();
}

void RemoteSessionClient::observe_output_offset(std::uint64_t offset) {
    raise_to(observed_offset_, offset);
    const std::uint64_t observed = observed_offset_.load();
    const std::uint64_t written = checkpointed_offset_.load();
    if (observed <= written) return;
    // The writer thread keeps only the newest offset, and the pacing keeps
    // the file to one rewrite a second however small the chunks.
    const auto period =
        std::chrono::duration_cast<std::chrono::nanoseconds>(offset_checkpoint_period).count();
    if (observed - written < offset_checkpoint_step &&
        steady_ns() - checkpointed_at_.load() < period) {
        return;
    }
    checkpoint_offset();
}

void RemoteSessionClient::checkpoint_offset() {
    const std::uint64_t observed = observed_offset_.load();
    // A refused submit leaves the checkpoint where it was, so the next
    // observation tries again.
    if (offset_writer_.submit(observed)) {
        raise_to(checkpointed_offset_, observed);
        checkpointed_at_.store(steady_ns());
    }
}

// ---- Requests answered on the channel.

Result<proto::ReadScrollbackCellsResult> RemoteSessionClient::read_scrollback_cells(std::uint64_t first_row,
                                                                                    std::uint64_t max_rows) {
    const std::uint64_t generation = reset_generation_.load();
    const std::uint64_t id = next_request_id_.fetch_add(1);
    auto slot = std::make_shared<ReplySlot<proto::ReadScrollbackCellsResult>>();
    {
        std::lock_guard guard(scrollback_lock_);
        scrollback_requests_.insert_or_assign(id, ReplySender<proto::ReadScrollbackCellsResult>(slot));
    }
    const auto forget = [&] {
        std::lock_guard guard(scrollback_lock_);
        scrollback_requests_.erase(id);
    };
    constexpr std::uint64_t row_bound = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Result<void> sent;
    {
        std::lock_guard guard(writer_lock_);
        if (writer_.controlling) {
            sent = write_message(writer_, proto::ScrollbackRequest{id, static_cast<std::int64_t>(std::min(first_row, row_bound)),
                                                                   static_cast<std::int64_t>(std::min(max_rows, row_bound))});
        } else {
            sent = failed(ErrorKind::not_connected, "remote controller is reconnecting");
        }
    }
    if (!sent) {
        forget();
        return std::unexpected(std::move(sent.error()));
    }
    auto reply = slot->wait_for(scrollback_reply_limit);
    if (!reply) {
        forget();
        return failed(ErrorKind::timed_out, "remote scrollback timed out");
    }
    if (reset_generation_.load() != generation) {
        return failed(ErrorKind::interrupted, "terminal reset invalidated this history read");
    }
    return std::move(*reply);
}

Result<std::optional<proto::ImageChunk>> RemoteSessionClient::read_image(std::string key, std::uint64_t offset) {
    if (!inline_images_.load()) return failed(ErrorKind::unsupported, "live Holder does not serve inline images");
    const std::uint64_t id = next_request_id_.fetch_add(1);
    auto slot = std::make_shared<ReplySlot<std::optional<proto::ImageChunk>>>();
    {
        std::lock_guard guard(image_lock_);
        image_requests_.insert_or_assign(id, ReplySender<std::optional<proto::ImageChunk>>(slot));
    }
    const auto forget = [&] {
        std::lock_guard guard(image_lock_);
        image_requests_.erase(id);
    };
    Result<void> sent;
    {
        std::lock_guard guard(writer_lock_);
        if (writer_.controlling && inline_images_.load()) {
            sent = write_message(writer_, proto::ImageRequest{id, std::move(key), offset});
        } else {
            sent = failed(ErrorKind::not_connected, "remote controller is reconnecting");
        }
    }
    if (!sent) {
        forget();
        return std::unexpected(std::move(sent.error()));
    }
    auto reply = slot->wait_for(image_reply_limit);
    forget();
    if (!reply) return failed(ErrorKind::timed_out, "remote image read timed out");
    return std::move(*reply);
}

// ---- The failed state.

void RemoteSessionClient::drop_waiting_requests() {
    {
        std::lock_guard guard(scrollback_lock_);
        scrollback_requests_.clear();
    }
    {
        std::lock_guard guard(image_lock_);
        image_requests_.clear();
    }
}

void RemoteSessionClient::fail_closed() {
    {
        std::lock_guard guard(writer_lock_);
        writer_.failed = true;
        terminate_current(writer_);
        writer_.replay_input.clear();
        // Whatever was not confirmed is never sent now.
        delivery_.lost = delivery_.next;
        delivery_.held = 0;
        // A new doubt is settled by the next reconnect, not the last one.
        ledger_.settled.reset();
        ledger_.verdict.reset();
        delivery_changed_.notify_all();
        writer_.remembered_size.reset();
        writer_.accepted_epoch.reset();
    }
    drop_waiting_requests();
}

Result<void> RemoteSessionClient::restart_failed(std::uint32_t expected_pid) {
    std::lock_guard guard(writer_lock_);
    if (acknowledged_epoch_.load() == std::numeric_limits<std::uint64_t>::max()) {
        return failed(ErrorKind::other, "remote controller epoch exhausted");
    }
    if (!writer_.failed) return failed(ErrorKind::other, "remote transport is not failed");
    const std::uint64_t generation = writer_.generation;
    terminate_current(writer_);
    writer_ = WriterState{};
    writer_.generation = generation;
    epoch_floor_.store(acknowledged_epoch_.load() + 1);
    expected_pid_.store(expected_pid);
    return {};
}

std::optional<InputSettlement> RemoteSessionClient::await_input_settlement(std::chrono::milliseconds limit) {
    std::unique_lock guard(writer_lock_);
    delivery_changed_.wait_for(guard, limit, [&] { return ledger_.settled.has_value(); });
    return ledger_.settled;
}

Result<proto::SessionInspection> RemoteSessionClient::inspect_for_reconnect(std::int32_t expected_pid) const {
    auto inspection =
        manager_->rpc<proto::SessionInspection>(helper_, HelperVerb::inspect, selector(), reconnect_inspect_limit);
    if (!inspection) return inspection;
    const auto* running = std::get_if<proto::RemoteProcessRunning>(&inspection->process_state.value);
    const bool other_process =
        expected_pid > 0 && running != nullptr && running->pid != static_cast<std::uint32_t>(expected_pid);
    if (inspection->session_id != session_id_ || inspection->session_incarnation != incarnation_ ||
        inspection->holder_build_id != helper_.build_id || other_process) {
        return failed(ErrorKind::invalid_data, "remote reconnect identity does not match the preserved session");
    }
    return inspection;
}

// ---- One-shot commands.

proto::SessionSelector RemoteSessionClient::selector() const {
    return proto::SessionSelector{session_id_, session_token_, incarnation_};
}

Result<proto::RemoteProcessExited> RemoteSessionClient::kill() const {
    auto inspection = manager_->kill(helper_, selector());
    if (!inspection) return std::unexpected(std::move(inspection.error()));
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&inspection->process_state.value);
    if (exited == nullptr) return failed(ErrorKind::invalid_data, "stop did not observe an Agent exit");
    return *exited;
}

Result<proto::ProcessFacts> RemoteSessionClient::process_facts(std::chrono::milliseconds timeout) const {
    return manager_->inspect_process_facts(helper_, selector(), platform::Clock::now() + timeout);
}

Result<proto::SessionInspection> RemoteSessionClient::inspect() const {
    return manager_->rpc<proto::SessionInspection>(helper_, HelperVerb::inspect, selector(), inspect_limit);
}

Result<bool> RemoteSessionClient::kept_on_host() const { return manager_->keeps_session(helper_, session_id_); }

Result<proto::ListDirResult> RemoteSessionClient::list_dir(const proto::ListDirQuery& query,
                                                           platform::Deadline deadline) const {
    auto left = platform::unix_socket::remaining(deadline);
    if (!left) return std::unexpected(Failure(left.error()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    proto::ListDirRequest request;
    request.selector = selector();
    request.path = query.path;
    request.include_files = query.include_files;
    request.prefix = query.prefix;
    request.limit = query.limit;
    request.timeout_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 2000));
    return manager_->list_dir(helper_, request, deadline);
}

}  // namespace client
}  // namespace pemu::engine::remote
