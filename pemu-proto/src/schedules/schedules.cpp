// The schedule records.

#include "pemu/proto/schedules/schedules.hpp"

#include "pemu/record/tagged.hpp"

namespace pemu::proto {

PEMU_RECORD(ScheduleWhen::Once) {
    using Once = ScheduleWhen::Once;
    static const record::RecordDesc d =
        record::Record<Once>("ScheduleWhen::Once").variant().field("at", &Once::at);
    return d;
}

PEMU_RECORD(ScheduleWhen::Cron) {
    using Cron = ScheduleWhen::Cron;
    static const record::RecordDesc d =
        record::Record<Cron>("ScheduleWhen::Cron").variant().field("expr", &Cron::expr);
    return d;
}

PEMU_RECORD(ScheduleWhen::Files) {
    using Files = ScheduleWhen::Files;
    static const record::RecordDesc d =
        record::Record<Files>("ScheduleWhen::Files")
            .variant()
            .field("folder", &Files::folder)
            .field("glob", &Files::glob, record::may_end)
            .field("recursive", &Files::recursive, record::defaulted | record::when_true);
    return d;
}

PEMU_CODEC(ScheduleWhen) {
    static const record::Codec& c = record::internally_tagged<ScheduleWhen>(
        "ScheduleWhen", "kind", {"once", "cron", "files"}, &ScheduleWhen::value);
    return c;
}

PEMU_RECORD(ScheduleSpec) {
    static const record::RecordDesc d =
        record::Record<ScheduleSpec>("ScheduleSpec")
            .field("title", &ScheduleSpec::title)
            .field("when", &ScheduleSpec::when)
            .field("spawn", &ScheduleSpec::spawn)
            .field("catchUpWindowMs", &ScheduleSpec::catch_up_window_ms, record::defaulted)
            .field("keepAwake", &ScheduleSpec::keep_awake, record::defaulted)
            .field("wakeMac", &ScheduleSpec::wake_mac, record::defaulted)
            .field("enabled", &ScheduleSpec::enabled, record::defaulted);
    return d;
}

PEMU_ENUM(ScheduleOutcome) {
    static const record::EnumDesc d = record::case_enum(
        "ScheduleOutcome", {"onTime", "late", "missed", "failed", "manual"});
    return d;
}

PEMU_ENUM(LateReason) {
    static const record::EnumDesc d = record::case_enum("LateReason", {"asleep", "notRunning"});
    return d;
}

PEMU_RECORD(ScheduleRun) {
    static const record::RecordDesc d =
        record::Record<ScheduleRun>("ScheduleRun")
            .field("dueAt", &ScheduleRun::due_at)
            .field("firedAt", &ScheduleRun::fired_at)
            .field("outcome", &ScheduleRun::outcome)
            .field("lateReason", &ScheduleRun::late_reason, record::may_end)
            .field("collapsed", &ScheduleRun::collapsed, record::defaulted | record::when_true)
            .field("sessionId", &ScheduleRun::session_id, record::may_end)
            .field("error", &ScheduleRun::error, record::may_end)
            .field("files", &ScheduleRun::files, record::defaulted | record::when_non_empty);
    return d;
}

PEMU_RECORD(ScheduleRecord) {
    static const record::RecordDesc d =
        record::Record<ScheduleRecord>("ScheduleRecord")
            .field("id", &ScheduleRecord::id)
            .flatten(&ScheduleRecord::spec)
            .field("createdAt", &ScheduleRecord::created_at)
            .field("revision", &ScheduleRecord::revision)
            .field("nextDue", &ScheduleRecord::next_due)
            .field("runs", &ScheduleRecord::runs, record::defaulted | record::when_non_empty);
    return d;
}

PEMU_RECORD(ScheduleListResult) {
    static const record::RecordDesc d =
        record::Record<ScheduleListResult>("ScheduleListResult")
            .field("schedules", &ScheduleListResult::schedules)
            .field("wakeHelperError", &ScheduleListResult::wake_helper_error);
    return d;
}

PEMU_RECORD(ScheduleUpdateParams) {
    static const record::RecordDesc d = record::Record<ScheduleUpdateParams>("ScheduleUpdateParams")
                                            .field("id", &ScheduleUpdateParams::id)
                                            .flatten(&ScheduleUpdateParams::spec);
    return d;
}

PEMU_RECORD(ScheduleIdParams) {
    static const record::RecordDesc d =
        record::Record<ScheduleIdParams>("ScheduleIdParams").field("id", &ScheduleIdParams::id);
    return d;
}

}  // namespace pemu::proto
