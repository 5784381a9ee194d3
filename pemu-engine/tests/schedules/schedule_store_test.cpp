/*
 * Tests how schedules are checked and stored: the SQLite tables, saving and loading records, the
 * limits on a new schedule, and the set of files a file trigger has already dealt with. `validate`
 * tidies the spec it is given and returns the next due time, if there is one. `save`, `load` and
 * `load_all` work through the connection that `database` opens, and the tests read the same file
 * with the `sqlite3` tool so that the stored text is seen independently. `files::baseline` lists
 * what is in a folder now, in the same set type that `save_handled` stores.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "../store_lock.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::schedules {
namespace {

using proto::ControlError;
using proto::ScheduleWhen;

// 08:00 UTC in milliseconds, which puts the 09:00 of the default cron rule exactly one hour ahead.
constexpr std::int64_t now = 1'800'000'000'000;

// A spec that passes `validate` unchanged, so a test that alters one field knows the outcome comes
// from that field.
proto::ScheduleSpec spec(ScheduleWhen when = ScheduleWhen{ScheduleWhen::Cron{"0 9 * * *"}}) {
    proto::ScheduleSpec s;
    s.title = "Daily report";
    s.when = std::move(when);
    s.spawn.kind = proto::AgentKind("claude-code");
    s.spawn.cwd = "/work/project";
    s.spawn.initial_prompt = "Write the report.";
    return s;
}

// `created` is a parameter because `load_all` sorts by it.
proto::ScheduleRecord record(std::string id, double created, bool wake = false) {
    proto::ScheduleRecord r;
    r.id = std::move(id);
    r.spec = spec();
    r.spec.wake_mac = wake;
    r.created_at = proto::DateMillis(created);
    return r;
}

class ScheduleStore : public ::testing::Test {
  protected:
    std::string path() const { return dir / "schedules-v1.sqlite"; }
    // Runs the `sqlite3` tool in a process of its own, so it sees only what has been committed.
    // The query sits inside double quotes on the shell's command line and must not contain a
    // double quote, a backtick or a dollar sign. Errors are folded into the returned text.
    std::string sql(const std::string& query) {
        return pemu::test::run_shell("sqlite3 '" + path() + "' \"" + query + "\" 2>&1").out;
    }
    sqlite::Connection open() {
        auto db = database(path());
        // `EXPECT_TRUE` rather than `ASSERT_TRUE`, since the latter returns without a value and
        // this function must return a connection. After a failure the caller gets a default one.
        EXPECT_TRUE(db) << db.error().text();
        return db ? std::move(*db) : sqlite::Connection{};
    }
    pemu::test::TempDir dir{"pemu-schedules"};
};

TEST_F(ScheduleStore, DatabaseCreatesTheExactTablesOwnerOnly) {
    auto db = open();
    EXPECT_EQ(pemu::test::run_shell("stat -c %a '" + path() + "'").out, "600\n");
    // SQLite keeps the text of a `CREATE TABLE` as it was written, line breaks and indentation
    // included, so even reformatting the statement makes this fail.
    EXPECT_EQ(
        sql(".schema schedules_v1"),
        "CREATE TABLE schedules_v1 (\n        id TEXT PRIMARY KEY, record TEXT NOT NULL\n    );\n");
    EXPECT_EQ(sql(".schema schedule_power_v1"),
              "CREATE TABLE schedule_power_v1 (used INTEGER NOT NULL);\n");
    EXPECT_EQ(sql(".schema schedule_files_v1"),
              "CREATE TABLE schedule_files_v1 (\n            id TEXT PRIMARY KEY, handled TEXT NOT "
              "NULL\n        );\n");
    // For this table it is enough that it exists; the columns are not compared.
    EXPECT_NE(sql(".schema message_receipts_v1"), "");
}

TEST_F(ScheduleStore, SaveUpsertsAndMarksWakeOnce) {
    auto db = open();
    auto first = record("sched_0000000000000001", 5, true);
    ASSERT_TRUE(save(db, first));
    // The id stays the same, so the second `save` must replace the row, not add one.
    first.spec.title = "Second title";
    first.revision = 1;
    ASSERT_TRUE(save(db, first));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM schedules_v1"), "1\n");
    // Two saves with `wake_mac` set still leave a single marker row; the tool prints the count and
    // the value as `1|1`.
    EXPECT_EQ(sql("SELECT COUNT(*), MAX(used) FROM schedule_power_v1"), "1|1\n");
    EXPECT_EQ(load(db, first.id).value(), first);
    // The stored text is the compact record, keys in their fixed order.
    const auto text = sql("SELECT record FROM schedules_v1");
    EXPECT_TRUE(text.starts_with(
        R"({"id":"sched_0000000000000001","title":"Second title","when":{"kind":"cron")"))
        << text;
    // A next due time that is not set and an empty list of runs are left out of the text
    // altogether, not written as null or `[]`.
    EXPECT_EQ(text.find("nextDue"), std::string::npos);
    EXPECT_EQ(text.find("runs"), std::string::npos);

    pemu::test::TempDir other{"pemu-schedules-nowake"};
    auto plain = database(other / "schedules-v1.sqlite");
    ASSERT_TRUE(plain);
    // Needs a database of its own, because the first one already has the marker. Saving a schedule
    // that does not wake the Mac must leave the marker table empty.
    ASSERT_TRUE(save(*plain, record("sched_0000000000000002", 1)));
    EXPECT_EQ(pemu::test::run_shell("sqlite3 '" + (other / "schedules-v1.sqlite") +
                                    "' 'SELECT EXISTS(SELECT 1 FROM schedule_power_v1)'")
                  .out,
              "0\n");
}

TEST_F(ScheduleStore, LoadAllSortsAndSkipsDamagedRows) {
    auto db = open();
    // Saved out of order on purpose. Creation time decides first; `sched_a` and `sched_a2` share
    // the time 10, so the id settles their order.
    ASSERT_TRUE(save(db, record("sched_c", 30)));
    ASSERT_TRUE(save(db, record("sched_a", 10)));
    ASSERT_TRUE(save(db, record("sched_b", 20)));
    ASSERT_TRUE(save(db, record("sched_a2", 10)));
    // Written past `save`, since `save` could not produce such a row. `load_all` passes over it so
    // that one damaged row does not hide the rest, while `load` by id reports it as an internal
    // error, distinct from an id that is not there.
    sql("INSERT INTO schedules_v1 VALUES ('sched_bad', 'not json')");
    auto all = load_all(db);
    ASSERT_TRUE(all);
    std::vector<std::string> ids;
    for (const auto& r : *all) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"sched_a", "sched_a2", "sched_b", "sched_c"}));
    EXPECT_EQ(load(db, "sched_bad").error(),
              (ControlError{proto::ControlCode::internal, "invalid stored schedule"}));
    EXPECT_EQ(load(db, "sched_none").error(),
              (ControlError{proto::ControlCode::not_found, "schedule"}));
}

TEST(ScheduleRuns, KeepTheNewestTwenty) {
    auto r = record("sched_x", 1);
    // One more run than is kept: the run due at 1 drops off the front, leaving 2 to 21 with the
    // newest at the back.
    for (int i = 1; i <= 21; ++i) {
        proto::ScheduleRun run;
        run.due_at = proto::DateMillis(i);
        push_run(r, run);
    }
    ASSERT_EQ(r.runs.size(), 20U);
    EXPECT_EQ(r.runs.front().due_at.millis, 2);
    EXPECT_EQ(r.runs.back().due_at.millis, 21);
}

TEST(ScheduleIds, RandomAndWellFormed) {
    const auto a = random_id();
    const auto b = random_id();
    EXPECT_NE(a, b);
    // `regex_match` must cover the whole id, so anything beyond the 16 lower-case hex digits
    // fails.
    for (const auto& id : {a, b})
        EXPECT_TRUE(std::regex_match(id, std::regex("sched_[0-9a-f]{16}"))) << id;
}

TEST(ScheduleValidate, LimitsAndMessages) {
    // Cron times are worked out in the process's local zone, so it is pinned to UTC here. The C
    // library takes up the new value when `tzset` is called.
    pemu::test::EnvVar tz("TZ", "UTC");
    ::tzset();
    const auto bad = [](const char* m) { return ControlError{proto::ControlCode::bad_request, m}; };
    struct Case {
        std::string name;
        // Alters a fresh valid spec; an empty `error` means the result must still be accepted.
        std::function<void(proto::ScheduleSpec&)> change;
        std::optional<ControlError> error;
    };
    const std::string three_byte = "\u65e5";
    std::string title_201;
    // 67 characters of three bytes each make 201 bytes, one over the limit, which shows that the
    // title is counted in bytes and not in characters.
    for (int i = 0; i < 67; ++i) title_201 += three_byte;
    // Each limit is tried at its last allowed value and just past it. The long prompt is 1,048,578
    // bytes with its blank and line break yet passes, because only the trimmed 1,048,576 count.
    // The window limit is 7 × 24 × 3600 × 1000 = 604,800,000 ms.
    const Case cases[] = {
        {"200-byte title", [](auto& s) { s.title = std::string(200, 't'); }, std::nullopt},
        {"201-byte title", [](auto& s) { s.title = std::string(201, 't'); },
         bad("schedule title must contain 1\u2013200 bytes")},
        {"67 three-byte characters", [&](auto& s) { s.title = title_201; },
         bad("schedule title must contain 1\u2013200 bytes")},
        {"blank title", [](auto& s) { s.title = "  \t "; },
         bad("schedule title must contain 1\u2013200 bytes")},
        {"1 MiB prompt",
         [](auto& s) { s.spawn.initial_prompt = " " + std::string(1'048'576, 'p') + "\n"; },
         std::nullopt},
        {"prompt over 1 MiB", [](auto& s) { s.spawn.initial_prompt = std::string(1'048'577, 'p'); },
         bad("a schedule needs a prompt (initialPrompt) of at most 1 MiB")},
        {"blank prompt", [](auto& s) { s.spawn.initial_prompt = " \n"; },
         bad("a schedule needs a prompt (initialPrompt) of at most 1 MiB")},
        {"no prompt", [](auto& s) { s.spawn.initial_prompt.reset(); },
         bad("a schedule needs a prompt (initialPrompt) of at most 1 MiB")},
        {"blank folder", [](auto& s) { s.spawn.cwd = " "; },
         bad("a schedule needs a folder (cwd)")},
        {"parent", [](auto& s) { s.spawn.parent = proto::SessionId{"s_parent"}; },
         bad("a scheduled run cannot be a child of another session")},
        {"7-day window", [](auto& s) { s.catch_up_window_ms = 604'800'000; }, std::nullopt},
        {"longer window", [](auto& s) { s.catch_up_window_ms = 604'800'001; },
         bad("the catch-up window is at most 7 days")},
        {"once 60 s ago",
         [](auto& s) {
             // A time slightly in the past is tolerated: 60 seconds late is accepted and 91
             // seconds is refused.
             s.when = ScheduleWhen{ScheduleWhen::Once{proto::DateMillis(now - 60'000)}};
         },
         std::nullopt},
        {"once 91 s ago",
         [](auto& s) {
             s.when = ScheduleWhen{ScheduleWhen::Once{proto::DateMillis(now - 91'000)}};
         },
         bad("that time is in the past")},
        {"disabled once in the past",
         [](auto& s) {
             // About 25 hours late, yet accepted: the check against the clock applies only while
             // the schedule is enabled.
             s.when = ScheduleWhen{ScheduleWhen::Once{proto::DateMillis(now - 91'000'000)}};
             s.enabled = false;
         },
         std::nullopt},
        {"disabled bad cron",
         [](auto& s) {
             // Being disabled does not excuse a malformed rule; the cron text is still parsed.
             s.when = ScheduleWhen{ScheduleWhen::Cron{"61 * * * *"}};
             s.enabled = false;
         },
         bad("`61` is outside 0-59")},
        {"never", [](auto& s) { s.when = ScheduleWhen{ScheduleWhen::Cron{"0 0 31 2 *"}}; },
         bad("`0 0 31 2 *` never occurs")},
    };
    for (const auto& c : cases) {
        auto s = spec();
        c.change(s);
        // `validate` takes the spec by reference and may rewrite it, so each case starts from a
        // new one.
        auto r = validate(s, now, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        }
    }
    auto trimmed = spec();
    trimmed.title = "  Daily report  ";
    auto due = validate(trimmed, now, std::nullopt);
    ASSERT_TRUE(due);
    EXPECT_EQ(trimmed.title, "Daily report");
    EXPECT_EQ(*due, 1'800'003'600'000);  // 09:00 UTC after 08:00 UTC
    auto disabled = spec();
    disabled.enabled = false;
    // A disabled schedule is valid but has no due time: the call succeeds and holds an empty
    // optional.
    EXPECT_EQ(validate(disabled, now, std::nullopt).value(), std::nullopt);
    // Due times are whole milliseconds, so the fraction is cut off: now + 5.5 becomes now + 5.
    auto once = spec(ScheduleWhen{ScheduleWhen::Once{proto::DateMillis(now + 5.5)}});
    EXPECT_EQ(validate(once, now, std::nullopt).value(), now + 5);
    ::tzset();
}

// Holds a home folder with an `in` folder to watch, stocked with files that should count and files
// that should not.
class FileTrigger : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home.path() / "in" / "sub");
        // `.hidden.pdf` and `d.pdf.part` must never be reported, `b.PDF` tests that case is
        // ignored, and `sub/e.pdf` may appear only in a recursive listing.
        for (const char* f :
             {"a.pdf", "b.PDF", "c.pdf", "notes.txt", ".hidden.pdf", "d.pdf.part", "sub/e.pdf"}) {
            pemu::test::write_file(home.path() / "in" / f, "x");
        }
    }
    proto::ScheduleSpec files_spec(std::optional<std::string> glob, bool recursive = false) {
        // The blanks and the `~` are deliberate: `validate` has to trim and expand them.
        return spec(ScheduleWhen{ScheduleWhen::Files{" ~/in ", std::move(glob), recursive}});
    }
    // Must stay above `home_folder`, which is initialised from it; members are initialised in the
    // order they are declared.
    pemu::test::TempDir home{"pemu-trigger-home"};
    // The daemon's home folder, which "~" stands for.
    std::optional<std::string> home_folder = home.path().string();
};

TEST_F(FileTrigger, ValidateNormalisesAndRefuses) {
    auto s = files_spec("  ");
    // `validate` changes `s` in place, and the checks below read the result from there. The second
    // call runs only to print the error if the first one failed.
    ASSERT_TRUE(validate(s, now, home_folder)) << validate(s, now, home_folder).error().text();
    const auto& trigger = std::get<ScheduleWhen::Files>(s.when.value);
    EXPECT_EQ(trigger.folder, home.path().string() + "/in");
    EXPECT_EQ(trigger.glob, std::nullopt);
    // The tidied spec must pass again unchanged. There is no due time, because files start this
    // kind of schedule and the clock does not.
    EXPECT_EQ(validate(s, now, home_folder).value(), std::nullopt);

    auto kept = files_spec(" *.pdf ");
    ASSERT_TRUE(files::validate_trigger(kept, home_folder));
    // Only a blank pattern is turned into none. Any other stays as the user typed it, blanks
    // included, although it has been parsed to find errors.
    EXPECT_EQ(std::get<ScheduleWhen::Files>(kept.when.value).glob, " *.pdf ");

    auto bad_glob = files_spec("a}b");
    EXPECT_EQ(
        validate(bad_glob, now, home_folder).error(),
        (ControlError{proto::ControlCode::bad_request, "the file pattern has an unmatched }"}));
    auto wake = files_spec(std::nullopt);
    wake.wake_mac = true;
    EXPECT_EQ(
        validate(wake, now, home_folder).error(),
        (ControlError{proto::ControlCode::bad_request,
                      "a file trigger cannot wake the Mac: files only arrive while it is awake"}));
    auto remote = files_spec(std::nullopt);
    remote.spawn.host = "host_1";
    EXPECT_EQ(validate(remote, now, home_folder).error(),
              (ControlError{
                  proto::ControlCode::bad_request,
                  "a file trigger watches a folder on this Mac, so its agent must run here too"}));
    auto home_itself = spec(ScheduleWhen{ScheduleWhen::Files{"~", std::nullopt, false}});
    EXPECT_EQ(validate(home_itself, now, home_folder).error().message,
              "watch a folder inside your home folder, not the home folder itself");
    // Other kinds pass untouched.
    auto cron = spec();
    // The copy shows that a cron spec comes through `validate_trigger` not just accepted but
    // unaltered.
    const auto before = cron;
    EXPECT_TRUE(files::validate_trigger(cron, home_folder));
    EXPECT_EQ(cron, before);
}

TEST_F(FileTrigger, BaselineHoldsTheMatchingFilesNow) {
    // `baseline` is given the full path here, in the form `validate` leaves behind, not `~/in`.
    const std::string folder = home.path().string() + "/in";
    auto top = files::baseline(ScheduleWhen{ScheduleWhen::Files{folder, "*.pdf", false}});
    ASSERT_TRUE(top);
    ASSERT_TRUE(*top);
    EXPECT_EQ(**top, (files::Handled{"a.pdf", "b.PDF", "c.pdf"}));
    // Without a pattern `notes.txt` counts too, and the recursive listing names files by their
    // path below the folder, as in `sub/e.pdf`.
    auto deep = files::baseline(ScheduleWhen{ScheduleWhen::Files{folder, std::nullopt, true}});
    ASSERT_TRUE(deep && *deep);
    EXPECT_EQ(**deep, (files::Handled{"a.pdf", "b.PDF", "c.pdf", "notes.txt", "sub/e.pdf"}));
    // A schedule without a folder is no error; the call succeeds with nothing to record.
    EXPECT_EQ(files::baseline(spec().when).value(), std::nullopt);
    EXPECT_EQ(
        files::baseline(ScheduleWhen{ScheduleWhen::Files{folder, "{x", false}}).error(),
        (ControlError{proto::ControlCode::bad_request, "the file pattern has an unmatched {"}));

    // With all permission bits off the folder exists but cannot be listed, a different failure
    // from the missing folder below. The bits are put back afterwards so that the folder can be
    // read and emptied again.
    const std::string locked = home.path().string() + "/in/sub";
    ::chmod(locked.c_str(), 0);
    if (::access(locked.c_str(), R_OK) != 0) {  // root reads it anyway
        auto refused =
            files::baseline(ScheduleWhen{ScheduleWhen::Files{locked, std::nullopt, false}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), (ControlError{proto::ControlCode::bad_request,
                                                 "cannot read the folder " + locked +
                                                     ": Permission denied (os error 13)"}));
    }
    ::chmod(locked.c_str(), 0700);
    auto missing =
        files::baseline(ScheduleWhen{ScheduleWhen::Files{folder + "/gone", std::nullopt, false}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "cannot read the folder " + folder + "/gone: No such file or directory (os error 2)");
}

TEST_F(ScheduleStore, HandledSetsAreStoredSorted) {
    auto db = open();
    // An id that was never saved gives an empty set, not an error.
    EXPECT_EQ(files::load_handled(db, "sched_f").value(), files::Handled{});
    ASSERT_TRUE(files::save_handled(db, "sched_f", {"sub/b.pdf", "a.pdf", "Z.pdf"}));
    // Sorted by byte value, so the capital `Z` comes before the small `a`. The fixed order makes
    // the same set always give the same text.
    EXPECT_EQ(sql("SELECT handled FROM schedule_files_v1 WHERE id='sched_f'"),
              R"(["Z.pdf","a.pdf","sub/b.pdf"])"
              "\n");
    ASSERT_TRUE(files::save_handled(db, "sched_f", {"b", "a"}));
    // The second save replaced the first set entirely; nothing from the earlier three names is
    // merged in.
    EXPECT_EQ(sql("SELECT COUNT(*), MIN(handled) FROM schedule_files_v1"), R"(1|["a","b"])"
                                                                           "\n");
    EXPECT_EQ(files::load_handled(db, "sched_f").value(), (files::Handled{"a", "b"}));
    // Valid JSON, but numbers where names belong. It is read as an empty set, unlike a damaged
    // schedule record, which `load` reports as an error.
    sql("UPDATE schedule_files_v1 SET handled='[1,2]'");
    EXPECT_EQ(files::load_handled(db, "sched_f").value(), files::Handled{});
    ASSERT_TRUE(files::forget_handled(db, "sched_f"));
    // Forgetting an id that is already gone succeeds as well, so callers need not check first.
    ASSERT_TRUE(files::forget_handled(db, "sched_f"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM schedule_files_v1"), "0\n");
}

TEST_F(ScheduleStore, AWriterBlockedByAnotherProcessGetsTheStorageError) {
    {
        // The inner scope closes this connection before the other process takes its lock. The
        // saved row is what the reader at the end must find.
        auto db = open();
        ASSERT_TRUE(save(db, record("sched_1", 1)));
    }
    pemu::test::StoreLockHolder holder(path());
    ASSERT_TRUE(holder.locked());
    // Opening must succeed while the lock is held; the tables already exist by now.
    auto db = open();
    const ControlError storage{
        proto::ControlCode::operation_storage_unavailable,
        "operation storage unavailable; inspect the original operation rather than "
        "retrying with a new identity"};
    // `BEGIN IMMEDIATE` asks for the write lock at once. Its failure proves that the lock is
    // really held, so the errors below come from it.
    EXPECT_FALSE(db.exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(save(db, record("sched_2", 2)).error(), storage);
    EXPECT_EQ(files::save_handled(db, "sched_1", {"a"}).error(), storage);
    // Readers still read.
    EXPECT_EQ(load_all(db).value().size(), 1U);
}

}  // namespace
}  // namespace pemu::engine::control::schedules
