#pragma once
// The parameters of the engine-wide control methods (hello, events, hook
// reports, the governor, activity), the two shared records EmptyParams and
// SessionIdParams, and SessionListResult, which clients read back. Every
// record ignores unknown keys and also reads from the positional array.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// hello: the protocol version the client speaks (1) and its build.
struct HelloParams {
    std::uint32_t proto = 0;
    std::string build;
    std::optional<std::string> token;  // opaque; the daemon does not read it

    friend bool operator==(const HelloParams&, const HelloParams&) = default;
};
PEMU_RECORD(HelloParams);

// client.set_active: whether the desktop app is in front.
struct ClientActiveParams {
    bool active = false;

    friend bool operator==(const ClientActiveParams&, const ClientActiveParams&) = default;
};
PEMU_RECORD(ClientActiveParams);

// events.subscribe: replay after `since_seq`, and filters (an empty list
// lets everything of its kind through, like an absent one).
struct EventsSubscribeParams {
    std::optional<std::uint64_t> since_seq;
    std::optional<std::vector<SessionId>> sessions;
    std::optional<std::vector<std::string>> kinds;

    friend bool operator==(const EventsSubscribeParams&, const EventsSubscribeParams&) = default;
};
PEMU_RECORD(EventsSubscribeParams);

// events.wait: until the session's status matches one of `until`, or
// `timeout_ms` passes (the method bounds it and refuses an empty `until`).
struct EventsWaitParams {
    SessionId session_id;
    std::vector<std::string> until;
    std::int64_t timeout_ms = 0;

    friend bool operator==(const EventsWaitParams&, const EventsWaitParams&) = default;
};
PEMU_RECORD(EventsWaitParams);

// hook.report: an agent's hook or notify callback, its document unchanged.
struct HookReportParams {
    std::string kind;  // "claude-hook", "codex-notify", …
    std::optional<SessionId> pemutal_session_id;
    std::optional<std::string> event;
    json::Value payload;  // required; null is a value

    friend bool operator==(const HookReportParams&, const HookReportParams&) = default;
};
PEMU_RECORD(HookReportParams);

// governor.configure: the idle limit and the hard memory limit.
struct GovernorSettingsParams {
    double idle_threshold_seconds = 0;
    std::uint64_t hard_memory_bytes = 0;

    friend bool operator==(const GovernorSettingsParams&, const GovernorSettingsParams&) = default;
};
PEMU_RECORD(GovernorSettingsParams);

// activity.list: the most entries wanted (the method applies 100, 1, 300).
struct ActivityListParams {
    std::optional<std::uint16_t> limit;

    friend bool operator==(const ActivityListParams&, const ActivityListParams&) = default;
};
PEMU_RECORD(ActivityListParams);

// The parameters of every method that takes none: any object reads, and of
// arrays only the empty one.
struct EmptyParams {
    friend bool operator==(const EmptyParams&, const EmptyParams&) = default;
};
PEMU_RECORD(EmptyParams);

// `telemetry.upload_now`: how the upload cycle went ("unavailable",
// "timeout", "failed", "sent" or "up_to_date") and what it uploaded.
struct TelemetryUploadNowResult {
    std::string status;
    std::uint32_t batches = 0;  // capped at 4,294,967,295
    std::uint64_t records = 0;

    friend bool operator==(const TelemetryUploadNowResult&, const TelemetryUploadNowResult&) = default;
};
PEMU_RECORD(TelemetryUploadNowResult);

// `daemon.shutdown_if_idle`: whether the engine leaves, and why not.
struct DaemonShutdownIfIdleResult {
    bool will_exit = false;
    std::optional<std::string> reason;  // only when it stays

    friend bool operator==(const DaemonShutdownIfIdleResult&,
                           const DaemonShutdownIfIdleResult&) = default;
};
PEMU_RECORD(DaemonShutdownIfIdleResult);

// The parameters of every method that names one session and nothing else.
struct SessionIdParams {
    SessionId session_id;

    friend bool operator==(const SessionIdParams&, const SessionIdParams&) = default;
};
PEMU_RECORD(SessionIdParams);

// session.list and state.snapshot: every session record and every project.
struct SessionListResult {
    std::vector<SessionRecord> sessions;
    std::vector<Project> projects;
};
PEMU_RECORD(SessionListResult);

// "session.clipboard": text a session's program asked to put on the
// clipboard.
struct SessionClipboardEvent {
    SessionId session_id;
    DateMillis session_created_at{};
    DateMillis occurred_at{};
    std::string text;
};
PEMU_RECORD(SessionClipboardEvent);

// "session.notification": a desktop notification a session's program asked
// for through the terminal.
struct SessionNotificationEvent {
    std::string id;
    SessionId session_id;
    DateMillis session_created_at{};
    DateMillis occurred_at{};
    std::string title;
    std::string body;
};
PEMU_RECORD(SessionNotificationEvent);

}  // namespace pemu::proto
