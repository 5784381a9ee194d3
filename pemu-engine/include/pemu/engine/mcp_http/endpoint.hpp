#pragma once
// The daemon's MCP endpoint over HTTP: who may call it and where it listens.
// This area owns the endpoint key and the remembered port (owner-only files
// in the runtime folder), the per-session bearer tokens derived from the key,
// the authenticator that turns a presented token into a live local session,
// the rule that decides which agent programs are new enough to be offered
// the endpoint, and the accept thread "pemu-mcp-http-accept". Requests
// themselves are the MCP server's (pemu/mcp/http.hpp).
//
// The key never changes after `bind`, so copies of the endpoint need no
// lock. The authenticator takes the registry lock only for one lookup.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/engine/mcp_http/cli_version.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/mcp/http.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine::mcp_http {

inline constexpr std::size_t key_bytes = 32;
using Key = std::array<unsigned char, key_bytes>;
using Digest = std::array<unsigned char, 32>;

inline constexpr std::string_view key_file = "mcp-http.key";
inline constexpr std::string_view port_file = "mcp-http.port";

// HMAC-SHA256 (RFC 2104).
Digest hmac_sha256(const Key& key, std::string_view message);

// Replaces the file atomically, owner-only: a temporary sibling with a random
// name, created exclusively, written, synced, renamed over the target.
platform::Result<void> write_private(const std::string& path, std::string_view bytes);

class McpHttpEndpoint {
  public:
    McpHttpEndpoint(std::uint16_t port, const Key& key);

    // "http://127.0.0.1:{port}/mcp".
    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }

    // The session id, ".", and 64 lower-case hex digits of the HMAC of the
    // id under the key.
    std::string token(std::string_view session_id) const;
    // The session id part of a genuine token (a view into `token`).
    std::optional<std::string_view> verify(std::string_view token) const;

  private:
    std::string url_;
    std::uint16_t port_;
    std::shared_ptr<const Key> key_;
};

struct Bound {
    platform::UniqueFd listener;
    McpHttpEndpoint endpoint;
};

// Loads or makes the key, listens on 127.0.0.1 (the remembered port when it
// is free, else one the system picks) and remembers the port.
platform::Result<Bound> bind(const std::filesystem::path& dir);

// The MCP server's view of the caller: a genuine token of a session that
// is live in this daemon, local and not exited.
class SessionAuthenticator : public mcp::Authenticator {
  public:
    SessionAuthenticator(McpHttpEndpoint endpoint, SharedRegistry registry)
        : endpoint_(std::move(endpoint)), registry_(std::move(registry)) {}
    std::optional<std::string> session(std::string_view token) const override;

  private:
    McpHttpEndpoint endpoint_;
    SharedRegistry registry_;
};

// Builds the MCP HTTP server for the listener and starts its accept thread,
// which runs for the life of the process.
platform::Result<void> spawn(platform::UniqueFd listener, const McpHttpEndpoint& endpoint,
                             SharedRegistry registry, std::filesystem::path socket_path,
                             std::optional<std::filesystem::path> notes_dir);

// The oldest program versions that speak MCP over HTTP with a bearer token.
inline constexpr cli_version::Version claude_http_minimum{2, 1, 289, true};
inline constexpr cli_version::Version codex_http_minimum{0, 160, 0, true};

// Whether the agent's program is known to be new enough for the endpoint; an
// unknown version (not probed yet) is not.
bool http_allowed(const agent::AgentDescriptor& descriptor, cli_version::CliVersions& versions);

// Probes, on a thread of its own and one after the other, the programs of
// the agents that could use the endpoint.
void warm_versions(std::vector<agent::AgentDescriptor> descriptors,
                   std::shared_ptr<cli_version::CliVersions> versions);

}  // namespace pemu::engine::mcp_http
