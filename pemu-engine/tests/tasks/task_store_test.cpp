/*
 * Exercises the task store's functions (reserve, report, answer, cancel, get, list) against an
 * SQLite file in a temporary folder. The fixture's helpers play two fixed sessions: s_sender
 * submits and may answer or cancel, s_worker is assigned and reports. A task is reserved at
 * revision 0 and must be acknowledged before other reports are accepted; an accepted change raises
 * the revision by one and appends an update, while an exact repeat changes nothing. Results are
 * checked through returned records and errors, and also from outside with the sqlite3 and
 * sha256sum commands, which must be installed. The last test stands apart and checks the JSON
 * digest.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "../store_lock.hpp"
#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/engine/tasks/store.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::tasks {
namespace {

using proto::ControlError;
using proto::TaskRecord;
using proto::TaskStatus;

// GoogleTest builds a new fixture object for each test, so no test sees another's rows and request
// ids such as "r1" can be reused freely between tests. The tests create no table themselves; the
// first reserve in a test makes the file.
class TaskStore : public ::testing::Test {
  protected:
    std::string path() const { return dir / "tasks-v1.sqlite"; }

    // Two calls with the same arguments give equal parameters, which is what lets a second reserve
    // count as a repeat. The schema is left out here, and its absence is part of what a repeat
    // must match.
    proto::TaskSubmitParams submission(std::string request = "r1",
                                       std::string text = "do the thing") const {
        return proto::TaskSubmitParams{"s_sender", std::move(request), "s_worker", std::move(text),
                                       std::nullopt};
    }
    // Does not look at whether the task was newly created, so submitting a known request id
    // returns the stored record. On failure the test is marked failed and an empty record comes
    // back, so callers carry on with an empty task_id.
    TaskRecord submit(std::string request = "r1") {
        auto r = reserve(path(), submission(std::move(request)));
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->record : TaskRecord{};
    }
    // The caller defaults to s_worker because reports are accepted from the assignee; pass another
    // caller to provoke the refusal.
    Result<TaskRecord> report_as(const std::string& id, TaskStatus status,
                                 std::optional<std::string> result,
                                 std::string caller = "s_worker") {
        return report(path(),
                      proto::TaskReportParams{std::move(caller), id, status, std::move(result)});
    }
    // The query stands inside double quotes of a shell command, so SQL strings must use single
    // quotes, and a double quote, dollar sign or backtick in it would be taken by the shell. Error
    // output is merged into the result, so a failing query shows up in the comparison instead of
    // passing as empty output.
    std::string sql(const std::string& query) {
        return pemu::test::run_shell("sqlite3 '" + path() + "' \"" + query + "\" 2>&1").out;
    }

    pemu::test::TempDir dir{"pemu-tasks"};
};

TEST_F(TaskStore, TaskIdIsTheDigestOfCallerAndRequest) {
    const auto record = submit("req-7");
    // Computes the id independently of the store: the hashed bytes are the compact JSON array of
    // caller and request, with no spaces and no newline at the end. sha256sum prints 64 hex digits
    // followed by a file name, hence the cut to 64.
    const auto sum = pemu::test::run_shell("printf '[\"s_sender\",\"req-7\"]' | sha256sum").out;
    EXPECT_EQ(record.task_id, "task_" + sum.substr(0, 64));
    EXPECT_EQ(record.task_id, task_id("s_sender", "req-7"));
    EXPECT_EQ(record.sender_id, "s_sender");
    EXPECT_EQ(record.session_id, "s_worker");
    EXPECT_EQ(record.delivery, "unknown");
    EXPECT_EQ(record.status, TaskStatus::awaiting_acknowledgement);
    // Creation counts as revision 0, so the first accepted change is revision 1. The revision
    // numbers expected in the other tests are counted from here.
    EXPECT_EQ(record.revision, 0U);
}

TEST_F(TaskStore, ReserveIsIdempotentPerRequestAndRefusesAnotherRequestUnderTheSameId) {
    auto first = reserve(path(), submission());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    // Whatever happened since, a repeat gets the stored record back.
    ASSERT_TRUE(report_as(first->record.task_id, TaskStatus::acknowledged, std::nullopt));
    auto again = reserve(path(), submission());
    ASSERT_TRUE(again);
    // Revision 1 and the acknowledged status can come only from the report made in between, so the
    // record was read back from the file and not rebuilt from the parameters.
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->record.status, TaskStatus::acknowledged);
    EXPECT_EQ(again->record.revision, 1U);

    // The id is made from caller and request alone, so a different text, assignee or schema still
    // lands on the same row. The store has to compare those remaining fields and refuse, or a
    // sender would be handed a task it did not describe.
    const ControlError conflict{proto::ControlCode::task_id_conflict,
                                "request_id identifies a different task; nothing was sent"};
    auto other_text = reserve(path(), submission("r1", "another text"));
    ASSERT_FALSE(other_text);
    EXPECT_EQ(other_text.error(), conflict);
    auto other_assignee = submission();
    other_assignee.session_id = "s_other";
    EXPECT_EQ(reserve(path(), other_assignee).error(), conflict);
    // An empty schema is still a schema.
    auto with_schema = submission("r2");
    // Stored as an empty object and then requested without any schema, r2 must conflict: "no
    // schema" and "a schema that demands nothing" are kept apart, and the empty object must
    // survive the round trip.
    with_schema.result_schema = json::Value(json::Object{});
    ASSERT_TRUE(reserve(path(), with_schema));
    EXPECT_EQ(reserve(path(), submission("r2")).error(), conflict);
    auto stored_schema = reserve(path(), with_schema);
    ASSERT_TRUE(stored_schema);
    EXPECT_FALSE(stored_schema->created);
    EXPECT_EQ(stored_schema->record.result_schema, json::Value(json::Object{}));

    // The same request id from another caller is another task.
    auto other_caller = submission();
    other_caller.caller_id = "s_third";
    auto third = reserve(path(), other_caller);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->created);
    EXPECT_NE(third->record.task_id, first->record.task_id);
    // The three rows are s_sender's r1 and r2 and s_third's r1. The refused and repeated calls in
    // between added none.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM tasks_v1"), "3\n");
}

TEST_F(TaskStore, LimitsAreCheckedBeforeTheFileIsOpened) {
    const ControlError identity{proto::ControlCode::bad_request, "invalid operation identity"};
    const ControlError text{proto::ControlCode::bad_request,
                            "task text must contain 1\u20131048576 bytes"};
    // A case without an error must be accepted. Accepted cases use different caller and request
    // pairs, since a second one under the same pair would be judged as a repeat or a conflict
    // instead of by its limits.
    struct Case {
        std::string caller;
        std::string request;
        std::string text;
        std::optional<ControlError> error;
    };
    // Caller and request may have 1 to 256 bytes, tried at 256 and 257. Control characters are
    // refused, including DEL and U+0085, which takes two bytes in UTF-8, while other non-ASCII
    // letters pass. The text is tried at 0, 1048576 and 1048577 bytes, and three spaces count as
    // text here, unlike in an answer.
    const Case cases[] = {
        {std::string(256, 'c'), std::string(256, 'r'), "x", std::nullopt},
        {std::string(257, 'c'), "r", "x", identity},
        {"c", std::string(257, 'r'), "x", identity},
        {"", "r", "x", identity},
        {"c", "a\tb", "x", identity},
        {"c", "a\u0085b", "x", identity},
        {"c", "a\x7f", "x", identity},
        {"c", "\u00e9\u65e5", "x", std::nullopt},
        {"c", "r1", "", text},
        {"c", "r2", std::string(1'048'576, 'x'), std::nullopt},
        {"c", "r3", std::string(1'048'577, 'x'), text},
        {"c", "r4", "   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = reserve(
            path(), proto::TaskSubmitParams{c.caller, c.request, "s_worker", c.text, std::nullopt});
        if (c.error) {
            ASSERT_FALSE(r) << c.caller.size() << " " << c.request;
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r) << r.error().text();
        }
    }
    // Uses a file name that nothing else touches: the newline in the assignee must be refused
    // before the store is opened, so the file must still be absent afterwards. Opening first would
    // leave an empty database behind.
    auto bad_assignee =
        reserve(dir / "never.sqlite", proto::TaskSubmitParams{"c", "r", "s\n", "x", std::nullopt});
    EXPECT_EQ(bad_assignee.error(), identity);
    EXPECT_FALSE(std::filesystem::exists(dir / "never.sqlite"));

    const auto id = submit("limits").task_id;
    const ControlError answer_text{proto::ControlCode::bad_request,
                                   "a task answer must contain 1\u201365536 bytes"};
    // An answer is tried at exactly 65536 bytes and at one more. Whitespace alone is refused with
    // the same text as a wrong length, although its three bytes lie within the stated range.
    EXPECT_TRUE(answer(path(), {"s_sender", id, std::string(65'536, 'a')}));
    EXPECT_EQ(answer(path(), {"s_sender", id, std::string(65'537, 'a')}).error(), answer_text);
    EXPECT_EQ(answer(path(), {"s_sender", id, " \n\t"}).error(), answer_text);
    // The control character makes this an identity error and not "not found", so the id is judged
    // by its form before any lookup. In such literals the character after \x01 must not be a hex
    // digit, or it would become part of the escape.
    EXPECT_EQ(answer(path(), {"s_sender", "bad\x01id", "hi"}).error(), identity);
    EXPECT_EQ(cancel(path(), {"s_sender", id, std::string(16'385, 'r')}).error(),
              (ControlError{proto::ControlCode::bad_request, "cancel reason exceeds 16384 bytes"}));
    EXPECT_EQ(report_as(id, TaskStatus::acknowledged, std::string(16'385, 'r')).error(),
              (ControlError{proto::ControlCode::bad_request, "task result exceeds 16384 bytes"}));
}

// Every cell of the status table: each status reached for real, then each change tried.
TEST_F(TaskStore, StatusTable) {
    // "cancel" is the sender's call and "cancelled" the assignee's report of the same end; the
    // last five actions all go through report. The order here must stay the same as the columns of
    // the table below, as the order of the starts must match its rows.
    enum class Action { answer, cancel, ack, blocked, completed, failed, cancelled };
    const Action actions[] = {Action::answer,    Action::cancel, Action::ack,      Action::blocked,
                              Action::completed, Action::failed, Action::cancelled};
    const TaskStatus starts[] = {TaskStatus::awaiting_acknowledgement,
                                 TaskStatus::acknowledged,
                                 TaskStatus::blocked,
                                 TaskStatus::completed,
                                 TaskStatus::failed,
                                 TaskStatus::cancelled};
    // Either status and kind are set, for a change that must succeed, or code alone, for one that
    // must be refused.
    struct Outcome {
        std::optional<TaskStatus> status;  // none: refused with `code`
        const char* kind = nullptr;
        const char* code = nullptr;
    };
    using S = TaskStatus;
    // In the table, a report that moves the status is recorded as "status" and one that repeats
    // the current status with new text as "progress". An answer leaves an unacknowledged task
    // unacknowledged, but turns a blocked one back to acknowledged. Cancelling needs no
    // acknowledgement.
    const Outcome not_ack{std::nullopt, nullptr, "task_not_acknowledged"};
    const Outcome terminal{std::nullopt, nullptr, "task_terminal"};
    // Rows: starting status; columns: actions in the order above.
    const Outcome table[6][7] = {
        {{S::awaiting_acknowledgement, "answer"},
         {S::cancelled, "cancel"},
         {S::acknowledged, "status"},
         not_ack,
         not_ack,
         not_ack,
         not_ack},
        {{S::acknowledged, "answer"},
         {S::cancelled, "cancel"},
         {S::acknowledged, "progress"},
         {S::blocked, "status"},
         {S::completed, "status"},
         {S::failed, "status"},
         {S::cancelled, "status"}},
        {{S::acknowledged, "answer"},
         {S::cancelled, "cancel"},
         {S::acknowledged, "status"},
         {S::blocked, "progress"},
         {S::completed, "status"},
         {S::failed, "status"},
         {S::cancelled, "status"}},
        {terminal, terminal, terminal, terminal, terminal, terminal, terminal},
        {terminal, terminal, terminal, terminal, terminal, terminal, terminal},
        {terminal, terminal, terminal, terminal, terminal, terminal, terminal},
    };
    // Every cell gets its own task, cell-0 to cell-41 for 6 rows of 7 actions, because an ended
    // task cannot be brought back for the next cell.
    int n = 0;
    for (std::size_t row = 0; row < std::size(starts); ++row) {
        for (std::size_t col = 0; col < std::size(actions); ++col) {
            const auto id = submit("cell-" + std::to_string(n++)).task_id;
            // Reach the starting status.
            switch (starts[row]) {
                case S::awaiting_acknowledgement:
                    break;
                case S::acknowledged:
                    ASSERT_TRUE(report_as(id, S::acknowledged, std::nullopt));
                    break;
                case S::blocked:
                    // The detour through acknowledged is required: from the first status, a
                    // blocked, completed, failed or cancelled report is refused.
                    ASSERT_TRUE(report_as(id, S::acknowledged, std::nullopt));
                    ASSERT_TRUE(report_as(id, S::blocked, "need a key"));
                    break;
                case S::completed:
                case S::failed:
                    ASSERT_TRUE(report_as(id, S::acknowledged, std::nullopt));
                    // A final report needs a non-blank result, so "evidence" is not optional here.
                    ASSERT_TRUE(report_as(id, starts[row], "evidence"));
                    break;
                case S::cancelled:
                    ASSERT_TRUE(cancel(path(), {"s_sender", id, std::nullopt}));
                    break;
            }
            const auto before = get(path(), {"s_sender", id, std::nullopt});
            ASSERT_TRUE(before);
            // A Result needs some value before the switch; each action below replaces this error.
            Result<TaskRecord> r = std::unexpected(ControlError{});
            switch (actions[col]) {
                case Action::answer:
                    r = answer(path(), {"s_sender", id, "an answer"});
                    break;
                case Action::cancel:
                    r = cancel(path(), {"s_sender", id, "stop"});
                    break;
                case Action::ack:
                    // The texts sent by these actions differ from those used to reach the starting
                    // status ("stuck again" after "need a key", for example). With equal texts the
                    // call would be an exact repeat, which succeeds without a new revision and
                    // would break the expectations.
                    r = report_as(id, S::acknowledged, "on it");
                    break;
                case Action::blocked:
                    r = report_as(id, S::blocked, "stuck again");
                    break;
                case Action::completed:
                    r = report_as(id, S::completed, "all done");
                    break;
                case Action::failed:
                    r = report_as(id, S::failed, "it broke");
                    break;
                case Action::cancelled:
                    r = report_as(id, S::cancelled, "gave up");
                    break;
            }
            const auto& want = table[row][col];
            const auto where = ::testing::Message() << "row " << row << " col " << col;
            if (want.status) {
                ASSERT_TRUE(r) << where << ": " << r.error().text();
                EXPECT_EQ(r->status, *want.status) << where;
                EXPECT_EQ(r->revision, before->revision + 1) << where;
                // Growth by exactly one holds because a cell has at most three updates:
                // acknowledged, blocked and the tried action. Past 32 updates the oldest are
                // dropped and the size stays the same.
                ASSERT_EQ(r->updates.size(), before->updates.size() + 1) << where;
                EXPECT_EQ(r->updates.back().kind, want.kind) << where;
                EXPECT_EQ(r->updates.back().status, *want.status) << where;
                EXPECT_EQ(r->updates.back().revision, r->revision) << where;
            } else {
                ASSERT_FALSE(r) << where;
                EXPECT_EQ(r.error().code, want.code) << where;
                // A refusal must leave the whole stored record as it was, including revision and
                // updates, not just the status.
                EXPECT_EQ(get(path(), {"s_sender", id, std::nullopt}).value(), *before) << where;
            }
        }
    }
}

TEST_F(TaskStore, RefusalTextsAndTheirOrder) {
    const auto id = submit().task_id;
    // The wrong caller is refused before any status rule.
    const std::string not_sender =
        "task " + id +
        " was submitted by session s_sender; only that session may answer or cancel "
        "it, and you are session s_worker.";
    EXPECT_EQ(answer(path(), {"s_worker", id, "hi"}).error(),
              (ControlError{proto::ControlCode::forbidden, not_sender}));
    EXPECT_EQ(cancel(path(), {"s_worker", id, std::nullopt}).error(),
              (ControlError{proto::ControlCode::forbidden, not_sender}));
    // The task is still unacknowledged here, so this report breaks two rules at once; the
    // forbidden code shows that the caller is judged before the status.
    EXPECT_EQ(
        report_as(id, TaskStatus::completed, "x", "s_sender").error(),
        (ControlError{proto::ControlCode::forbidden,
                      "task " + id +
                          " is assigned to session s_worker; only that session may acknowledge "
                          "or finish it, and you are session s_sender."}));
    EXPECT_EQ(get(path(), {"s_third", id, std::nullopt}).error(),
              (ControlError{proto::ControlCode::forbidden,
                            "task " + id +
                                " was sent by session s_sender to session s_worker; only those two "
                                "may inspect it, and you are session s_third."}));
    EXPECT_EQ(
        report_as(id, TaskStatus::awaiting_acknowledgement, std::nullopt).error(),
        (ControlError{proto::ControlCode::bad_request, "a task cannot return to unacknowledged"}));
    // Caller and evidence are both in order, which leaves the missing acknowledgement as the sole
    // ground for refusal.
    EXPECT_EQ(report_as(id, TaskStatus::completed, "done").error(),
              (ControlError{proto::ControlCode::task_not_acknowledged,
                            "acknowledge this task before reporting progress or completion"}));
    ASSERT_TRUE(report_as(id, TaskStatus::acknowledged, std::nullopt));
    // A missing result and one of whitespace alone are refused alike. The task was acknowledged
    // just before, so the status rule cannot be what answers.
    for (const auto& blank : {std::optional<std::string>{}, std::optional<std::string>{" \n"}}) {
        EXPECT_EQ(report_as(id, TaskStatus::completed, blank).error(),
                  (ControlError{proto::ControlCode::bad_request,
                                "a terminal task report requires result evidence"}));
    }
    // An assignee's own cancellation ends the task; the sender's comes too late.
    ASSERT_TRUE(report_as(id, TaskStatus::cancelled, "not possible"));
    EXPECT_EQ(cancel(path(), {"s_sender", id, std::nullopt}).error(),
              (ControlError{proto::ControlCode::task_terminal,
                            "task " + id +
                                " already ended as cancelled; its result is final, so it cannot be "
                                "answered or cancelled. Nothing more is needed for this task."}));
    // The same ended state gives a different ending to the sentence: "reported again" for the
    // assignee, "answered or cancelled" for the sender.
    EXPECT_EQ(report_as(id, TaskStatus::failed, "x").error(),
              (ControlError{proto::ControlCode::task_terminal,
                            "task " + id +
                                " already ended as cancelled; its result is final, so it cannot be "
                                "reported again. Nothing more is needed for this task."}));
    // An exact repeat of the final report answers the record unchanged.
    auto repeat = report_as(id, TaskStatus::cancelled, "not possible");
    ASSERT_TRUE(repeat);
    // Acknowledgement made revision 1 and the cancellation revision 2. The refused calls and the
    // repeat added nothing.
    EXPECT_EQ(repeat->revision, 2U);

    const std::string unknown = "task_" + std::string(64, '0');
    EXPECT_EQ(
        get(path(), {"s_sender", unknown, std::nullopt}).error(),
        (ControlError{proto::ControlCode::not_found,
                      "no task " + unknown +
                          ": task receipts are never expired, so this id was never submitted. "
                          "Check it for typos, and look a request_id up only from the session "
                          "that submitted it; list_tasks shows the tasks you sent or were "
                          "assigned."}));
    // A request id names a task only for the session that used it.
    EXPECT_TRUE(get(path(), {"s_sender", std::nullopt, "r1"}));
    // A request id is looked up together with the caller, so s_worker's "r1" leads to another task
    // id. The result is "not found" and not "forbidden", although s_worker may inspect the task by
    // its task_id.
    EXPECT_EQ(get(path(), {"s_worker", std::nullopt, "r1"}).error().code, "not_found");
    const ControlError exactly_one{proto::ControlCode::bad_request,
                                   "provide exactly one of task_id or request_id"};
    EXPECT_EQ(get(path(), {"s_sender", std::nullopt, std::nullopt}).error(), exactly_one);
    EXPECT_EQ(get(path(), {"s_sender", id, "r1"}).error(), exactly_one);
}

TEST_F(TaskStore, ReportsAndHistory) {
    const auto id = submit().task_id;
    ASSERT_TRUE(report_as(id, TaskStatus::acknowledged, "started"));
    // Same status and same text as the stored report, so the revision stays at 1. A caller that
    // lost the first reply can send the report again without filling the history.
    auto repeat = report_as(id, TaskStatus::acknowledged, "started");
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->revision, 1U);
    // A progress report without a result clears the stored one.
    auto cleared = report_as(id, TaskStatus::acknowledged, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->result, std::nullopt);
    EXPECT_EQ(cleared->updates.back().kind, "progress");
    EXPECT_EQ(cleared->updates.back().text, std::nullopt);

    // Acknowledgement and clearing made revisions 1 and 2, so 38 answers bring the task to
    // revision 40. The history keeps the newest 32 updates, which are revisions 9 to 40 (40 - 32 +
    // 1 = 9), while the revision itself keeps counting.
    for (int i = 0; i < 38; ++i)
        ASSERT_TRUE(answer(path(), {"s_sender", id, "answer " + std::to_string(i)}));
    auto last = get(path(), {"s_worker", id, std::nullopt});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->revision, 40U);
    ASSERT_EQ(last->updates.size(), 32U);
    EXPECT_EQ(last->updates.front().revision, 9U);
    EXPECT_EQ(last->updates.back().revision, 40U);
    EXPECT_EQ(last->updates.back().text, "answer 37");

    auto cancelled = cancel(path(), {"s_sender", id, ""});
    ASSERT_TRUE(cancelled);
    // An empty reason is stored as an empty string and a missing one stays missing; the two must
    // not be merged.
    EXPECT_EQ(cancelled->result, "");
    EXPECT_EQ(cancelled->updates.back().text, "");
    const auto other = submit("r2").task_id;
    auto no_reason = cancel(path(), {"s_sender", other, std::nullopt});
    ASSERT_TRUE(no_reason);
    EXPECT_EQ(no_reason->result, std::nullopt);
}

TEST_F(TaskStore, ListFiltersByRoleStatusAndLimit) {
    // 205 tasks are more than the largest page of 200, so the cap can be seen. After the changes
    // below, s_sender has 204 open sent tasks, one cancelled, and one assigned to it.
    for (int i = 0; i < 205; ++i) submit("many-" + std::to_string(i));
    const auto mine =
        reserve(path(), proto::TaskSubmitParams{"s_worker", "back", "s_sender", "x", std::nullopt});
    ASSERT_TRUE(mine);
    ASSERT_TRUE(report_as(task_id("s_sender", "many-204"), TaskStatus::acknowledged, std::nullopt));
    ASSERT_TRUE(cancel(path(), {"s_sender", task_id("s_sender", "many-203"), std::nullopt}));

    // Returns 0 after a failed call, which by then has already marked the test as failed with the
    // error text.
    auto count = [&](proto::TaskListParams p) {
        auto r = list(path(), p);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->size() : 0;
    };
    // A limit of 0 is raised to 1, 1000 is lowered to 200, and no limit means 50. Out-of-range
    // limits are adjusted and not refused.
    EXPECT_EQ(count({"s_sender", std::nullopt, false, 0}), 1U);
    EXPECT_EQ(count({"s_sender", std::nullopt, false, 1000}), 200U);
    EXPECT_EQ(count({"s_sender", std::nullopt, false, std::nullopt}), 50U);
    EXPECT_EQ(count({"s_sender", "assigned", false, std::nullopt}), 1U);
    EXPECT_EQ(count({"s_worker", "sent", true, std::nullopt}), 1U);
    EXPECT_EQ(count({"s_nobody", std::nullopt, true, 200}), 0U);

    // Asking for "sent" keeps out the task "back", which was created last but is assigned to
    // s_sender.
    auto newest = list(path(), {"s_sender", "sent", false, 3});
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 3U);
    // Newest first, the cancelled task left out.
    EXPECT_EQ((*newest)[0].task_id, task_id("s_sender", "many-204"));
    EXPECT_EQ((*newest)[1].task_id, task_id("s_sender", "many-202"));
    auto with_terminal = list(path(), {"s_sender", "sent", true, 3});
    ASSERT_TRUE(with_terminal);
    // many-203 was changed last of all yet stays second, behind many-204: the order follows
    // creation, not the latest change.
    EXPECT_EQ((*with_terminal)[1].task_id, task_id("s_sender", "many-203"));

    EXPECT_EQ(
        list(path(), {"s_sender", "mine", false, std::nullopt}).error(),
        (ControlError{proto::ControlCode::bad_request, "role must be sent, assigned, or all"}));
    EXPECT_EQ(list(path(), {"s\x01", std::nullopt, false, std::nullopt}).error().message,
              "invalid operation identity");
}

TEST_F(TaskStore, DamagedRecordsAndAFullStore) {
    const auto good = submit("good").task_id;
    const auto bad = submit("bad").task_id;
    // Overwrites the record column alone, so the row is still found by its id and the failure
    // comes from reading its contents.
    sql("UPDATE tasks_v1 SET record='{not json' WHERE id='" + bad + "'");
    EXPECT_EQ(get(path(), {"s_sender", bad, std::nullopt}).error(),
              (ControlError{proto::ControlCode::internal, "invalid stored task receipt"}));
    EXPECT_EQ(answer(path(), {"s_sender", bad, "hi"}).error(),
              (ControlError{proto::ControlCode::internal, "invalid stored task receipt"}));
    // A single damaged row must not cost the caller the whole list: it is skipped here, while get
    // and answer on it report the damage.
    auto listed = list(path(), {"s_sender", std::nullopt, true, std::nullopt});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ(listed->front().task_id, good);

    // Generates 99998 rows in one statement, which with the two tasks above makes 100000, the
    // count at which a new task is refused.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 99998) "
        "INSERT INTO tasks_v1 SELECT 'filler_' || i, 'f', '{}' FROM n");
    ASSERT_EQ(sql("SELECT COUNT(*) FROM tasks_v1"), "100000\n");
    EXPECT_EQ(reserve(path(), submission("new")).error(),
              (ControlError{proto::ControlCode::task_storage_full,
                            "task storage is full; nothing was sent"}));
    // A repeat must still be answered when the store is full, so the lookup of an existing row has
    // to come before the refusal for lack of room.
    auto repeat = reserve(path(), submission("good"));
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->created);
}

TEST_F(TaskStore, FileIsPrivateWithTheExactSchema) {
    submit();
    EXPECT_EQ(pemu::test::mode_of(path()), 0600);
    EXPECT_EQ(pemu::test::run_shell("stat -c %a '" + path() + "'").out, "600\n");
    // SQLite keeps the text of CREATE TABLE as it was written, so line breaks and indentation
    // count too. Reformatting that statement in the store breaks this check even when the columns
    // are the same.
    EXPECT_EQ(sql(".schema tasks_v1"),
              "CREATE TABLE tasks_v1 (\n        id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
              "record TEXT NOT "
              "NULL\n    );\n");
    // The task table shares its file with the message receipts, which is why errors on opening it
    // speak of message receipt storage.
    EXPECT_NE(sql(".schema message_receipts_v1").find("CREATE TABLE message_receipts_v1"),
              std::string::npos);

    // A loose existing file is tightened; a link in its place is refused.
    ::chmod(path().c_str(), 0644);
    submit("again");
    EXPECT_EQ(pemu::test::mode_of(path()), 0600);
    pemu::test::TempDir elsewhere{"pemu-tasks-target"};
    pemu::test::write_file(elsewhere / "target", "");
    std::filesystem::create_symlink(elsewhere / "target", dir / "linked.sqlite");
    auto linked = reserve(dir / "linked.sqlite", submission());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              (ControlError{proto::ControlCode::message_receipts_unavailable,
                            "cannot safely open message receipt storage; nothing was sent"}));
    // The target was created empty and must remain so; any bytes in it would mean the store had
    // followed the link and written there.
    EXPECT_EQ(pemu::test::file_bytes(elsewhere / "target"), "");

    // A store that belongs to someone else is not used (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path().c_str(), pemu::test::other_uid, pemu::test::other_uid), 0);
        EXPECT_EQ(reserve(path(), submission("third")).error().message,
                  "cannot safely open message receipt storage; nothing was sent");
        // Reading is held to the same ownership rule as writing: r1 exists, yet get refuses the
        // file instead of returning the record.
        EXPECT_EQ(get(path(), {"s_sender", std::nullopt, "r1"}).error().code,
                  "message_receipts_unavailable");
    }
}

TEST_F(TaskStore, ABlockedWriterGivesUpAfterTheBusyTimeAndWritesNothing) {
    const auto id = submit().task_id;
    const auto before = sql("SELECT record FROM tasks_v1");
    {
        // The inner block limits how long the lock is held. It must be released before the
        // comparison and the last report, which both need the store.
        pemu::test::StoreLockHolder holder(path());
        ASSERT_TRUE(holder.locked());
        const ControlError storage{
            proto::ControlCode::operation_storage_unavailable,
            "operation storage unavailable; inspect the original operation rather than "
            "retrying with a new identity"};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reserve(path(), submission("r-new")).error(), storage);
        // The lower bound shows that reserve waited for the lock and did not give up at once. A
        // steady clock is used so that a change of the system time cannot spoil the measurement.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
        EXPECT_EQ(report_as(id, TaskStatus::acknowledged, std::nullopt).error(), storage);
        EXPECT_EQ(answer(path(), {"s_sender", id, "hi"}).error(), storage);
        EXPECT_EQ(cancel(path(), {"s_sender", id, std::nullopt}).error(), storage);
    }
    // The query prints one line per row, so this catches both a changed record and an extra row
    // from the refused reserve.
    EXPECT_EQ(sql("SELECT record FROM tasks_v1"), before);
    EXPECT_TRUE(report_as(id, TaskStatus::acknowledged, std::nullopt));
}

TEST(TaskDigest, CompactSortedJson) {
    // Keys are given out of order at both levels. The expected text sorts them in the outer and
    // the inner object, keeps the array order, drops spaces and writes the newline as the escape
    // \n.
    const auto v = json::parse(R"({"b":[1,"x\n"],"a":{"d":true,"c":null}})");
    ASSERT_TRUE(v);
    // printf gets '%s' so that the backslash in the text is passed on as two characters; used as
    // the format itself, the text would have its \n turned into a real newline and the sum would
    // differ.
    const auto sum =
        pemu::test::run_shell(
            "printf '%s' '{\"a\":{\"c\":null,\"d\":true},\"b\":[1,\"x\\n\"]}' | sha256sum")
            .out;
    EXPECT_EQ(message_delivery::digest(*v), sum.substr(0, 64));
}

}  // namespace
}  // namespace pemu::engine::control::tasks
