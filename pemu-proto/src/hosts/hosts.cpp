#include "pemu/proto/hosts/hosts.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "pemu/json/json.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/record/record.hpp"
#include "core/tagged_codec.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// ssh takes no fields and ignores whatever else its object holds; wsl needs
// its distribution and skips other keys.
PEMU_RECORD(SshTransport) {
    static const rec::RecordDesc d = rec::Record<SshTransport>("HostTransport::Ssh").variant();
    return d;
}

PEMU_RECORD(WslTransport) {
    static const rec::RecordDesc d = rec::Record<WslTransport>("HostTransport::Wsl")
                                         .variant()
                                         .field("distribution", &WslTransport::distribution);
    return d;
}

PEMU_CODEC(HostTransport) {
    static const tagged::TaggedCodec<HostTransport, SshTransport, WslTransport> c(
        "HostTransport", "kind", {"ssh", "wsl"}, &HostTransport::value);
    return c;
}

PEMU_RECORD(HostNodeConfig) {
    using N = HostNodeConfig;
    static const rec::RecordDesc d = rec::Record<N>("HostNodeConfig")
                                         .field("endpoint", &N::endpoint)
                                         .field("tokenFile", &N::token_file)
                                         .field("nodeId", &N::node_id, rec::may_end);
    return d;
}

// "name" and "defaultCwd" may be null but keep their slots in the
// positional form; "transport", "ssh" and "node" may be left off.
PEMU_RECORD(HostEntry) {
    using H = HostEntry;
    static const rec::RecordDesc d = rec::Record<H>("HostEntry")
                                         .field("id", &H::id)
                                         .field("transport", &H::transport, rec::defaulted)
                                         .field("name", &H::name)
                                         .field("ssh", &H::ssh, rec::defaulted)
                                         .field("defaultCwd", &H::default_cwd)
                                         .field("node", &H::node, rec::may_end);
    return d;
}

PEMU_RECORD(HostsConfig) {
    static const rec::RecordDesc d =
        rec::Record<HostsConfig>("HostsConfig").field("hosts", &HostsConfig::hosts, rec::defaulted);
    return d;
}

namespace {

// The hosts file is loaded at every use; a broken file is told once, not at
// every request, and told again once it has been fixed and broken anew.
std::mutex told_mutex;
std::string& last_told() {
    static std::string told;
    return told;
}

void tell_once(const std::string& path, const std::string& why) {
    std::string message = "hosts file " + path + " not loaded, no remote hosts known: " + why;
    {
        std::lock_guard lock(told_mutex);
        if (last_told() == message) return;
        last_told() = message;
    }
    platform::diagnostic(message);
}

void forget_told() {
    std::lock_guard lock(told_mutex);
    last_told().clear();
}

}  // namespace

HostsConfig HostsConfig::load(const std::string& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // No file is the usual case of a user without remote hosts.
        const int err = bytes.error().os_error;
        if (err == ENOENT) {
            forget_told();
        } else {
            tell_once(path, std::error_code(err, std::generic_category()).message());
        }
        return {};
    }
    auto config = record::read_bytes<HostsConfig>(*bytes);
    if (!config) {
        tell_once(path, config.error().display());
        return {};
    }
    forget_told();
    return std::move(*config);
}

std::optional<HostsConfig> HostsConfig::parse(std::string_view bytes) {
    auto config = record::read_bytes<HostsConfig>(bytes);
    if (!config) return std::nullopt;
    return std::move(*config);
}

const HostEntry* HostsConfig::host(std::string_view id) const {
    for (const HostEntry& entry : hosts) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::string unknown_host_message(std::string_view id) {
    // The id quoted as the reader quotes strings in its own texts.
    std::string quoted = json::describe_string(id);
    constexpr std::string_view kPrefix = "string ";
    return "unknown host " + quoted.substr(kPrefix.size()) + "; check hosts.json";
}

}  // namespace pemu::proto
