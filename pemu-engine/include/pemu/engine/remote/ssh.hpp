#pragma once
// How to reach one host: every remote action becomes the exact argument list
// for `ssh` (or `wsl.exe`) and the exact shell text run there. Nothing is
// started here. The commands of one host share one OpenSSH master connection
// through its control socket, kept for 60 s after its last use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/remote/bootstrap.hpp"
#include "pemu/engine/remote/executor.hpp"

namespace pemu::proto {
struct HostEntry;
}

namespace pemu::engine::remote {

// The Helper's one-shot verbs; the value is what other records store.
enum class HelperVerb : std::uint8_t {
    launch,
    attach,
    inspect,
    list,
    kill,
    gc,
    environment,
    directories,
    list_dir,
    executables,
    usage,
    persistence,
};
std::string_view verb_name(HelperVerb verb) noexcept;
std::optional<HelperVerb> verb_from_name(std::string_view name) noexcept;

// Wraps a text for the remote login shell, which then runs it exactly with
// /bin/sh.
std::string posix_shell_command(std::string_view text);
void push_keepalives(std::vector<std::string>& args);
void push_control_path(std::vector<std::string>& args, const std::string& control_path);
// The Holder's socket name for a session: 32 hexadecimal digits and ".sock".
std::string attach_socket_name(std::string_view session_id);

// The shell texts, each starting with the guard on $HOME/.cache.
std::string helper_command_text(std::string_view build_id, HelperVerb verb);
std::string upload_text(const RemoteInstallLayout& layout);

class SshTransport {
  public:
    SshTransport() = default;
    SshTransport(const proto::HostEntry& host, std::string control_path);
    SshTransport(std::string destination, std::string control_path, std::optional<std::string> wsl_distribution);

    std::string program = "ssh";
    std::string destination;
    std::string control_path;
    std::optional<std::string> wsl_distribution;
    bool batch_mode = false;

    CommandSpec channel(std::string_view text) const;
    static CommandSpec wsl_channel(std::string_view distribution, std::string_view text);
    Result<CommandSpec> helper_command(std::string_view build_id, HelperVerb verb) const;
    Result<CommandSpec> helper_probe(std::string_view build_id) const;
    Result<CommandSpec> helper_probe_then(std::string_view build_id, HelperVerb verb) const;
    Result<CommandSpec> helper_attach_command(std::string_view build_id, std::string_view session_id) const;
    CommandSpec temporary_probe(const RemoteInstallLayout& layout) const;
    CommandSpec upload(const RemoteInstallLayout& layout) const;
    CommandSpec commit_upload(const RemoteInstallLayout& layout) const;
    CommandSpec cleanup_upload(const RemoteInstallLayout& layout) const;
    CommandSpec control_exit() const;

    friend bool operator==(const SshTransport&, const SshTransport&) = default;
};

}  // namespace pemu::engine::remote
