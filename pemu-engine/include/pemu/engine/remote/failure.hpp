#pragma once
// The error of the remote host client: an error kind and message like every
// error of the tree, carrying the typed reason when there is one (ssh's own
// failure, or a bootstrap check) so callers recognise it by type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/remote/effect.hpp"
#include "pemu/engine/remote/ssh_error.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine::remote {

// The checks of a host's platform and of a packaged Helper build.
struct BootstrapError {
    enum class Variant : std::uint8_t {
        missing_platform_marker,
        missing_platform_field,
        invalid_utf8,
        invalid_remote_home,
        unsupported_platform,
        unsupported_artifact_target,
        invalid_component,
        invalid_sha256,
        protocol_mismatch,
        artifact_io,
        artifact_not_file,
        artifact_length,
        artifact_hash,
        probe_mismatch,
    };
    Variant variant = Variant::missing_platform_marker;
    std::string_view field;  // a literal: platform field, component field, probe field
    std::string value;       // home, name, value, SHA-256 text, path, os, expected digest
    std::string other;       // arch, I/O detail, actual digest
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;

    std::string message() const;
    friend bool operator==(const BootstrapError&, const BootstrapError&) = default;
};

struct Failure : platform::Error {
    std::optional<SshFailure> ssh;
    std::optional<BootstrapError> bootstrap;
    std::optional<client::RemoteTransportFailed> transport_failed;
    std::optional<effect::EffectWriteError> effect_write;

    Failure() = default;
    Failure(platform::Error error) : platform::Error(std::move(error)) {}  // NOLINT: widening
    static Failure of(SshFailure failure);
    // Wrapped with kind other, as every bootstrap check is.
    static Failure of(BootstrapError error);
    // Kind not connected, as every refusal of a failed session's client is.
    static Failure of(client::RemoteTransportFailed marker);
    // The source's kind when nothing was written, other when part was.
    static Failure of(effect::EffectWriteError error);
};

template <typename T>
using Result = platform::Expected<T, Failure>;

inline std::unexpected<Failure> failed(platform::ErrorKind kind, std::string message) {
    return std::unexpected(Failure(platform::Error::make(kind, std::move(message))));
}

}  // namespace pemu::engine::remote
