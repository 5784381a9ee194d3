/*
 * Answers the requests to list, create, update, delete and run schedules kept in an SQLite store.
 * Create, update and run-now do their reads and writes inside one Immediate transaction, so an
 * early return undoes all of it. The scheduler and the subscribers hear of a change only after it
 * is stored. The scheduler's shared state is touched under its own mutexes, one for the wake error
 * and one for the queue of manual runs.
 */
#include "pemu/engine/control/schedule_methods.hpp"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/schedules/store.hpp"

namespace pemu::engine::control {

namespace {

namespace store = schedules;

constexpr const char* count_rows = "SELECT COUNT(*) FROM schedules_v1";
constexpr const char* delete_row = "DELETE FROM schedules_v1 WHERE id=?1";

// A double holds whole milliseconds exactly up to 2^53, far beyond present dates, so the
// conversion loses nothing.
proto::DateMillis millis(std::int64_t at) { return proto::DateMillis(static_cast<double>(at)); }

// The time comes from the scheduler's clock, so due times worked out here and the scheduler's own
// share one source.
std::int64_t now_of(const HandlerContext& server) { return server.scheduler()->clock.wall_ms(); }

// A connection inside BEGIN IMMEDIATE that rolls back unless committed, so
// every refusal after the begin leaves the store as it was.
class Immediate {
  public:
    static std::expected<Immediate, proto::ControlError> begin(const HandlerContext& server) {
        auto db = store::database(schedules_path(server));
        if (!db) return std::unexpected(std::move(db.error()));
        // IMMEDIATE takes SQLite's write lock at the start rather than at the first write, so no
        // other writer can slip in between a read made here and the save that depends on it.
        if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(operations::storage_error());
        return Immediate(std::move(*db));
    }
    // Returning from begin moves the object, so the destructor also runs on the emptied source and
    // rollback_if_open has to accept that. Declaring the move also rules out copies, which leaves
    // one owner of the transaction.
    Immediate(Immediate&&) = default;
    ~Immediate() { db_.rollback_if_open(); }

    const sqlite::Connection& db() const { return db_; }
    store::Result<void> commit() {
        // After a failed COMMIT the transaction may still be open; the destructor then rolls it
        // back.
        if (!db_.exec("COMMIT")) return std::unexpected(operations::storage_error());
        return {};
    }

  private:
    explicit Immediate(sqlite::Connection db) : db_(std::move(db)) {}
    sqlite::Connection db_;
};

store::Result<std::int64_t> stored_count(const sqlite::Connection& db) {
    sqlite::Statement s(db, count_rows);
    // COUNT(*) yields a row even for an empty table, so anything but SQLITE_ROW is a storage
    // failure.
    if (!s.ok() || s.step() != SQLITE_ROW) return std::unexpected(operations::storage_error());
    return s.integer(0);
}

// Announces a change and has the scheduler and the file-trigger thread read
// the store again.
void announce(const HandlerContext& server, const std::string& id) {
    // Call this only after the commit, since a reader woken earlier would still find the old rows.
    publish_schedule(server, id);
    server.scheduler()->poke();
}

}  // namespace

MethodResult schedule_list(const HandlerContext& server) {
    auto db = store::database(schedules_path(server));
    if (!db) return std::unexpected(std::move(db.error()));
    auto records = store::load_all(*db);
    if (!records) return std::unexpected(std::move(records.error()));
    proto::ScheduleListResult result;
    result.schedules = std::move(*records);
    Scheduler& scheduler = *server.scheduler();
    {
        // Held just long enough to copy the error; encoding happens after the lock is released.
        std::lock_guard lock(scheduler.wake_error_mutex);
        result.wake_helper_error = scheduler.wake_error;
    }
    return encode(result);
}

MethodResult schedule_create(const HandlerContext& server, const proto::ScheduleSpec& params) {
    proto::ScheduleSpec spec = params;
    const std::int64_t now = now_of(server);
    auto due = store::validate(spec, now, server.environment().home);
    if (!due) return std::unexpected(std::move(due.error()));
    // The folder is read before the write lock is taken.
    auto baseline = store::files::baseline(spec.when);
    if (!baseline) return std::unexpected(std::move(baseline.error()));

    proto::ScheduleRecord record;
    record.id = store::random_id();
    record.spec = std::move(spec);
    record.created_at = millis(now);
    // The outer result says whether the spec was accepted, the inner one whether it has a due time
    // at all; without one next_due stays empty.
    if (*due) record.next_due = millis(**due);

    auto tx = Immediate::begin(server);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto count = stored_count(tx->db());
    if (!count) return std::unexpected(std::move(count.error()));
    // Counting inside the transaction keeps the limit exact: two creates at one below it cannot
    // both pass, because the second counts only after the first has finished.
    if (*count >= max_schedules)
        return fail(proto::ControlCode::schedule_storage_full,
                    "too many schedules; delete one first");
    if (auto saved = store::save(tx->db(), record); !saved)
        return std::unexpected(std::move(saved.error()));
    // The files already present are stored as handled in the same transaction, so the schedule
    // never becomes visible without them.
    if (*baseline) {
        if (auto saved = store::files::save_handled(tx->db(), record.id, **baseline); !saved)
            return std::unexpected(std::move(saved.error()));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    announce(server, record.id);
    return encode(record);
}

MethodResult schedule_update(const HandlerContext& server,
                             const proto::ScheduleUpdateParams& params) {
    proto::ScheduleSpec spec = params.spec;
    const std::int64_t now = now_of(server);
    auto due = store::validate(spec, now, server.environment().home);
    if (!due) return std::unexpected(std::move(due.error()));
    auto baseline = store::files::baseline(spec.when);
    if (!baseline) return std::unexpected(std::move(baseline.error()));

    auto tx = Immediate::begin(server);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Loaded under the write lock, so the revision raised below is the latest and no concurrent
    // update is lost.
    auto loaded = store::load(tx->db(), params.id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    proto::ScheduleRecord record = std::move(*loaded);

    if (*baseline) {
        // An enabled watch left as it was keeps what it already handled;
        // any other change starts again from the files present now.
        const bool unchanged =
            record.spec.when == spec.when && record.spec.enabled && spec.enabled;
        // Switching a watch off and later on again counts as a change both times, so files that
        // arrived while it was off are recorded as handled.
        if (!unchanged) {
            if (auto saved = store::files::save_handled(tx->db(), record.id, **baseline); !saved)
                return std::unexpected(std::move(saved.error()));
        }
    } else if (auto forgot = store::files::forget_handled(tx->db(), record.id); !forgot) {
        return std::unexpected(std::move(forgot.error()));
    }

    // This must follow the comparison above, which still needs the old spec.
    record.spec = std::move(spec);
    // Cleared first, so that a new spec without a due time does not keep the old one.
    record.next_due.reset();
    if (*due) record.next_due = millis(**due);
    record.revision += 1;
    if (auto saved = store::save(tx->db(), record); !saved)
        return std::unexpected(std::move(saved.error()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    announce(server, record.id);
    return encode(record);
}

MethodResult schedule_delete(const HandlerContext& server, const proto::ScheduleIdParams& params) {
    auto db = store::database(schedules_path(server));
    if (!db) return std::unexpected(std::move(db.error()));
    sqlite::Statement s(*db, delete_row);
    s.bind(1, params.id);
    if (!s.ok() || s.step() != SQLITE_DONE) return std::unexpected(operations::storage_error());
    // Read before forget_handled runs, because sqlite3_changes reports the latest delete on the
    // connection. Deleting an unknown id still ends in SQLITE_DONE, so this count alone tells
    // whether the schedule existed.
    const bool deleted = sqlite3_changes(db->get()) > 0;
    // A handled set without its schedule is removed too.
    if (auto forgot = store::files::forget_handled(*db, params.id); !forgot)
        return std::unexpected(std::move(forgot.error()));
    if (!deleted) return fail(proto::ControlCode::not_found, "schedule");
    announce(server, params.id);
    return json::Value(json::Object{});
}

// Records a manual run in the schedule's history and queues it; next_due is left alone, so the
// regular timing goes on as before.
MethodResult schedule_run_now(const HandlerContext& server,
                              const proto::ScheduleIdParams& params) {
    const std::int64_t now = now_of(server);
    auto tx = Immediate::begin(server);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto loaded = store::load(tx->db(), params.id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    proto::ScheduleRecord record = std::move(*loaded);
    proto::ScheduleRun run;
    run.due_at = millis(now);
    run.fired_at = millis(now);
    run.outcome = proto::ScheduleOutcome::manual;
    store::push_run(record, std::move(run));
    record.revision += 1;
    if (auto saved = store::save(tx->db(), record); !saved)
        return std::unexpected(std::move(saved.error()));
    // The run is queued only once it is stored; a failed commit leaves nothing for the scheduler
    // to start.
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    publish_schedule(server, record.id);
    // The scheduler thread starts queued runs; its due times are unchanged,
    // so it is woken rather than poked.
    Scheduler& scheduler = *server.scheduler();
    {
        std::lock_guard lock(scheduler.state_mutex);
        // The queue gets a copy that already holds the new run and revision; the record itself is
        // still needed for the reply.
        scheduler.state.manual.emplace_back(record, now);
    }
    // Notified after the mutex is released, so the woken thread does not have to wait for it here.
    scheduler.changed.notify_all();
    return encode(record);
}

}  // namespace pemu::engine::control
