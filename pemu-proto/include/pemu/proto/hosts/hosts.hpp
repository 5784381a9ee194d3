#pragma once
// The user's remote hosts, listed in "hosts.json". Only ever read; loaded
// anew at every use so an edit takes effect at the next request.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct SshTransport {
    friend bool operator==(const SshTransport&, const SshTransport&) = default;
};

struct WslTransport {
    std::string distribution;
    friend bool operator==(const WslTransport&, const WslTransport&) = default;
};

// How a host is reached; tagged by "kind" on the wire.
struct HostTransport {
    using Ssh = SshTransport;
    using Wsl = WslTransport;

    std::variant<Ssh, Wsl> value;

    friend bool operator==(const HostTransport&, const HostTransport&) = default;
};

struct HostNodeConfig {
    std::string endpoint;
    std::string token_file;  // the path of the file holding the token, not the token
    std::optional<std::string> node_id;
    friend bool operator==(const HostNodeConfig&, const HostNodeConfig&) = default;
};

struct HostEntry {
    std::string id;
    HostTransport transport;
    std::optional<std::string> name;
    std::string ssh;  // the destination handed to ssh
    std::optional<std::string> default_cwd;
    std::optional<HostNodeConfig> node;
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

struct HostsConfig {
    std::vector<HostEntry> hosts;  // file order

    // Never fails. A missing file is no hosts. A file that does not read
    // (one bad entry is enough) is also no hosts, and the failure is told
    // once on standard error with the file's path and the reader's message,
    // so a typo does not silently hide every host.
    static HostsConfig load(const std::string& path);

    // The whole document as a HostsConfig; any error gives nothing.
    static std::optional<HostsConfig> parse(std::string_view bytes);

    // The first entry whose id equals `id` byte for byte.
    const HostEntry* host(std::string_view id) const;

    friend bool operator==(const HostsConfig&, const HostsConfig&) = default;
};

PEMU_RECORD(SshTransport);
PEMU_RECORD(WslTransport);
PEMU_CODEC(HostTransport);
PEMU_RECORD(HostNodeConfig);
PEMU_RECORD(HostEntry);
PEMU_RECORD(HostsConfig);

// "unknown host \"<id>\"; check hosts.json", the id quoted with its quotes,
// backslashes and control characters escaped.
std::string unknown_host_message(std::string_view id);

}  // namespace pemu::proto
