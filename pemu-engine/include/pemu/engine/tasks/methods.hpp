#pragma once
// The six task methods around the task store: the live-session check of a
// submission, the texts typed into the assignee's terminal through message
// delivery, the "task.updated" event and the shape of each reply. What they
// need of the daemon comes through `TaskHost`, so the control server and
// the tests supply it alike.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/tasks/tasks.hpp"

namespace pemu::engine::control::tasks {

class TaskHost {
  public:
    virtual ~TaskHost() = default;
    // Whether the registry holds a running session under this id; an error
    // when the registry cannot be read (a poisoned lock).
    virtual std::expected<bool, proto::ControlError> is_live(const std::string& session_id) = 0;
    // session.deliver_message, called in-process with its params value.
    virtual std::expected<json::Value, proto::ControlError> deliver_message(json::Value params) = 0;
    // Publishes an event with no session attached.
    virtual void publish(std::string_view name, const json::Value& params) = 0;
};

using TaskReply = platform::Expected<json::Value, proto::ControlError>;

TaskReply task_submit(TaskHost& host, const std::string& store,
                      const proto::TaskSubmitParams& params);
TaskReply task_answer(TaskHost& host, const std::string& store,
                      const proto::TaskAnswerParams& params);
TaskReply task_cancel(TaskHost& host, const std::string& store,
                      const proto::TaskCancelParams& params);
TaskReply task_report(TaskHost& host, const std::string& store,
                      const proto::TaskReportParams& params);
TaskReply task_get(const std::string& store, const proto::TaskGetParams& params);
TaskReply task_list(const std::string& store, const proto::TaskListParams& params);
// The same with the params as received; unreadable params are `bad_request`.
TaskReply task_submit(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params);
TaskReply task_answer(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params);
TaskReply task_cancel(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params);
TaskReply task_report(TaskHost& host, const std::string& store,
                      const std::optional<json::Value>& params);
TaskReply task_get(const std::string& store, const std::optional<json::Value>& params);
TaskReply task_list(const std::string& store, const std::optional<json::Value>& params);

// The texts typed into the assignee's terminal.
std::string task_text(const std::string& task_id, const std::string& sender,
                      const std::string& text);
std::string answer_text(const std::string& task_id, const std::string& sender,
                        const std::string& text);
std::string cancel_text(const std::string& task_id, const std::string& sender,
                        const std::optional<std::string>& reason);

// The store file in the daemon's runtime folder, beside the control socket.
std::string store_path(const DaemonPaths& paths);

}  // namespace pemu::engine::control::tasks
