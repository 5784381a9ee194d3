/*
 * Defines the JSON shape of the session handshake and the checks on its messages. A Hello may
 * carry a GridResume, in which make packs a digest key and 64-bit row digests into lower-case hex
 * strings; validate checks those strings against the row count, and key() unpacks the key again. A
 * HelloAck may answer with a GridResumeOutcome, which its validate accepts only alongside a high
 * enough protocol minor version and the matching capability. The capability names are kept in two
 * lists that must stay in the same order.
 */
#include "pemu/proto/remote_pty/handshake.hpp"

#include <algorithm>
#include <array>

#include "pemu/record/record.hpp"
#include "pemu/record/tagged.hpp"

namespace pemu::proto {
namespace rec = pemu::record;

namespace {

constexpr std::size_t max_resume_rows = 1024;
constexpr char hex_digits[] = "0123456789abcdef";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Works only on characters that pass is_lower_hex: 'f' gives 15, but 'A' would give -22.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool has(const std::vector<RemoteCapability>& caps, RemoteCapability c) {
    return std::find(caps.begin(), caps.end(), c) != caps.end();
}

// Builds the errors of GridResume::validate, which is run as part of Hello::validate; they carry
// 0x20, where HelloAck::validate passes 0x21.
RemoteCodecError hello_fault(std::string detail) {
    return RemoteCodecError::invalid_control_payload(0x20, std::move(detail));
}

}  // namespace

// Each name sits at the position of its entry in capability_variant_name, with unknown last. A new
// capability goes in at the same place in both lists, before unknown.
PEMU_ENUM(RemoteCapability) {
    static const rec::EnumDesc d = rec::case_enum(
        "RemoteCapability",
        {"full-snapshot",      "terminal-annotations-v1", "terminal-input-modes-v1",
         "enhanced-keyboard-v1", "process-identity-v1",   "process-facts-v1",
         "stop-session-v1",    "terminal-reset-v1",       "terminal-clear-v1",
         "inline-images-v1",   "grid-resume-v1",          "terminal-styles-v1",
         "query-replies-v1",   "kitty-keyboard-v1",       "grid-history-v1",
         "incremental-grid",   "process-exit",            "signal",
         "controller-lease",   "scrollback",              "session-management",
         "environment-capture", "directory-list",         "list-dir-v1",
         "executable-discovery", "transcript-usage",      "persistence-probe",
         "atomic-activation",  "agent-events",            "mcp-stdio",
         "resource-inspect",   "port-forward",            "reboot-recovery",
         "migration",          "unknown"},
        RemoteCapability::unknown);
    return d;
}

std::string_view capability_variant_name(RemoteCapability c) {
    static constexpr std::array<std::string_view, 35> names{
        "FullSnapshot",      "TerminalAnnotations", "InputModes",        "EnhancedKeyboard",
        "ProcessIdentity",   "ProcessFacts",        "StopSession",       "TerminalReset",
        "TerminalClear",     "InlineImages",        "GridResume",        "TerminalStyles",
        "QueryReplies",      "KittyKeyboard",       "GridHistory",       "IncrementalGrid",
        "ProcessExit",       "Signal",              "ControllerLease",   "Scrollback",
        "SessionManagement", "EnvironmentCapture",  "DirectoryList",     "ListDir",
        "ExecutableDiscovery", "TranscriptUsage",   "PersistenceProbe",  "AtomicActivation",
        "AgentEvents",       "McpStdio",            "ResourceInspect",   "PortForward",
        "RebootRecovery",    "Migration",           "Unknown"};
    // Ties the array's size to the enum, whose unknown value must stay last. It does not see the
    // order of the names, nor an initializer left out, which would leave an empty name at the end.
    static_assert(names.size() == static_cast<std::size_t>(RemoteCapability::unknown) + 1);
    // c must be a declared value, since it is used as the index unchecked.
    return names[static_cast<std::size_t>(c)];
}

PEMU_ENUM(RemoteRole) {
    static const rec::EnumDesc d = rec::case_enum("RemoteRole", {"controller"});
    return d;
}

PEMU_ENUM(GridResumeDecline) {
    static const rec::EnumDesc d = rec::string_enum(
        "GridResumeDecline",
        {"stale-controller-epoch", "reset-generation-changed", "geometry-changed", "unknown"},
        GridResumeDecline::unknown);
    return d;
}

// ---- grid resume ------------------------------------------------------------

GridResume GridResume::make(std::uint64_t controller_epoch, std::uint64_t base_sequence,
                            std::uint64_t reset_generation, std::uint16_t cols,
                            std::uint16_t rows, const GridDigestKey& key,
                            std::span<const std::uint64_t> digests) {
    // The two empty strings are digest_key and row_digests, filled below. The number of digests is
    // not compared with rows here; validate does that.
    GridResume r{controller_epoch, base_sequence, reset_generation, cols, rows, {}, {}};
    r.digest_key.reserve(key.size() * 2);
    for (std::uint8_t b : key) {
        // High half first, two digits a byte, so 0x0f becomes "0f" and the length is always twice
        // the key size.
        r.digest_key += hex_digits[b >> 4];
        r.digest_key += hex_digits[b & 15];
    }
    r.row_digests.reserve(digests.size() * 16);
    for (std::uint64_t d : digests) {
        // Each digest takes exactly 16 digits, leading zeros included, so rows can be told apart
        // without separators: 0x1f becomes fourteen zeros and "1f".
        for (int shift = 60; shift >= 0; shift -= 4) r.row_digests += hex_digits[(d >> shift) & 15];
    }
    return r;
}

// Returns nullopt for a wrong length or a character outside 0-9 and a-f; both are tested before
// decoding because hex_value does not check its input.
std::optional<GridDigestKey> GridResume::key() const {
    GridDigestKey key{};
    if (digest_key.size() != key.size() * 2 ||
        !std::all_of(digest_key.begin(), digest_key.end(), is_lower_hex)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        // "a3" decodes as 10 * 16 + 3 = 163.
        key[i] = static_cast<std::uint8_t>(hex_value(digest_key[2 * i]) * 16 +
                                           hex_value(digest_key[2 * i + 1]));
    }
    return key;
}

RemoteResult<> GridResume::validate() const {
    // Dimensions and the row limit come before the digest test, which relies on rows: 24 rows need
    // 384 digits, and the limit of 1024 rows caps the string at 16384.
    if (auto ok = validate_terminal_dimensions(cols, rows); !ok) return ok;
    if (rows > max_resume_rows) return std::unexpected(hello_fault("grid resume describes too many rows"));
    if (!key()) return std::unexpected(hello_fault("grid resume key is malformed"));
    if (row_digests.size() != std::size_t{rows} * 16 ||
        !std::all_of(row_digests.begin(), row_digests.end(), is_lower_hex)) {
        return std::unexpected(hello_fault("grid resume digests do not match its rows"));
    }
    return {};
}

// Key and digests travel as the hex strings built by make. The record does not decode them, so a
// reader calls validate and then key().
PEMU_RECORD(GridResume) {
    static const rec::RecordDesc d = rec::Record<GridResume>("GridResume")
                                         .field("controllerEpoch", &GridResume::controller_epoch)
                                         .field("baseSequence", &GridResume::base_sequence)
                                         .field("resetGeneration", &GridResume::reset_generation)
                                         .field("cols", &GridResume::cols)
                                         .field("rows", &GridResume::rows)
                                         .field("digestKey", &GridResume::digest_key)
                                         .field("rowDigests", &GridResume::row_digests);
    return d;
}

PEMU_RECORD(GridResumeAccepted) {
    static const rec::RecordDesc d =
        rec::Record<GridResumeAccepted>("GridResumeOutcome::Accepted")
            .variant()
            .field("baseSequence", &GridResumeAccepted::base_sequence);
    return d;
}

PEMU_RECORD(GridResumeDeclined) {
    static const rec::RecordDesc d = rec::Record<GridResumeDeclined>("GridResumeOutcome::Declined")
                                         .variant()
                                         .field("reason", &GridResumeDeclined::reason);
    return d;
}

PEMU_CODEC(GridResumeOutcome) {
    // The tag goes under the key "outcome", beside the fields of the chosen record.
    static const rec::Codec& c = rec::internally_tagged<GridResumeOutcome>(
        "GridResumeOutcome", "outcome", {"accepted", "declined"}, &GridResumeOutcome::value);
    return c;
}

// ---- Hello and HelloAck -----------------------------------------------------

RemoteResult<> Hello::validate() const {
    // Fields are checked in turn and the first failure is returned. expected_incarnation and
    // grid_resume are optional and are checked only when present.
    if (auto ok = check_identifier("local build id", local_build_id); !ok) return ok;
    if (auto ok = check_identifier("session id", session_id); !ok) return ok;
    if (expected_incarnation) {
        if (auto ok = check_identifier("expected incarnation", *expected_incarnation); !ok) {
            return ok;
        }
    }
    if (auto ok = check_identifier("client nonce", client_nonce); !ok) return ok;
    if (grid_resume) {
        if (auto ok = grid_resume->validate(); !ok) return ok;
    }
    return check_session_token(session_token);
}

RemoteResult<> HelloAck::validate() const {
    if (auto ok = check_identifier("holder build id", holder_build_id); !ok) return ok;
    if (auto ok = check_identifier("session incarnation", session_incarnation); !ok) return ok;
    if (child_identity) {
        const auto* running = std::get_if<RemoteProcessRunning>(&process_state.value);
        // A state other than running has no pid to compare, so it counts as a match. The pids are
        // compared as 64-bit numbers, so an unsigned 4294967295 does not match -1.
        const bool pid_matches =
            running == nullptr || static_cast<std::int64_t>(running->pid) == child_identity->pid;
        // A child identity needs minor version 10 or later and the process_identity_v1 capability
        // in this same message. Minor 9 fails even when the pid matches.
        if (protocol.minor < 10 || !has(capabilities, RemoteCapability::process_identity_v1) ||
            !pid_matches) {
            return std::unexpected(RemoteCodecError::invalid_control_payload(
                0x21, "child birth identity is inconsistent with Holder capabilities or PID"));
        }
    }
    // An accepted and a declined outcome alike count as an answer, so either needs minor 17 or
    // later and grid_resume_v1.
    if (grid_resume &&
        (protocol.minor < 17 || !has(capabilities, RemoteCapability::grid_resume_v1))) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(
            0x21, "grid resume answer without grid-resume-v1"));
    }
    return {};
}

PEMU_RECORD(Hello) {
    static const rec::RecordDesc d =
        rec::Record<Hello>("Hello")
            .field("protocol", &Hello::protocol)
            .field("localBuildId", &Hello::local_build_id)
            .field("sessionId", &Hello::session_id)
            .field("sessionToken", &Hello::session_token)
            .field("expectedIncarnation", &Hello::expected_incarnation, rec::null_when_absent)
            .field("requestedRole", &Hello::requested_role)
            .field("clientNonce", &Hello::client_nonce)
            .field("requiredCapabilities", &Hello::required_capabilities)
            .field("lastAcknowledgedOutputOffset", &Hello::last_acknowledged_output_offset,
                   rec::null_when_absent)
            .field("lastAcknowledgedGridSequence", &Hello::last_acknowledged_grid_sequence,
                   rec::null_when_absent)
            .field("gridResume", &Hello::grid_resume, rec::may_end);
    return d;
}

PEMU_RECORD(HelloAck) {
    static const rec::RecordDesc d =
        rec::Record<HelloAck>("HelloAck")
            .field("protocol", &HelloAck::protocol)
            .field("holderBuildId", &HelloAck::holder_build_id)
            .field("sessionIncarnation", &HelloAck::session_incarnation)
            .field("capabilities", &HelloAck::capabilities)
            .field("controllerEpoch", &HelloAck::controller_epoch)
            .field("processState", &HelloAck::process_state)
            .field("childIdentity", &HelloAck::child_identity)
            .field("outputOffset", &HelloAck::output_offset)
            .field("snapshotSequence", &HelloAck::snapshot_sequence)
            .field("foregroundPid", &HelloAck::foreground_pid, rec::may_end)
            .field("gridResume", &HelloAck::grid_resume, rec::may_end)
            .field("inputReceived", &HelloAck::input_received, rec::may_end);
    return d;
}

PEMU_RECORD(RemoteError) {
    static const rec::RecordDesc d = rec::Record<RemoteError>("RemoteError")
                                         .field("code", &RemoteError::code)
                                         .field("message", &RemoteError::message)
                                         .field("fatal", &RemoteError::fatal);
    return d;
}

}  // namespace pemu::proto
