/*
 * Keeps task receipts in a SQLite table, one row per task, and enforces who may change a task and
 * in which order its status may move. reserve inserts a row; answer, cancel, report and
 * record_delivery share one path: open_locked takes the write lock and loads the record, the
 * caller edits it in memory, and finish saves and commits. A RollbackGuard in each of them undoes
 * whatever was not committed. get and list read without that transaction. Changes raise the
 * record's revision, and answers, cancellations and reports are also logged in its updates.
 */
#include "pemu/engine/tasks/store.hpp"

#include <sqlite3.h>

#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/engine/store/operation_storage.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control::tasks {

namespace {

// id is the primary key, so a task has at most one row. The fingerprint has its own column so a
// repeat can be compared without parsing the record.
constexpr const char* table =
    "CREATE TABLE IF NOT EXISTS tasks_v1 (\n        id TEXT PRIMARY KEY, fingerprint TEXT NOT "
    "NULL, record TEXT NOT NULL\n    );";
constexpr const char* select_fingerprint = "SELECT fingerprint FROM tasks_v1 WHERE id=?1";
constexpr const char* count_rows = "SELECT COUNT(*) FROM tasks_v1";
constexpr const char* insert_row = "INSERT INTO tasks_v1 VALUES (?1, ?2, ?3)";
constexpr const char* select_record = "SELECT record FROM tasks_v1 WHERE id=?1";
constexpr const char* update_record = "UPDATE tasks_v1 SET record=?1 WHERE id=?2";
// rowid follows insertion order and updates leave it alone, so newest means last submitted, not
// last changed. Rows beyond the newest 5000 are not scanned.
constexpr const char* select_newest = "SELECT record FROM tasks_v1 ORDER BY rowid DESC LIMIT 5000";

using proto::ControlError;
using proto::TaskRecord;
using proto::TaskStatus;

ControlError bad_request(std::string message) {
    return {proto::ControlCode::bad_request, std::move(message)};
}
// Wrapped as std::unexpected, it converts to a Result of whatever value type the function returns.
auto storage() { return std::unexpected(operations::storage_error()); }

// 1 to 256 bytes and no control character (C0, DEL and C1).
bool valid_identity(std::string_view text) {
    if (text.empty() || text.size() > max_identity_bytes) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = platform::utf8::decode(text, pos);
        if (d.kind != platform::utf8::Decoded::Valid) return false;
        // The test is on the decoded scalar, not on bytes. U+00C0 is stored as C3 80: its second
        // byte lies in the C1 range, yet the scalar 0xC0 is above 0x9F and passes.
        if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return false;
        pos += d.length;
    }
    return true;
}

Result<void> check_identity(std::string_view text) {
    if (!valid_identity(text)) return std::unexpected(bad_request("invalid operation identity"));
    return {};
}

// Ends a write transaction that was not committed, whatever the path out.
struct RollbackGuard {
    sqlite::Connection& db;
    // Does nothing after a successful commit, since no transaction is open then. The guard must be
    // declared after the connection it refers to, so that it is destroyed first.
    ~RollbackGuard() { db.rollback_if_open(); }
};

// IMMEDIATE takes the write lock up front, so nothing another connection writes can slip in
// between the reads and the write that depends on them.
Result<void> begin(sqlite::Connection& db) {
    if (!db.exec("BEGIN IMMEDIATE")) return storage();
    return {};
}

Result<void> commit(sqlite::Connection& db) {
    if (!db.exec("COMMIT")) return storage();
    return {};
}

std::string_view status_name(TaskStatus s) {
    // Indexed by the enum's value, so the names must stay in the order of TaskStatus.
    static constexpr std::string_view names[] = {
        "awaiting_acknowledgement", "acknowledged", "blocked", "completed", "failed", "cancelled"};
    return names[static_cast<std::size_t>(s)];
}

std::string fingerprint(const proto::TaskSubmitParams& p) {
    // Covers what the request asks for; the caller and request_id are already in the task id. A
    // separate array element per field keeps "ab" and "c" distinct from "a" and "bc", and an
    // absent schema gives two elements instead of three.
    json::Array parts{json::Value(p.session_id), json::Value(p.text)};
    if (p.result_schema) parts.push_back(*p.result_schema);
    return message_delivery::digest(json::Value(std::move(parts)));
}

// Opens the store and takes the write lock, then loads the task.
struct Locked {
    sqlite::Connection db;
    TaskRecord record;
};

}  // namespace

// The same caller and request_id give the same id, which is how a retry finds its earlier row. The
// caller is part of the input, so two sessions may use the same request_id without meeting.
std::string task_id(const std::string& caller_id, const std::string& request_id) {
    return "task_" + message_delivery::digest(
                         json::Value(json::Array{json::Value(caller_id), json::Value(request_id)}));
}

Result<sqlite::Connection> database(const std::string& path) {
    auto db = message_delivery::open(path);
    if (!db) return db;
    if (!db->exec(table)) return storage();
    return db;
}

Result<TaskRecord> load(const sqlite::Connection& db, const std::string& id) {
    sqlite::Statement s(db, select_record);
    s.bind(1, id);
    const int rc = s.step();
    // DONE without a row means the id is unknown; a failed prepare or bind reaches step as
    // SQLITE_ERROR and is reported as a storage error instead.
    if (rc == SQLITE_DONE) {
        return std::unexpected(ControlError{
            proto::ControlCode::not_found,
            "no task " + id +
                ": task receipts are never expired, so this id was never submitted. Check it for "
                "typos, and look a request_id up only from the session that submitted it; "
                "list_tasks shows the tasks you sent or were assigned."});
    }
    if (rc != SQLITE_ROW) return storage();
    auto text = s.text(0);
    if (!text) return storage();
    auto record = record::read_bytes<TaskRecord>(*text);
    if (!record)
        return std::unexpected(
            ControlError{proto::ControlCode::internal, "invalid stored task receipt"});
    return std::move(*record);
}

// An UPDATE that matches no row also ends in SQLITE_DONE, so this relies on the caller having
// loaded the record in the same transaction.
Result<void> save(const sqlite::Connection& db, const TaskRecord& record) {
    const std::string text = record::write_text(record);
    sqlite::Statement s(db, update_record);
    s.bind(1, text).bind(2, record.task_id);
    if (!s.ok() || s.step() != SQLITE_DONE) return storage();
    return {};
}

Result<Reserved> reserve(const std::string& path, const proto::TaskSubmitParams& params) {
    for (const auto* id : {&params.caller_id, &params.request_id, &params.session_id}) {
        if (auto ok = check_identity(*id); !ok) return std::unexpected(ok.error());
    }
    if (params.text.empty() || params.text.size() > max_text_bytes) {
        return std::unexpected(bad_request("task text must contain 1\u20131048576 bytes"));
    }
    const std::string id = task_id(params.caller_id, params.request_id);
    const std::string print = fingerprint(params);

    auto db = database(path);
    if (!db) return std::unexpected(db.error());
    RollbackGuard guard{*db};
    if (auto b = begin(*db); !b) return std::unexpected(b.error());
    {
        sqlite::Statement s(*db, select_fingerprint);
        s.bind(1, id);
        const int rc = s.step();
        // A known id is settled before the row count, so a retry still gets its receipt when
        // storage is full. With the same fingerprint the stored record is returned and created is
        // false; with a different text, target or schema the result is a conflict and the row
        // stays as it was.
        if (rc == SQLITE_ROW) {
            auto stored = s.text(0);
            if (!stored) return storage();
            if (*stored != print) {
                return std::unexpected(
                    ControlError{proto::ControlCode::task_id_conflict,
                                 "request_id identifies a different task; nothing was sent"});
            }
            auto record = load(*db, id);
            if (!record) return std::unexpected(record.error());
            return Reserved{std::move(*record), false};
        }
        if (rc != SQLITE_DONE) return storage();
    }
    {
        sqlite::Statement count(*db, count_rows);
        if (count.step() != SQLITE_ROW) return storage();
        if (count.integer(0) >= max_rows) {
            return std::unexpected(ControlError{proto::ControlCode::task_storage_full,
                                                "task storage is full; nothing was sent"});
        }
    }
    TaskRecord record;
    record.task_id = id;
    record.sender_id = params.caller_id;
    record.session_id = params.session_id;
    // Stored before anything is sent, so an interruption during delivery leaves "unknown" instead
    // of a claim either way.
    record.delivery = "unknown";
    record.status = TaskStatus::awaiting_acknowledgement;
    record.revision = 0;
    record.result_schema = params.result_schema;
    {
        const std::string text = record::write_text(record);
        sqlite::Statement insert(*db, insert_row);
        insert.bind(1, id).bind(2, print).bind(3, text);
        if (!insert.ok() || insert.step() != SQLITE_DONE) return storage();
    }
    // Delivery may start only after this commit: from here on, a repeated request finds the row
    // and is not created again.
    if (auto c = commit(*db); !c) return std::unexpected(c.error());
    return Reserved{std::move(record), true};
}

Result<TaskRecord> get(const std::string& path, const proto::TaskGetParams& params) {
    if (params.task_id.has_value() == params.request_id.has_value()) {
        return std::unexpected(bad_request("provide exactly one of task_id or request_id"));
    }
    std::string id;
    if (params.request_id) {
        if (auto ok = check_identity(*params.request_id); !ok) return std::unexpected(ok.error());
        // Derived from the caller's own id, so a request_id can be looked up only by the session
        // that submitted it; the assignee has to use task_id.
        id = task_id(params.caller_id, *params.request_id);
    } else {
        if (auto ok = check_identity(*params.task_id); !ok) return std::unexpected(ok.error());
        id = *params.task_id;
    }
    auto db = database(path);
    if (!db) return std::unexpected(db.error());
    auto record = load(*db, id);
    if (!record) return record;
    if (params.caller_id != record->sender_id && params.caller_id != record->session_id) {
        return std::unexpected(ControlError{
            proto::ControlCode::forbidden,
            "task " + record->task_id + " was sent by session " + record->sender_id +
                " to session " + record->session_id +
                "; only those two may inspect it, and you are session " + params.caller_id + "."});
    }
    return record;
}

Result<std::vector<TaskRecord>> list(const std::string& path, const proto::TaskListParams& params) {
    if (auto ok = check_identity(params.caller_id); !ok) return std::unexpected(ok.error());
    const std::string role = params.role.value_or("all");
    if (role != "all" && role != "sent" && role != "assigned") {
        return std::unexpected(bad_request("role must be sent, assigned, or all"));
    }
    // Zero becomes 1 and anything larger than max_list_limit is cut to it. The limit counts
    // matching tasks, not rows scanned.
    const std::uint32_t limit =
        std::clamp<std::uint32_t>(params.limit.value_or(default_list_limit), 1, max_list_limit);
    auto db = database(path);
    if (!db) return std::unexpected(db.error());
    sqlite::Statement s(*db, select_newest);
    if (!s.ok()) return storage();
    std::vector<TaskRecord> out;
    while (out.size() < limit) {
        const int rc = s.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return storage();
        auto text = s.text(0);
        if (!text) return storage();
        auto record = record::read_bytes<TaskRecord>(*text);
        // One unreadable record is skipped so that it does not hide the rest; load reports the
        // same condition as an internal error.
        if (!record) continue;
        const bool sent = record->sender_id == params.caller_id;
        const bool assigned = record->session_id == params.caller_id;
        const bool role_matches = role == "sent"       ? sent
                                  : role == "assigned" ? assigned
                                                       : (sent || assigned);
        if (!role_matches) continue;
        if (!params.include_terminal && proto::is_terminal(record->status)) continue;
        out.push_back(std::move(*record));
    }
    return out;
}

namespace {

ControlError not_sender(const TaskRecord& r, const std::string& caller) {
    return {proto::ControlCode::forbidden,
            "task " + r.task_id + " was submitted by session " + r.sender_id +
                "; only that session may answer or cancel it, and you are session " + caller + "."};
}

// Opens, locks and loads: the start of every change.
Result<Locked> open_locked(const std::string& path, const std::string& id) {
    auto db = database(path);
    if (!db) return std::unexpected(db.error());
    if (auto b = begin(*db); !b) return std::unexpected(b.error());
    auto record = load(*db, id);
    // No RollbackGuard exists yet at this stage, so the lock is released here.
    if (!record) {
        db->rollback_if_open();
        return std::unexpected(record.error());
    }
    return Locked{std::move(*db), std::move(*record)};
}

// On failure the transaction is left open for the caller's guard. Only the record is moved out, so
// the guard's reference to the connection stays valid.
Result<TaskRecord> finish(Locked& locked) {
    if (auto s = save(locked.db, locked.record); !s) return std::unexpected(s.error());
    if (auto c = commit(locked.db); !c) return std::unexpected(c.error());
    return std::move(locked.record);
}

}  // namespace

Result<TaskRecord> answer(const std::string& path, const proto::TaskAnswerParams& params) {
    if (proto::unicode::trim(params.text).empty() || params.text.size() > max_answer_bytes) {
        return std::unexpected(bad_request("a task answer must contain 1\u201365536 bytes"));
    }
    if (auto ok = check_identity(params.task_id); !ok) return std::unexpected(ok.error());
    auto locked = open_locked(path, params.task_id);
    if (!locked) return std::unexpected(locked.error());
    RollbackGuard guard{locked->db};
    auto& r = locked->record;
    if (params.caller_id != r.sender_id) return std::unexpected(not_sender(r, params.caller_id));
    if (proto::is_terminal(r.status))
        return std::unexpected(terminal_error(r, "be answered or cancelled"));
    // Revision and status change before push_update, which copies both into the log entry. A
    // blocked task at revision 3 becomes acknowledged at 4, and the entry says the same; a task
    // still awaiting acknowledgement keeps that status.
    ++r.revision;
    if (r.status == TaskStatus::blocked) r.status = TaskStatus::acknowledged;
    push_update(r, "answer", params.caller_id, params.text);
    return finish(*locked);
}

Result<TaskRecord> cancel(const std::string& path, const proto::TaskCancelParams& params) {
    if (params.reason && params.reason->size() > max_reason_bytes) {
        return std::unexpected(bad_request("cancel reason exceeds 16384 bytes"));
    }
    if (auto ok = check_identity(params.task_id); !ok) return std::unexpected(ok.error());
    auto locked = open_locked(path, params.task_id);
    if (!locked) return std::unexpected(locked.error());
    RollbackGuard guard{locked->db};
    auto& r = locked->record;
    if (params.caller_id != r.sender_id) return std::unexpected(not_sender(r, params.caller_id));
    if (proto::is_terminal(r.status))
        return std::unexpected(terminal_error(r, "be answered or cancelled"));
    ++r.revision;
    r.status = TaskStatus::cancelled;
    // The reason replaces any earlier result; without one, the result is cleared.
    r.result = params.reason;
    push_update(r, "cancel", params.caller_id, params.reason);
    return finish(*locked);
}

Result<TaskRecord> report(const std::string& path, const proto::TaskReportParams& params) {
    if (params.result && params.result->size() > max_result_bytes) {
        return std::unexpected(bad_request("task result exceeds 16384 bytes"));
    }
    auto locked = open_locked(path, params.task_id);
    if (!locked) return std::unexpected(locked.error());
    RollbackGuard guard{locked->db};
    auto& r = locked->record;
    if (params.caller_id != r.session_id) {
        return std::unexpected(ControlError{
            proto::ControlCode::forbidden,
            "task " + r.task_id + " is assigned to session " + r.session_id +
                "; only that session may acknowledge or finish it, and you are session " +
                params.caller_id + "."});
    }
    const TaskStatus next = params.status;
    if (next == TaskStatus::awaiting_acknowledgement) {
        return std::unexpected(bad_request("a task cannot return to unacknowledged"));
    }
    // An exact repeat changes nothing, so a retried report is harmless.
    if (next == r.status && params.result == r.result) return std::move(r);
    // Must follow the repeat check above: reporting completed again with the same result succeeds
    // with the revision unchanged, while a different result is refused here.
    if (proto::is_terminal(r.status))
        return std::unexpected(terminal_error(r, "be reported again"));
    // Going straight from awaiting_acknowledgement to completed is refused; acknowledged has to be
    // reported first, even for a blocker.
    if (r.status == TaskStatus::awaiting_acknowledgement && next != TaskStatus::acknowledged) {
        return std::unexpected(
            ControlError{proto::ControlCode::task_not_acknowledged,
                         "acknowledge this task before reporting progress or completion"});
    }
    // Whitespace does not count as evidence; non-terminal reports may leave the result out.
    if (proto::is_terminal(next) && proto::unicode::trim(params.result.value_or("")).empty()) {
        return std::unexpected(bad_request("a terminal task report requires result evidence"));
    }
    // Compared before r.status is overwritten: acknowledged reported again with a new result is
    // "progress", acknowledged to blocked is "status".
    const char* kind = next == r.status ? "progress" : "status";
    r.status = next;
    r.result = params.result;
    ++r.revision;
    push_update(r, kind, params.caller_id, params.result);
    return finish(*locked);
}

// Reloads the record under the lock, so a report that arrived while the message was being
// delivered is kept. It raises the revision but adds no update entry; with nothing in between, a
// new task goes from revision 0 to 1.
Result<TaskRecord> record_delivery(const std::string& path, const std::string& id,
                                   const std::string& outcome) {
    auto locked = open_locked(path, id);
    if (!locked) return std::unexpected(locked.error());
    RollbackGuard guard{locked->db};
    locked->record.delivery = outcome;
    ++locked->record.revision;
    return finish(*locked);
}

void push_update(TaskRecord& record, std::string kind, const std::string& by,
                 std::optional<std::string> text) {
    record.updates.push_back(
        proto::TaskUpdate{std::move(kind), by, record.status, std::move(text), record.revision});
    // Drops the oldest entries, so being one above max_updates erases just the first. The log then
    // no longer starts at the first change, though revision keeps counting.
    if (record.updates.size() > max_updates) {
        record.updates.erase(record.updates.begin(),
                             record.updates.begin() +
                                 static_cast<std::ptrdiff_t>(record.updates.size() - max_updates));
    }
}

ControlError terminal_error(const TaskRecord& record, std::string_view phrase) {
    return {proto::ControlCode::task_terminal,
            "task " + record.task_id + " already ended as " +
                std::string(status_name(record.status)) + "; its result is final, so it cannot " +
                std::string(phrase) + ". Nothing more is needed for this task."};
}

}  // namespace pemu::engine::control::tasks
