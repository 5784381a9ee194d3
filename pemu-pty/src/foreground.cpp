#include "pemu/pty/foreground.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::pty::foreground {

namespace {

constexpr std::size_t argument_block_bound = 65536;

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
    auto block = platform::read_bounded_file(procfs.root() + "/" + std::to_string(pid) + "/cmdline",
                                             argument_block_bound);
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

}  // namespace pemu::pty::foreground
