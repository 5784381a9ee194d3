#pragma once
// What a host is and which Helper build belongs on it: the supported
// targets, the platform probe's answer, the versioned install layout on the
// host, the rule for every value put into a remote path or shell text, and
// the check of a packaged build before it is uploaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/remote/failure.hpp"

namespace pemu::engine::remote {

// The remote protocol major this daemon speaks; part of every install path.
inline constexpr std::uint16_t engine_protocol_major = 1;

enum class RemoteTarget : std::uint8_t { x86_64_linux_musl, aarch64_linux_musl, aarch64_apple_darwin };
inline constexpr RemoteTarget all_targets[] = {RemoteTarget::x86_64_linux_musl, RemoteTarget::aarch64_linux_musl,
                                               RemoteTarget::aarch64_apple_darwin};

std::string_view target_name(RemoteTarget t) noexcept;
// From `uname -s` and `uname -m`.
std::expected<RemoteTarget, BootstrapError> target_from_uname(std::string_view os, std::string_view arch);
// Exactly one of the three names.
std::expected<RemoteTarget, BootstrapError> target_from_artifact_name(std::string_view name);

// The shell line whose output `PlatformProbe::parse` reads.
inline constexpr std::string_view platform_probe_script =
    "printf '__PEMU_PLATFORM_V1__\\0%s\\0%s\\0%s\\0' \"$(uname -s)\" \"$(uname -m)\" \"$HOME\"";

struct PlatformProbe {
    std::string home;
    RemoteTarget target = RemoteTarget::x86_64_linux_musl;
    // Anything the login shell printed before the marker is ignored.
    static std::expected<PlatformProbe, BootstrapError> parse(std::string_view bytes);
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", never "." or "..".
std::expected<void, BootstrapError> validate_component(std::string_view field, std::string_view value);

// Where one build lives on a host; `$HOME` is left for the remote shell.
struct RemoteInstallLayout {
    std::string build_id;
    std::string upload_nonce;

    static std::expected<RemoteInstallLayout, BootstrapError> make(std::string build_id, std::string nonce);
    std::string version_dir() const;
    std::string helper_path() const;
    std::string temporary_path() const;
};

struct PackagedArtifact {
    std::string build_id;
    std::string sha256;
    std::string path;
    std::uint64_t length = 0;
    std::uint16_t protocol_major = 0;
    RemoteTarget target = RemoteTarget::x86_64_linux_musl;

    // Protocol, build id, digest form, then the file itself: present,
    // regular, of the recorded length and digest.
    std::expected<void, BootstrapError> verify() const;
    friend bool operator==(const PackagedArtifact&, const PackagedArtifact&) = default;
};

// The lower-case hexadecimal SHA-256 of a file, read in 64 KiB blocks.
std::expected<std::string, BootstrapError> sha256_file(const std::string& path);

}  // namespace pemu::engine::remote
