#include "pemu/engine/remote/ssh.hpp"

#include <array>

#include "pemu/platform/sha256.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::remote {
namespace {

constexpr std::array<std::string_view, 12> verb_names{
    "launch", "attach", "inspect", "list", "kill", "gc", "environment", "directories", "list-dir", "executables",
    "usage", "persistence"};

// Every remote text starts here: nothing runs unless $HOME/.cache is a
// real folder.
constexpr std::string_view guard = "set -eu; [ -d \"$HOME/.cache\" ] && [ ! -L \"$HOME/.cache\" ] || exit 73; ";

std::string install_root() { return "$HOME/.cache/pemu/bin/protocol-" + std::to_string(engine_protocol_major); }

std::string helper_path(std::string_view build_id) {
    return install_root() + "/" + std::string(build_id) + "/pemu-remote";
}

Result<void> checked(std::string_view field, std::string_view value) {
    if (auto ok = validate_component(field, value); !ok) return std::unexpected(Failure::of(ok.error()));
    return {};
}

void push_batch(std::vector<std::string>& args, bool batch_mode) {
    if (!batch_mode) return;
    args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"});
}

}  // namespace

std::string_view verb_name(HelperVerb verb) noexcept { return verb_names[static_cast<std::size_t>(verb)]; }

std::optional<HelperVerb> verb_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < verb_names.size(); ++i) {
        if (verb_names[i] == name) return static_cast<HelperVerb>(i);
    }
    return std::nullopt;
}

std::string posix_shell_command(std::string_view text) {
    std::string quoted = "exec /bin/sh -c '";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void push_keepalives(std::vector<std::string>& args) {
    args.insert(args.end(), {"-o", "ConnectTimeout=10", "-o", "ConnectionAttempts=1", "-o", "ServerAliveInterval=20",
                             "-o", "ServerAliveCountMax=3", "-o", "TCPKeepAlive=yes"});
}

void push_control_path(std::vector<std::string>& args, const std::string& control_path) {
    args.emplace_back("-o");
    args.push_back("ControlPath=" + control_path);
}

std::string attach_socket_name(std::string_view session_id) {
    // The first 16 bytes of the digest keep the socket path short.
    return platform::sha256_hex(session_id).substr(0, 32) + ".sock";
}

std::string helper_command_text(std::string_view build_id, HelperVerb verb) {
    return std::string(guard) + "exec \"" + helper_path(build_id) + "\" " + std::string(verb_name(verb));
}

std::string upload_text(const RemoteInstallLayout& layout) {
    const std::string dir = layout.version_dir();
    const std::string tmp = layout.temporary_path();
    const std::string folders = "\"$HOME/.cache/pemu\" \"$HOME/.cache/pemu/bin\" \"" + install_root() + "\" \"" + dir + "\"";
    return "set -euC; umask 077; [ -d \"$HOME\" ] || exit 73; [ ! -L \"$HOME/.cache\" ] || exit 73; mkdir -p "
           "\"$HOME/.cache\"; [ -d \"$HOME/.cache\" ] && [ ! -L \"$HOME/.cache\" ] || exit 73; for p in " +
           folders + "; do [ ! -L \"$p\" ] || exit 73; done; mkdir -p \"" + dir + "\"; for p in " + folders +
           "; do [ -d \"$p\" ] && [ ! -L \"$p\" ] || exit 73; chmod 700 \"$p\"; done; [ ! -e \"" + tmp +
           "\" ] && [ ! -L \"" + tmp + "\" ] || exit 74; cat > \"" + tmp + "\"; chmod 700 \"" + tmp + "\"";
}

SshTransport::SshTransport(const proto::HostEntry& host, std::string control)
    : destination(host.ssh), control_path(std::move(control)) {
    if (const auto* wsl = std::get_if<proto::HostTransport::Wsl>(&host.transport.value)) {
        wsl_distribution = wsl->distribution;
    }
}

SshTransport::SshTransport(std::string dest, std::string control, std::optional<std::string> wsl)
    : destination(std::move(dest)), control_path(std::move(control)), wsl_distribution(std::move(wsl)) {}

CommandSpec SshTransport::wsl_channel(std::string_view distribution, std::string_view text) {
    return CommandSpec{"wsl.exe",
                       {"--distribution", std::string(distribution), "--exec", "/bin/sh", "-c", std::string(text)}};
}

CommandSpec SshTransport::channel(std::string_view text) const {
    if (wsl_distribution) return wsl_channel(*wsl_distribution, text);
    CommandSpec spec{program, {"-T", "-o", "ControlMaster=auto", "-o", "ControlPersist=60"}};
    push_control_path(spec.args, control_path);
    push_keepalives(spec.args);
    push_batch(spec.args, batch_mode);
    spec.args.emplace_back("--");
    spec.args.push_back(destination);
    spec.args.push_back(posix_shell_command(text));
    return spec;
}

Result<CommandSpec> SshTransport::helper_command(std::string_view build_id, HelperVerb verb) const {
    if (auto ok = checked("build id", build_id); !ok) return std::unexpected(ok.error());
    const std::string text = helper_command_text(build_id, verb);
    if (verb != HelperVerb::persistence || wsl_distribution) return channel(text);
    // The persistence probe must see a fresh connection, never the shared
    // master.
    CommandSpec spec{program,
                     {"-T", "-o", "ControlMaster=no", "-o", "ControlPersist=no", "-o", "ControlPath=none"}};
    push_keepalives(spec.args);
    push_batch(spec.args, batch_mode);
    spec.args.emplace_back("--");
    spec.args.push_back(destination);
    spec.args.push_back(posix_shell_command(text));
    return spec;
}

Result<CommandSpec> SshTransport::helper_probe(std::string_view build_id) const {
    if (auto ok = checked("build id", build_id); !ok) return std::unexpected(ok.error());
    return channel(std::string(guard) + "exec \"" + helper_path(build_id) + "\" probe --format=json");
}

Result<CommandSpec> SshTransport::helper_probe_then(std::string_view build_id, HelperVerb verb) const {
    if (auto ok = checked("build id", build_id); !ok) return std::unexpected(ok.error());
    if (verb != HelperVerb::usage) {
        BootstrapError e;
        e.variant = BootstrapError::Variant::invalid_component;
        e.field = "probe-fused command";
        e.value = std::string(verb_name(verb));
        return std::unexpected(Failure::of(e));
    }
    return channel(std::string(guard) + "h=\"" + helper_path(build_id) + "\"; \"$h\" probe --format=json </dev/null; exec \"$h\" " +
                   std::string(verb_name(verb)));
}

Result<CommandSpec> SshTransport::helper_attach_command(std::string_view build_id, std::string_view session_id) const {
    if (auto ok = checked("build id", build_id); !ok) return std::unexpected(ok.error());
    if (auto ok = checked("session id", session_id); !ok) return std::unexpected(ok.error());
    return channel(std::string(guard) + "u=$(id -u); s=" + attach_socket_name(session_id) +
                   "; t=\"${TMPDIR:-/tmp}/pemu-remote-$u/$s\"; if [ -n \"${XDG_RUNTIME_DIR:-}\" ]; then if [ ! -S "
                   "\"$XDG_RUNTIME_DIR/pemu/$s\" ] && [ -S \"$t\" ]; then unset XDG_RUNTIME_DIR; fi; elif [ ! -S "
                   "\"$t\" ] && [ -S \"/run/user/$u/pemu/$s\" ]; then export XDG_RUNTIME_DIR=\"/run/user/$u\"; fi; "
                   "exec \"" + helper_path(build_id) + "\" attach");
}

CommandSpec SshTransport::temporary_probe(const RemoteInstallLayout& layout) const {
    return channel(std::string(guard) + "exec \"" + layout.temporary_path() + "\" probe --format=json");
}

CommandSpec SshTransport::upload(const RemoteInstallLayout& layout) const { return channel(upload_text(layout)); }

CommandSpec SshTransport::commit_upload(const RemoteInstallLayout& layout) const {
    return channel(std::string(guard) + "exec \"" + layout.temporary_path() + "\" activate");
}

CommandSpec SshTransport::cleanup_upload(const RemoteInstallLayout& layout) const {
    return channel(std::string(guard) + "rm -f \"" + layout.temporary_path() + "\"");
}

CommandSpec SshTransport::control_exit() const {
    CommandSpec spec{program, {"-T", "-O", "exit"}};
    push_control_path(spec.args, control_path);
    spec.args.emplace_back("--");
    spec.args.push_back(destination);
    return spec;
}

}  // namespace pemu::engine::remote
