#include "pemu/engine/remote/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"

namespace pemu::engine::remote {
namespace {

namespace utf8 = platform::utf8;
using V = BootstrapError::Variant;

constexpr std::array<std::string_view, 3> target_names{"x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl",
                                                       "aarch64-apple-darwin"};

constexpr std::string_view platform_marker{"__PEMU_PLATFORM_V1__\0", 21};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

BootstrapError make(V variant) {
    BootstrapError e;
    e.variant = variant;
    return e;
}

std::string system_text(int number) {
    return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

BootstrapError artifact_io(const std::string& path, int number) {
    BootstrapError e = make(V::artifact_io);
    e.value = path;
    e.other = system_text(number);
    return e;
}

}  // namespace

std::string BootstrapError::message() const {
    const auto q = [](std::string_view text) { return proto::debug_quoted(text); };
    switch (variant) {
    case V::missing_platform_marker: return "remote platform marker is missing";
    case V::missing_platform_field: return "remote platform field " + std::string(field) + " is missing";
    case V::invalid_utf8: return "remote platform field " + std::string(field) + " is not UTF-8";
    case V::invalid_remote_home: return "remote home is not absolute: " + q(value);
    case V::unsupported_platform: return "unsupported remote platform " + value + "/" + other;
    case V::unsupported_artifact_target: return "unsupported Helper artifact target " + q(value);
    case V::invalid_component: return "invalid " + std::string(field) + " " + q(value);
    case V::invalid_sha256: return "invalid artifact SHA-256 " + q(value);
    case V::protocol_mismatch:
        return "artifact protocol major " + std::to_string(actual) + " does not match engine protocol " +
               std::to_string(expected);
    case V::artifact_io: return "cannot read artifact " + value + ": " + other;
    case V::artifact_not_file: return "artifact is not a file: " + value;
    case V::artifact_length:
        return "artifact length is " + std::to_string(actual) + "; expected " + std::to_string(expected);
    case V::artifact_hash: return "artifact SHA-256 is " + other + "; expected " + value;
    case V::probe_mismatch: return "remote Helper probe mismatched " + std::string(field);
    }
    return {};
}

std::string_view target_name(RemoteTarget t) noexcept { return target_names[static_cast<std::size_t>(t)]; }

std::expected<RemoteTarget, BootstrapError> target_from_uname(std::string_view os, std::string_view arch) {
    const std::string o = ascii_lower(utf8::trim_white_space(os));
    const std::string a = ascii_lower(utf8::trim_white_space(arch));
    if (o == "darwin" && (a == "arm64" || a == "aarch64")) return RemoteTarget::aarch64_apple_darwin;
    if (o == "linux" && (a == "x86_64" || a == "amd64")) return RemoteTarget::x86_64_linux_musl;
    if (o == "linux" && (a == "arm64" || a == "aarch64")) return RemoteTarget::aarch64_linux_musl;
    BootstrapError e = make(V::unsupported_platform);
    e.value = o;
    e.other = a;
    return std::unexpected(e);
}

std::expected<RemoteTarget, BootstrapError> target_from_artifact_name(std::string_view name) {
    for (RemoteTarget t : all_targets) {
        if (target_name(t) == name) return t;
    }
    BootstrapError e = make(V::unsupported_artifact_target);
    e.value = std::string(name);
    return std::unexpected(e);
}

std::expected<PlatformProbe, BootstrapError> PlatformProbe::parse(std::string_view bytes) {
    const auto at = bytes.find(platform_marker);
    if (at == std::string_view::npos) return std::unexpected(make(V::missing_platform_marker));
    std::string_view rest = bytes.substr(at + platform_marker.size());
    // The next field and whether a NUL ended it.
    const auto next = [&rest]() {
        const auto nul = rest.find('\0');
        const std::string_view field = rest.substr(0, nul);
        const bool ended = nul != std::string_view::npos;
        rest = ended ? rest.substr(nul + 1) : std::string_view{};
        return std::pair{field, ended};
    };
    const auto bad_utf8 = [](std::string_view field) {
        BootstrapError e = make(V::invalid_utf8);
        e.field = field;
        return std::unexpected(e);
    };
    const auto missing = [](std::string_view field) {
        BootstrapError e = make(V::missing_platform_field);
        e.field = field;
        return std::unexpected(e);
    };
    const auto [os, os_ended] = next();
    if (!utf8::valid(os)) return bad_utf8("os");
    if (!os_ended) return missing("arch");
    const auto [arch, arch_ended] = next();
    if (!utf8::valid(arch)) return bad_utf8("arch");
    if (!arch_ended) return missing("home");
    const auto home = next().first;
    if (!utf8::valid(home)) return bad_utf8("home");
    if (home.empty() || home.front() != '/') {
        BootstrapError e = make(V::invalid_remote_home);
        e.value = std::string(home);
        return std::unexpected(e);
    }
    auto target = target_from_uname(os, arch);
    if (!target) return std::unexpected(target.error());
    return PlatformProbe{std::string(home), *target};
}

std::expected<void, BootstrapError> validate_component(std::string_view field, std::string_view value) {
    bool ok = !value.empty() && value.size() <= 128 && value != "." && value != "..";
    for (char c : value) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) ok = false;
    }
    if (ok) return {};
    BootstrapError e = make(V::invalid_component);
    e.field = field;
    e.value = std::string(value);
    return std::unexpected(e);
}

std::expected<RemoteInstallLayout, BootstrapError> RemoteInstallLayout::make(std::string build_id,
                                                                             std::string nonce) {
    if (auto ok = validate_component("build id", build_id); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_component("upload nonce", nonce); !ok) return std::unexpected(ok.error());
    return RemoteInstallLayout{std::move(build_id), std::move(nonce)};
}

std::string RemoteInstallLayout::version_dir() const {
    return "$HOME/.cache/pemu/bin/protocol-" + std::to_string(engine_protocol_major) + "/" + build_id;
}
std::string RemoteInstallLayout::helper_path() const { return version_dir() + "/pemu-remote"; }
std::string RemoteInstallLayout::temporary_path() const { return version_dir() + "/.tmp-" + upload_nonce; }

std::expected<void, BootstrapError> PackagedArtifact::verify() const {
    if (protocol_major != engine_protocol_major) {
        BootstrapError e = make(V::protocol_mismatch);
        e.expected = engine_protocol_major;
        e.actual = protocol_major;
        return std::unexpected(e);
    }
    if (auto ok = validate_component("build id", build_id); !ok) return ok;
    bool hex = sha256.size() == 64;
    for (char c : sha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
    }
    if (!hex) {
        BootstrapError e = make(V::invalid_sha256);
        e.value = sha256;
        return std::unexpected(e);
    }
    auto facts = platform::files::facts_following(path);
    if (!facts) return std::unexpected(artifact_io(path, facts.error().os_error));
    if (!facts->regular) {
        BootstrapError e = make(V::artifact_not_file);
        e.value = path;
        return std::unexpected(e);
    }
    const std::uint64_t size = facts->size;
    if (size != length) {
        BootstrapError e = make(V::artifact_length);
        e.expected = length;
        e.actual = size;
        return std::unexpected(e);
    }
    auto digest = sha256_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != sha256) {
        BootstrapError e = make(V::artifact_hash);
        e.value = sha256;
        e.other = *digest;
        return std::unexpected(e);
    }
    return {};
}

std::expected<std::string, BootstrapError> sha256_file(const std::string& path) {
    auto digest = platform::file_sha256_hex(path);
    if (!digest) return std::unexpected(artifact_io(path, digest.error().os_error));
    return std::move(*digest);
}

}  // namespace pemu::engine::remote
