/*
 * Keeps schedules in SQLite, each as serialized text under its id, with a second table for the set
 * of file paths a schedule has already handled. A connection comes from database(), which creates
 * the tables that the other functions query, so it has to run first. validate() checks a spec and
 * tidies it in place, and through validate_trigger() does the same for a file trigger, so it
 * belongs before save(). Storage failures, bad requests and missing ids come back as error values
 * of different codes.
 */
#include "pemu/engine/schedules/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdlib>
#include <random>

#include "pemu/engine/schedules/file_trigger.hpp"
#include "pemu/engine/schedules/schedule.hpp"
#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/engine/store/operation_storage.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control::schedules {

namespace {

// IF NOT EXISTS lets this batch run at every open without touching existing rows. The record
// column holds the whole schedule as text, so a new field in the record needs no new column.
constexpr const char* tables_batch =
    "CREATE TABLE IF NOT EXISTS schedules_v1 (\n"
    "        id TEXT PRIMARY KEY, record TEXT NOT NULL\n"
    "    );\n"
    "    CREATE TABLE IF NOT EXISTS schedule_power_v1 (used INTEGER NOT NULL);";
constexpr const char* files_batch =
    "CREATE TABLE IF NOT EXISTS schedule_files_v1 (\n"
    "            id TEXT PRIMARY KEY, handled TEXT NOT NULL\n"
    "        );";
constexpr const char* select_one = "SELECT record FROM schedules_v1 WHERE id=?1";
constexpr const char* select_all = "SELECT record FROM schedules_v1";
// The row is inserted just while the table is empty, so saving many waking schedules leaves a
// single row. No statement here deletes it: the mark outlives the schedule that set it.
constexpr const char* mark_power =
    "INSERT INTO schedule_power_v1 SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schedule_power_v1)";
constexpr const char* upsert =
    "INSERT INTO schedules_v1 (id, record) VALUES (?1, ?2)\n"
    "         ON CONFLICT(id) DO UPDATE SET record=excluded.record";
constexpr const char* select_handled = "SELECT handled FROM schedule_files_v1 WHERE id=?1";
constexpr const char* upsert_handled =
    "INSERT INTO schedule_files_v1 (id, handled) VALUES (?1, ?2)\n"
    "         ON CONFLICT(id) DO UPDATE SET handled=excluded.handled";
constexpr const char* delete_handled = "DELETE FROM schedule_files_v1 WHERE id=?1";

proto::ControlError bad_request(std::string message) {
    return {proto::ControlCode::bad_request, std::move(message)};
}

// For statements that return no rows. A failed prepare, an error code and an unexpected row all
// give false.
bool run(sqlite::Statement& s) { return s.ok() && s.step() == SQLITE_DONE; }

}  // namespace

Result<sqlite::Connection> database(const std::string& path) {
    auto db = message_delivery::open(path);
    if (!db) return db;
    if (!db->exec(tables_batch) || !db->exec(files_batch))
        return std::unexpected(operations::storage_error());
    return db;
}

// An absent id gives not_found, while a row that cannot be parsed gives an internal error.
// load_all() differs here: it skips such a row and goes on.
Result<proto::ScheduleRecord> load(const sqlite::Connection& db, const std::string& id) {
    sqlite::Statement s(db, select_one);
    s.bind(1, id);
    const int rc = s.step();
    if (rc == SQLITE_DONE)
        return std::unexpected(proto::ControlError{proto::ControlCode::not_found, "schedule"});
    if (rc != SQLITE_ROW) return std::unexpected(operations::storage_error());
    auto text = s.text(0);
    if (!text) return std::unexpected(operations::storage_error());
    auto record = record::read_bytes<proto::ScheduleRecord>(*text);
    if (!record)
        return std::unexpected(
            proto::ControlError{proto::ControlCode::internal, "invalid stored schedule"});
    return std::move(*record);
}

Result<std::vector<proto::ScheduleRecord>> load_all(const sqlite::Connection& db) {
    sqlite::Statement s(db, select_all);
    if (!s.ok()) return std::unexpected(operations::storage_error());
    std::vector<proto::ScheduleRecord> out;
    while (true) {
        const int rc = s.step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(operations::storage_error());
        auto text = s.text(0);
        if (!text) return std::unexpected(operations::storage_error());
        // One unreadable schedule must not hide the others.
        if (auto record = record::read_bytes<proto::ScheduleRecord>(*text))
            out.push_back(std::move(*record));
    }
    // Oldest first. The sort is stable, so schedules with equal creation times keep the order in
    // which the query returned them. std::strong_order is a total order even for floating-point
    // values, where a plain < would break the sort's precondition on NaN.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::strong_order(a.created_at.millis, b.created_at.millis) < 0;
    });
    return out;
}

Result<void> save(const sqlite::Connection& db, const proto::ScheduleRecord& record) {
    // The mark is written before the record, and no transaction is opened here. If the upsert
    // below then fails, the mark may already be stored.
    if (record.spec.wake_mac) {
        sqlite::Statement mark(db, mark_power);
        if (!run(mark)) return std::unexpected(operations::storage_error());
    }
    const std::string text = record::write_text(record);
    sqlite::Statement s(db, upsert);
    s.bind(1, record.id).bind(2, text);
    if (!run(s)) return std::unexpected(operations::storage_error());
    return {};
}

void push_run(proto::ScheduleRecord& record, proto::ScheduleRun run) {
    record.runs.push_back(std::move(run));
    // New runs go to the back, so trimming the front drops the oldest. The difference is computed
    // rather than erasing one entry, so a record that arrives with three runs too many is also cut
    // down to max_runs.
    if (record.runs.size() > max_runs) {
        record.runs.erase(
            record.runs.begin(),
            record.runs.begin() + static_cast<std::ptrdiff_t>(record.runs.size() - max_runs));
    }
}

// Returns the first due time, or an empty optional for a disabled schedule. The spec may be
// changed even when an error is returned, because the title is trimmed before the checks.
Result<std::optional<std::int64_t>> validate(proto::ScheduleSpec& spec, std::int64_t now,
                                             const std::optional<std::string>& home) {
    spec.title = std::string(proto::unicode::trim(spec.title));
    // The limit counts bytes, not characters: a title of 100 two-byte letters such as "é" already
    // has 200 bytes.
    if (spec.title.empty() || spec.title.size() > max_title_bytes) {
        return std::unexpected(bad_request("schedule title must contain 1\u2013200 bytes"));
    }
    const auto prompt = proto::unicode::trim(spec.spawn.initial_prompt.value_or(""));
    if (prompt.empty() || prompt.size() > max_prompt_bytes) {
        return std::unexpected(
            bad_request("a schedule needs a prompt (initialPrompt) of at most 1 MiB"));
    }
    if (proto::unicode::trim(spec.spawn.cwd).empty()) {
        return std::unexpected(bad_request("a schedule needs a folder (cwd)"));
    }
    if (spec.spawn.parent) {
        return std::unexpected(bad_request("a scheduled run cannot be a child of another session"));
    }
    if (spec.catch_up_window_ms > max_catch_up_window_ms) {
        return std::unexpected(bad_request("the catch-up window is at most 7 days"));
    }
    // This can rewrite the trigger's folder and glob, so it runs before the due time is worked out
    // from spec.when.
    if (auto checked = files::validate_trigger(spec, home); !checked)
        return std::unexpected(checked.error());
    // Just an enabled one-time schedule is held to this. A disabled one may keep a time that has
    // passed, so an old schedule can still be edited or switched off.
    if (const auto* once = std::get_if<proto::ScheduleWhen::Once>(&spec.when.value);
        once && spec.enabled) {
        // Near the lower limit nothing lies further back, so nothing is refused.
        std::int64_t earliest = 0;
        const bool wrapped = __builtin_sub_overflow(now, once_past_slack_ms, &earliest);
        // The comparison is strict: a time exactly once_past_slack_ms before now is still
        // accepted.
        if (!wrapped && schedule::instant_of(once->at) < earliest) {
            return std::unexpected(bad_request("that time is in the past"));
        }
    }
    // Worked out for disabled schedules too, so that an invalid timing rule is refused now and not
    // when the schedule is switched on.
    auto due = schedule::first_due(spec.when, now);
    if (!due) return std::unexpected(bad_request(due.error()));
    if (!spec.enabled) return std::optional<std::int64_t>{};
    return *due;
}

// Gives "sched_" followed by eight random bytes in hex, so 16 digits. Uniqueness rests on the 64
// random bits; nothing is checked against stored ids.
std::string random_id() {
    unsigned char bytes[8];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        // The system source failing is next to impossible; an id must still be unique.
        std::random_device device;
        // The clock count is mixed in so that the seed still varies between calls if random_device
        // yields repeating values.
        std::seed_seq seed{
            device(), device(),
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        std::mt19937_64 fallback(seed);
        const std::uint64_t v = fallback();
        // Takes the lowest byte first: 0x0102030405060708 gives bytes[0] = 0x08 and bytes[7] =
        // 0x01.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    std::string id = "sched_";
    platform::append_hex(id, bytes);
    return id;
}

namespace files {

Result<Handled> load_handled(const sqlite::Connection& db, const std::string& id) {
    sqlite::Statement s(db, select_handled);
    s.bind(1, id);
    const int rc = s.step();
    // No row means that nothing has been handled yet, which is a normal state and not an error.
    if (rc == SQLITE_DONE) return Handled{};
    if (rc != SQLITE_ROW) return std::unexpected(operations::storage_error());
    auto text = s.text(0);
    if (!text) return std::unexpected(operations::storage_error());
    // A damaged set reads as empty: the folder's files then count as new.
    auto paths = record::read_bytes<std::vector<std::string>>(*text);
    if (!paths) return Handled{};
    return Handled(paths->begin(), paths->end());
}

// The stored row is replaced as a whole, so the caller must pass the complete set and not just the
// newly handled paths.
Result<void> save_handled(const sqlite::Connection& db, const std::string& id,
                          const Handled& handled) {
    // A std::set is already in byte order.
    const std::vector<std::string> sorted(handled.begin(), handled.end());
    const std::string text = record::write_text(sorted);
    sqlite::Statement s(db, upsert_handled);
    s.bind(1, id).bind(2, text);
    if (!run(s)) return std::unexpected(operations::storage_error());
    return {};
}

// Deleting an id that has no row also ends in SQLITE_DONE, so this succeeds for schedules that
// never had a file trigger.
Result<void> forget_handled(const sqlite::Connection& db, const std::string& id) {
    sqlite::Statement s(db, delete_handled);
    s.bind(1, id);
    if (!run(s)) return std::unexpected(operations::storage_error());
    return {};
}

// Takes the files that match right now as the handled set. An empty optional means that the
// schedule has no file trigger; a trigger on a folder without matches gives a set that is present
// but empty.
Result<std::optional<Handled>> baseline(const proto::ScheduleWhen& when) {
    const auto* trigger = std::get_if<proto::ScheduleWhen::Files>(&when.value);
    if (trigger == nullptr) return std::optional<Handled>{};
    auto glob = file_trigger::Glob::parse(trigger->glob.value_or(""));
    if (!glob) return std::unexpected(bad_request(glob.error()));
    auto entries = file_trigger::scan(trigger->folder, trigger->recursive, *glob);
    if (!entries) {
        // Too many files gets its own message because the user can act on it; other scan errors
        // carry the folder and the error text.
        if (entries.error().too_many) {
            return std::unexpected(
                bad_request("the folder holds more than 20000 files; pick a smaller folder or "
                            "watch only its top level"));
        }
        return std::unexpected(
            bad_request("cannot read the folder " + trigger->folder + ": " + entries.error().text));
    }
    Handled handled;
    for (auto& e : *entries) handled.insert(std::move(e.path));
    return std::optional<Handled>{std::move(handled)};
}

// Schedules with another kind of trigger pass unchanged. For a file trigger the folder is replaced
// by the form validate_folder() returns, so later scans use that form and not the user's input.
Result<void> validate_trigger(proto::ScheduleSpec& spec, const std::optional<std::string>& home) {
    auto* trigger = std::get_if<proto::ScheduleWhen::Files>(&spec.when.value);
    if (trigger == nullptr) return {};
    auto folder = file_trigger::validate_folder(trigger->folder, home);
    if (!folder) return std::unexpected(bad_request(folder.error()));
    trigger->folder = platform::utf8::lossy(*folder);
    auto glob = file_trigger::Glob::parse(trigger->glob.value_or(""));
    if (!glob) return std::unexpected(bad_request(glob.error()));
    // A glob of mere white space is stored as absent, so both spellings of "no pattern" look alike
    // in the record.
    if (trigger->glob && proto::unicode::trim(*trigger->glob).empty()) trigger->glob.reset();
    if (spec.wake_mac) {
        return std::unexpected(
            bad_request("a file trigger cannot wake the Mac: files only arrive while it is awake"));
    }
    if (spec.spawn.host) {
        return std::unexpected(bad_request(
            "a file trigger watches a folder on this Mac, so its agent must run here too"));
    }
    return {};
}

}  // namespace files

}  // namespace pemu::engine::control::schedules
