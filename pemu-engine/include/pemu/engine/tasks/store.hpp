#pragma once
// Tracked tasks between agent sessions, kept in tasks-v1.sqlite beside the
// control socket: a task's identity and its creation once per request, who
// may read or change it, which status changes are allowed, the limits on
// texts and the bounded history. Every operation opens the file anew and
// closes it before returning; each change is one BEGIN IMMEDIATE
// transaction, so a refused or failed operation stores nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/store/sqlite.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/tasks/tasks.hpp"

namespace pemu::engine::control::tasks {

inline constexpr const char* file_name = "tasks-v1.sqlite";
inline constexpr std::size_t max_identity_bytes = 256;
inline constexpr std::size_t max_text_bytes = 1'048'576;
inline constexpr std::size_t max_answer_bytes = 65'536;
inline constexpr std::size_t max_reason_bytes = 16'384;
inline constexpr std::size_t max_result_bytes = 16'384;
inline constexpr std::int64_t max_rows = 100'000;
inline constexpr std::size_t max_updates = 32;
inline constexpr std::uint32_t default_list_limit = 50;
inline constexpr std::uint32_t max_list_limit = 200;

template <class T>
using Result = platform::Expected<T, proto::ControlError>;

struct Reserved {
    proto::TaskRecord record;
    bool created = false;  // false: an earlier identical request made it
};

Result<sqlite::Connection> database(const std::string& path);
Result<Reserved> reserve(const std::string& path, const proto::TaskSubmitParams& params);
Result<proto::TaskRecord> load(const sqlite::Connection& db, const std::string& id);
Result<void> save(const sqlite::Connection& db, const proto::TaskRecord& record);
Result<proto::TaskRecord> get(const std::string& path, const proto::TaskGetParams& params);
Result<std::vector<proto::TaskRecord>> list(const std::string& path,
                                            const proto::TaskListParams& params);
Result<proto::TaskRecord> answer(const std::string& path, const proto::TaskAnswerParams& params);
Result<proto::TaskRecord> cancel(const std::string& path, const proto::TaskCancelParams& params);
Result<proto::TaskRecord> report(const std::string& path, const proto::TaskReportParams& params);
// The second transaction of a submission: the delivery outcome and one
// more revision, on the record as it stands now (the assignee may already
// have reported).
Result<proto::TaskRecord> record_delivery(const std::string& path, const std::string& id,
                                          const std::string& outcome);
void push_update(proto::TaskRecord& record, std::string kind, const std::string& by,
                 std::optional<std::string> text);
proto::ControlError terminal_error(const proto::TaskRecord& record, std::string_view phrase);

// "task_" and the digest of [caller, request].
std::string task_id(const std::string& caller_id, const std::string& request_id);

}  // namespace pemu::engine::control::tasks
