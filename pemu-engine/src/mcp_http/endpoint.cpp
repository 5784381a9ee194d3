#include "pemu/engine/mcp_http/endpoint.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::mcp_http {

namespace {

std::string join(const std::filesystem::path& dir, std::string_view leaf) {
    return (dir / leaf).string();
}

// The temporary sibling: the target's name with its extension replaced by
// the random part and ".tmp" ("mcp-http.key" -> "mcp-http.<16 hex>.tmp").
std::string temporary_name(const std::string& path, std::string_view random) {
    std::filesystem::path temporary(path);
    temporary.replace_extension(std::string(random) + ".tmp");
    return temporary.string();
}

// The remembered port: decimal, an optional "+", white space around it; 0
// and anything else mean none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

// The stored key when the file is one of ours and holds exactly 32 bytes;
// none when a new key is to be made. Only a failing read of an opened file
// is an error.
platform::Result<std::optional<Key>> load_key(const std::string& path) {
    // A key file that is a link, not a regular file, or not owned by us
    // counts as missing: a planted key would let its author mint tokens.
    auto fd = platform::security::read_owned(path, false);
    if (!fd) return std::optional<Key>();
    auto bytes = platform::read_all(fd->get(), key_bytes + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != key_bytes) return std::optional<Key>();
    (void)::fchmod(fd->get(), platform::owner_only_file_mode);
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return std::optional<Key>(key);
}

platform::Result<Key> load_or_make_key(const std::string& path) {
    auto loaded = load_key(path);
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded) return **loaded;
    Key key{};
    if (!platform::random_bytes(key.data(), key.size())) {
        return platform::fail(platform::ErrorKind::other, "the system's random source failed");
    }
    auto written = write_private(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!written) return std::unexpected(written.error());
    return key;
}

}  // namespace

Digest hmac_sha256(const Key& key, std::string_view message) {
    Digest digest{};
    unsigned int length = 0;
    // RFC 2104 over SHA-256: the 32-byte key is padded to the 64-byte block.
    ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length);
    return digest;
}

platform::Result<void> write_private(const std::string& path, std::string_view bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        if (auto made = platform::private_files::create_dir_all(parent.string()); !made) return made;
    }
    std::array<unsigned char, 8> random{};
    if (!platform::random_bytes(random.data(), random.size())) {
        return platform::fail(platform::ErrorKind::other, "the system's random source failed");
    }
    const std::string temporary = temporary_name(path, platform::hex_lower(random));
    auto fd = platform::security::create_private(temporary);
    if (!fd) return std::unexpected(fd.error());
    auto written = platform::write_all(fd->get(), bytes);
    if (written) written = platform::full_sync(fd->get());
    if (written) written = platform::close_checked(std::move(*fd));
    if (written) written = platform::rename_file(temporary, path);
    if (!written) {
        fd->reset();
        (void)platform::remove_file(temporary);
        return written;
    }
    return {};
}

McpHttpEndpoint::McpHttpEndpoint(std::uint16_t port, const Key& key)
    : url_("http://127.0.0.1:" + std::to_string(port) + "/mcp"),
      port_(port),
      key_(std::make_shared<const Key>(key)) {}

std::string McpHttpEndpoint::token(std::string_view session_id) const {
    std::string out(session_id);
    out.push_back('.');
    out += platform::hex_lower(hmac_sha256(*key_, session_id));
    return out;
}

std::optional<std::string_view> McpHttpEndpoint::verify(std::string_view token) const {
    // Split at the last dot: a session id may hold dots of its own.
    const auto dot = token.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view claimed = token.substr(0, dot);
    const std::string_view given = token.substr(dot + 1);
    const std::string expected = platform::hex_lower(hmac_sha256(*key_, claimed));
    if (given.size() != expected.size()) return std::nullopt;
    // Every byte is looked at whatever differs, so the time taken says
    // nothing about how much of a guess was right.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    if (difference != 0) return std::nullopt;
    return claimed;
}

// Connections waiting to be accepted. Another local user may keep the
// queue busy with connections of its own; a queue that overflowed would
// drop an agent's connection attempt, which the system retries only a
// second later.
constexpr int listen_backlog = 4096;

platform::Result<Bound> bind(const std::filesystem::path& dir) {
    auto key = load_or_make_key(join(dir, key_file));
    if (!key) return std::unexpected(key.error());

    std::optional<std::uint16_t> remembered;
    if (auto text = platform::read_file(join(dir, port_file))) remembered = parse_port(*text);

    std::optional<platform::UniqueFd> listener;
    if (remembered) {
        if (auto bound = platform::tcp_socket::listen_loopback(*remembered, listen_backlog))
            listener = std::move(*bound);
    }
    if (!listener) {
        auto bound = platform::tcp_socket::listen_loopback(0, listen_backlog);
        if (!bound) return std::unexpected(bound.error());
        listener = std::move(*bound);
    }
    auto port = platform::tcp_socket::local_port(listener->get());
    if (!port) return std::unexpected(port.error());
    if (remembered != *port) {
        // A port that cannot be remembered is chosen afresh next time.
        (void)write_private(join(dir, port_file), std::to_string(*port) + "\n");
    }
    return Bound{std::move(*listener), McpHttpEndpoint(*port, *key)};
}

std::optional<std::string> SessionAuthenticator::session(std::string_view token) const {
    const auto id = endpoint_.verify(token);
    if (!id) return std::nullopt;
    auto guard = registry_->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    const Registry& registry = **guard;
    if (!registry.is_live(*id)) return std::nullopt;
    const auto record = registry.record(*id);
    if (!record || record->host || record->status.which == proto::SessionStatus::Case::exited) {
        return std::nullopt;
    }
    return std::string(*id);
}

platform::Result<void> spawn(platform::UniqueFd listener, const McpHttpEndpoint& endpoint,
                             SharedRegistry registry, std::filesystem::path socket_path,
                             std::optional<std::filesystem::path> notes_dir) {
    mcp::HttpConfig config;
    config.socket = std::move(socket_path);
    config.notes_dir = std::move(notes_dir);
    config.authenticator = std::make_unique<SessionAuthenticator>(endpoint, std::move(registry));
    auto server = mcp::HttpServer::create(std::move(config));
    try {
        // Left detached: the HTTP library's accept loop never returns and
        // detaches its own connection threads; it ends with the process.
        std::thread([server = std::move(server), fd = std::make_shared<platform::UniqueFd>(std::move(listener))]() mutable {
            platform::set_current_thread_name("pemu-mcp-http-accept");
            mcp::HttpServer::serve(server, std::move(*fd));
        }).detach();
    } catch (const std::system_error& error) {
        return platform::fail(platform::ErrorKind::other,
                              std::string("cannot start the MCP endpoint's thread: ") + error.what());
    }
    return {};
}

bool http_allowed(const agent::AgentDescriptor& descriptor, cli_version::CliVersions& versions) {
    const cli_version::Version* required = descriptor.injection.claude_mcp  ? &claude_http_minimum
                                           : descriptor.injection.codex_mcp ? &codex_http_minimum
                                                                            : nullptr;
    if (required == nullptr || !descriptor.binary) return false;
    const auto resolved = agent::resolve_local(*descriptor.binary, std::nullopt);
    if (!resolved.detected_path) return false;
    const auto version = versions.get(*resolved.detected_path);
    return version && *version >= *required;
}

void warm_versions(std::vector<agent::AgentDescriptor> descriptors,
                   std::shared_ptr<cli_version::CliVersions> versions) {
    try {
        const auto threads = versions->threads();
        (void)threads->start("pemu-cli-version-warmup", [descriptors = std::move(descriptors),
                                                         versions = std::move(versions)](
                                                            std::stop_token stop) {
            (void)run_guarded([&] {
                for (const auto& descriptor : descriptors) {
                    if (stop.stop_requested()) return;
                    const bool wants_http = descriptor.injection.claude_mcp || descriptor.injection.codex_mcp;
                    if (!wants_http || !descriptor.binary) continue;
                    const auto resolved = agent::resolve_local(*descriptor.binary, std::nullopt);
                    if (!resolved.detected_path) continue;
                    const auto identity = cli_version::identify(*resolved.detected_path);
                    if (!identity) continue;
                    (void)versions->record(identity->path, *identity);
                }
            });
        });
    } catch (const std::system_error&) {
        // Versions are then probed when a session first asks.
    }
}

}  // namespace pemu::engine::mcp_http
