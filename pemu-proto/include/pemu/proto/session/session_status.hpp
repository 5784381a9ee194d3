#pragma once
// A session's status, how its process ended, and the small enumerations the
// session record and its companions use for kinds and reasons.

#include <cstdint>
#include <optional>
#include <utility>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// Every enumeration here ends with `unknown`: a reader maps any spelling it
// does not know to it instead of failing the whole record.
enum class RiskHint : std::uint8_t { destructive, network, file_write, neutral, unknown };
PEMU_ENUM(RiskHint);
enum class ExitReason : std::uint8_t {
    exited,
    signaled,
    daemon_restart,
    external,
    archived,
    unknown
};
PEMU_ENUM(ExitReason);
enum class NeedsInputSource : std::uint8_t {
    claude_permission_hook,
    claude_notification_hook,
    codex_notify,
    screen_scrape,
    terminal_line,
    program_status,
    claude_stop_hook,
    unknown,
};
PEMU_ENUM(NeedsInputSource);
enum class NeedsInputKind : std::uint8_t { permission, question, auth, unknown };
PEMU_ENUM(NeedsInputKind);
enum class StatusEvidenceSource : std::uint8_t {
    hook,
    notify,
    screen_rule,
    process_liveness,
    staleness,
    transport,
    program_status,
    unknown,
};
PEMU_ENUM(StatusEvidenceSource);
enum class StatusFallbackReason : std::uint8_t {
    startup_grace,
    process_only,
    stale_signals,
    process_exited,
    transport_unavailable,
    unknown,
};
PEMU_ENUM(StatusFallbackReason);
enum class Resumability : std::uint8_t {
    live,
    resumable,
    transcript_missing,
    not_resumable,
    unknown
};
PEMU_ENUM(Resumability);
enum class ArtifactKind : std::uint8_t { pull_request, linear_issue, preview, link, unknown };
PEMU_ENUM(ArtifactKind);
enum class HibernationReason : std::uint8_t { idle, memory_pressure, manual, unknown };
PEMU_ENUM(HibernationReason);
enum class ActivityKind : std::uint8_t { started, needs_input, finished, exited, unknown };
PEMU_ENUM(ActivityKind);

// How a session's process ended; the payload of the `exited` status.
struct ExitInfo {
    ExitReason reason = ExitReason::unknown;
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    bool system_restart = false;
    bool interrupted = false;
    // Why a session that never ran its program ended at its launch.
    std::optional<std::string> launch_error;

    friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};
PEMU_RECORD(ExitInfo);

// What the session's agent is doing. Travels only in the keyed form
// ({"idle":{}}, {"needsInput":{"_0":"question"}}, {"exited":{"_0":{…}}}).
struct SessionStatus {
    enum class Case : std::uint8_t { starting, idle, working, needs_input, exited, unknown };

    Case which = Case::unknown;
    NeedsInputKind input_kind = NeedsInputKind::unknown;  // meaningful for needs_input only
    ExitInfo exit;                                        // meaningful for exited only

    static SessionStatus of(Case c) {
        SessionStatus s;
        s.which = c;
        return s;
    }
    static SessionStatus starting() { return of(Case::starting); }
    static SessionStatus idle() { return of(Case::idle); }
    static SessionStatus working() { return of(Case::working); }
    static SessionStatus unknown() { return of(Case::unknown); }
    static SessionStatus needs_input(NeedsInputKind kind) {
        SessionStatus s = of(Case::needs_input);
        s.input_kind = kind;
        return s;
    }
    static SessionStatus exited(ExitInfo info) {
        SessionStatus s = of(Case::exited);
        s.exit = std::move(info);
        return s;
    }

    // Two statuses are equal when they have the same case and equal payloads;
    // the payload slot of another case plays no part.
    friend bool operator==(const SessionStatus& a, const SessionStatus& b) {
        if (a.which != b.which) return false;
        if (a.which == Case::needs_input) return a.input_kind == b.input_kind;
        if (a.which == Case::exited) return a.exit == b.exit;
        return true;
    }
};
PEMU_CODEC(SessionStatus);

}  // namespace pemu::proto
