// The schedule records.

#include "pemu/proto/schedules/schedules.hpp"

#include "pemu/record/tagged.hpp"

namespace pemu::proto {

// One of the three shapes of ScheduleWhen, described without a kind key of its own; the
// ScheduleWhen codec adds it, giving an object with kind "once" and at.
PEMU_RECORD(ScheduleWhen::Once) {
    using Once = ScheduleWhen::Once;
    static const record::RecordDesc d =
        record::Record<Once>("ScheduleWhen::Once")
            .variant()
            .description("Fires once, then the schedule disables itself.")
            .field("at", &Once::at);
    return d;
}

// Only describes the field; the expression is not parsed here. For example,
// {"kind":"cron","expr":"30 9 * * 1"} means 9:30 every Monday.
PEMU_RECORD(ScheduleWhen::Cron) {
    using Cron = ScheduleWhen::Cron;
    static const record::RecordDesc d =
        record::Record<Cron>("ScheduleWhen::Cron")
            .variant()
            .description("Standard five-field cron (`minute hour day-of-month month\n"
                         "day-of-week`) evaluated in the Mac's local time zone.")
            .field("expr", &Cron::expr);
    return d;
}

// A describe() belongs to the field named just before it, so the two must move together. With only
// a folder given, glob stays absent, which means all files, and recursive reads as false, which
// watches the top level only.
PEMU_RECORD(ScheduleWhen::Files) {
    using Files = ScheduleWhen::Files;
    static const record::RecordDesc d =
        record::Record<Files>("ScheduleWhen::Files")
            .variant()
            .description("Fires when new files appear in `folder`: created there or moved in,\n"
                         "never edits, deletions, hidden files or partial downloads. Files that\n"
                         "arrive together become one run listing every path (at most\n"
                         "[`MAX_FILES_PER_RUN`]); files that arrived while pemu was not running\n"
                         "fire once on the next start. Additive: an Engine that predates\n"
                         "this kind skips the stored record (it never decodes as another kind)\n"
                         "and rejects creating one.")
            .field("folder", &Files::folder)
            .describe("Absolute path of an existing directory owned by the user.")
            .field("glob", &Files::glob, record::may_end)
            .describe("Only file names matching this glob (`*`, `?`, `{png,jpg}`; several\n"
                      "patterns separated by commas). Case-insensitive. Absent: all files.")
            .field("recursive", &Files::recursive, record::defaulted | record::when_true)
            .describe("Watch the whole tree instead of only the folder's top level.");
    return d;
}

PEMU_CODEC(ScheduleWhen) {
    // The three names have no types attached, so their order must match the alternatives of value;
    // swapping two would decode one kind as another.
    static const record::Codec& c = record::internally_tagged<ScheduleWhen>(
        "ScheduleWhen", "kind", {"once", "cron", "files"}, &ScheduleWhen::value).named();
    return c;
}

// Fields marked defaulted may be missing on input but have no write condition, unlike recursive
// above, so they are still written. An example for the catch-up window: at 60000, a run found 45
// seconds late fires, and one found 90 seconds late is recorded as missed.
PEMU_RECORD(ScheduleSpec) {
    static const record::RecordDesc d =
        record::Record<ScheduleSpec>("ScheduleSpec")
            .field("title", &ScheduleSpec::title)
            .field("when", &ScheduleSpec::when)
            .field("spawn", &ScheduleSpec::spawn)
            .describe("What each run launches. `initialPrompt` is required.")
            .field("catchUpWindowMs", &ScheduleSpec::catch_up_window_ms, record::defaulted)
            .describe("A run found late by at most this much still fires; older ones are\n"
                      "recorded as missed. Zero never catches up.")
            .field("keepAwake", &ScheduleSpec::keep_awake, record::defaulted)
            .describe("Hold an idle-sleep assertion shortly before each run and while its\n"
                      "session works. Cannot wake a sleeping Mac or stop lid-close sleep.")
            .field("wakeMac", &ScheduleSpec::wake_mac, record::defaulted)
            .describe("Wake a sleeping Mac shortly before each run through the approved\n"
                      "wake helper, hold it awake while the run works (implies keep-awake),\n"
                      "then let it sleep again if nobody used it meanwhile.")
            .field("enabled", &ScheduleSpec::enabled, record::defaulted);
    return d;
}

// The names are listed without their enumerators, so position is what ties the two together, and a
// new outcome must take the same place in both lists.
PEMU_ENUM(ScheduleOutcome) {
    static const record::EnumDesc d = record::case_enum(
        "ScheduleOutcome", {"onTime", "late", "missed", "failed", "manual"});
    return d;
}

PEMU_ENUM(LateReason) {
    static const record::EnumDesc d = record::case_enum("LateReason", {"asleep", "notRunning"});
    return d;
}

// Optional parts are left out when they say nothing: collapsed when false, files when empty, and
// the may_end fields when absent. A plain run can thus shrink to dueAt, firedAt and outcome.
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

// flatten() places the keys of the spec on the same level as id and createdAt, with no nested spec
// object. A key added to ScheduleSpec must therefore not be called id, revision, nextDue or
// another name used here.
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

// Carries a whole spec, not a set of changes: a defaulted key left out, such as keepAwake, reads
// as the default and cannot be told from one sent with that value.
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
