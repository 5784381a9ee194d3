#pragma once
// Tracked tasks: work one session assigns to another and follows to an end.
// Every key is snake_case. The store keeps a TaskRecord as its compact text
// and answers with it as a value; the parameter records refuse any key they
// do not name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

enum class TaskStatus : std::uint8_t {
    awaiting_acknowledgement,
    acknowledged,
    blocked,
    completed,
    failed,
    cancelled,
};
PEMU_ENUM(TaskStatus);

// Completed, failed and cancelled tasks move no further.
constexpr bool is_terminal(TaskStatus s) { return s > TaskStatus::blocked; }

// One history entry.
struct TaskUpdate {
    std::string kind;
    std::string by;
    std::optional<TaskStatus> status;
    std::optional<std::string> text;
    std::uint64_t revision = 0;

    friend bool operator==(const TaskUpdate&, const TaskUpdate&) = default;
};
PEMU_RECORD(TaskUpdate);

struct TaskRecord {
    std::string task_id;
    std::string sender_id;
    std::string session_id;  // the assignee
    std::string delivery;
    TaskStatus status = TaskStatus::awaiting_acknowledgement;
    std::optional<std::string> result;  // written as null when none
    std::uint64_t revision = 0;
    std::vector<TaskUpdate> updates;  // oldest first
    // The schema a result must satisfy, as submitted; a JSON null reads as none.
    std::optional<json::Value> result_schema;

    friend bool operator==(const TaskRecord&, const TaskRecord&) = default;
};
PEMU_RECORD(TaskRecord);

// A task whose text the agent was never confirmed to have taken, and which
// nobody has acknowledged since: nothing will move it on by itself, so a
// wait on it ends.
inline bool delivery_unconfirmed(const TaskRecord& task) {
    return task.status == TaskStatus::awaiting_acknowledgement && task.delivery == "unknown";
}

struct TaskSubmitParams {
    std::string caller_id;
    std::string request_id;
    std::string session_id;
    std::string text;
    std::optional<json::Value> result_schema;

    friend bool operator==(const TaskSubmitParams&, const TaskSubmitParams&) = default;
};
PEMU_RECORD(TaskSubmitParams);

// Exactly one of task_id and request_id is wanted; the method checks that.
struct TaskGetParams {
    std::string caller_id;
    std::optional<std::string> task_id;
    std::optional<std::string> request_id;

    friend bool operator==(const TaskGetParams&, const TaskGetParams&) = default;
};
PEMU_RECORD(TaskGetParams);

struct TaskReportParams {
    std::string caller_id;
    std::string task_id;
    TaskStatus status = TaskStatus::awaiting_acknowledgement;
    std::optional<std::string> result;

    friend bool operator==(const TaskReportParams&, const TaskReportParams&) = default;
};
PEMU_RECORD(TaskReportParams);

struct TaskAnswerParams {
    std::string caller_id;
    std::string task_id;
    std::string text;

    friend bool operator==(const TaskAnswerParams&, const TaskAnswerParams&) = default;
};
PEMU_RECORD(TaskAnswerParams);

struct TaskCancelParams {
    std::string caller_id;
    std::string task_id;
    std::optional<std::string> reason;

    friend bool operator==(const TaskCancelParams&, const TaskCancelParams&) = default;
};
PEMU_RECORD(TaskCancelParams);

struct TaskListParams {
    std::string caller_id;
    std::optional<std::string> role;  // "sent", "assigned", "all"; the store checks it
    bool include_terminal = false;
    std::optional<std::uint32_t> limit;

    friend bool operator==(const TaskListParams&, const TaskListParams&) = default;
};
PEMU_RECORD(TaskListParams);

}  // namespace pemu::proto
