#pragma once
// The records of the remote agent's one-shot commands that concern a
// session's life (probe, launch, stop, persistence probe), the failure
// object a command prints when it refuses, and the inspection request and
// answer of `inspect` and `kill`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/process/process_facts.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/remote_pty/handshake.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/session_record.hpp"  // PersistenceCapability
#include "pemu/record/record.hpp"

namespace pemu::proto {

// What `probe` reports about the remote agent build and its host.
struct HelperProbe {
    ProtocolVersion protocol;
    std::string build_id;
    std::string artifact_sha256;
    std::string target;
    std::string os;
    std::string arch;
    bool supported = false;
    bool holder_available = false;
    std::vector<RemoteCapability> capabilities;
    friend bool operator==(const HelperProbe&, const HelperProbe&) = default;
};
PEMU_RECORD(HelperProbe);

// Names one session on the host and proves the right to it.
struct SessionSelector {
    std::string session_id;
    SessionToken session_token;
    std::optional<std::string> expected_incarnation;

    RemoteResult<> validate() const;
    friend bool operator==(const SessionSelector&, const SessionSelector&) = default;
};
PEMU_RECORD(SessionSelector);

inline constexpr std::size_t max_launch_argv = 512;
inline constexpr std::size_t max_launch_environment = 4096;
inline constexpr std::size_t max_launch_environment_value = 65536;
inline constexpr std::size_t max_launch_payload = 1048576;

struct LaunchRequest {
    std::string session_id;
    SessionToken session_token;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<EnvironmentVariable> environment;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    PersistenceCapability persistence = PersistenceCapability::non_persistent;
    bool keyboard_enhancements = false;

    RemoteResult<> validate() const;
    friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};
PEMU_RECORD(LaunchRequest);

struct LaunchResult {
    std::string session_id;
    std::string session_incarnation;
    std::uint32_t holder_pid = 0;
    std::uint32_t process_pid = 0;
    PersistenceCapability persistence = PersistenceCapability::non_persistent;
    friend bool operator==(const LaunchResult&, const LaunchResult&) = default;
};
PEMU_RECORD(LaunchResult);

enum class PersistenceProbeAction : std::uint8_t { begin_native, begin_supervisor, check, cleanup };
PEMU_ENUM(PersistenceProbeAction);

struct PersistenceProbeRequest {
    std::string nonce;
    PersistenceProbeAction action = PersistenceProbeAction::check;
    friend bool operator==(const PersistenceProbeRequest&, const PersistenceProbeRequest&) = default;
};
PEMU_RECORD(PersistenceProbeRequest);

struct PersistenceProbeResult {
    bool alive = false;
    friend bool operator==(const PersistenceProbeResult&, const PersistenceProbeResult&) = default;
};
PEMU_RECORD(PersistenceProbeResult);

// Why a command of the remote agent refused; on the wire {"error": "<case>"}.
struct RemoteManagementFailure {
    enum class Kind : std::uint8_t {
        HolderUnavailable,
        ProcessIdentityUnavailable,
        ProcessFactsUnsupported,
        ProcessFactsTimedOut,
        StopUnsupported,
        StopPending,
        StopIdentityMismatch,
    };
    Kind error = Kind::HolderUnavailable;

    std::string_view display() const;
    std::string_view debug() const;
    platform::ErrorKind io_kind() const;
    struct IoError;
    IoError into_io_error() const;

    friend bool operator==(const RemoteManagementFailure&, const RemoteManagementFailure&) = default;
};
PEMU_ENUM(RemoteManagementFailure::Kind);
PEMU_RECORD(RemoteManagementFailure);

// The I/O error a refusal becomes, carrying the refusal itself so a caller
// can still tell the cases apart.
struct RemoteManagementFailure::IoError {
    platform::Error error;
    RemoteManagementFailure failure;
    friend bool operator==(const IoError&, const IoError&) = default;
};

inline constexpr std::uint32_t default_inspection_timeout_ms = 1000;

// `inspect`'s request when process facts are wanted: a selector laid flat,
// followed by its own two keys.
struct ProcessInspectionRequest {
    std::string session_id;
    SessionToken session_token;
    std::optional<std::string> expected_incarnation;
    bool include_process_facts = false;
    std::uint32_t timeout_ms = default_inspection_timeout_ms;

    SessionSelector selector() const { return {session_id, session_token, expected_incarnation}; }
    friend bool operator==(const ProcessInspectionRequest&, const ProcessInspectionRequest&) = default;
};
PEMU_RECORD(ProcessInspectionRequest);

// The state of one held session, as `inspect` and `kill` answer.
struct SessionInspection {
    std::string session_id;
    std::string session_incarnation;
    std::string holder_build_id;
    std::uint32_t holder_pid = 0;
    RemoteProcessState process_state;
    std::optional<ProcessIdentity> child_identity;
    std::optional<ProcessFacts> process_facts;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t output_offset = 0;
    std::uint64_t snapshot_sequence = 0;
    std::uint64_t controller_epoch = 0;
    PersistenceCapability persistence = PersistenceCapability::non_persistent;
    friend bool operator==(const SessionInspection&, const SessionInspection&) = default;
};
PEMU_RECORD(SessionInspection);

}  // namespace pemu::proto
