/*
 * Checks session selectors and launch requests, maps remote management failures to texts and
 * platform error kinds, and describes the records and enums by their wire names. The validate()
 * methods stop at the first broken rule and return it as a codec error. The failure methods all
 * read one constant table indexed by the failure kind. The descriptions are function-local statics
 * built on first use; they set keys and field options, while content and size rules live in
 * validate().
 */
#include "pemu/proto/remote_pty/session_requests.hpp"

#include <array>
#include <limits>

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

namespace {

// Looks through the whole view, so a NUL in the middle is found. C-style process interfaces end a
// string at the first NUL, which would silently cut the value short.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Returns std::unexpected and not a full result, so a validation step can return it directly.
std::unexpected<RemoteCodecError> bad_launch(std::string detail) {
    return std::unexpected(RemoteCodecError::invalid_launch(std::move(detail)));
}

// Stops at the largest size_t instead of wrapping. A wrapped total could come out small and pass
// the payload limit; a saturated one stays at the top.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

// One row per failure: name serves debug(), text serves display() and kind serves io_kind().
struct FailureCase {
    std::string_view name;
    std::string_view text;
    platform::ErrorKind kind;
};

// Rows are found by position, so their order must match the enumerators of
// RemoteManagementFailure::Kind. Moving a row, or adding a kind elsewhere than at the same
// position, would give failures the wrong text and error kind.
constexpr std::array<FailureCase, 7> failure_cases{{
    {"HolderUnavailable", "remote Holder owner is unavailable; Agent exit is unknown",
     platform::ErrorKind::not_connected},
    {"ProcessIdentityUnavailable", "remote process birth could not be verified; Agent exit is unknown",
     platform::ErrorKind::not_found},
    {"ProcessFactsUnsupported", "remote Holder cannot supply identity-bound process facts",
     platform::ErrorKind::unsupported},
    {"ProcessFactsTimedOut", "process inspection deadline expired", platform::ErrorKind::timed_out},
    {"StopUnsupported", "remote Holder does not support identity-safe stop",
     platform::ErrorKind::unsupported},
    {"StopPending", "remote stop has not completed; no Agent exit is asserted",
     platform::ErrorKind::timed_out},
    {"StopIdentityMismatch", "remote session identity changed while stopping",
     platform::ErrorKind::invalid_data},
}};

// The cast value is used as an index with no range check, so kind must be a real enumerator, from
// 0 to 6.
const FailureCase& failure_case(RemoteManagementFailure::Kind kind) {
    return failure_cases[static_cast<std::size_t>(kind)];
}

}  // namespace

// The static is initialised once, on the first call, and the language makes that hold when several
// threads arrive together.
PEMU_ENUM(PersistenceProbeAction) {
    static const rec::EnumDesc d = rec::case_enum(
        "PersistenceProbeAction", {"begin-native", "begin-supervisor", "check", "cleanup"});
    return d;
}

PEMU_ENUM(RemoteManagementFailure::Kind) {
    // These names run in the same order as failure_cases but are spelled differently: the wire has
    // stop_pending where debug() gives StopPending. A new kind needs an entry in both lists.
    static const rec::EnumDesc d = rec::case_enum(
        "RemoteManagementFailure",
        {"holder_unavailable", "process_identity_unavailable", "process_facts_unsupported",
         "process_facts_timed_out", "stop_unsupported", "stop_pending", "stop_identity_mismatch"});
    return d;
}

// ---- validation ---------------------------------------------------------------

RemoteResult<> SessionSelector::validate() const {
    if (auto ok = check_identifier("session id", session_id); !ok) return ok;
    if (auto ok = check_session_token(session_token); !ok) return ok;
    // The incarnation is optional. When it is absent, the selector is valid without naming one;
    // when present, it must meet the same identifier rule as the session id.
    if (expected_incarnation) return check_identifier("expected incarnation", *expected_incarnation);
    return {};
}

// Counts and single fields are tested before the loops over entries, so an oversized list is
// refused before its contents are scanned. The persistence and keyboard fields are not examined
// here.
RemoteResult<> LaunchRequest::validate() const {
    if (auto ok = check_identifier("session id", session_id); !ok) return ok;
    if (auto ok = check_session_token(session_token); !ok) return ok;
    // An empty argv names no program to run. The numbers in this and the later messages are
    // literal text, so changing a limit constant means changing its message as well.
    if (argv.empty() || argv.size() > max_launch_argv) {
        return bad_launch("argv must contain 1..=512 entries");
    }
    if (environment.size() > max_launch_environment) {
        return bad_launch("environment exceeds 4096 entries");
    }
    // The empty test must come first, because front() on an empty string is undefined. A relative
    // path such as "work" is refused, since it would depend on the directory of the process that
    // starts the session.
    if (cwd.empty() || cwd.front() != '/' || holds_nul(cwd)) {
        return bad_launch("cwd must be an absolute NUL-free path");
    }
    if (auto ok = validate_terminal_dimensions(cols, rows); !ok) return ok;
    for (const auto& arg : argv) {
        // Only NUL is refused. An empty argument is allowed and passes through.
        if (holds_nul(arg)) return bad_launch("argv contains a NUL byte");
    }
    for (const auto& var : environment) {
        // The first '=' separates name from value in a process environment, so a name containing
        // one would be split in the wrong place. Values may contain '=' freely.
        if (var.name.empty() || var.name.find('=') != std::string::npos || holds_nul(var.name) ||
            holds_nul(var.value)) {
            return bad_launch("environment contains an invalid name or NUL byte");
        }
        // The limit covers each value on its own, and a value of exactly the maximum size passes.
        if (var.value.size() > max_launch_environment_value) {
            return bad_launch("environment value exceeds 65536 bytes");
        }
    }
    // The separate limits still allow a huge request: 4096 values of 65536 bytes would be
    // 268435456 bytes, so the sum is limited too. It counts cwd, arguments, names and values
    // without separators. A cwd of "/tmp", the arguments "ls" and "-l", and A=1 make 4 + 4 + 2 =
    // 10.
    std::size_t payload = cwd.size();
    for (const auto& arg : argv) payload = saturating_add(payload, arg.size());
    for (const auto& var : environment) {
        payload = saturating_add(saturating_add(payload, var.name.size()), var.value.size());
    }
    if (payload > max_launch_payload) return bad_launch("launch payload exceeds 1048576 bytes");
    return {};
}

// ---- the failure object -------------------------------------------------------

std::string_view RemoteManagementFailure::display() const { return failure_case(error).text; }

std::string_view RemoteManagementFailure::debug() const { return failure_case(error).name; }

// Several failures share a kind: an expired process inspection and a pending stop both give
// timed_out. Code that must tell them apart needs the failure itself.
platform::ErrorKind RemoteManagementFailure::io_kind() const { return failure_case(error).kind; }

// Pairs the general platform error with this failure, so the exact cause is not lost when kinds
// overlap.
RemoteManagementFailure::IoError RemoteManagementFailure::into_io_error() const {
    return {platform::Error::make(io_kind(), std::string(display())), *this};
}

// ---- descriptions -------------------------------------------------------------

PEMU_RECORD(HelperProbe) {
    // The strings are the keys on the wire and differ from the member names, as buildId does from
    // build_id. A member can be renamed freely, but changing a key breaks peers that use the old
    // one.
    static const rec::RecordDesc d = rec::Record<HelperProbe>("HelperProbe")
                                         .field("protocol", &HelperProbe::protocol)
                                         .field("buildId", &HelperProbe::build_id)
                                         .field("artifactSha256", &HelperProbe::artifact_sha256)
                                         .field("target", &HelperProbe::target)
                                         .field("os", &HelperProbe::os)
                                         .field("arch", &HelperProbe::arch)
                                         .field("supported", &HelperProbe::supported)
                                         .field("holderAvailable", &HelperProbe::holder_available)
                                         .field("capabilities", &HelperProbe::capabilities);
    return d;
}

PEMU_RECORD(SessionSelector) {
    static const rec::RecordDesc d =
        rec::Record<SessionSelector>("SessionSelector")
            .field("sessionId", &SessionSelector::session_id)
            .field("sessionToken", &SessionSelector::session_token)
            .field("expectedIncarnation", &SessionSelector::expected_incarnation,
                   rec::null_when_absent);
    return d;
}

// A missing `keyboardEnhancements` reads as false, but a null one is refused:
// the daemon never writes null, and the agent's readers take no null for a
// switch.
PEMU_RECORD(LaunchRequest) {
    static const rec::RecordDesc d =
        rec::Record<LaunchRequest>("LaunchRequest")
            .field("sessionId", &LaunchRequest::session_id)
            .field("sessionToken", &LaunchRequest::session_token)
            .field("argv", &LaunchRequest::argv)
            .field("cwd", &LaunchRequest::cwd)
            .field("environment", &LaunchRequest::environment)
            .field("cols", &LaunchRequest::cols)
            .field("rows", &LaunchRequest::rows)
            .field("persistence", &LaunchRequest::persistence)
            .field("keyboardEnhancements", &LaunchRequest::keyboard_enhancements,
                   rec::defaulted | rec::when_true);
    return d;
}

PEMU_RECORD(LaunchResult) {
    // Each process id has its own key, so the holder and the launched process can be told apart.
    static const rec::RecordDesc d =
        rec::Record<LaunchResult>("LaunchResult")
            .field("sessionId", &LaunchResult::session_id)
            .field("sessionIncarnation", &LaunchResult::session_incarnation)
            .field("holderPid", &LaunchResult::holder_pid)
            .field("processPid", &LaunchResult::process_pid)
            .field("persistence", &LaunchResult::persistence);
    return d;
}

PEMU_RECORD(PersistenceProbeRequest) {
    // The action goes through the PersistenceProbeAction description above, so its accepted names
    // are the four listed there.
    static const rec::RecordDesc d = rec::Record<PersistenceProbeRequest>("PersistenceProbeRequest")
                                         .field("nonce", &PersistenceProbeRequest::nonce)
                                         .field("action", &PersistenceProbeRequest::action);
    return d;
}

PEMU_RECORD(PersistenceProbeResult) {
    static const rec::RecordDesc d = rec::Record<PersistenceProbeResult>("PersistenceProbeResult")
                                         .field("alive", &PersistenceProbeResult::alive);
    return d;
}

PEMU_RECORD(RemoteManagementFailure) {
    // The failure travels as an object with a single error key, whose value is one of the names
    // listed for the Kind enum, not the display text.
    static const rec::RecordDesc d = rec::Record<RemoteManagementFailure>("RemoteManagementFailure")
                                         .field("error", &RemoteManagementFailure::error);
    return d;
}

PEMU_RECORD(ProcessInspectionRequest) {
    // The first three keys match SessionSelector. The last two are defaulted, so a request that
    // leaves them out can still be read.
    static const rec::RecordDesc d =
        rec::Record<ProcessInspectionRequest>("ProcessInspectionRequest")
            .field("sessionId", &ProcessInspectionRequest::session_id)
            .field("sessionToken", &ProcessInspectionRequest::session_token)
            .field("expectedIncarnation", &ProcessInspectionRequest::expected_incarnation,
                   rec::null_when_absent)
            .field("includeProcessFacts", &ProcessInspectionRequest::include_process_facts,
                   rec::defaulted)
            .field("timeoutMs", &ProcessInspectionRequest::timeout_ms, rec::defaulted);
    return d;
}

PEMU_RECORD(SessionInspection) {
    // None of these fields is given an option, unlike the defaulted ones in the inspection
    // request.
    static const rec::RecordDesc d =
        rec::Record<SessionInspection>("SessionInspection")
            .field("sessionId", &SessionInspection::session_id)
            .field("sessionIncarnation", &SessionInspection::session_incarnation)
            .field("holderBuildId", &SessionInspection::holder_build_id)
            .field("holderPid", &SessionInspection::holder_pid)
            .field("processState", &SessionInspection::process_state)
            .field("childIdentity", &SessionInspection::child_identity)
            .field("processFacts", &SessionInspection::process_facts)
            .field("cols", &SessionInspection::cols)
            .field("rows", &SessionInspection::rows)
            .field("outputOffset", &SessionInspection::output_offset)
            .field("snapshotSequence", &SessionInspection::snapshot_sequence)
            .field("controllerEpoch", &SessionInspection::controller_epoch)
            .field("persistence", &SessionInspection::persistence);
    return d;
}

}  // namespace pemu::proto
