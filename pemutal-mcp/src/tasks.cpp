// The task tools: handing tracked work to another session and following it
// to an explicit result. Every request carries the caller as `caller_id`;
// the daemon decides rights from it. A submission is named by an identity
// that a retry reuses, so a lost reply never leads to a second task.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/proto/tasks/tasks.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

// Time allowed for task.submit, task.answer and task.cancel. The reads, the listing and
// task.report use the shorter limit below.
constexpr auto slow_task_request = 30s;
constexpr auto quick_task_request = 3s;
// wait_for_task puts this text into its answer as `note`, beside `delivery_unconfirmed`, so that
// the calling agent does not take the early return for a result.
constexpr std::string_view unconfirmed_task_note =
    "The agent never confirmed that it took this task's text, and it has not acknowledged the "
    "task; the text may be unsent or waiting in its composer. Inspect the session before "
    "submitting the task again.";
// Upper bound for opening a connection in read_task and wait_for_task. It also serves as the whole
// deadline of a wait with timeout_s 0, which still needs time for its one read.
constexpr auto read_cap = 3s;

// Builds the object that the request methods extend with their own keys. It checks nothing itself:
// callers pass the value that require_caller returned.
json::Value caller_params(std::string caller) {
    return json::Value(json::Object{{"caller_id", json::Value(std::move(caller))}});
}

// The time left before `deadline`, none once it has passed.
std::chrono::nanoseconds time_left(platform::Deadline deadline) {
    // The difference turns negative once the deadline is behind the clock: 2 s late gives -2 s,
    // which is returned as 0. The tests for "nothing left" and the connect timeouts rely on this
    // floor.
    return std::max(std::chrono::nanoseconds::zero(), deadline - platform::Clock::now());
}

// One reply in two forms: `value` goes back to the caller of wait_for_task as received, while
// `record` is what the waiting logic reads. They are replaced together, so the status that ended a
// wait belongs to the task that is returned.
struct ReadTask {
    json::Value value;
    proto::TaskRecord record;
};

// One `task.get` on a connection of its own: connected within the time
// left (at most 3 s), answered within the deadline.
ControlResult<ReadTask> read_task(const Bridge& bridge, const json::Value& params,
                                  platform::Deadline deadline) {
    const auto left = time_left(deadline);
    // Without this test a spent deadline would still open a connection with a zero timeout.
    // Reporting a timeout here lets wait_for_task treat it as the normal end of its wait.
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(ControlFailure::timed_out());
    // With 10 s left the connection gets 3 s, with 1 s left it gets 1 s. The template argument is
    // needed because read_cap is in seconds and `left` in nanoseconds, and std::min takes one
    // type.
    auto client = bridge.connect(std::min<std::chrono::nanoseconds>(left, read_cap));
    if (!client) return std::unexpected(std::move(client.error()));
    auto value = client->request_until("task.get", params, deadline);
    if (!value) return std::unexpected(std::move(value.error()));
    // The typed record has to be read before the raw value is moved into the result below.
    auto typed = record::read_value<proto::TaskRecord>(*value);
    if (!typed) return std::unexpected(ControlFailure::text("invalid task receipt"));
    return ReadTask{std::move(*value), std::move(*typed)};
}

}  // namespace

// Derives a repeatable identity from content: equal JSON text gives an equal hash, so a retry
// without a request_id lands on the same task. The result is "auto:" plus 64 hex digits, 69
// characters. Changing what goes into `value` changes the identities and so breaks the match with
// earlier submissions.
std::string auto_identity(const json::Value& value) {
    return "auto:" + platform::sha256_hex(json::to_text(value));
}

namespace tasks {

// Shortens text to `limit` bytes, marker included, without splitting a UTF-8 character. Text that
// fits is returned unchanged.
std::string clip(std::string_view text, std::size_t limit) {
    static constexpr std::string_view marker = "\n[\xe2\x80\xa6 clipped by pemu]";
    if (text.size() <= limit) return std::string(text);
    // The marker takes 22 bytes, so a limit of 100 keeps at most 78 bytes of text. A limit of 22
    // or less keeps no text and yields the marker alone.
    std::size_t cut = limit > marker.size() ? limit - marker.size() : 0;
    // Back to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    // If the cut fell on the second byte of a two-byte character, the loop moved it to the first
    // byte. substr excludes that byte, so the character is dropped whole.
    std::string out(text.substr(0, cut));
    out += marker;
    return out;
}

}  // namespace tasks

// Checks the caller's right to message the target against a fresh snapshot, settles the identity,
// then sends the request. A refusal by the policy returns before task.submit is sent.
Reply Bridge::submit_task(const json::Value& arguments) const {
    auto target = required_string(arguments, "session_id");
    if (!target) return std::unexpected(std::move(target.error()));
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (auto allowed = policy->authorize(action::Message{*target}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    const json::Value* text_value = arguments.find("text");
    // The hash covers target and text as a two-element JSON array, whose quoting keeps "ab","c"
    // apart from "a","bc". A result_schema is not part of it, so the same text with another schema
    // has the same automatic identity. A missing text is hashed as a default value here and
    // rejected just below.
    const std::string identity = optional_string(arguments, "request_id")
                                     .value_or(auto_identity(json::Value(json::Array{
                                         json::Value(*target),
                                         text_value != nullptr ? *text_value : json::Value()})));
    auto text = required_string(arguments, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    json::Value params(json::Object{{"caller_id", json::Value(*caller)},
                                    {"request_id", json::Value(identity)},
                                    {"session_id", json::Value(*target)},
                                    {"text", json::Value(std::move(*text))}});
    if (const json::Value* schema = arguments.find("result_schema")) {
        params.as_object().insert_or_assign("result_schema", *schema);
    }
    // Taken before the request so that a turn finishing while the submission is under way still
    // counts as later. If the clock reads 1000 here, the turn ends at 1400 and the reply comes at
    // 2000, a time taken afterwards would make that turn look old.
    const double since_ms = proto::DateMillis::now().millis;
    auto result = request("task.submit", std::move(params), slow_task_request);
    if (!result) {
        // A failed request does not prove that no task was made, because the reply alone may be
        // lost. The message therefore carries the identity, including an automatic one the caller
        // has never seen.
        return std::unexpected(result.error() + ". Task request identity: " + identity +
                               ". Retry only this identity and text; do not submit a new task "
                               "to recover a lost reply.");
    }
    if (json::Object* object = result->if_object()) {
        object->insert_or_assign("since_ms", json::Value(since_ms));
    }
    return result;
}

// Submits the entries one after another through submit_task, so each has its own policy check and
// identity. A failed entry is recorded and the loop goes on; the call itself fails just for a bad
// list.
Reply Bridge::submit_tasks(const json::Value& arguments) const {
    const json::Value* entries = arguments.find("tasks");
    const json::Array* list = entries != nullptr ? entries->if_array() : nullptr;
    if (list == nullptr || list->empty() || list->size() > 16) {
        return std::unexpected(std::string("tasks must contain 1\xe2\x80\x93" "16 entries"));
    }
    bool all_ok = true;
    json::Array results;
    json::Array task_ids;
    for (const json::Value& entry : *list) {
        auto submitted = submit_task(entry);
        if (!submitted) {
            all_ok = false;
            // The failure takes the entry's place in `results`, which keeps index i of the results
            // matching index i of the input.
            results.emplace_back(json::Object{{"ok", json::Value(false)},
                                              {"error", json::Value(std::move(submitted.error()))}});
            continue;
        }
        const json::Value* ok = submitted->find("ok");
        // A reply counts as good when `ok` is present, boolean and true; anything else turns the
        // overall `ok` false.
        if (ok == nullptr || ok->if_bool() == nullptr || !*ok->if_bool()) all_ok = false;
        if (const json::Value* task = submitted->find("task")) {
            // Copied before the reply is moved into `results`. Failed entries add no id, so
            // `task_ids` can be shorter than `results` and must not be matched to it by index.
            if (const json::Value* id = task->find("task_id")) task_ids.push_back(*id);
        }
        results.push_back(std::move(*submitted));
    }
    return json::Value(json::Object{{"ok", json::Value(all_ok)},
                                    {"results", json::Value(std::move(results))},
                                    {"task_ids", json::Value(std::move(task_ids))}});
}

Reply Bridge::get_task(const json::Value& arguments) const {
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    json::Value params = caller_params(std::move(*who));
    // Both keys are set whatever was given, and nothing here checks that exactly one of them was.
    params.as_object().insert_or_assign("task_id", optional_string_or_null(arguments, "task_id"));
    params.as_object().insert_or_assign("request_id", optional_string_or_null(arguments, "request_id"));
    return request("task.get", std::move(params), quick_task_request);
}

Reply Bridge::list_tasks(const json::Value& arguments) const {
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    json::Value params = caller_params(std::move(*who));
    json::Object& object = params.as_object();
    object.insert_or_assign("role", optional_string_or_null(arguments, "role"));
    const json::Value* terminal = arguments.find("include_terminal");
    // A missing or non-boolean argument counts as false, so finished tasks are asked for by an
    // explicit true.
    object.insert_or_assign("include_terminal",
                            json::Value(terminal != nullptr && terminal->if_bool() != nullptr &&
                                        *terminal->if_bool()));
    json::Value limit;
    if (const json::Value* given = arguments.find("limit"); given != nullptr && given->is_number()) {
        // 12.9 becomes 12, -5 becomes 0 and 5000000000 becomes 4294967295. The clamp must precede
        // the cast, since converting a negative or too large double to an unsigned integer is
        // undefined. Without a number, `limit` keeps its default value.
        const double wanted = std::trunc(given->if_number()->to_f64());
        limit = json::Value(static_cast<std::uint64_t>(std::clamp(wanted, 0.0, 4294967295.0)));
    }
    object.insert_or_assign("limit", std::move(limit));
    return request("task.list", std::move(params), quick_task_request);
}

Reply Bridge::answer_task(const json::Value& arguments) const {
    auto task_id = required_string(arguments, "task_id");
    if (!task_id) return std::unexpected(std::move(task_id.error()));
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    auto text = required_string(arguments, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    json::Value params = caller_params(std::move(*who));
    params.as_object().insert_or_assign("task_id", json::Value(std::move(*task_id)));
    params.as_object().insert_or_assign("text", json::Value(std::move(*text)));
    return request("task.answer", std::move(params), slow_task_request);
}

Reply Bridge::cancel_task(const json::Value& arguments) const {
    auto task_id = required_string(arguments, "task_id");
    if (!task_id) return std::unexpected(std::move(task_id.error()));
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    json::Value params = caller_params(std::move(*who));
    params.as_object().insert_or_assign("task_id", json::Value(std::move(*task_id)));
    params.as_object().insert_or_assign("reason", optional_string_or_null(arguments, "reason"));
    return request("task.cancel", std::move(params), slow_task_request);
}

// Typed form of the task.get request, used by report_task to learn whether the task has a
// result_schema.
std::expected<proto::TaskRecord, std::string> Bridge::task_record(std::string_view task_id) const {
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    json::Value params = caller_params(std::move(*who));
    params.as_object().insert_or_assign("task_id", json::Value(task_id));
    return request_typed<proto::TaskRecord>("task.get", std::move(params), quick_task_request);
}

// Forwards a status report. A completed one is first checked against the task's result_schema, so
// that the reporting agent gets the mismatch as an error and can correct its result before
// anything is recorded.
Reply Bridge::report_task(const json::Value& arguments) const {
    auto task_id = required_string(arguments, "task_id");
    if (!task_id) return std::unexpected(std::move(task_id.error()));
    const std::optional<std::string> status = optional_string(arguments, "status");
    const std::optional<std::string> result = optional_string(arguments, "result");
    if (status == "completed") {
        auto task = task_record(*task_id);
        if (!task) return std::unexpected(std::move(task.error()));
        if (task->result_schema) {
            // `result` arrives as text that must itself be JSON: "42" is parsed to the number 42
            // before it meets the schema. The parsed form serves this check alone; the original
            // text is what is sent.
            auto parsed = json::parse(result.value_or(""));
            if (!parsed) {
                return std::unexpected(
                    std::string("this task has a result_schema: result must be JSON matching it"));
            }
            auto matched = proto::json_schema::validate(*parsed, *task->result_schema, "result");
            if (!matched) {
                return std::unexpected("result does not match the task's result_schema: " +
                                       matched.error());
            }
        }
    }
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    // Tested this late because `status` is read as optional above; a missing one skips the schema
    // check and ends here.
    if (!status) return std::unexpected(std::string("missing required argument: status"));
    json::Value params = caller_params(std::move(*who));
    json::Object& object = params.as_object();
    object.insert_or_assign("task_id", json::Value(std::move(*task_id)));
    object.insert_or_assign("status", json::Value(*status));
    object.insert_or_assign("result", result ? json::Value(*result) : json::Value());
    return request("task.report", std::move(params), quick_task_request);
}

// Reads the task once, and if it is still open subscribes to events and reads it again as they
// come. The answer is built from the last successful read, also when time runs out.
Reply Bridge::wait_for_task(const json::Value& arguments) const {
    auto task_id = required_string(arguments, "task_id");
    if (!task_id) return std::unexpected(std::move(task_id.error()));
    auto who = require_caller();
    if (!who) return std::unexpected(std::move(who.error()));
    double timeout_s = 600;
    if (const json::Value* given = arguments.find("timeout_s"); given != nullptr && given->is_number()) {
        timeout_s = std::clamp(given->if_number()->to_f64(), 0.0, 600.0);
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_s));
    const auto start = platform::Clock::now();
    // timeout_s 0 means a single look: the deadline becomes 3 s for that read, and the
    // subscription below is skipped.
    const platform::Deadline deadline = start + (timeout_s == 0 ? read_cap : timeout);

    json::Value params = caller_params(std::move(*who));
    params.as_object().insert_or_assign("task_id", json::Value(*task_id));

    auto first = read_task(*this, params, deadline);
    // A timeout in this first read is an error, unlike one later on, because there is no task to
    // return yet.
    if (!first) return std::unexpected(render_failure(first.error()));
    ReadTask kept = std::move(*first);

    // A deadline that passed during the first read ends the wait as well.
    const auto left = time_left(deadline);
    // Unconfirmed delivery ends the wait too: the agent may never have received the text, so
    // waiting for a result could use up the whole time.
    const auto settled = [](const proto::TaskRecord& task) {
        return proto::is_terminal(task.status) || proto::delivery_unconfirmed(task);
    };
    if (!settled(kept.record) && timeout_s != 0 && left > std::chrono::nanoseconds::zero()) {
        auto client = connect(std::min<std::chrono::nanoseconds>(left, read_cap));
        if (!client) return std::unexpected(render_failure(client.error()));
        // The callback returns true to keep waiting and false to stop. Events serve as a signal to
        // read again; the state comes from read_task, on its own connection and under the same
        // deadline. A call without an event also leads to a read.
        auto waited = client->subscribe_observing(
            json::Value(json::Object{{"kinds", json::Value(json::Array{json::Value("task.updated")})}}),
            deadline, [&](const proto::ControlMessage::Event* event) -> ControlResult<bool> {
                if (event != nullptr && event->event == "task.updated") {
                    const json::Value* id = event->params.find("task_id");
                    const std::string* text = id != nullptr ? id->if_string() : nullptr;
                    // News of another task costs no request: the answer rests on the record
                    // already held.
                    if (text == nullptr || *text != *task_id) return !settled(kept.record);
                }
                auto read = read_task(*this, params, deadline);
                if (!read) return std::unexpected(std::move(read.error()));
                kept = std::move(*read);
                return !settled(kept.record);
            });
        // The deadline passing is the wait's normal end.
        if (!waited && waited.error().kind != ControlFailure::Kind::TimedOut) {
            return std::unexpected(render_failure(waited.error()));
        }
    }
    const bool unconfirmed = proto::delivery_unconfirmed(kept.record);
    // An acknowledged task at the deadline gives completed false and timed_out true; a failed one
    // gives false for both.
    const bool open = !proto::is_terminal(kept.record.status) && !unconfirmed;
    json::Object answer{
        {"completed", json::Value(kept.record.status == proto::TaskStatus::completed)},
        {"task", std::move(kept.value)},
        {"timed_out", json::Value(open)},
    };
    if (unconfirmed) {
        answer.insert_or_assign("delivery_unconfirmed", json::Value(true));
        answer.insert_or_assign("note", json::Value(std::string(unconfirmed_task_note)));
    }
    return json::Value(std::move(answer));
}

}  // namespace pemu::mcp
