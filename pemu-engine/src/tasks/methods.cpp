/*
 * Carries out task requests between sessions: the JSON overloads decode params, the typed ones
 * change or read the store, and replies are built from the resulting record. An answer,
 * cancellation or report is committed before its event is published, and the assignee is messaged
 * outside any store transaction. Submission differs in that it reserves the task, delivers it,
 * records the outcome and only then publishes. A failed delivery does not undo a change; it shows
 * up in the reply as an outcome other than "sent".
 */
#include "pemu/engine/tasks/methods.hpp"

#include <filesystem>

#include "pemu/engine/tasks/store.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control::tasks {

namespace {

// Absent params are read as an empty object, so they meet the same field checks as an object that
// was sent. A read failure becomes bad_request with the reader's own description.
template <class T>
std::expected<T, proto::ControlError> decode(const std::optional<json::Value>& params) {
    static const json::Value empty{json::Object{}};
    auto read = record::read_value<T>(params ? *params : empty);
    if (!read)
        return std::unexpected(
            proto::ControlError(proto::ControlCode::bad_request, read.error().display()));
    return std::move(*read);
}

json::Value message(const proto::TaskRecord& r, std::string message_id, std::string text) {
    return json::Value(json::Object{{"sessionID", json::Value(r.session_id)},
                                    {"senderID", json::Value(r.sender_id)},
                                    {"messageID", json::Value(std::move(message_id))},
                                    {"text", json::Value(std::move(text))},
                                    {"submit", json::Value(true)}});
}

// What delivery reported, "unknown" for anything else: an error, or an
// answer without a textual `delivery`.
std::string outcome_of(std::expected<json::Value, proto::ControlError> reply) {
    if (!reply) return "unknown";
    const json::Value* delivery = reply->find("delivery");
    if (delivery == nullptr || !delivery->is_string()) return "unknown";
    return delivery->as_string();
}

// The event carries just the id and revision; a listener that wants the rest has to fetch the
// task.
void publish_task(TaskHost& host, const proto::TaskRecord& r) {
    host.publish("task.updated", json::Value(json::Object{{"task_id", json::Value(r.task_id)},
                                                          {"revision", json::Value(r.revision)}}));
}

std::string notify_task_agent(TaskHost& host, const proto::TaskRecord& r, std::string_view kind,
                              std::string text) {
    // Each committed answer or cancel raises the revision, so its message gets its own id: an
    // answer that moves task_x to revision 4 is sent as "task_x:answer:4". The submission itself
    // uses the bare task_id.
    const std::string id = r.task_id + ":" + std::string(kind) + ":" + std::to_string(r.revision);
    return outcome_of(host.deliver_message(message(r, id, std::move(text))));
}

}  // namespace

std::string task_text(const std::string& task_id, const std::string& sender,
                      const std::string& text) {
    // Acknowledgement is asked for first because report refuses other statuses while the task
    // still awaits it. The id is repeated in the instructions since the assignee must pass it
    // back.
    return "[Pemu task " + task_id + " from session " + sender +
           "]\nBefore starting, call report_task with task_id=\"" + task_id +
           "\" and status=\"acknowledged\". After verifying this task, call report_task with the "
           "same task_id, "
           "status=\"completed\" (or \"failed\"), and result describing the outcome and evidence. "
           "Use "
           "status=\"blocked\" for a blocker. Session idle does not complete this task.\n\n" +
           text;
}

std::string answer_text(const std::string& task_id, const std::string& sender,
                        const std::string& text) {
    return "[Pemu task " + task_id + " \u2014 answer from session " + sender + "]\n" + text +
           "\n\nContinue the task, then report_task with this task_id.";
}

std::string cancel_text(const std::string& task_id, const std::string& sender,
                        const std::optional<std::string>& reason) {
    // An empty reason still gets its line: the sender did give one.
    const std::string reason_part = reason ? "\nReason: " + *reason : std::string();
    return "[Pemu task " + task_id + " cancelled by session " + sender + "]" + reason_part +
           "\nStop working on this task. Do not report it again.";
}

std::string store_path(const DaemonPaths& paths) {
    return (paths.runtime_dir / file_name).string();
}

TaskReply task_submit(TaskHost& host, const std::string& store, const proto::TaskSubmitParams& p) {
    // Liveness is checked before reserve, so a target that is not live leaves no row behind and
    // the same request_id can still be used later.
    auto live = host.is_live(p.session_id);
    if (!live) return std::unexpected(live.error());
    if (!*live)
        return std::unexpected(proto::ControlError(proto::ControlCode::not_found, "task target"));
    auto reserved = reserve(store, p);
    if (!reserved) return std::unexpected(reserved.error());
    if (!reserved->created) {
        // A repeat is not delivered again; ok reflects what the first attempt recorded. If that
        // attempt stopped before record_delivery, the row still says "unknown" and ok is false.
        const bool sent = reserved->record.delivery == "sent";
        return json::Value(json::Object{{"ok", json::Value(sent)},
                                        {"duplicate", json::Value(true)},
                                        {"task", record::write_value(reserved->record)}});
    }
    const auto& r = reserved->record;
    // No store transaction is open while the terminal is typed into.
    const std::string outcome = outcome_of(
        host.deliver_message(message(r, r.task_id, task_text(r.task_id, p.caller_id, p.text))));
    // Should this fail, the message may already have been delivered while the row keeps "unknown".
    // The caller gets the error, and a retry with the same request_id takes the duplicate branch
    // above.
    auto recorded = record_delivery(store, r.task_id, outcome);
    if (!recorded) return std::unexpected(recorded.error());
    publish_task(host, *recorded);
    return json::Value(json::Object{{"ok", json::Value(outcome == "sent")},
                                    {"duplicate", json::Value(false)},
                                    {"task", record::write_value(*recorded)}});
}

// The answer is committed and published before delivery, so it stands even when the assignee
// cannot be reached; ok is then false. The top-level delivery is about this answer, while the
// delivery inside task is still the one from submission.
TaskReply task_answer(TaskHost& host, const std::string& store, const proto::TaskAnswerParams& p) {
    auto r = answer(store, p);
    if (!r) return std::unexpected(r.error());
    publish_task(host, *r);
    const std::string outcome =
        notify_task_agent(host, *r, "answer", answer_text(r->task_id, r->sender_id, p.text));
    return json::Value(json::Object{{"ok", json::Value(outcome == "sent")},
                                    {"delivery", json::Value(outcome)},
                                    {"task", record::write_value(*r)}});
}

// Unlike in task_answer, ok is true once the store has the cancellation, and only delivery tells
// whether the assignee was told.
TaskReply task_cancel(TaskHost& host, const std::string& store, const proto::TaskCancelParams& p) {
    auto r = cancel(store, p);
    if (!r) return std::unexpected(r.error());
    publish_task(host, *r);
    // Recorded whether or not the assignee could be told.
    const std::string outcome =
        notify_task_agent(host, *r, "cancel", cancel_text(r->task_id, r->sender_id, p.reason));
    return json::Value(json::Object{{"ok", json::Value(true)},
                                    {"delivery", json::Value(outcome)},
                                    {"task", record::write_value(*r)}});
}

// The sender gets no message here, only the published event. An exact repeat also publishes, with
// the revision unchanged.
TaskReply task_report(TaskHost& host, const std::string& store, const proto::TaskReportParams& p) {
    auto r = report(store, p);
    if (!r) return std::unexpected(r.error());
    publish_task(host, *r);
    return record::write_value(*r);
}

// Access is decided in get, from the caller_id in the params; a refused read comes back as its
// error.
TaskReply task_get(const std::string& store, const proto::TaskGetParams& p) {
    auto r = get(store, p);
    if (!r) return std::unexpected(r.error());
    return record::write_value(*r);
}

TaskReply task_list(const std::string& store, const proto::TaskListParams& p) {
    auto r = list(store, p);
    if (!r) return std::unexpected(r.error());
    return json::Value(json::Object{{"tasks", record::write_value(*r)}});
}

// The same, reading the params as received.

TaskReply task_submit(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params) {
    // Decoding comes first, so malformed params reach neither the host nor the store. Passing the
    // decoded struct selects the typed overload.
    auto p = decode<proto::TaskSubmitParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_submit(host, store, *p);
}

TaskReply task_answer(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params) {
    auto p = decode<proto::TaskAnswerParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_answer(host, store, *p);
}

TaskReply task_cancel(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params) {
    auto p = decode<proto::TaskCancelParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_cancel(host, store, *p);
}

TaskReply task_report(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params) {
    auto p = decode<proto::TaskReportParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_report(host, store, *p);
}

// Reads take no host, as they neither publish nor deliver.
TaskReply task_get(const std::string& store, const std::optional<json::Value>& params) {
    auto p = decode<proto::TaskGetParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_get(store, *p);
}

TaskReply task_list(const std::string& store, const std::optional<json::Value>& params) {
    auto p = decode<proto::TaskListParams>(params);
    if (!p) return std::unexpected(p.error());
    return task_list(store, *p);
}

}  // namespace pemu::engine::control::tasks
