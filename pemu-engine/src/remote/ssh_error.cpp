#include "pemu/engine/remote/ssh_error.hpp"

#include <array>
#include <vector>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"

namespace pemu::engine::remote {
namespace {

namespace utf8 = platform::utf8;
using Kind = platform::ErrorKind;

struct ClassRow {
    SshFailureClass value;
    proto::ControlCode code;
    std::string_view variant;  // the debug name
    Kind kind;
    std::string_view text;
};

// Indexed by the class's value.
constexpr std::array<ClassRow, 11> class_rows{{
    {SshFailureClass::unresolved_host, proto::ControlCode::ssh_unresolved_host, "UnresolvedHost",
     Kind::other,
     "SSH could not resolve the host name. Check the SSH destination for typos, or add a "
     "matching Host entry to ~/.ssh/config."},
    {SshFailureClass::refused, proto::ControlCode::ssh_refused, "Refused", Kind::connection_refused,
     "The host refused the SSH connection. Check that sshd is running there and that the port "
     "is right (Port in ~/.ssh/config)."},
    // A Linux daemon does not run on a Mac; the sentence names this computer.
    {SshFailureClass::unreachable, proto::ControlCode::ssh_unreachable, "Unreachable", Kind::other,
     "The host is not reachable from this computer. Check the network, VPN or Tailscale "
     "connection, and that the host is awake."},
    {SshFailureClass::timeout, proto::ControlCode::ssh_timeout, "Timeout", Kind::timed_out,
     "The SSH connection timed out. Check that the host is online and reachable, and that no "
     "firewall is blocking the SSH port."},
    {SshFailureClass::auth_failed, proto::ControlCode::ssh_auth_failed, "AuthFailed",
     Kind::permission_denied,
     "SSH authentication was rejected. Check the user name and that your key is loaded (ssh-add "
     "-l) or listed as IdentityFile in ~/.ssh/config; try `ssh <host>` in a terminal."},
    {SshFailureClass::host_key, proto::ControlCode::ssh_host_key, "HostKey",
     Kind::permission_denied,
     "The host key could not be verified. Connect once with `ssh <host>` in a terminal to "
     "review and accept the host key, then retry."},
    {SshFailureClass::host_key_changed, proto::ControlCode::ssh_host_key_changed, "HostKeyChanged",
     Kind::permission_denied,
     "The host's key changed since you last connected. If that is expected (the host was "
     "reinstalled), remove the old key with `ssh-keygen -R <host>`; otherwise do not connect."},
    {SshFailureClass::connection_closed, proto::ControlCode::ssh_connection_closed,
     "ConnectionClosed", Kind::connection_aborted,
     "The host closed the SSH connection during setup. Check sshd's AllowUsers/MaxStartups "
     "settings and any fail2ban rules, then retry."},
    {SshFailureClass::config, proto::ControlCode::ssh_config, "Config", Kind::other,
     "OpenSSH rejected its configuration. Check ~/.ssh/config for a bad option, and that it "
     "and your keys are owned by you and not group- or world-writable."},
    {SshFailureClass::control_master, proto::ControlCode::ssh_control_master, "ControlMaster",
     Kind::other,
     "SSH's shared connection to this host closed mid-request. Retry; pemu opens a fresh "
     "connection."},
    {SshFailureClass::other, proto::ControlCode::ssh_failed, "Other", Kind::other,
     "SSH failed before reaching the host. Try `ssh <host>` in a terminal to see what OpenSSH "
     "reports."},
}};

const ClassRow& row(SshFailureClass c) { return class_rows[static_cast<std::size_t>(c)]; }

// One phrase, or two that must both occur.
struct Phrase {
    std::string_view first;
    std::string_view second{};
};

struct Rule {
    SshFailureClass value;
    std::vector<Phrase> phrases;
};

// Tested in this order; the first rule with a matching phrase decides.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table{
        {SshFailureClass::host_key_changed,
         {{"identification has changed"}, {"host key for", "has changed"}}},
        {SshFailureClass::host_key,
         {{"host key verification failed"}, {"host key is known for"}, {"no matching host key type"}}},
        {SshFailureClass::unresolved_host,
         {{"could not resolve hostname"},
          {"nodename nor servname"},
          {"name or service not known"},
          {"temporary failure in name resolution"}}},
        {SshFailureClass::auth_failed,
         {{"permission denied ("},
          {"too many authentication failures"},
          {"no more authentication methods"},
          {"authentication failed"}}},
        {SshFailureClass::config,
         {{"bad configuration option"},
          {"bad owner or permissions"},
          {"bad configuration options"},
          {"can't open user config file"},
          {"controlpath too long"},
          {"unsupported option"},
          {"keyword", "extra arguments"}}},
        // "Failed to connect to new control master": the master ssh just
        // started was not reachable yet, which a second run gets past.
        {SshFailureClass::control_master,
         {{"mux_client"},
          {"control socket"},
          {"controlsocket"},
          {"multiplex"},
          {"failed to connect to new control master"}}},
        {SshFailureClass::refused, {{"connection refused"}}},
        {SshFailureClass::timeout, {{"timed out"}}},
        {SshFailureClass::unreachable,
         {{"no route to host"}, {"network is unreachable"}, {"host is down"}}},
        {SshFailureClass::connection_closed,
         {{"connection closed by"},
          {"connection reset by"},
          {"kex_exchange_identification"},
          {"broken pipe"}}},
    };
    return table;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Lines split at "\n", a trailing "\r" dropped; a final newline makes no
// empty last line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (last) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

proto::ControlCode class_code(SshFailureClass c) noexcept { return row(c).code; }
std::string_view class_name(SshFailureClass c) noexcept { return proto::wire_text(row(c).code); }
platform::ErrorKind class_error_kind(SshFailureClass c) noexcept { return row(c).kind; }
std::string_view class_user_text(SshFailureClass c) noexcept { return row(c).text; }

bool is_benign(std::string_view trimmed) {
    const std::string lower = ascii_lower(trimmed);
    return lower.starts_with("warning: permanently added") || contains(lower, "disabling multiplexing") ||
           lower.starts_with("control socket connect");
}

std::optional<SshFailureClass> classify_line(std::string_view line) {
    const std::string_view trimmed = utf8::trim_white_space(line);
    if (trimmed.empty() || is_benign(trimmed)) return std::nullopt;
    const std::string lower = ascii_lower(trimmed);
    for (const Rule& rule : rules()) {
        for (const Phrase& phrase : rule.phrases) {
            if (contains(lower, phrase.first) && (phrase.second.empty() || contains(lower, phrase.second))) {
                return rule.value;
            }
        }
    }
    return std::nullopt;
}

SshFailureClass classify(std::string_view stderr_bytes) {
    const std::vector<std::string> lines = split_lines(utf8::lossy(stderr_bytes));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const auto found = classify_line(*it);
        if (!found) continue;
        if (*found != SshFailureClass::host_key) return *found;
        // A failed verification is a changed key when ssh said so earlier.
        for (const std::string& line : lines) {
            if (classify_line(line) == SshFailureClass::host_key_changed) {
                return SshFailureClass::host_key_changed;
            }
        }
        return SshFailureClass::host_key;
    }
    return SshFailureClass::other;
}

SshFailure SshFailure::make(SshFailureClass c, std::string_view phase, std::string_view stderr_bytes) {
    SshFailure failure;
    failure.failure_class = c;
    failure.phase = phase;
    const std::vector<std::string> lines = split_lines(utf8::lossy(stderr_bytes));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view trimmed = utf8::trim_white_space(*it);
        if (trimmed.empty() || is_benign(trimmed)) continue;
        // Cut by characters; the text is valid UTF-8 here.
        std::size_t end = 0;
        std::size_t chars = 0;
        while (end < trimmed.size() && chars < ssh_detail_chars) {
            end += utf8::decode(trimmed, end).length;
            ++chars;
        }
        failure.detail = std::string(trimmed.substr(0, end));
        break;
    }
    return failure;
}

std::string SshFailure::user_message() const {
    std::string text(class_user_text(failure_class));
    if (detail) text += " (ssh: " + *detail + ")";
    return text;
}

std::string SshFailure::display() const { return std::string(phase) + " failed: " + user_message(); }

std::string SshFailure::debug() const {
    return "SshFailure { class: " + std::string(row(failure_class).variant) + ", phase: " + proto::debug_quoted(phase) +
           ", detail: " + (detail ? "Some(" + proto::debug_quoted(*detail) + ")" : std::string("None")) + " }";
}

}  // namespace pemu::engine::remote
