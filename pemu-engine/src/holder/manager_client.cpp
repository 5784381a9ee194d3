/*
 * Sends a request to the holder manager over a Unix socket and turns the one-line JSON reply into
 * the manager's pid or an error. The public calls build their message with make and pass it to
 * request, which connects, writes, reads and decodes. Each call opens a fresh connection, so
 * nothing carries over from one to the next.
 */
#include "pemu/engine/holder/manager_client.hpp"

#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine {

namespace {

constexpr std::string_view timed_out = "manager request timed out";

// The manager answers a refusal with its error's whole display text, kind
// prefix included; carried as is, that prefix would show twice.
HolderError refusal(std::string text) {
    // Displaying a rejection without text yields the bare prefix, so the strip follows whatever
    // format display uses.
    const std::string shown = HolderError::rejected("").display();
    if (text.starts_with(shown)) text.erase(0, shown.size());
    return HolderError::rejected(std::move(text));
}

HolderError transport_or_timeout(const platform::Error& error, std::string_view prefix) {
    if (error.kind == platform::ErrorKind::timed_out) return HolderError::transport(std::string(timed_out));
    return HolderError::transport(std::string(prefix) + error.message);
}

}  // namespace

HolderManagerClient::HolderManagerClient(std::string socket_path)
    : HolderManagerClient(std::move(socket_path), Limits{}) {}

HolderManagerClient::HolderManagerClient(std::string socket_path, Limits limits)
    : socket_path_(std::move(socket_path)), limits_(limits) {}

HolderManagerRequest HolderManagerClient::make(HolderManagerOperation op) const {
    HolderManagerRequest r;
    r.version = holder_manager_protocol;
    r.op = op;
    r.engine_pid = static_cast<std::int32_t>(platform::files::own_pid());
    return r;
}

HolderResult<std::int32_t> HolderManagerClient::ping() const {
    return request(make(HolderManagerOperation::ping));
}

HolderResult<std::int32_t> HolderManagerClient::launch(const HolderLaunchSpec& spec) const {
    HolderManagerRequest r = make(HolderManagerOperation::launch);
    r.spec = spec;
    return request(r);
}

HolderResult<std::int32_t> HolderManagerClient::shutdown_if_idle() const {
    return request(make(HolderManagerOperation::shutdown_if_idle));
}

// A manager that refuses the ping or answers too late counts as not alive.
bool HolderManagerClient::is_alive() const { return ping().has_value(); }

HolderResult<std::int32_t> HolderManagerClient::request(const HolderManagerRequest& request) const {
    namespace ss = platform::stream_socket;
    // Launch has its own limit: the manager probes the session's socket before it answers one.
    const auto limit =
        request.op == HolderManagerOperation::launch ? limits_.launch : limits_.quick;
    // One deadline covers connect, write and read together, so a slow connect leaves less time for
    // the reply.
    const auto deadline = platform::Clock::now() + limit;

    auto fd = platform::unix_socket::connect_until(socket_path_, deadline);
    if (!fd) return std::unexpected(transport_or_timeout(fd.error(), "connect: "));
    if (auto sent = ss::send_all_until(fd->get(), socket::json_line(request), deadline); !sent) {
        return std::unexpected(transport_or_timeout(sent.error(), "write: "));
    }
    auto line = socket::read_line(fd->get(), deadline);
    if (!line) {
        if (line.error().timed_out) return std::unexpected(HolderError::transport(std::string(timed_out)));
        return std::unexpected(HolderError::transport(std::move(line.error().message)));
    }
    auto reply = socket::decode_line<HolderManagerResponse>(*line);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok) {
        return std::unexpected(refusal(reply->error.value_or("unknown manager error")));
    }
    // An ok reply must still carry a usable pid. A missing, negative, 0 or 1 value becomes a
    // transport error, so callers receive a pid above 1.
    if (!reply->manager_pid || *reply->manager_pid <= 1) {
        return std::unexpected(HolderError::transport("manager response omitted pid"));
    }
    return *reply->manager_pid;
}

}  // namespace pemu::engine
