// The descriptions of the engine-wide parameter records and of the session
// list result.

#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/engine_results.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// The description is a function-local static: the first call builds it, C++ makes concurrent first
// calls wait for that, and later calls reuse it. The records below follow the same pattern, so a
// description must not depend on values that change while the process runs.
PEMU_RECORD(HelloParams) {
    static const rec::RecordDesc d = rec::Record<HelloParams>("HelloParams")
                                         .field("proto", &HelloParams::proto)
                                         .field("build", &HelloParams::build)
                                         .field("token", &HelloParams::token);
    return d;
}

PEMU_RECORD(ClientActiveParams) {
    static const rec::RecordDesc d = rec::Record<ClientActiveParams>("ClientActiveParams")
                                         .field("active", &ClientActiveParams::active);
    return d;
}

// This lists keys and filters nothing itself. `sessions` selects by an event's tag and `kinds` by
// its name, so either can be given without the other.
PEMU_RECORD(EventsSubscribeParams) {
    static const rec::RecordDesc d =
        rec::Record<EventsSubscribeParams>("EventsSubscribeParams")
            .field("sinceSeq", &EventsSubscribeParams::since_seq)
            .field("sessions", &EventsSubscribeParams::sessions)
            .describe("Deliver only events tagged with one of these sessions. `None` ⇒ all.")
            .field("kinds", &EventsSubscribeParams::kinds)
            .describe(
                "Deliver only these event names. `None` ⇒ every kind the daemon\n"
                "publishes. Daemons predating server-side filtering ignore both fields\n"
                "and send everything, which is why the client must still tolerate names\n"
                "it did not ask for.");
    return d;
}

// `EventsWaitResult` has `timedOut` beside `session`, so running out of time has its own place in
// the answer. `timeoutMs` counts milliseconds: thirty seconds is 30000.
PEMU_RECORD(EventsWaitParams) {
    static const rec::RecordDesc d = rec::Record<EventsWaitParams>("EventsWaitParams")
                                         .field("sessionID", &EventsWaitParams::session_id)
                                         .field("until", &EventsWaitParams::until)
                                         .field("timeoutMs", &EventsWaitParams::timeout_ms);
    return d;
}

// The session key is `pemutalSessionID`, not the `sessionID` of the other parameter records, so
// code that looks up `sessionID` in raw params finds nothing here.
PEMU_RECORD(HookReportParams) {
    static const rec::RecordDesc d =
        rec::Record<HookReportParams>("HookReportParams")
            .field("kind", &HookReportParams::kind)
            .field("pemutalSessionID", &HookReportParams::pemutal_session_id)
            .field("event", &HookReportParams::event)
            .field("payload", &HookReportParams::payload);
    return d;
}

// The units are part of the key names: an idle threshold of five minutes is 300, and a limit of 2
// GiB is 2147483648. Changing a unit under the same key would make an older peer misread the
// number by that factor.
PEMU_RECORD(GovernorSettingsParams) {
    static const rec::RecordDesc d =
        rec::Record<GovernorSettingsParams>("GovernorSettingsParams")
            .field("idleThresholdSeconds", &GovernorSettingsParams::idle_threshold_seconds)
            .field("hardMemoryBytes", &GovernorSettingsParams::hard_memory_bytes);
    return d;
}

// `limit` is the one field of these engine records that carries a flag; keep `may_end` when
// editing it, although the neighbours have none.
PEMU_RECORD(ActivityListParams) {
    static const rec::RecordDesc d = rec::Record<ActivityListParams>("ActivityListParams")
                                         .field("limit", &ActivityListParams::limit, rec::may_end);
    return d;
}

// A record with no fields gives calls without parameters a type of their own, so they can be
// handled like the rest.
PEMU_RECORD(EmptyParams) {
    static const rec::RecordDesc d = rec::Record<EmptyParams>("EmptyParams");
    return d;
}

// `status` stands beside the two counts because zero batches and zero records would not say by
// themselves why nothing went out.
PEMU_RECORD(TelemetryUploadNowResult) {
    using R = TelemetryUploadNowResult;
    static const rec::RecordDesc d = rec::Record<R>("TelemetryUploadNowResult")
                                         .field("status", &R::status)
                                         .field("batches", &R::batches)
                                         .field("records", &R::records);
    return d;
}

// `reason` is listed without a flag, whichever way `willExit` goes.
PEMU_RECORD(DaemonShutdownIfIdleResult) {
    using R = DaemonShutdownIfIdleResult;
    static const rec::RecordDesc d = rec::Record<R>("DaemonShutdownIfIdleResult")
                                         .field("willExit", &R::will_exit)
                                         .field("reason", &R::reason);
    return d;
}

// The key is spelled `sessionID`, while the clipboard and notification events below use
// `sessionId`. JSON keys are case-sensitive, so the two spellings are not interchangeable.
PEMU_RECORD(SessionIdParams) {
    static const rec::RecordDesc d = rec::Record<SessionIdParams>("SessionIdParams")
                                         .field("sessionID", &SessionIdParams::session_id);
    return d;
}

// Sessions and projects travel in one answer, so a client can take both from the same reply.
PEMU_RECORD(SessionListResult) {
    static const rec::RecordDesc d = rec::Record<SessionListResult>("SessionListResult")
                                         .field("sessions", &SessionListResult::sessions)
                                         .field("projects", &SessionListResult::projects);
    return d;
}

PEMU_RECORD(EventsWaitResult) {
    static const rec::RecordDesc d = rec::Record<EventsWaitResult>("EventsWaitResult")
                                         .field("session", &EventsWaitResult::session)
                                         .field("timedOut", &EventsWaitResult::timed_out);
    return d;
}

PEMU_RECORD(SessionResourcesEvent) {
    static const rec::RecordDesc d = rec::Record<SessionResourcesEvent>("SessionResourcesEvent")
                                         .field("id", &SessionResourcesEvent::id)
                                         .field("memoryBytes", &SessionResourcesEvent::memory_bytes)
                                         .field("listeningPorts", &SessionResourcesEvent::listening_ports)
                                         .field("artifacts", &SessionResourcesEvent::artifacts)
                                         .no_positional_form();
    return d;
}

// `sessionCreatedAt` goes with `sessionId` and gives a receiver a second value to compare besides
// the id. `occurredAt` is the event's own time; do not mix up the two.
PEMU_RECORD(SessionClipboardEvent) {
    static const rec::RecordDesc d = rec::Record<SessionClipboardEvent>("SessionClipboardEvent")
                                         .field("sessionId", &SessionClipboardEvent::session_id)
                                         .field("sessionCreatedAt", &SessionClipboardEvent::session_created_at)
                                         .field("occurredAt", &SessionClipboardEvent::occurred_at)
                                         .field("text", &SessionClipboardEvent::text);
    return d;
}

// `id` and `sessionId` are separate keys here, so a receiver must not take `id` for the session's.
// The session and time keys match those of `SessionClipboardEvent`; keep their spelling the same
// in both.
PEMU_RECORD(SessionNotificationEvent) {
    static const rec::RecordDesc d = rec::Record<SessionNotificationEvent>("SessionNotificationEvent")
                                         .field("id", &SessionNotificationEvent::id)
                                         .field("sessionId", &SessionNotificationEvent::session_id)
                                         .field("sessionCreatedAt", &SessionNotificationEvent::session_created_at)
                                         .field("occurredAt", &SessionNotificationEvent::occurred_at)
                                         .field("title", &SessionNotificationEvent::title)
                                         .field("body", &SessionNotificationEvent::body);
    return d;
}

}  // namespace pemu::proto
