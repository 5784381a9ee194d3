#include "pemu/remote/stop.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/persistence.hpp"
#include "pemu/remote/session_auth.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::stop {
namespace {

using Kind = proto::RemoteManagementFailure::Kind;
using proto::RemoteCapability;

constexpr std::size_t receive_bytes = 65536;
constexpr auto poll_step = std::chrono::milliseconds(10);

std::unexpected<CommandError> refusal(Kind kind) {
    return std::unexpected(management_failure(kind));
}

platform::Clock::duration left_until(Deadline deadline) {
    return deadline - platform::Clock::now();
}

bool no_time_left(Deadline deadline) {
    return left_until(deadline) <= platform::Clock::duration::zero();
}

void pause_step(Deadline deadline) {
    std::this_thread::sleep_for(std::min<platform::Clock::duration>(left_until(deadline), poll_step));
}

// The Holder has closed, or never had, its socket.
bool is_gone(const Error& error) {
    switch (error.kind) {
        case ErrorKind::not_found:
        case ErrorKind::connection_refused:
        case ErrorKind::connection_aborted:
        case ErrorKind::not_connected:
        case ErrorKind::broken_pipe:
            return true;
        default:
            return error.os_error == ECONNRESET;
    }
}

CommandResult<platform::UniqueFd> lock_or_pending(const std::string& path, Deadline deadline) {
    auto fd = lock_until(path, deadline);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return refusal(Kind::StopPending);
    return std::move(**fd);
}

bool has(const std::vector<RemoteCapability>& caps, RemoteCapability c) {
    return std::find(caps.begin(), caps.end(), c) != caps.end();
}

CommandResult<> check_hello_ack(const SessionState& recorded, const proto::HelloAck& ack) {
    if (!ack.validate()) return refusal(Kind::StopIdentityMismatch);
    if (ack.protocol.major != 1 || ack.protocol.minor < 12 ||
        !has(ack.capabilities, RemoteCapability::stop_session_v1) ||
        !has(ack.capabilities, RemoteCapability::process_identity_v1)) {
        return refusal(Kind::StopUnsupported);
    }
    using Running = proto::RemoteProcessRunning;
    using Exited = proto::RemoteProcessExited;
    const auto& r = recorded.process_state.value;
    const auto& a = ack.process_state.value;
    bool states_agree = false;
    if (const auto* rr = std::get_if<Running>(&r)) {
        const auto* ar = std::get_if<Running>(&a);
        states_agree = ar == nullptr || ar->pid == rr->pid;  // ended meanwhile is fine
    } else {
        states_agree = std::holds_alternative<Exited>(a) && a == r;
    }
    if (ack.holder_build_id != recorded.holder_build_id ||
        ack.session_incarnation != recorded.session_incarnation ||
        ack.controller_epoch <= recorded.controller_epoch ||
        ack.child_identity != recorded.child_identity || !states_agree) {
        return refusal(Kind::StopIdentityMismatch);
    }
    return {};
}

// None left: stop_pending. Ready or not, the caller looks at the deadline
// again.
CommandResult<> wait_socket(int fd, short events, Deadline deadline) {
    const auto left = left_until(deadline);
    if (left <= platform::Clock::duration::zero()) return refusal(Kind::StopPending);
    const int fds[] = {fd};
    auto ready = platform::stream_socket::poll_ready(std::span<const int>(fds), events, left);
    if (!ready) {
        if (ready.error().kind == ErrorKind::interrupted) return {};
        return std::unexpected(ready.error());
    }
    if (ready->front() == platform::stream_socket::Readiness::failed && events == POLLOUT) {
        return fail(ErrorKind::not_connected, "stop socket invalid");
    }
    return {};
}

CommandResult<> send_message_until(int fd, const proto::RemoteMessage& message, Deadline deadline) {
    auto frame = proto::RemoteCodec::encode(message);
    if (!frame) return fail(ErrorKind::other, frame.error().display());
    std::span<const std::uint8_t> rest(*frame);
    while (!rest.empty()) {
        if (no_time_left(deadline)) return refusal(Kind::StopPending);
        auto sent = platform::stream_socket::send_now(fd, rest);
        if (!sent) return std::unexpected(sent.error());
        if (!*sent) {
            if (auto ok = wait_socket(fd, POLLOUT, deadline); !ok) return ok;
            continue;
        }
        rest = rest.subspan(**sent);
    }
    return {};
}

// Confirms the end: the same Holder start, its lock free, an exited
// record under the launch lock.
CommandResult<proto::SessionInspection> await_stopped(const SessionPaths& paths,
                                                      const proto::SessionSelector& selector,
                                                      const SessionState& recorded,
                                                      Deadline deadline) {
    SessionState current;
    while (true) {
        auto state = load_authenticated_state(paths, selector);
        if (!state) return std::unexpected(state.error());
        if (auto ok = ensure_same_holder(recorded, *state); !ok) return std::unexpected(ok.error());
        auto held = probe_lock(paths.holder_lock);
        if (!held) return std::unexpected(held.error());
        if (!*held) {
            current = std::move(*state);
            break;
        }
        if (no_time_left(deadline)) return refusal(Kind::StopPending);
        pause_step(deadline);
    }
    if (std::holds_alternative<proto::RemoteProcessRunning>(current.process_state.value)) {
        return refusal(Kind::HolderUnavailable);
    }
    auto lock = lock_or_pending(paths.launch_lock, deadline);
    if (!lock) return std::unexpected(lock.error());
    auto final_state = load_authenticated_state(paths, selector);
    if (!final_state) return std::unexpected(final_state.error());
    if (auto ok = ensure_same_holder(recorded, *final_state); !ok) {
        return std::unexpected(ok.error());
    }
    auto held = probe_lock(paths.holder_lock);
    if (!held) return std::unexpected(held.error());
    if (*held ||
        std::holds_alternative<proto::RemoteProcessRunning>(final_state->process_state.value)) {
        return refusal(Kind::StopIdentityMismatch);
    }
    if (final_state->persistence == proto::PersistenceCapability::user_supervisor) {
        auto stopped = persistence::stop_supervised_holder_until(final_state->session_id, deadline);
        if (!stopped) return refusal(Kind::StopPending);
    }
    if (no_time_left(deadline)) return refusal(Kind::StopPending);
    return inspection_from_state(*final_state);
}

proto::Hello stop_hello(const SessionState& recorded, const proto::SessionSelector& selector,
                        std::string nonce) {
    proto::Hello hello;
    hello.protocol = {protocol_major, protocol_minor};
    hello.local_build_id = std::string(build_id);
    hello.session_id = recorded.session_id;
    hello.session_token = selector.session_token;
    hello.expected_incarnation = recorded.session_incarnation;
    hello.requested_role = proto::RemoteRole::controller;
    hello.client_nonce = std::move(nonce);
    hello.required_capabilities = {RemoteCapability::controller_lease,
                                   RemoteCapability::process_identity_v1,
                                   RemoteCapability::stop_session_v1};
    hello.last_acknowledged_output_offset = recorded.output_offset;
    return hello;
}

// Talks to the live Holder until it has been asked to stop and has gone
// (or said it is stopping); then await_stopped decides.
CommandResult<proto::SessionInspection> ask_holder(const SessionPaths& paths,
                                                   const proto::SessionSelector& selector,
                                                   const SessionState& recorded,
                                                   Deadline deadline) {
    auto awaited = [&] { return await_stopped(paths, selector, recorded, deadline); };
    auto connected = platform::unix_socket::connect_until(paths.socket, deadline);
    if (!connected) {
        if (connected.error().kind == ErrorKind::timed_out) return refusal(Kind::StopPending);
        if (is_gone(connected.error())) return awaited();
        return std::unexpected(connected.error());
    }
    const platform::UniqueFd socket = std::move(*connected);
    if (auto ok = platform::poll::set_nonblocking(socket, true); !ok) {
        return std::unexpected(ok.error());
    }
    auto nonce = random_hex(16);
    if (!nonce) return std::unexpected(nonce.error());
    if (auto ok = send_message_until(socket.get(), stop_hello(recorded, selector, *nonce), deadline);
        !ok) {
        if (!ok.error().failure && is_gone(ok.error().error)) return awaited();
        return std::unexpected(ok.error());
    }
    bool stop_sent = false;
    proto::RemoteCodec codec;
    std::vector<char> buffer(receive_bytes);
    while (true) {
        if (no_time_left(deadline)) return awaited();
        auto got = platform::stream_socket::receive_before(
            socket.get(), buffer, std::min(deadline, platform::Clock::now() + poll_step));
        if (!got) {
            const auto& e = got.error();
            if (e.kind == ErrorKind::would_block || e.kind == ErrorKind::timed_out || stop_sent ||
                is_gone(e)) {
                return awaited();
            }
            return std::unexpected(e);
        }
        if (!*got) continue;  // nothing yet; the deadline is looked at again
        if (**got == 0) return awaited();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        auto messages = codec.feed(std::span<const std::uint8_t>(bytes, **got));
        if (!messages) return fail(ErrorKind::other, messages.error().display());
        for (const auto& message : *messages) {
            if (const auto* ack = std::get_if<proto::HelloAck>(&message)) {
                if (stop_sent) continue;
                if (auto ok = check_hello_ack(recorded, *ack); !ok) return std::unexpected(ok.error());
                auto sent = send_message_until(
                    socket.get(), proto::StopSession{ack->controller_epoch}, deadline);
                if (!sent) {
                    if (!sent.error().failure && is_gone(sent.error().error)) return awaited();
                    return std::unexpected(sent.error());
                }
                stop_sent = true;
            } else if (const auto* error = std::get_if<proto::RemoteError>(&message)) {
                if (error->code == "session_stopping") return awaited();
                if (!stop_sent) return refusal(Kind::StopUnsupported);
                if (error->fatal) return awaited();
            }
        }
    }
}

}  // namespace

CommandResult<proto::SessionInspection> stop_session(const proto::SessionSelector& selector,
                                                     const std::string& own_path) {
    const Deadline deadline = platform::Clock::now() + stop_limit;
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto paths = session_paths(*layout, selector.session_id);
    if (!paths) return std::unexpected(paths.error());
    while (true) {
        auto lock = lock_or_pending(paths->launch_lock, deadline);
        if (!lock) return std::unexpected(lock.error());
        auto recorded = load_authenticated_state(*paths, selector);
        if (!recorded) return std::unexpected(recorded.error());
        auto held = probe_lock(paths->holder_lock);
        if (!held) return std::unexpected(held.error());
        const auto* running =
            std::get_if<proto::RemoteProcessRunning>(&recorded->process_state.value);
        if (!*held) {
            if (running != nullptr) return refusal(Kind::HolderUnavailable);
            if (no_time_left(deadline)) return refusal(Kind::StopPending);
            return inspection_from_state(*recorded);  // already over: nothing is sent
        }
        if (recorded->holder_build_id != build_id ||
            (running != nullptr && !recorded->child_identity)) {
            return refusal(Kind::StopUnsupported);
        }
        if (running != nullptr) {
            auto seen = inspect_session(*layout, selector, InspectOptions{std::nullopt, own_path});
            if (!seen) {
                if (!is_failure(seen.error(), Kind::ProcessIdentityUnavailable)) {
                    return std::unexpected(seen.error());
                }
                lock->reset();
                if (no_time_left(deadline)) return std::unexpected(seen.error());
                pause_step(deadline);
                continue;
            }
            const auto* now_running =
                std::get_if<proto::RemoteProcessRunning>(&seen->process_state.value);
            if (now_running == nullptr || !seen->child_identity ||
                std::cmp_not_equal(seen->child_identity->pid, now_running->pid) ||
                seen->child_identity != recorded->child_identity) {
                return refusal(Kind::StopIdentityMismatch);
            }
        }
        // The Holder records the agent's end under this same lock.
        lock->reset();
        return ask_holder(*paths, selector, *recorded, deadline);
    }
}

CommandResult<proto::SessionInspection> kill_command(int in_fd, const std::string& own_path) {
    auto selector = read_json_request<proto::SessionSelector>(in_fd, selector_request_limit);
    if (!selector) return std::unexpected(selector.error());
    if (auto ok = validate_selector(*selector); !ok) return std::unexpected(ok.error());
    return stop_session(*selector, own_path);
}

}  // namespace pemu::remote::stop
