#include "pemu/pty/foreground.hpp"

#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <filesystem>
#include <system_error>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::pty::foreground {

namespace {

constexpr std::size_t argument_block_bound = 65536;
constexpr std::size_t max_program_name_bytes = 64;
constexpr std::array<std::string_view, 8> script_extensions = {".js", ".mjs", ".cjs", ".ts",
                                                               ".py", ".rb",  ".pl",  ".sh"};

// Below 32, or 127 to 159 (the C1 controls, as characters).
bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = platform::utf8::decode(text, pos);
        if (d.kind != platform::utf8::Decoded::Valid) return true;
        if (d.scalar < 32 || (d.scalar >= 127 && d.scalar <= 159)) return true;
        pos += d.length;
    }
    return false;
}

// The part after the last "/", without leading "-" (login shells).
std::string_view base_name(std::string_view argv0) {
    const auto slash = argv0.rfind('/');
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    while (!argv0.empty() && argv0.front() == '-') argv0.remove_prefix(1);
    return argv0;
}

bool valid_package_name(std::string_view name) {
    if (name.size() >= 215) return false;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto d = platform::utf8::decode(name, pos);
        if (d.kind != platform::utf8::Decoded::Valid) return false;
        const char32_t c = d.scalar;
        if (c <= 32 || (c >= 127 && c <= 159) || proto::unicode::is_white_space(c)) return false;
        pos += d.length;
    }
    return true;
}

}  // namespace

platform::Result<LeadingArguments> leading_arguments(pid_t pid, const platform::ProcFs& procfs) {
    auto block = platform::read_bounded_file(procfs.entry_path(pid, "cmdline"), argument_block_bound);
    if (!block) return std::unexpected(block.error());
    const std::string& b = *block;
    const auto end0 = b.find('\0');
    const std::string argv0 = b.substr(0, end0);
    if (argv0.empty() || !platform::utf8::valid(argv0)) {
        return platform::fail(platform::ErrorKind::invalid_data, "invalid argument block");
    }
    LeadingArguments out{argv0, std::nullopt};
    if (end0 != std::string::npos && end0 + 1 < b.size()) {
        const auto end1 = b.find('\0', end0 + 1);
        std::string argv1 = b.substr(end0 + 1, end1 == std::string::npos ? end1 : end1 - end0 - 1);
        if (!argv1.empty() && platform::utf8::valid(argv1)) out.argv1 = std::move(argv1);
    }
    return out;
}

bool interpreted(std::string_view base) {
    static constexpr std::array<std::string_view, 14> names = {
        "sh", "bun", "zsh", "env", "node", "deno", "ruby", "perl", "bash", "dash", "nodejs",
        "python", "python2", "python3"};
    for (auto n : names) {
        if (base == n) return true;
    }
    if (!base.starts_with("python")) return false;
    for (char c : base.substr(6)) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    return true;
}

platform::Result<std::optional<std::string>> npm_package(pid_t pid, const platform::ProcFs& procfs) {
    auto args = leading_arguments(pid, procfs);
    if (!args) return std::unexpected(args.error());
    std::string path;
    if (args->argv1 && args->argv1->starts_with('/') && interpreted(base_name(args->argv0))) {
        path = *args->argv1;
    } else {
        auto exe = procfs.executable(pid);
        if (!exe) return std::unexpected(exe.error());
        path = std::move(*exe);
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return platform::os_error(ec.value());
    const std::string resolved = canonical.string();
    if (!platform::utf8::valid(resolved)) return std::optional<std::string>{};
    constexpr std::string_view marker = "/node_modules/";
    const auto at = resolved.rfind(marker);
    if (at == std::string::npos) return std::optional<std::string>{};
    std::string_view rest = std::string_view(resolved).substr(at + marker.size());
    auto next_segment = [&rest]() -> std::optional<std::string_view> {
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const auto segment = rest.substr(0, slash);
            rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
            if (!segment.empty()) return segment;
        }
        return std::nullopt;
    };
    const auto first = next_segment();
    if (!first) return std::optional<std::string>{};
    std::string name(*first);
    if (first->starts_with('@')) {
        const auto second = next_segment();
        if (!second) return std::optional<std::string>{};
        name += "/" + std::string(*second);
    }
    if (!valid_package_name(name)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(name));
}

namespace {

// Bounds on what one sample reads, so a busy group never stalls the pump.
constexpr std::size_t max_port_group_members = 64;
constexpr std::size_t max_port_descriptors = 1024;
constexpr std::size_t max_socket_table_bytes = 4 * 1024 * 1024;

// "socket:[12345]" -> 12345.
std::optional<std::uint64_t> socket_inode(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    if (!target.starts_with(prefix) || !target.ends_with("]")) return std::nullopt;
    target.remove_prefix(prefix.size());
    target.remove_suffix(1);
    std::uint64_t inode = 0;
    auto [end, error] = std::from_chars(target.data(), target.data() + target.size(), inode);
    if (error != std::errc{} || end != target.data() + target.size()) return std::nullopt;
    return inode;
}

// Adds the listening rows of one /proc/net/tcp table: inode -> port.
void listening_rows(std::string_view table, std::map<std::uint64_t, std::int64_t>& out) {
    platform::for_each_socket_row(table, [&](const platform::SocketTableRow& fields) {
        if (fields[3] != "0A") return false;
        const std::size_t colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) return false;
        const std::string_view hex = fields[1].substr(colon + 1);
        std::uint32_t port = 0;
        std::uint64_t inode = 0;
        if (std::from_chars(hex.data(), hex.data() + hex.size(), port, 16).ec != std::errc{})
            return false;
        if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec !=
            std::errc{})
            return false;
        if (inode != 0) out[inode] = port;
        return false;
    });
}

}  // namespace

platform::Result<std::string> program_name(pid_t pid, const platform::ProcFs& procfs) {
    auto args = leading_arguments(pid, procfs);
    if (!args) return std::unexpected(args.error());
    return program_name_of(*args);
}

platform::Result<std::string> program_name_of(const LeadingArguments& args) {
    std::string_view name = base_name(args.argv0);
    if (interpreted(name) && args.argv1 && !args.argv1->starts_with('-')) {
        name = *args.argv1;
        if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (name.size() > 2) {
            for (const std::string_view extension : script_extensions) {
                if (name.ends_with(extension)) {
                    name.remove_suffix(extension.size());
                    break;
                }
            }
        }
    }
    name = platform::utf8::trim_white_space(name);
    if (name.empty() || name.size() > max_program_name_bytes || has_control_character(name)) {
        return platform::fail(platform::ErrorKind::invalid_data, "unnamed foreground program");
    }
    return std::string(name);
}

platform::Result<std::vector<proto::PortInfo>> listening_ports(pid_t pgid,
                                                               const platform::ProcFs& procfs) {
    auto members = procfs.group_members(pgid, max_port_group_members);
    if (!members) return std::unexpected(members.error());
    std::vector<pid_t> pids;
    pids.reserve(members->size());
    for (const auto& member : *members) pids.push_back(member.pid);
    return listening_ports_of(pids, procfs);
}

platform::Result<std::vector<proto::PortInfo>> listening_ports_of(const std::vector<pid_t>& pids,
                                                                  const platform::ProcFs& procfs) {
    if (pids.empty()) return std::vector<proto::PortInfo>{};
    std::map<std::uint64_t, std::int64_t> listening;
    std::optional<platform::Error> unreadable;
    bool read_any = false;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        auto text = platform::read_bounded_file(procfs.root() + table, max_socket_table_bytes);
        if (text) {
            read_any = true;
            listening_rows(*text, listening);
        } else {
            unreadable = text.error();
        }
    }
    if (!read_any && unreadable) return std::unexpected(*unreadable);
    std::map<std::int64_t, std::string> ports;
    for (const pid_t pid : pids) {
        auto targets = procfs.descriptor_targets(pid, max_port_descriptors);
        if (!targets) continue;
        for (const auto& target : *targets) {
            const auto inode = socket_inode(target);
            if (!inode) continue;
            const auto found = listening.find(*inode);
            if (found == listening.end() || ports.contains(found->second)) continue;
            // The kernel's short name of the process, as a port's owner.
            auto stat = procfs.stat(pid);
            ports[found->second] = stat ? platform::utf8::lossy(stat->comm) : std::string();
        }
    }
    std::vector<proto::PortInfo> out;
    for (auto& [port, name] : ports) out.push_back(proto::PortInfo{port, std::move(name)});
    return out;
}

platform::Result<std::string> working_directory(pid_t pid, const platform::ProcFs& procfs) {
    return procfs.working_directory(pid);
}

}  // namespace pemu::pty::foreground
