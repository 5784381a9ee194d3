// The tracked-task records.

#include "pemu/proto/tasks/tasks.hpp"

#include "pemu/record/schema.hpp"

namespace pemu::proto {

// The names are given without their enumerators, so their order has to follow the order in which
// TaskStatus declares its cases. Insert a new status at the same position in both places.
PEMU_ENUM(TaskStatus) {
    static const record::EnumDesc d = record::named_type(record::case_enum(
        "TaskStatus",
        {"awaiting_acknowledgement", "acknowledged", "blocked", "completed", "failed", "cancelled"}));
    // A second static is used so that its initializer runs enum_texts once, after `d` exists. The
    // empty first part leaves the enum itself without a text, and only `cancelled` gets one. The
    // cast to void keeps the otherwise unused flag from raising a warning.
    static const bool texts =
        record::enum_texts(d, {{}, {{"cancelled", "The sender withdrew the task. Terminal, like completion."}}});
    (void)texts;
    return d;
}

// One entry of the `updates` list in TaskRecord. Status and text may each be absent, so an update
// can carry a message without a status change, or a status without words. Kind, by and revision
// have no such flag.
PEMU_RECORD(TaskUpdate) {
    static const record::RecordDesc d = record::Record<TaskUpdate>("TaskUpdate")
                                            .field("kind", &TaskUpdate::kind)
                                            .field("by", &TaskUpdate::by)
                                            .field("status", &TaskUpdate::status, record::may_end)
                                            .field("text", &TaskUpdate::text, record::may_end)
                                            .field("revision", &TaskUpdate::revision);
    return d;
}

PEMU_RECORD(TaskRecord) {
    // The three flag styles differ on the wire. An absent `result` is written as null, so the key
    // stays visible. `updates` is left out when the list is empty, and its default stands in when
    // the key is missing on reading. `result_schema` may simply be absent. Changing a flag changes
    // what peers see, even though the C++ type stays the same.
    static const record::RecordDesc d =
        record::Record<TaskRecord>("TaskRecord")
            .field("task_id", &TaskRecord::task_id)
            .field("sender_id", &TaskRecord::sender_id)
            .field("session_id", &TaskRecord::session_id)
            .field("delivery", &TaskRecord::delivery)
            .field("status", &TaskRecord::status)
            .field("result", &TaskRecord::result, record::null_when_absent)
            .field("revision", &TaskRecord::revision)
            .field("updates", &TaskRecord::updates, record::defaulted | record::when_non_empty)
            .field("result_schema", &TaskRecord::result_schema, record::may_end);
    return d;
}

// The parameter records are read only, and refuse keys they do not name: a
// misspelt key would otherwise be dropped without a word.

PEMU_RECORD(TaskSubmitParams) {
    using P = TaskSubmitParams;
    // `result_schema` is the single key a sender may leave out, and TaskRecord carries a field of
    // the same name under the same flag.
    static const record::RecordDesc d = record::Record<P>("TaskSubmitParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("request_id", &P::request_id)
                                            .field("session_id", &P::session_id)
                                            .field("text", &P::text)
                                            .field("result_schema", &P::result_schema, record::may_end);
    return d;
}

// Takes a `request_id` as well as a `task_id`, the name TaskSubmitParams uses for the sender's own
// request. Neither has a flag here, so whether one may be left out rests on the member's type.
PEMU_RECORD(TaskGetParams) {
    using P = TaskGetParams;
    static const record::RecordDesc d = record::Record<P>("TaskGetParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("task_id", &P::task_id)
                                            .field("request_id", &P::request_id);
    return d;
}

// Status and result travel in one message, so a report can give both together.
PEMU_RECORD(TaskReportParams) {
    using P = TaskReportParams;
    static const record::RecordDesc d = record::Record<P>("TaskReportParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("task_id", &P::task_id)
                                            .field("status", &P::status)
                                            .field("result", &P::result);
    return d;
}

// Carries text but no status, unlike TaskReportParams, so an answer cannot name a new status
// itself.
PEMU_RECORD(TaskAnswerParams) {
    using P = TaskAnswerParams;
    static const record::RecordDesc d = record::Record<P>("TaskAnswerParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("task_id", &P::task_id)
                                            .field("text", &P::text);
    return d;
}

PEMU_RECORD(TaskCancelParams) {
    using P = TaskCancelParams;
    // The reason may be left out, so a cancel needs no explanation.
    static const record::RecordDesc d = record::Record<P>("TaskCancelParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("task_id", &P::task_id)
                                            .field("reason", &P::reason, record::may_end);
    return d;
}

PEMU_RECORD(TaskListParams) {
    using P = TaskListParams;
    // `describe` attaches to the field named just before it, so it has to stay directly after
    // `role`. `include_terminal` falls back to its default when missing, while `role` and `limit`
    // stay absent, which lets a reader tell an omitted limit from a given one.
    static const record::RecordDesc d = record::Record<P>("TaskListParams")
                                            .refuse_unknown()
                                            .field("caller_id", &P::caller_id)
                                            .field("role", &P::role, record::may_end)
                                            .describe("`sent`, `assigned`, or omitted for both.")
                                            .field("include_terminal", &P::include_terminal, record::defaulted)
                                            .field("limit", &P::limit, record::may_end);
    return d;
}

}  // namespace pemu::proto
