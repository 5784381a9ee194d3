// Waiting for sessions without polling: one read decides at once when it
// can; otherwise a subscription to the watched sessions' events wakes the
// wait, and every wake reads the whole session list afresh. Events never
// decide anything themselves, so a lost or reordered event costs nothing but
// a read.

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/proto/tasks/tasks.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using Case = proto::SessionStatus::Case;
using Clock = platform::Clock;

// Caps one connect or one request. A zero-timeout wait also gets this much for its first reads,
// and connecting the subscription is held to it too.
constexpr std::chrono::seconds request_cap{3};
// Serves both as the default and as the upper bound: a missing timeout_s and a timeout_s of 5000
// each give 600 seconds.
constexpr double default_timeout_s = 600;
constexpr std::string_view no_children_note = "You have no child sessions to wait for.";

// A missing key and a value of another type both come back as nullopt, so timeout_s given as the
// string "30" falls back to the default instead of failing the call.
std::optional<double> optional_number(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    const json::Number* number = value != nullptr ? value->if_number() : nullptr;
    if (number == nullptr) return std::nullopt;
    return number->to_f64();
}

// When a wait gives up, and how long its reads may run: a zero timeout
// still allows its first reads their usual three seconds.
struct WaitClock {
    platform::Deadline deadline;
    platform::Deadline read_deadline;

    static WaitClock from(const json::Value& arguments) {
        // Negative values are raised to 0 and large ones lowered to 600, so -5 acts like a request
        // to look once and return.
        const double seconds =
            std::clamp(optional_number(arguments, "timeout_s").value_or(default_timeout_s), 0.0,
                       default_timeout_s);
        // Both deadlines are measured from this single reading of the clock, so they coincide
        // exactly for a nonzero timeout.
        const auto entry = Clock::now();
        // Fractions of a second survive the conversion: 1.5 becomes 1,500,000,000 ns. The explicit
        // cast is required because a floating-point duration does not convert implicitly to an
        // integral one.
        const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(seconds));
        const auto deadline = entry + timeout;
        // With zero seconds the deadline equals entry, so passed() is true at once and no
        // subscription is opened, while reads may still run until entry plus 3 s.
        return {deadline, seconds == 0 ? entry + request_cap : deadline};
    }
    bool passed() const { return Clock::now() >= deadline; }
    // A connect that timed out because the deadline came while it ran.
    bool ran_out(const ControlFailure& failure) const {
        // Both conditions matter. A connect that hits its three-second cap with minutes left is a
        // real failure and must be reported, not passed off as a wait that simply ended.
        return failure.kind == ControlFailure::Kind::TimedOut && passed();
    }
    // The connect limit of the subscription: never past the deadline.
    std::chrono::nanoseconds connect_limit() const {
        // This can be zero or negative when the deadline passes between the caller's check and
        // this line.
        const auto left = std::chrono::nanoseconds(deadline - Clock::now());
        // Ten minutes left gives 3 s, 400 ms left gives 400 ms, and -20 ms gives 1 ms, so the
        // limit handed to connect stays positive.
        return std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1), request_cap);
    }
};

// The result points into `sessions`, so it is valid only while that vector lives unchanged. Null
// means the id is not in the list, which the waits treat as a removed session once they are under
// way.
const proto::SessionRecord* find_record(const std::vector<proto::SessionRecord>& sessions,
                                        std::string_view id) {
    for (const proto::SessionRecord& record : sessions) {
        if (record.id.value == id) return &record;
    }
    return nullptr;
}

// Takes the ids by value so that they can be moved into the JSON array; a caller that needs its
// list afterwards passes a copy.
json::Value subscription(std::vector<std::string> ids) {
    json::Array sessions;
    for (std::string& id : ids) sessions.emplace_back(std::move(id));
    return json::Object{
        {"kinds", json::Array{json::Value("session.updated"), json::Value("session.removed")}},
        {"sessions", json::Value(std::move(sessions))},
    };
}

// Watches the sessions until the observer is done. Reaching the deadline
// (also while the subscription connects), or a read inside the observer
// reaching its own limit, ends the wait normally with what it last read;
// any other failure is the call's.
std::expected<void, std::string> watch(const Bridge& bridge, const WaitClock& clock,
                                       std::vector<std::string> ids,
                                       const EventObserver& observer) {
    auto watcher = bridge.connect(clock.connect_limit());
    if (!watcher) {
        // Success here means "stop waiting", not "condition met"; the callers work out the outcome
        // from the state their last read left behind.
        if (clock.ran_out(watcher.error())) return {};
        return std::unexpected(render_failure(watcher.error()));
    }
    // Blocks while the observer returns true. It ends when the observer returns false, when the
    // deadline comes or when something fails.
    auto outcome =
        watcher->subscribe_observing(subscription(std::move(ids)), clock.deadline, observer);
    if (outcome || outcome.error().kind == ControlFailure::Kind::TimedOut) return {};
    return std::unexpected(render_failure(outcome.error()));
}

}  // namespace

// An idle session may have finished its turn or may not have begun it yet, and the status alone
// cannot tell these apart. Having seen it work settles the question; otherwise the completion time
// must lie after since_ms. Without since_ms, idle is taken at face value.
bool finished_turn(const proto::SessionRecord& record, std::optional<double> since_ms,
                   bool seen_working) {
    if (seen_working || !since_ms) return true;
    // The comparison is strict: with since_ms 1000, a turn completed at 1000 is the old one and
    // 1001 is a new one. A session with no completed turn yields false.
    return record.last_turn_completed_at && record.last_turn_completed_at->millis > *since_ms;
}

// An exited session does not match "done", "idle" or "needs_me"; wait_for_agent ends such a wait
// through a separate exit check. An `until` value not named here is handled like "done".
bool agent_matched(const proto::SessionRecord& record, std::string_view until,
                   std::optional<double> since_ms, bool seen_working) {
    const Case status = record.status.which;
    if (until == "needs_me") return status == Case::needs_input;
    if (until == "exited") return status == Case::exited;
    // "done" and "idle" alike.
    return status == Case::idle && finished_turn(record, since_ms, seen_working);
}

// Differs from agent_matched in that an exit settles a child whatever `until` says, because an
// exited child would otherwise hold up the whole group until the timeout.
bool child_settled(const proto::SessionRecord& record, std::string_view until,
                   std::optional<double> since_ms, bool seen_working) {
    switch (record.status.which) {
        case Case::exited:
            return true;
        case Case::idle:
            // When waiting for "exited", a finished turn is not enough, so an idle child keeps the
            // wait going.
            return until != "exited" && finished_turn(record, since_ms, seen_working);
        case Case::needs_input:
            // A child that asks for input counts as settled just for "settled"; with "done" the
            // wait goes on until the child is idle or has exited.
            return until == "settled";
        case Case::starting:
        case Case::working:
        case Case::unknown:
            // An unknown status is grouped with the busy ones, so the wait continues instead of
            // reporting a result it cannot vouch for.
            return false;
    }
    return false;
}

ControlResult<std::vector<proto::SessionRecord>> Bridge::sessions_before(
    platform::Deadline deadline) const {
    const auto now = Clock::now();
    // Returning here keeps `left` strictly positive below and avoids opening a connection for a
    // read that has no time to run.
    if (deadline <= now) return std::unexpected(ControlFailure::timed_out());
    const std::chrono::nanoseconds left = deadline - now;
    // Computed from `now` before connecting, so connecting and requesting share one three-second
    // allowance: a connect that takes 2 s leaves the request about 1 s.
    const platform::Deadline request_deadline = std::min(deadline, now + request_cap);
    auto client = connect(std::min<std::chrono::nanoseconds>(left, request_cap));
    if (!client) return std::unexpected(std::move(client.error()));
    auto reply =
        client->request_until("session.list", json::Value(json::Object{}), request_deadline);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto listed = record::read_value<proto::SessionListResult>(*reply);
    if (!listed) return std::unexpected(ControlFailure::text("invalid session snapshot"));
    return std::move(listed->sessions);
}

// The first read checks that the session exists and may already answer the call. After that,
// `latest` and `seen_working` carry the state: each wake refreshes them through take(), and the
// reply is built from whatever they hold when the watch ends.
Reply Bridge::wait_for_agent(const json::Value& arguments) const {
    auto session_id = required_string(arguments, "session_id");
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    const std::string until = optional_string(arguments, "until").value_or("done");
    const std::optional<double> since_ms = optional_number(arguments, "since_ms");
    const WaitClock clock = WaitClock::from(arguments);

    auto first = sessions_before(clock.read_deadline);
    if (!first) return std::unexpected(render_failure(first.error()));
    const proto::SessionRecord* found = find_record(*first, *session_id);
    // An id missing from the first read is an error, whereas one that disappears later is a normal
    // outcome, reported as removed.
    if (found == nullptr) return std::unexpected("no such session: " + *session_id);

    std::optional<proto::SessionRecord> latest = *found;  // none once it is gone
    // Stays true once set. It lets a later idle count as a finished turn even if the completion
    // time does not lie after since_ms.
    bool seen_working = false;
    const auto matched = [&] {
        return latest && agent_matched(*latest, until, since_ms, seen_working);
    };
    // Ends the wait even when the exit is not what the caller asked for, since matched() alone
    // would keep it waiting for an idle state. For "done" the reply then has both matched and
    // timedOut false.
    const auto exited = [&] { return latest && latest->status.which == Case::exited; };
    // Runs only after a successful read, so a failed or timed-out one leaves the previous state
    // intact for the reply.
    const auto take = [&](const std::vector<proto::SessionRecord>& sessions) {
        const proto::SessionRecord* record = find_record(sessions, *session_id);
        if (record != nullptr) {
            if (record->status.which == Case::working) seen_working = true;
            latest = *record;
        } else {
            latest.reset();
        }
    };
    take(*first);

    // When the timeout is zero the third test fails, and the first read alone decides the answer.
    if (!matched() && !exited() && !clock.passed()) {
        auto watched = watch(*this, clock, {*session_id},
                             [&](const proto::ControlMessage::Event*) -> ControlResult<bool> {
                                 auto read = sessions_before(clock.read_deadline);
                                 if (!read) return std::unexpected(std::move(read.error()));
                                 take(*read);
                                 // True keeps the subscription open. The check on `latest` comes
                                 // first because a removed session makes both matched() and
                                 // exited() false, which would otherwise keep the wait running.
                                 return latest && !matched() && !exited();
                             });
        if (!watched) return std::unexpected(std::move(watched.error()));
    }

    // Evaluated after the watch so that it reflects the last successful read. A timeout is
    // reported only for a session that still exists, has not matched and has not exited; a removed
    // one gives a null session.
    const bool is_matched = matched();
    return json::Object{
        {"matched", json::Value(is_matched)},
        {"removed", json::Value(!latest)},
        {"session", latest ? record::write_value(*latest) : json::Value(nullptr)},
        {"timedOut", json::Value(latest && !is_matched && !exited())},
    };
}

Reply Bridge::wait_for_children(const json::Value& arguments) const {
    auto calling = require_caller();
    if (!calling) return std::unexpected(std::move(calling.error()));
    const WaitClock clock = WaitClock::from(arguments);

    auto first = sessions_before(clock.read_deadline);
    if (!first) return std::unexpected(render_failure(first.error()));
    // The ids are fixed by this first read: children that appear later are not waited for, and
    // those that disappear can still be named in the reply.
    std::vector<std::string> wanted;
    {
        const Lineage lineage(*first, caller);
        auto chosen = child_subset(arguments, lineage, *calling);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        for (const proto::SessionRecord* child : *chosen) {
            // Drops repeats but keeps the order, so each child is listed at most once under
            // "removed".
            if (std::ranges::find(wanted, child->id.value) == wanted.end()) {
                wanted.push_back(child->id.value);
            }
        }
    }
    // Nothing to wait for counts as settled and returns at once, without a second read or a
    // subscription.
    if (wanted.empty()) {
        return json::Object{
            {"children", json::Array{}},
            {"note", json::Value(no_children_note)},
            {"settled", json::Value(true)},
        };
    }
    const std::string until = optional_string(arguments, "until").value_or("settled");
    const std::optional<double> since_ms = optional_number(arguments, "since_ms");

    std::vector<proto::SessionRecord> kept;
    // Kept apart from `kept`, which is rebuilt on every read, so that a child once seen working is
    // remembered when it later turns idle.
    std::set<std::string> seen_working;
    bool settled = false;
    // Reads into a local list and replaces `kept` and `settled` only once the read has succeeded,
    // so a timeout in the middle of a wait still leaves a consistent result to report.
    const auto refresh = [&]() -> ControlResult<void> {
        auto read = sessions_before(clock.read_deadline);
        if (!read) return std::unexpected(std::move(read.error()));
        kept.clear();
        for (proto::SessionRecord& record : *read) {
            if (std::ranges::find(wanted, record.id.value) == wanted.end()) continue;
            // Must come before the move on the next line, which may leave the record's id empty.
            if (record.status.which == Case::working) seen_working.insert(record.id.value);
            kept.push_back(std::move(record));
        }
        // Removed children are absent from `kept` and so do not block: with three wanted, one gone
        // and two exited, this is true. It is also true when every child is gone.
        settled = std::ranges::all_of(kept, [&](const proto::SessionRecord& record) {
            return child_settled(record, until, since_ms, seen_working.contains(record.id.value));
        });
        return {};
    };

    // The first read served to choose the children; this one fills `kept` and `settled`, which
    // must be set before the test below.
    if (auto read = refresh(); !read) return std::unexpected(render_failure(read.error()));
    if (!settled && !clock.passed()) {
        // `wanted` is passed as a copy because both refresh() and the list of removed children
        // still need it.
        auto watched = watch(*this, clock, wanted,
                             [&](const proto::ControlMessage::Event*) -> ControlResult<bool> {
                                 if (auto read = refresh(); !read)
                                     return std::unexpected(std::move(read.error()));
                                 return !settled;
                             });
        if (!watched) return std::unexpected(std::move(watched.error()));
    }

    json::Array children;
    for (const proto::SessionRecord& record : kept) {
        children.push_back(detailed(record, Relation::child));
    }
    json::Array removed;
    // Compares the original ids with the last read, so a child that vanished at any point before
    // it shows up here.
    for (const std::string& id : wanted) {
        const bool present = std::ranges::any_of(
            kept, [&](const proto::SessionRecord& record) { return record.id.value == id; });
        if (!present) removed.emplace_back(id);
    }
    return json::Object{
        {"children", json::Value(std::move(children))},
        {"removed", json::Value(std::move(removed))},
        {"settled", json::Value(settled)},
        {"timed_out", json::Value(!settled)},
        {"waited_for", json::Value(until)},
    };
}

}  // namespace pemu::mcp

namespace pemu::mcp {

namespace {

// Counts tasks and sessions together, repeats included: 60 tasks and 5 sessions are refused. Each
// task costs its own connection and request in every assessment, so the limit also bounds that
// work.
constexpr std::size_t max_wait_targets = 64;
constexpr std::string_view ready_note =
    "Handle the ready items, then call wait_any again with only the pending ids.";
constexpr std::string_view timed_out_note =
    "Nothing needed attention before the timeout; call again to keep waiting.";

// The result of one full pass over the targets. It is replaced as a whole, so items from different
// passes do not mix.
struct Assessment {
    json::Array ready;
    json::Array pending;
};

// An empty string means the task is still under way and belongs with the pending items; a blocked
// task counts as ready because it needs attention.
std::string_view reason_of(proto::TaskStatus status) {
    switch (status) {
        case proto::TaskStatus::blocked:
            return "blocked";
        case proto::TaskStatus::completed:
            return "completed";
        case proto::TaskStatus::failed:
            return "failed";
        case proto::TaskStatus::cancelled:
            return "cancelled";
        default:
            return "";
    }
}

// Whether a session is ready for `until`, and why.
std::optional<std::string_view> session_reason(const proto::SessionRecord& record,
                                               std::string_view until,
                                               std::optional<double> since_ms, bool seen_working) {
    // Works like child_settled but also names the reason, and it accepts input requests for
    // "needs_me" as well as "settled".
    switch (record.status.which) {
        case Case::exited:
            return "exited";
        case Case::idle:
            if (until != "exited" && finished_turn(record, since_ms, seen_working)) return "done";
            return std::nullopt;
        case Case::needs_input:
            if (until == "settled" || until == "needs_me") return "needs_input";
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

json::Value typed_item(std::string_view type, std::string_view id) {
    return json::Value(json::Object{{"type", json::Value(type)}, {"id", json::Value(id)}});
}

}  // namespace

Reply Bridge::wait_any(const json::Value& arguments) const {
    const std::vector<std::string> task_ids = optional_strings(arguments, "task_ids");
    const std::vector<std::string> session_ids = optional_strings(arguments, "session_ids");
    if (task_ids.empty() && session_ids.empty()) {
        return std::unexpected(std::string("provide task_ids and/or session_ids to wait on"));
    }
    if (task_ids.size() + session_ids.size() > max_wait_targets) {
        return std::unexpected(std::string("wait on at most 64 targets"));
    }
    auto self = require_caller();
    if (!self) return std::unexpected(std::move(self.error()));
    const std::string until = optional_string(arguments, "until").value_or("settled");
    const std::optional<double> since_ms = optional_number(arguments, "since_ms");
    const WaitClock clock = WaitClock::from(arguments);

    // Outlives the single assessments, so work seen in one pass makes an idle state in a later
    // pass count as done.
    std::set<std::string> seen_working;
    Assessment current;
    // Every item looked at once, on one read connection at a time.
    const auto assess = [&]() -> ControlResult<Assessment> {
        // Built locally and handed over only when complete; a failure halfway leaves `current` as
        // the last full assessment.
        Assessment next;
        for (const std::string& id : task_ids) {
            const auto now = Clock::now();
            // Checked for each task because the earlier requests may have used up the time; it
            // also keeps `left` positive.
            if (now >= clock.read_deadline) return std::unexpected(ControlFailure::timed_out());
            const std::chrono::nanoseconds left = clock.read_deadline - now;
            auto client = connect(std::min<std::chrono::nanoseconds>(left, request_cap));
            if (!client) return std::unexpected(std::move(client.error()));
            json::Value params(json::Object{{"caller_id", json::Value(*self)},
                                            {"task_id", json::Value(id)}});
            auto value = client->request_until("task.get", std::move(params),
                                               std::min(clock.read_deadline, now + request_cap));
            if (!value) {
                // A Remote error concerns this one task, so the task is reported as ready with
                // reason "unavailable" and the loop goes on. Other failures, such as a timeout,
                // end the whole assessment.
                if (value.error().kind != ControlFailure::Kind::Remote) {
                    return std::unexpected(std::move(value.error()));
                }
                json::Value item = typed_item("task", id);
                item.as_object().insert_or_assign("reason", json::Value("unavailable"));
                item.as_object().insert_or_assign(
                    "error", json::Value(value.error().remote.code + ": " + value.error().remote.message));
                next.ready.push_back(std::move(item));
                continue;
            }
            auto task = record::read_value<proto::TaskRecord>(*value);
            if (!task) return std::unexpected(ControlFailure::text("invalid task receipt"));
            // Unconfirmed delivery takes precedence over the status, so a task that would
            // otherwise be pending becomes ready.
            const std::string_view reason =
                proto::delivery_unconfirmed(*task) ? "delivery_unconfirmed" : reason_of(task->status);
            if (reason.empty()) {
                next.pending.push_back(typed_item("task", id));
                continue;
            }
            json::Value item = typed_item("task", id);
            item.as_object().insert_or_assign("reason", json::Value(reason));
            item.as_object().insert_or_assign("task", std::move(*value));
            next.ready.push_back(std::move(item));
        }
        if (session_ids.empty()) return next;
        // One list serves every session, unlike tasks, which are fetched one by one.
        auto listed = sessions_before(clock.read_deadline);
        if (!listed) return std::unexpected(std::move(listed.error()));
        for (const std::string& id : session_ids) {
            const proto::SessionRecord* record = find_record(*listed, id);
            // A missing session is ready rather than an error, even in the first pass, so one
            // stale id does not stop the caller from learning about the others.
            if (record == nullptr) {
                json::Value item = typed_item("session", id);
                item.as_object().insert_or_assign("reason", json::Value("removed"));
                next.ready.push_back(std::move(item));
                continue;
            }
            // Has to run before session_reason, which consults the set.
            if (record->status.which == Case::working) seen_working.insert(id);
            const auto reason =
                session_reason(*record, until, since_ms, seen_working.contains(id));
            if (!reason) {
                json::Value item = typed_item("session", id);
                item.as_object().insert_or_assign("status", json::Value(status_name(record->status)));
                next.pending.push_back(std::move(item));
                continue;
            }
            json::Value item = compact(*record);
            item.as_object().insert_or_assign("type", json::Value("session"));
            item.as_object().insert_or_assign("reason", json::Value(*reason));
            if (record->needs_input) {
                item.as_object().insert_or_assign("needs_input",
                                                  record::write_value(*record->needs_input));
            }
            next.ready.push_back(std::move(item));
        }
        return next;
    };

    auto first = assess();
    if (!first) return std::unexpected(render_failure(first.error()));
    current = std::move(*first);

    if (current.ready.empty() && !clock.passed()) {
        auto watcher = connect(clock.connect_limit());
        if (!watcher) return std::unexpected(render_failure(watcher.error()));
        // The filter names event kinds but no ids, so events about other tasks and sessions arrive
        // too; the observer below sorts them out.
        json::Value kinds(json::Object{
            {"kinds", json::Array{json::Value("task.updated"), json::Value("session.updated"),
                                  json::Value("session.removed")}}});
        auto outcome = watcher->subscribe_observing(
            std::move(kinds), clock.deadline,
            [&](const proto::ControlMessage::Event* event) -> ControlResult<bool> {
                // A call without an event always leads to a fresh assessment.
                bool relevant = event == nullptr;
                if (event != nullptr && event->event == "task.updated") {
                    const json::Value* task = event->params.find("task_id");
                    // Requires a string task_id that is among the targets; anything else is
                    // ignored, which spares a request per task.
                    relevant = task != nullptr && task->if_string() != nullptr &&
                               std::ranges::find(task_ids, *task->if_string()) != task_ids.end();
                } else if (event != nullptr) {
                    // Session events are not matched by id: any of them causes a new assessment if
                    // sessions are being waited on, and none does if the wait covers tasks alone.
                    relevant = !session_ids.empty();
                }
                if (relevant) {
                    auto next = assess();
                    if (!next) return std::unexpected(std::move(next.error()));
                    current = std::move(*next);
                }
                // After an ignored event `current` is unchanged and still has nothing ready, so
                // the wait goes on.
                return current.ready.empty();
            });
        if (!outcome && outcome.error().kind != ControlFailure::Kind::TimedOut) {
            return std::unexpected(render_failure(outcome.error()));
        }
    }

    // Must be computed before the reply moves `current.ready` out, since a moved-from array no
    // longer tells whether anything was ready.
    const bool timed_out = current.ready.empty();
    return json::Value(json::Object{{"ready", json::Value(std::move(current.ready))},
                                    {"pending", json::Value(std::move(current.pending))},
                                    {"timed_out", json::Value(timed_out)},
                                    {"note", json::Value(timed_out ? timed_out_note : ready_note)}});
}

}  // namespace pemu::mcp
