// Acting on running agents: typing a prompt, parking and reviving, releasing,
// and a child's report to its parent. Every typed message goes through one
// at-most-once delivery under a message identity, so a retried call never
// types twice; a failed delivery names that identity for the retry. A
// report on an open task is recorded there before anything is typed.

#include <chrono>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/notes.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

// Prompts, lifecycle changes and releases follow one path: read the required arguments, have the
// policy judge them on a fresh snapshot, then send the request. A report takes its own snapshot,
// because it also needs the caller's record to find the parent, and then goes into a note, onto an
// open task, into the parent's terminal, or onto the task and into the terminal. Prompts and typed
// reports meet in deliver_message, which leaves authorization to its callers. The first failing
// step ends the call with its text; what earlier steps did stays done.
constexpr auto delivery_limit = 30s;
constexpr auto lifecycle_limit = 10s;
constexpr auto resume_limit = 300s;
constexpr std::size_t max_message_id_bytes = 200;
// Bounds only the copy kept on the task; the text typed for the parent is not cut to it.
constexpr std::size_t max_task_result_bytes = 16'384;

constexpr std::string_view bad_message_id_text =
    "message_id must be a nonempty string of at most 200 bytes";
constexpr std::string_view no_parent_text = "this session has no parent to report to";
constexpr std::string_view recorded_only_note =
    "Recorded on your open task; the parent receives it through wait_any/wait_for_task. Pass "
    "deliver:true to also type it into the parent's terminal.";

// The caller's word is only compared with `action`; the method sent comes from the table, so an
// argument never becomes a method name. Each row brings its own time limit.
struct LifecycleAction {
    std::string_view action;
    std::string_view method;
    std::chrono::seconds limit;
};
constexpr LifecycleAction lifecycle_actions[] = {
    {"hibernate", "session.hibernate", lifecycle_limit},
    {"wake", "session.wake", lifecycle_limit},
    {"resume", "session.resume", resume_limit},
};

// `key` is the argument's name and `heading` the line shown for it. The order of the rows is the
// order in the report, and the report's lines feed the derived message identity, so moving or
// renaming a heading also changes the identity value of an otherwise equal report.
struct ReportSection {
    std::string_view key;
    std::string_view heading;
};
constexpr ReportSection report_sections[] = {
    {"blockers", "Blockers"},        {"questions", "Questions"}, {"next_steps", "Next steps"},
    {"changed_paths", "Changed"},    {"artifacts", "Artifacts"}, {"proof", "Proof"},
};

// Each status needs its counterpart in task_status_for; one added here alone would be recorded as
// "acknowledged".
constexpr std::string_view report_statuses[] = {"update", "done", "blocked", "failed"};

// Only a JSON boolean counts; anything else takes the default.
bool flag(const json::Value& arguments, std::string_view key, bool fallback) {
    // A `submit` given as the string "false" or the number 0 is therefore ignored, and a fallback
    // of true stays in force.
    const json::Value* value = arguments.find(key);
    const bool* b = value != nullptr ? value->if_bool() : nullptr;
    return b != nullptr ? *b : fallback;
}

// Covers both control ranges and the delete character, 0x7f.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The identity a caller named, the derived one, or the refusal of a bad one.
std::expected<std::string, std::string> message_identity(const json::Value& arguments,
                                                         const json::Value& identity) {
    const json::Value* given = arguments.find("message_id");
    // An identity is derived only when the key is absent. A value of the wrong type is refused
    // instead, so a caller who meant to name an identity never gets another one unnoticed.
    if (given == nullptr) return auto_identity(identity);
    const std::string* text = given->if_string();
    // The size is in bytes, not characters: 100 two-byte characters just fit, 101 do not.
    if (text == nullptr || text->empty() || text->size() > max_message_id_bytes) {
        return std::unexpected(std::string(bad_message_id_text));
    }
    // The test needs decoded characters, because bytes from 0x80 to 0x9f also occur inside
    // ordinary ones: U+00C0 is encoded as C3 80. The decoded form serves only this test; the text
    // is returned as it was given.
    for (char32_t c : platform::utf8::decode_lossy(*text)) {
        if (is_control(c)) return std::unexpected(std::string(bad_message_id_text));
    }
    return *text;
}

// A receipt without a `delivery` string, or with any other word in it, counts as not sent. The
// callers then answer with "ok" false and include the receipt, although the request itself
// succeeded.
bool delivery_sent(const json::Value& receipt) {
    const json::Value* delivery = receipt.find("delivery");
    return delivery != nullptr && delivery->if_string() != nullptr &&
           *delivery->if_string() == "sent";
}

// "update" has no case of its own and ends as "acknowledged", as would any word not listed.
std::string_view task_status_for(std::string_view report_status) {
    if (report_status == "done") return "completed";
    if (report_status == "blocked") return "blocked";
    if (report_status == "failed") return "failed";
    return "acknowledged";
}

// The report's lines: the header, then the summary and its sections.
std::vector<std::string> report_lines(const json::Value& arguments, std::string_view caller,
                                      std::string_view status, const std::string& summary) {
    std::vector<std::string> lines{
        "[report from id:" + std::string(caller) + " \xc2\xb7 status: " + std::string(status) + "]",
        "", "Summary: " + summary};
    if (auto details = optional_string(arguments, "details")) {
        lines.emplace_back();
        lines.push_back(*details);
    }
    for (const ReportSection& section : report_sections) {
        const std::vector<std::string> items = optional_strings(arguments, section.key);
        // Blockers holding "no key" add three lines: an empty one, "Blockers:" and "- no key". A
        // section without items adds neither the gap nor the heading.
        if (items.empty()) continue;
        lines.emplace_back();
        lines.push_back(std::string(section.heading) + ":");
        for (const std::string& item : items) lines.push_back("- " + item);
    }
    return lines;
}

// Line feeds go between the lines only, so the text does not end in one.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

// Does not ask the policy, so a caller must have authorized the target first. The identity is
// settled before anything is sent, which means a bad message_id fails without side effects.
// `identity` is used only when the arguments name no message_id.
Reply Bridge::deliver_message(const json::Value& arguments, std::string_view target,
                              std::string text, bool submit, const json::Value& identity) const {
    auto message_id = message_identity(arguments, identity);
    if (!message_id) return std::unexpected(std::move(message_id.error()));
    auto sender = require_caller();
    if (!sender) return std::unexpected(std::move(sender.error()));
    // The message identity is copied where the sender and the text are moved, because the failure
    // text below still needs it.
    json::Value params(json::Object{{"sessionID", json::Value(target)},
                                    {"senderID", json::Value(std::move(*sender))},
                                    {"messageID", json::Value(*message_id)},
                                    {"text", json::Value(std::move(text))},
                                    {"submit", json::Value(submit)}});
    auto receipt = request("session.deliver_message", std::move(params), delivery_limit);
    if (!receipt) {
        // A failed request, a timeout for instance, does not show whether the text was typed.
        // Handing back the identity lets the caller repeat the call under it, even where it had
        // been derived.
        return std::unexpected(receipt.error() + ". Message identity: " + *message_id +
                               ". Delivery may be unknown; retry only the same call and "
                               "message_id, never send a fresh copy.");
    }
    return receipt;
}

Reply Bridge::send_prompt(const json::Value& arguments) const {
    auto target = required_string(arguments, "session_id");
    if (!target) return std::unexpected(std::move(target.error()));
    auto text = required_string(arguments, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    const bool submit = flag(arguments, "submit", true);

    // Besides the permission this yields the relation, which decides below whether the text needs
    // a sender line.
    auto relation = authorize_on_snapshot(*this, action::Message{*target});
    if (!relation) return std::unexpected(std::move(relation.error()));

    // Family knows who writes; anyone else is told who wrote and how to answer.
    const bool attributed = *relation != Relation::parent && *relation != Relation::child;
    // The policy refuses a call without a caller, so `caller` holds a value here.
    std::string delivered = attributed ? "[message from id:" + *caller +
                                             ", channel: pemutal \xe2\x80\x94 reply with "
                                             "send_prompt to that id]\n\n" + *text
                                       : *text;
    // Taken before the delivery, so whatever the target does in response falls after this time.
    // Taken afterwards, it could miss a quick reaction.
    const double since_ms = proto::DateMillis::now().millis;
    // Built from the text as the caller gave it, not from the attributed form, so a relation that
    // changes between two tries leaves the value the same. A different `submit` makes it a
    // different message.
    const json::Value identity(json::Array{json::Value("send_prompt"), json::Value(*text),
                                           json::Value(submit)});
    auto receipt = deliver_message(arguments, *target, std::move(delivered), submit, identity);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const bool sent = delivery_sent(*receipt);
    return json::Value(json::Object{{"ok", json::Value(sent)},
                                    {"relation", json::Value(relation_name(*relation))},
                                    {"attributed", json::Value(attributed)},
                                    {"receipt", std::move(*receipt)},
                                    {"since_ms", json::Value(since_ms)}});
}

// Permission is judged before the action's name is checked, so a caller who may not manage the
// target gets that refusal even with an invalid action.
Reply Bridge::manage_agent(const json::Value& arguments) const {
    auto target = required_string(arguments, "session_id");
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto allowed = authorize_on_snapshot(*this, action::Manage{*target}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const std::optional<std::string> asked = optional_string(arguments, "action");
    const LifecycleAction* chosen = nullptr;
    for (const LifecycleAction& row : lifecycle_actions) {
        // A missing action matches no row and ends in the same refusal as an unknown one.
        if (asked && *asked == row.action) chosen = &row;
    }
    if (chosen == nullptr) {
        return std::unexpected(std::string("action must be hibernate, wake, or resume"));
    }
    auto done = request(chosen->method, json::Value(json::Object{{"sessionID", json::Value(*target)}}),
                        chosen->limit);
    if (!done) return std::unexpected(std::move(done.error()));
    // The snapshot used for the judgement predates the change, so the sessions are listed again to
    // show the state after it.
    auto after = sessions();
    if (!after) return std::unexpected(std::move(after.error()));
    auto found = find_session(*after, *target);
    // If the target is no longer listed, "session" holds an empty value and "ok" stays true.
    return json::Value(json::Object{{"ok", json::Value(true)},
                                    {"session", found ? compact(**found) : json::Value()}});
}

Reply Bridge::release_agent(const json::Value& arguments) const {
    auto target = required_string(arguments, "session_id");
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto allowed = authorize_on_snapshot(*this, action::Release{*target}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    // Unlike manage_agent, this does not list the sessions again: "ok" means that the kill request
    // succeeded, not that the session was seen to be gone.
    auto killed = request("session.kill", json::Value(json::Object{{"sessionID", json::Value(*target)}}),
                          lifecycle_limit);
    if (!killed) return std::unexpected(std::move(killed.error()));
    return json::Value(json::Object{{"ok", json::Value(true)}});
}

// Keeps three outcomes apart: an error when the tasks could not be listed, an empty optional when
// none from this parent was found, and otherwise the task's id. The report relies on this, since
// only the empty optional lets it go to the parent without a task record.
std::expected<std::optional<std::string>, std::string> Bridge::open_task_from(
    std::string_view parent) const {
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    json::Value params(json::Object{{"caller_id", json::Value(std::move(*who))},
                                    {"role", json::Value("assigned")},
                                    {"include_terminal", json::Value(false)}});
    auto listed = request("task.list", std::move(params), 3s);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const json::Value* tasks = listed->find("tasks");
    // A reply without a task array is treated as having no open task, not as a failure.
    if (tasks == nullptr || !tasks->is_array()) return std::optional<std::string>();
    // Newest first: the first from the parent is the one this agent works on.
    for (const json::Value& task : tasks->as_array()) {
        const json::Value* sender = task.find("sender_id");
        if (sender == nullptr || sender->if_string() == nullptr || *sender->if_string() != parent) {
            continue;
        }
        const json::Value* id = task.find("task_id");
        if (id != nullptr && id->if_string() != nullptr) return std::optional(*id->if_string());
        // The search ends at the parent's newest task even if that has no usable id; going on
        // would put the report on an older task.
        return std::optional<std::string>();
    }
    return std::optional<std::string>();
}

// Brings the task to the state the report stands for, in one or two steps, and returns the reply
// of the last one. The text is stored as a plain string.
Reply Bridge::record_report_on_task(std::string_view task_id, std::string_view status,
                                    std::string_view text) const {
    auto task = task_record(task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    const std::string_view mapped = task_status_for(status);
    // A task that expects structured output cannot be completed with prose, so "done" is refused
    // before the task is touched. The other statuses pass, since they do not claim the result.
    if (mapped == "completed" && task->result_schema) {
        return std::unexpected("task " + std::string(task_id) +
                               " requires a JSON result matching its result_schema; report it "
                               "with report_task");
    }
    // A report may arrive before the agent acknowledged the task.
    if (mapped != "acknowledged" &&
        task->status == proto::TaskStatus::awaiting_acknowledgement) {
        // "done" on a task still awaiting acknowledgement thus makes two calls, "acknowledged" and
        // then "completed". "update" maps to "acknowledged" itself and needs only the call below.
        // If this first step fails, the result is not recorded.
        auto acknowledged = report_task(json::Object{{"task_id", json::Value(task_id)},
                                                     {"status", json::Value("acknowledged")}});
        if (!acknowledged) return acknowledged;
    }
    return report_task(json::Object{{"task_id", json::Value(task_id)},
                                    {"status", json::Value(mapped)},
                                    {"result", json::Value(tasks::clip(text, max_task_result_bytes))}});
}

Reply Bridge::report_to_parent(const json::Value& arguments) const {
    auto self = require_caller();
    if (!self) return std::unexpected(std::move(self.error()));
    // The caller's record, the policy and the parent's record all come from this one snapshot, so
    // they cannot disagree. It must outlive them, because the policy borrows its lists and the
    // records are pointers into it.
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto mine = find_session(listed->sessions, *self);
    if (!mine) return std::unexpected("no session record for " + *self);
    if (!(*mine)->parent) return std::unexpected(std::string(no_parent_text));
    // The recipient comes from the caller's own record and never from the arguments, so an agent
    // cannot direct a report elsewhere.
    const std::string parent = (*mine)->parent->value;
    auto policy = McpPolicy::create(listed->sessions, listed->projects, caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (auto allowed = policy->authorize(action::ReportToParent{parent}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const std::string status = optional_string(arguments, "status").value_or("update");
    // Checked before the note, the task or the terminal is touched, so a misspelt status leaves no
    // trace. A missing one has already become "update".
    if (std::ranges::find(report_statuses, status) == std::end(report_statuses)) {
        return std::unexpected("invalid report status: " + status);
    }
    const proto::SessionRecord* parent_record = policy->lineage().record(parent);
    if (parent_record != nullptr && parent_record->kind.id == "note") {
        // A note parent takes the report into the note itself, never into a
        // terminal.
        auto summary = required_string(arguments, "summary");
        if (!summary) return std::unexpected(std::move(summary.error()));
        // Only the status, the summary and the artifacts are passed on here. The task lookup and
        // the `deliver` and `submit` arguments play no part on this path.
        return notes::report_into_note(*this, *parent_record, **mine, status, *summary,
                                       optional_strings(arguments, "artifacts"));
    }

    auto open_task = open_task_from(parent);
    // Failing to list the tasks ends the report. Carrying on as if there were none could type it
    // to the parent while an open task stays without it.
    if (!open_task) return std::unexpected(std::move(open_task.error()));
    auto summary = required_string(arguments, "summary");
    if (!summary) return std::unexpected(std::move(summary.error()));
    const std::vector<std::string> lines = report_lines(arguments, *self, status, *summary);
    const std::string text = joined(lines);

    // Keeps its default value when there is no open task, and appears that way in the final
    // answer.
    json::Value recorded;
    if (*open_task) {
        auto on_task = record_report_on_task(**open_task, status, text);
        if (!on_task) return std::unexpected(std::move(on_task.error()));
        // With an open task, typing is the extra that has to be asked for. Without one this test
        // is never reached, and the report is typed whatever `deliver` says.
        if (!flag(arguments, "deliver", false)) {
            return json::Value(json::Object{{"ok", json::Value(true)},
                                            {"parent", json::Value(parent)},
                                            {"status", json::Value(status)},
                                            {"recorded_on_task", std::move(*on_task)},
                                            {"note", json::Value(recorded_only_note)}});
        }
        recorded = std::move(*on_task);
    }

    const bool submit = flag(arguments, "submit", true);
    json::Array body;
    // Starts at 1 to skip the header; its status goes into the identity separately. A report with
    // just the summary "x" gives the body "", "Summary: x".
    for (std::size_t i = 1; i < lines.size(); ++i) body.emplace_back(lines[i]);
    const json::Value identity(json::Array{json::Value("report_to_parent"), json::Value(status),
                                           json::Value(std::move(body)), json::Value(submit)});
    // The task record is already made at this point and stays even if the typing fails.
    auto receipt = deliver_message(arguments, parent, text, submit, identity);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    const bool sent = delivery_sent(*receipt);
    return json::Value(json::Object{{"ok", json::Value(sent)},
                                    {"parent", json::Value(parent)},
                                    {"status", json::Value(status)},
                                    {"delivered", json::Value(text)},
                                    {"receipt", std::move(*receipt)},
                                    {"recorded_on_task", std::move(recorded)}});
}

}  // namespace pemu::mcp
