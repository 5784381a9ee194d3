/*
 * Drives the task request functions directly, with a store file in a temporary directory and a
 * fake host in place of the daemon. A submission creates a record, types the text into the target
 * session and then publishes an event, while answers and cancellations publish first and type
 * afterwards. Reports change the record and publish without typing anything. The tests read the
 * returned record together with the host's logs, so both the stored result and the order of side
 * effects are pinned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "pemu/engine/tasks/methods.hpp"
#include "pemu/engine/tasks/store.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::tasks {
namespace {

using proto::ControlError;

// Stands in for the daemon: which sessions run, what message delivery
// answers, and a log of deliveries and events in the order they happened.
struct FakeHost : TaskHost {
    std::set<std::string> live{"s_worker"};
    // When set, the liveness check fails with this error, which lets a test tell a broken engine
    // apart from a session that is not running.
    std::optional<ControlError> poisoned;
    // Tests replace this to make delivery fail, answer oddly or call back into the store while a
    // submission is in progress.
    std::function<std::expected<json::Value, ControlError>(const json::Value&)> delivery =
        [](const json::Value&) {
            return json::Value(json::Object{{"delivery", json::Value("sent")}});
        };
    std::vector<json::Value> delivered;
    std::vector<json::Value> events;
    // Deliveries and events share this log because the two separate vectors cannot show which came
    // first.
    std::vector<std::string> order;

    std::expected<bool, ControlError> is_live(const std::string& id) override {
        if (poisoned) return std::unexpected(*poisoned);
        return live.contains(id);
    }
    std::expected<json::Value, ControlError> deliver_message(json::Value params) override {
        // Logged before the answer is chosen, so a delivery that fails still counts as an attempt.
        delivered.push_back(params);
        order.push_back("deliver");
        return delivery(params);
    }
    void publish(std::string_view name, const json::Value& params) override {
        // Checking the name here covers the events of the whole suite without repeating it in the
        // tests.
        EXPECT_EQ(name, "task.updated");
        events.push_back(params);
        order.push_back("event");
    }
};

// Text that does not parse marks the test as failed and yields a null value, so the caller carries
// on without reading an empty result.
json::Value params(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// A member of an object, or null when it is missing.
const json::Value& at(const json::Value& v, std::string_view key) {
    // Static, so the reference stays valid after the return. A found member is returned as a
    // reference into v, so v must outlive it.
    static const json::Value none;
    const json::Value* found = v.find(key);
    return found != nullptr ? *found : none;
}

// A missing member and one that is not a string both give an empty string, so comparisons with
// non-empty text also prove the type.
std::string str(const json::Value& v, std::string_view key) {
    const std::string* s = at(v, key).if_string();
    return s != nullptr ? *s : std::string();
}

class TaskMethods : public ::testing::Test {
  protected:
    // The arguments are spliced into the JSON unescaped, so they must not contain quotes or
    // backslashes. Two calls with the defaults make the same request, which the store treats as a
    // repeat.
    TaskReply submit(std::string_view request = "r1", std::string_view text = "Fix the build") {
        return task_submit(
            host, store,
            params(R"({"caller_id":"s_sender","request_id":")" + std::string(request) +
                   R"(","session_id":"s_worker","text":")" + std::string(text) + R"("})"));
    }
    // Calling this again in one test returns the same id, because the default request is then a
    // duplicate.
    std::string submitted_id() {
        auto r = submit();
        EXPECT_TRUE(r) << r.error().text();
        return r ? str(at(*r, "task"), "task_id") : std::string();
    }
    // Declared before the store path, whose initializer uses it.
    pemu::test::TempDir dir{"pemu-task-methods"};
    // The store sits next to the daemon's socket: dir/daemon.sock gives dir/tasks-v1.sqlite.
    std::string store = store_path(DaemonPaths::beside_socket(dir / "daemon.sock"));
    FakeHost host;
};

TEST_F(TaskMethods, SubmitTypesTheTaskOnceAndRecordsTheDelivery) {
    auto r = submit();
    ASSERT_TRUE(r) << r.error().text();
    const auto& task = at(*r, "task");
    const std::string id = str(task, "task_id");
    // The id comes from the caller and the request id alone. The text plays no part, which is what
    // lets a reused request id with other text be noticed below.
    EXPECT_EQ(id, task_id("s_sender", "r1"));
    EXPECT_EQ(at(*r, "ok"), json::Value(true));
    EXPECT_EQ(at(*r, "duplicate"), json::Value(false));
    EXPECT_EQ(str(task, "delivery"), "sent");
    // Recording the delivery outcome does not raise the revision, so a new task is still at 1
    // after its text was sent.
    EXPECT_EQ(at(task, "revision"), json::Value(1));
    ASSERT_EQ(host.delivered.size(), 1U);
    // The whole message is compared, so an added or missing member fails too. The task id appears
    // as the message id, in the heading and in the instruction the assignee must follow to report
    // back.
    EXPECT_EQ(
        host.delivered[0],
        params(
            R"({"sessionID":"s_worker","senderID":"s_sender","messageID":")" + id +
            R"(","submit":true,"text":"[Pemu task )" + id +
            R"( from session s_sender]\nBefore starting, call report_task with task_id=\")" + id +
            R"(\" and status=\"acknowledged\". After verifying this task, call report_task with the same )"
            R"(task_id, status=\"completed\" (or \"failed\"), and result describing the outcome and )"
            R"(evidence. Use status=\"blocked\" for a blocker. Session idle does not complete this )"
            R"(task.\n\nFix the build"})"));
    ASSERT_EQ(host.events.size(), 1U);
    // The event names the task and its revision without carrying the record itself.
    EXPECT_EQ(host.events[0], params(R"({"task_id":")" + id + R"(","revision":1})"));
    EXPECT_EQ(host.order, (std::vector<std::string>{"deliver", "event"}));
    EXPECT_EQ(store, dir / "tasks-v1.sqlite");

    // The identical request again: the stored record, nothing typed, no event.
    auto again = submit();
    ASSERT_TRUE(again);
    EXPECT_EQ(at(*again, "duplicate"), json::Value(true));
    EXPECT_EQ(at(*again, "ok"), json::Value(true));
    // The reference still points into the first reply, so this compares the entire record.
    EXPECT_EQ(at(*again, "task"), task);
    EXPECT_EQ(host.delivered.size(), 1U);
    EXPECT_EQ(host.events.size(), 1U);

    // Same caller and request id but different text: the id matches a stored task whose content
    // differs, so the request is refused before anything is typed.
    auto conflict = submit("r1", "another text");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(),
              (ControlError{proto::ControlCode::task_id_conflict,
                            "request_id identifies a different task; nothing was sent"}));
    EXPECT_EQ(host.delivered.size(), 1U);
}

TEST_F(TaskMethods, SubmitRefusalsStoreNothing) {
    host.live.clear();
    EXPECT_EQ(submit().error(), (ControlError{proto::ControlCode::not_found, "task target"}));
    host.poisoned = ControlError{proto::ControlCode::internal, "engine state is poisoned"};
    EXPECT_EQ(submit().error(), *host.poisoned);
    host.poisoned.reset();
    // The file was not even created, so the liveness check has to come before the store is set up.
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_TRUE(host.delivered.empty());
    EXPECT_TRUE(host.events.empty());

    // The refusal has to name the absent member, here text.
    auto missing = task_submit(
        host, store, params(R"({"caller_id":"a","request_id":"b","session_id":"s_worker"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "bad_request");
    EXPECT_NE(missing.error().message.find("text"), std::string::npos) << missing.error().message;
    // A member the method does not know is refused, not ignored.
    auto unknown =
        task_submit(host, store,
                    params(R"({"caller_id":"a","request_id":"b","session_id":"s_worker",)"
                           R"("text":"t","extra":1})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "bad_request");
    // Absent params are a bad request as well, not an empty filter.
    EXPECT_EQ(task_list(store, std::nullopt).error().code, "bad_request");
}

TEST_F(TaskMethods, AFailedDeliveryStillCreatesTheTask) {
    struct Answer {
        std::function<std::expected<json::Value, ControlError>(const json::Value&)> delivery;
        const char* outcome;
    };
    // An error, a delivery that is not a string and a reply without the member are all recorded as
    // unknown. The string "duplicate" is kept as it is, yet ok is still false for it.
    const Answer answers[] = {
        {[](const json::Value&) {
             return std::unexpected(ControlError{proto::ControlCode::not_found, "s_worker"});
         },
         "unknown"},
        {[](const json::Value&) {
             return json::Value(json::Object{{"delivery", json::Value(5)}});
         },
         "unknown"},
        {[](const json::Value&) { return json::Value(json::Object{}); }, "unknown"},
        {[](const json::Value&) {
             return json::Value(json::Object{{"delivery", json::Value("duplicate")}});
         },
         "duplicate"},
    };
    int n = 0;
    for (const auto& a : answers) {
        host.delivery = a.delivery;
        host.events.clear();
        // A new request id for each row, fail-0 to fail-3. With a shared id the later rows would
        // get the first stored record back, and their delivery would never run.
        auto r = submit("fail-" + std::to_string(n++));
        ASSERT_TRUE(r) << r.error().text();
        // Here ok speaks of the delivery. The task itself exists, as the successful reply and
        // revision 1 show.
        EXPECT_EQ(at(*r, "ok"), json::Value(false));
        EXPECT_EQ(at(*r, "duplicate"), json::Value(false));
        EXPECT_EQ(str(at(*r, "task"), "delivery"), a.outcome);
        EXPECT_EQ(at(at(*r, "task"), "revision"), json::Value(1));
        EXPECT_EQ(host.events.size(), 1U);
    }
}

TEST_F(TaskMethods, AReportDuringDeliveryIsKept) {
    // The assignee acknowledges while its terminal is still being typed into.
    host.delivery = [&](const json::Value& p) {
        // The report reaches the store while task_submit is still waiting for its delivery, so the
        // record has to be written before the text is typed.
        auto ack = report(store, {"s_worker", str(p, "messageID"), proto::TaskStatus::acknowledged,
                                  std::nullopt});
        EXPECT_TRUE(ack) << ack.error().text();
        return json::Value(json::Object{{"delivery", json::Value("sent")}});
    };
    auto r = submit();
    ASSERT_TRUE(r);
    EXPECT_EQ(str(at(*r, "task"), "status"), "acknowledged");
    // Creation gives 1 and the acknowledgement gives 2. Writing "sent" afterwards must update the
    // current record, since saving the copy made before delivery would undo the acknowledgement.
    EXPECT_EQ(at(at(*r, "task"), "revision"), json::Value(2));
    EXPECT_EQ(str(at(*r, "task"), "delivery"), "sent");
}

TEST_F(TaskMethods, AnswerAndCancelNotifyTheAssigneeAfterTheEvent) {
    const std::string id = submitted_id();
    // Drops the submission's own entries, so the log below holds the answer's steps alone.
    host.order.clear();
    auto answered = task_answer(host, store,
                                params(R"({"caller_id":"s_sender","task_id":")" + id +
                                       R"(","text":"Use the staging key."})"));
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(at(*answered, "ok"), json::Value(true));
    EXPECT_EQ(str(*answered, "delivery"), "sent");
    // The reverse of a submission: the change is announced before the assignee is told.
    EXPECT_EQ(host.order, (std::vector<std::string>{"event", "deliver"}));
    // The suffix is the revision the change produced. The submission is 1, so the two answers get
    // 2 and 3 and the cancellation 4, which keeps messages about one task distinct.
    EXPECT_EQ(str(host.delivered.back(), "messageID"), id + ":answer:2");
    EXPECT_EQ(str(host.delivered.back(), "senderID"), "s_sender");
    EXPECT_EQ(str(host.delivered.back(), "sessionID"), "s_worker");
    EXPECT_EQ(str(host.delivered.back(), "text"),
              "[Pemu task " + id +
                  " \u2014 answer from session s_sender]\nUse the staging key.\n\n"
                  "Continue the task, then report_task with this task_id.");
    ASSERT_TRUE(
        task_answer(host, store,
                    params(R"({"caller_id":"s_sender","task_id":")" + id + R"(","text":"More"})")));
    EXPECT_EQ(str(host.delivered.back(), "messageID"), id + ":answer:3");

    host.delivery = [](const json::Value&) {
        return std::unexpected(ControlError{proto::ControlCode::not_found, "gone"});
    };
    // An empty reason still counts as given and leaves a bare "Reason: " line in the text, whereas
    // an absent one drops the line, as the direct cancel_text call below shows.
    auto cancelled = task_cancel(
        host, store, params(R"({"caller_id":"s_sender","task_id":")" + id + R"(","reason":""})"));
    ASSERT_TRUE(cancelled);
    // Unlike a submission, ok stays true when delivery fails, because the cancellation is already
    // in force. The failure shows up in the delivery member.
    EXPECT_EQ(at(*cancelled, "ok"), json::Value(true));
    EXPECT_EQ(str(*cancelled, "delivery"), "unknown");
    EXPECT_EQ(str(host.delivered.back(), "messageID"), id + ":cancel:4");
    EXPECT_EQ(str(host.delivered.back(), "text"),
              "[Pemu task " + id +
                  " cancelled by session s_sender]\nReason: \nStop working on "
                  "this task. Do not report it again.");
    EXPECT_EQ(
        cancel_text("t", "s", std::nullopt),
        "[Pemu task t cancelled by session s]\nStop working on this task. Do not report it again.");
    EXPECT_EQ(cancel_text("t", "s", "out of scope"),
              "[Pemu task t cancelled by session s]\nReason: out of scope\nStop working on this "
              "task. Do not "
              "report it again.");

    // Refused changes publish nothing and type nothing.
    const auto deliveries = host.delivered.size();
    const auto events = host.events.size();
    // The cancellation above ended the task, so even its sender can no longer answer.
    EXPECT_EQ(
        task_answer(host, store,
                    params(R"({"caller_id":"s_sender","task_id":")" + id + R"(","text":"late"})"))
            .error()
            .code,
        "task_terminal");
    // Delivery is still set to fail, but the task is created all the same. This adds one attempt
    // and one event, which the counts at the end allow for.
    const std::string other = str(at(submit("r2").value(), "task"), "task_id");
    // The caller is the assignee, and answering is refused to it.
    EXPECT_EQ(
        task_answer(host, store,
                    params(R"({"caller_id":"s_worker","task_id":")" + other + R"(","text":"x"})"))
            .error()
            .code,
        "forbidden");
    EXPECT_EQ(host.delivered.size(), deliveries + 1);  // only the second submission's text
    EXPECT_EQ(host.events.size(), events + 1);
}

TEST_F(TaskMethods, ReportGetAndList) {
    const std::string id = submitted_id();
    const std::string ack =
        R"({"caller_id":"s_worker","task_id":")" + id + R"(","status":"acknowledged"})";
    auto first = task_report(host, store, params(ack));
    ASSERT_TRUE(first);
    EXPECT_EQ(at(*first, "revision"), json::Value(2));
    // A repeat answers the record unchanged and still announces it.
    auto repeat = task_report(host, store, params(ack));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat, *first);
    // One event from the submission and one from each of the two reports.
    EXPECT_EQ(host.events.size(), 3U);
    EXPECT_EQ(host.events.back(), params(R"({"task_id":")" + id + R"(","revision":2})"));
    EXPECT_EQ(host.delivered.size(), 1U);  // the sender is told through the event only

    // submitted_id() repeats request r1 and so gives back the acknowledged task. This report
    // completes it, which is why the default list further down omits it.
    auto early = task_report(host, store,
                             params(R"({"caller_id":"s_worker","task_id":")" + submitted_id() +
                                    R"(","status":"completed","result":"done"})"));
    EXPECT_TRUE(early);  // the same task: acknowledged already
    const std::string fresh = str(at(submit("r3").value(), "task"), "task_id");
    // Request r3 was never acknowledged, so the same completion report that just succeeded is
    // refused here.
    EXPECT_EQ(task_report(host, store,
                          params(R"({"caller_id":"s_worker","task_id":")" + fresh +
                                 R"(","status":"completed","result":"done"})"))
                  .error(),
              (ControlError{proto::ControlCode::task_not_acknowledged,
                            "acknowledge this task before reporting progress or completion"}));

    // A task can be looked up by its sender and request id in place of its task id.
    auto got = task_get(store, params(R"({"caller_id":"s_sender","request_id":"r3"})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got, "task_id"), fresh);
    auto listed = task_list(store, params(R"({"caller_id":"s_worker","role":"assigned"})"));
    ASSERT_TRUE(listed);
    const json::Array* tasks = at(*listed, "tasks").if_array();
    ASSERT_NE(tasks, nullptr);
    ASSERT_EQ(tasks->size(), 1U);  // the completed one is left out
    EXPECT_EQ(str((*tasks)[0], "task_id"), fresh);
    // With include_terminal the completed r1 task is listed beside the open r3 task, and no role
    // is needed.
    auto all = task_list(store, params(R"({"caller_id":"s_worker","include_terminal":true})"));
    ASSERT_TRUE(all);
    const json::Array* every = at(*all, "tasks").if_array();
    ASSERT_NE(every, nullptr);
    EXPECT_EQ(every->size(), 2U);
}

}  // namespace
}  // namespace pemu::engine::control::tasks
