#include "pemu/platform/peer_credentials.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/procfs.hpp"

namespace pemu::platform {

namespace {

// The kernel's socket tables can be long on a busy machine.
constexpr std::size_t max_socket_table_bytes = 64 * 1024 * 1024;

// An address in the IPv6 form the tcp6 table prints: four 32-bit words as
// stored in memory; an IPv4 address as its mapped form ::ffff:a.b.c.d.
struct Endpoint {
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

std::uint32_t mapped_marker() { return htonl(0xffffU); }

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
    Endpoint out;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        out.words = {0, 0, mapped_marker(), v4.sin_addr.s_addr};
        out.port = ntohs(v4.sin_port);
        return out;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint32_t word = 0;
            std::memcpy(&word, v6.sin6_addr.s6_addr + 4 * i, sizeof word);
            out.words[i] = word;
        }
        out.port = ntohs(v6.sin6_port);
        return out;
    }
    return std::nullopt;
}

template <typename T>
std::optional<T> hex_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). Each group of
// eight digits is a word as the kernel holds it, printed as a number.
std::optional<Endpoint> table_endpoint(std::string_view text, bool six) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    const auto port = hex_number<std::uint16_t>(text.substr(colon + 1));
    if (!port || address.size() != (six ? 32U : 8U)) return std::nullopt;
    Endpoint out;
    out.port = *port;
    if (!six) {
        const auto word = hex_number<std::uint32_t>(address);
        if (!word) return std::nullopt;
        out.words = {0, 0, mapped_marker(), *word};
        return out;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto word = hex_number<std::uint32_t>(address.substr(8 * i, 8));
        if (!word) return std::nullopt;
        out.words[i] = *word;
    }
    return out;
}

// The owner of the row whose local address is `local` and remote `remote`.
std::optional<uid_t> table_owner(std::string_view table, bool six, const Endpoint& local,
                                 const Endpoint& remote) {
    std::optional<uid_t> owner;
    for_each_socket_row(table, [&](const SocketTableRow& fields) {
        if (table_endpoint(fields[1], six) != local || table_endpoint(fields[2], six) != remote) {
            return false;
        }
        uid_t uid = 0;
        const std::string_view text = fields[7];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (error == std::errc() && end == text.data() + text.size()) owner = uid;
        return owner.has_value();
    });
    return owner;
}

// Puts an address into the kernel's diagnostic form (network order words).
bool diag_address(const sockaddr_storage& address, __be32 (&words)[4], __be16& port) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        words[0] = v4.sin_addr.s_addr;
        port = v4.sin_port;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(words, v6.sin6_addr.s6_addr, sizeof words);
        port = v6.sin6_port;
        return true;
    }
    return false;
}

// The owner of the one TCP socket whose own end is `remote` and whose peer
// is `local`, asked of the kernel by its exact addresses (sock_diag). This
// costs the same however many sockets the machine has, where reading the
// socket tables grows with them. The kernel's "no such socket" is an
// answer (kind not found); none when it cannot answer this way at all.
std::optional<Result<uid_t>> diag_owner(const sockaddr_storage& local,
                                        const sockaddr_storage& remote) {
    struct Query {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = static_cast<__u8>(remote.ss_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    if (!diag_address(remote, query.request.id.idiag_src, query.request.id.idiag_sport) ||
        !diag_address(local, query.request.id.idiag_dst, query.request.id.idiag_dport) ||
        local.ss_family != remote.ss_family) {
        return std::nullopt;
    }
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(diag.get(), &query, sizeof query, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;
    alignas(nlmsghdr) std::array<char, 8192> answer{};
    ssize_t got = 0;
    do {
        got = ::recv(diag.get(), answer.data(), answer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(header, static_cast<unsigned>(got))) return std::nullopt;
    if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
        reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
        return Result<uid_t>(
            fail(ErrorKind::not_found, "the connection's peer socket is not on this machine"));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    const auto* message = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return Result<uid_t>(static_cast<uid_t>(message->idiag_uid));
}

}  // namespace

Result<PeerCredentials> peer_credentials(int socket_fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return last_os_error();
    }
    if (length != sizeof cred) {
        return fail(ErrorKind::invalid_data, "peer credentials have an unexpected size");
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<uid_t> peer_owner(int socket_fd) {
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
        return last_os_error();
    }
    if (mine.ss_family == AF_UNIX) {
        auto cred = peer_credentials(socket_fd);
        if (!cred) return std::unexpected(cred.error());
        return cred->uid;
    }
    sockaddr_storage theirs{};
    length = sizeof theirs;
    if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) {
        return last_os_error();
    }
    if (auto owner = diag_owner(mine, theirs)) return std::move(*owner);
    const auto local = endpoint_of(mine);
    const auto remote = endpoint_of(theirs);
    if (!local || !remote) return fail(ErrorKind::invalid_input, "not a TCP or local socket");
    // The peer's row has the two ends the other way round. A peer that
    // connected from an IPv6 socket to our IPv4 one shows in tcp6 with the
    // mapped addresses.
    for (const bool six : {false, true}) {
        auto table = read_bounded_file(six ? "/proc/net/tcp6" : "/proc/net/tcp",
                                       max_socket_table_bytes);
        if (!table) continue;
        if (auto owner = table_owner(*table, six, *remote, *local)) return *owner;
    }
    return fail(ErrorKind::not_found, "the connection's peer socket is not on this machine");
}

}  // namespace pemu::platform
