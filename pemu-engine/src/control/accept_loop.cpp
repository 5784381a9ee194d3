#include "pemu/engine/control/accept_loop.hpp"

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <system_error>
#include <thread>

#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::control {

void start_connection_thread(const SharedServer& server, platform::UniqueFd connection) {
    auto shared = std::make_shared<platform::UniqueFd>(std::move(connection));
    try {
        // Refused once the engine is stopping: the connection closes with
        // `shared`.
        (void)server->threads()->start(
            "pemutald-connection", [server, shared](std::stop_token stop) {
                // The stop shuts the socket down so that a read waiting on it
                // ends; it goes through a duplicate, which outlives the
                // connection's own descriptor and so never names a reused one.
                auto watched = shared->duplicate();
                const int fd = watched ? watched->get() : -1;
                auto unblock = [fd] {
                    if (fd >= 0) (void)platform::stream_socket::shutdown_both(fd);
                };
                std::stop_callback<decltype(unblock)> on_stop(stop, unblock);
                (void)ControlServer::serve(server, std::move(*shared));
            });
    } catch (const std::system_error&) {
        // The connection closes with `shared`.
    }
}

void run_accept_loop(const SharedServer& server, const platform::UniqueFd& listener) {
    while (true) {
        auto connection = platform::stream_socket::accept(listener.get());
        if (!connection) {
            const int e = connection.error().os_error;
            // A shut-down or closed listener ends the loop; running out of
            // descriptors or memory is waited out.
            if (e == EINVAL || e == EBADF || e == ENOTSOCK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        start_connection_thread(server, std::move(*connection));
    }
}

}  // namespace pemu::engine::control
