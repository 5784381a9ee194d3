#include "pemu/remote/bridge.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/remote/attach_frame.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::bridge {
namespace {

constexpr std::size_t relay_bytes = 65536;
constexpr std::size_t input_bytes = 8192;

// Writes every byte to the socket without raising SIGPIPE; interruptions
// are retried, a write that takes nothing is an error.
Result<> send_all(int fd, std::string_view bytes) { return platform::stream_socket::send_all(fd, bytes); }

}  // namespace

void copy_input(int in_fd, int connection) {
    const platform::UniqueFd owned(connection);  // closed when the input ends
    std::vector<char> buffer(input_bytes);
    while (true) {
        auto n = platform::read_some(in_fd, buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        if (!send_all(connection, std::string_view(buffer.data(), *n))) break;
    }
    (void)::shutdown(connection, SHUT_WR);
}

Result<> attach(int in_fd, int out_fd) {
    auto first = read_first_attach_frame(in_fd);
    if (!first) return std::unexpected(first.error());

    proto::RemoteCodec codec;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(first->data());
    auto messages = codec.feed(std::span<const std::uint8_t>(bytes, first->size()));
    if (!messages) return fail(ErrorKind::other, messages.error().display());
    if (messages->size() != 1 || !std::holds_alternative<proto::Hello>(messages->front())) {
        return fail(ErrorKind::invalid_data, "attach stream must begin with exactly one Hello");
    }
    const std::string session_id = std::get<proto::Hello>(messages->front()).session_id;
    messages->clear();

    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    auto paths = session_paths(*layout, session_id);
    if (!paths) return std::unexpected(paths.error());

    auto connection = platform::stream_socket::connect(paths->socket);
    if (!connection) return std::unexpected(connection.error());
    if (auto sent = send_all(connection->get(), *first); !sent)
        return std::unexpected(sent.error());

    auto reader = connection->duplicate();
    if (!reader) return std::unexpected(reader.error());
    // The writing descriptor moves into the input thread, which owns it from
    // here on; the thread is never joined: the process ends under it.
    const int writer = connection->release();
    try {
        std::thread([in_fd, writer] {
            platform::set_current_thread_name("pemu-remote-attach-input");
            copy_input(in_fd, writer);
        }).detach();
    } catch (const std::system_error& e) {
        platform::UniqueFd{writer}.reset();
        return fail(ErrorKind::other, e.what());
    }

    std::vector<char> relay(relay_bytes, '\0');
    while (true) {
        const auto n = platform::read_some(reader->get(), relay.data(), relay.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (auto ok = platform::write_all(out_fd, std::string_view(relay.data(), *n));
            !ok) {
            return std::unexpected(ok.error());
        }
    }
}

}  // namespace pemu::remote::bridge
