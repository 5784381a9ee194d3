// The schedule methods of the real daemon over its socket, with the store
// read back by sqlite3: a refused create, update or run_now leaves the file
// as it was; the 501st schedule is refused; an update keeps what it must;
// a files schedule's handled set follows its trigger; run_now starts a run
// of a disabled schedule.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/test/command.hpp"

namespace pemu::engine::control::test {
namespace schedule_methods_test {
namespace {

namespace fs = std::filesystem;
namespace store = control::schedules;

// Wall-clock time, since a once trigger's `at` is an epoch time in milliseconds.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test talks to a running daemon over its socket and checks the result twice: in the reply,
// and in the SQLite file as a separate sqlite3 process reads it. The helpers build request JSON as
// text, so a test can also send parameters that are incomplete or out of range.
class ScheduleMethods : public DaemonTest {
  protected:
    ScheduleMethods() : DaemonTest("pemu-schedm") {}

    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";
    fs::path inbox = root.path() / "inbox";

    // The folders and the fake agent's manifest must exist before the base SetUp, which starts the
    // daemon.
    void SetUp() override {
        fs::create_directories(support);
        // `replace` sets the mode to exactly owner-only, whatever the umask left on the new
        // folder.
        fs::permissions(support, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(project);
        fs::create_directories(inbox);
        write_fake_claude_manifest(manifests);
        DaemonTest::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
        options.env["FAKE_AGENT_SCREENS"] = "trust";
        // Nothing in these tests creates this socket, so no wake helper is ever reached.
        options.env["PEMU_WAKE_SOCKET"] = (root.path() / "no-helper.sock").string();
    }

    std::string store_path() const { return (support / store::file_name).string(); }

    // The whole store as sqlite3 dumps it: what a refused call must not change.
    std::string dump() {
        // The timeout lets sqlite3 wait up to 5 s for a lock the daemon holds instead of failing
        // at once as busy.
        return pemu::test::run_shell("sqlite3 -cmd '.timeout 5000' '" + store_path() + "' .dump").out;
    }
    // The query sits inside double quotes on a shell command line, so it must hold no double quote
    // or backtick, and no `$` before a name; the `$.` of a JSON path passes through unchanged.
    // Every row printed ends with a newline, and no row at all gives an empty string, which is how
    // callers tell a missing row from an empty value.
    std::string sql(const std::string& query) {
        return pemu::test::run_shell("sqlite3 -cmd '.timeout 5000' '" + store_path() + "' \"" + query + "\"").out;
    }

    // `when` and `extra` are pasted in as raw JSON, so `extra` must begin with its own comma. The
    // text starts with the object's brace: an update cuts that off with `substr(1)` and puts
    // `{"id":"...",` in front, which makes one flat object of the id and the definition.
    std::string spec(const std::string& title, const std::string& when,
                     const std::string& extra = "") {
        return R"({"title":)" + quoted(title) + R"(,"when":)" + when +
               R"(,"spawn":{"kind":"claude-code","cwd":)" + quoted(project.string()) +
               R"(,"initialPrompt":"run the nightly report"})" + extra + "}";
    }
    static std::string cron(const std::string& expr = "0 3 * * *") {
        return R"({"kind":"cron","expr":)" + quoted(expr) + "}";
    }
    // An empty `glob` leaves the key out altogether rather than sending an empty pattern.
    std::string files(const std::string& glob = "") {
        return R"({"kind":"files","folder":)" + quoted(inbox.string()) +
               (glob.empty() ? "" : R"(,"glob":)" + quoted(glob)) + "}";
    }

    std::string create(const std::string& params) {
        return text_of(control::test::member(ok("schedule.create", params), "id"));
    }
    // The raw column text, a JSON array of names with sqlite3's newline after it; empty when the
    // schedule has no row in that table.
    std::string handled(const std::string& id) {
        return sql("SELECT handled FROM schedule_files_v1 WHERE id='" + id + "'");
    }
};

// Empty for an answer that carries no error, so comparing with "" checks for success.
std::string code_of(const json::Value& answer) { return control::test::error_code(answer); }

TEST_F(ScheduleMethods, CreateListUpdateDeleteRoundTheStore) {
    EXPECT_EQ(json::to_text(ok("schedule.list", "{}")), R"({"schedules":[]})");

    const json::Value made = ok("schedule.create", spec("  Daily report  ", cron()));
    const std::string id = text_of(made.find("id"));
    // The prefix `sched_` is 6 characters, followed by 16 more.
    EXPECT_EQ(id.size(), 22u);
    // The title was sent with two spaces at each end; they are trimmed before it is stored.
    EXPECT_EQ(text_of(made.find("title")), "Daily report");
    EXPECT_EQ(json::to_text(*made.find("revision")), "0");
    ASSERT_NE(made.find("nextDue"), nullptr);
    // The store holds the very record the reply shows.
    const auto stored = json::parse(sql("SELECT record FROM schedules_v1 WHERE id='" + id + "'"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, made);

    // `null` parameters are accepted just as the empty object was above.
    const json::Value listed = ok("schedule.list", "null");
    ASSERT_EQ(listed.find("schedules")->as_array().size(), 1u);
    EXPECT_EQ(listed.find("schedules")->as_array()[0], made);

    // The update replaces the definition whole and keeps id, createdAt and runs.
    ASSERT_EQ(code_of(call("schedule.run_now", R"({"id":")" + id + R"("})")), "");
    // Taken after the run, so the comparison at the end shows that the update itself rewrote the
    // row.
    const std::string with_run = sql("SELECT record FROM schedules_v1");
    const json::Value updated =
        ok("schedule.update", R"({"id":")" + id + R"(",)" +
                                  spec("Hourly", cron("0 * * * *"), R"(,"enabled":false)").substr(1));
    EXPECT_EQ(text_of(updated.find("id")), id);
    EXPECT_EQ(text_of(updated.find("title")), "Hourly");
    EXPECT_EQ(*updated.find("createdAt"), *made.find("createdAt"));
    // Create gave revision 0; run_now and the update each added one.
    EXPECT_EQ(json::to_text(*updated.find("revision")), "2");
    EXPECT_EQ(updated.find("nextDue"), nullptr) << "a disabled schedule is never due";
    ASSERT_NE(updated.find("runs"), nullptr);
    EXPECT_EQ(updated.find("runs")->as_array().size(), 1u);
    EXPECT_NE(with_run, sql("SELECT record FROM schedules_v1"));

    EXPECT_EQ(json::to_text(ok("schedule.delete", R"({"id":")" + id + R"("})")), "{}");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM schedules_v1"), "0\n");
    // Deleting is not idempotent: a second delete of the same id is an error, and its message
    // names what was not found.
    const json::Value again = call("schedule.delete", R"({"id":")" + id + R"("})");
    EXPECT_EQ(code_of(again), "not_found");
    EXPECT_EQ(control::test::error_message(again), "schedule");
}

TEST_F(ScheduleMethods, RefusedCallsLeaveTheStoreUnchanged) {
    const std::string id = create(spec("Kept", cron()));
    const std::string before = dump();
    // Empty `params` sends the call with no parameters at all; a null `message` means that only
    // the code is checked.
    struct Case {
        const char* method;
        std::string params;
        const char* code;
        const char* message;
    };
    // Each case breaks one rule. A title of one space is empty once trimmed; minute 61 is outside
    // cron's 0 to 59; `at` lies 91 seconds back; an update with only a title lacks the trigger and
    // the spawn, which it must give whole; 604800001 ms is 7 days (7 * 86400000) plus one.
    const Case cases[] = {
        {"schedule.create", "", "bad_request", nullptr},
        {"schedule.create", spec(" ", cron()), "bad_request",
         "schedule title must contain 1\u2013200 bytes"},
        {"schedule.create", spec("Bad cron", cron("61 * * * *")), "bad_request", nullptr},
        {"schedule.create",
         spec("Past", R"({"kind":"once","at":)" + std::to_string(now_ms() - 91'000) + "}"),
         "bad_request", "that time is in the past"},
        {"schedule.update", R"({"id":")" + id + R"(","title":"partial"})", "bad_request", nullptr},
        {"schedule.update", R"({"id":"sched_0000000000000000",)" + spec("X", cron()).substr(1),
         "not_found", "schedule"},
        {"schedule.update",
         R"({"id":")" + id + R"(",)" + spec("X", cron(), R"(,"catchUpWindowMs":604800001)").substr(1),
         "bad_request", "the catch-up window is at most 7 days"},
        {"schedule.run_now", R"({"id":"sched_0000000000000000"})", "not_found", "schedule"},
        {"schedule.run_now", "{}", "bad_request", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const json::Value answer =
            call(c.method, c.params.empty() ? std::nullopt : std::optional(c.params));
        EXPECT_EQ(code_of(answer), c.code) << json::to_text(answer);
        if (c.message != nullptr) {
            EXPECT_EQ(control::test::error_message(answer), c.message);
        }
        // Compared after every case, so the trace names the very call that changed the store.
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(ScheduleMethods, TheFiveHundredAndFirstCreateIsRefusedUntilOneIsDeleted) {
    // One through the daemon, 498 written straight into the store, then the
    // daemon's 500th.
    ASSERT_FALSE(create(spec("First", cron())).empty());
    {
        auto db = store::database(store_path());
        ASSERT_TRUE(db) << db.error().message;
        // One transaction around all the inserts: they appear to the daemon together, at the
        // commit. The enclosing block then closes this connection before the daemon is asked to
        // write again.
        ASSERT_TRUE(db->exec("BEGIN"));
        for (int i = 0; i < 498; ++i) {
            proto::ScheduleRecord record;
            // Gives ids from 1000000000000000 to 1000000000000497 after the prefix: all distinct,
            // and 22 characters long like the daemon's own.
            record.id = "sched_" + std::to_string(1'000'000'000'000'000 + i);
            record.spec.title = "seeded";
            record.spec.when = {proto::ScheduleWhen::Cron{"0 3 * * *"}};
            record.spec.spawn.kind = proto::AgentKind("claude-code");
            record.spec.spawn.cwd = project.string();
            record.spec.spawn.initial_prompt = "p";
            // Disabled and without a next due time, so none of the seeded schedules starts a run
            // during the test.
            record.spec.enabled = false;
            ASSERT_TRUE(store::save(*db, record));
        }
        ASSERT_TRUE(db->exec("COMMIT"));
    }
    const std::string last = create(spec("Five hundredth", cron()));
    const std::string before = dump();
    const json::Value refused = call("schedule.create", spec("One too many", cron()));
    EXPECT_EQ(code_of(refused), "schedule_storage_full");
    EXPECT_EQ(control::test::error_message(refused), "too many schedules; delete one first");
    EXPECT_EQ(dump(), before);
    // Back to 499, so the next create fits and the final count is 500 again.
    ok("schedule.delete", R"({"id":")" + last + R"("})");
    EXPECT_FALSE(create(spec("Room again", cron())).empty());
    EXPECT_EQ(sql("SELECT COUNT(*) FROM schedules_v1"), "500\n");
}

TEST_F(ScheduleMethods, AFilesScheduleHandledSetFollowsItsTrigger) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // schedule is created. Files present at creation count as handled already.
    std::ofstream(inbox / "old.txt") << "x";
    const std::string id = create(spec("Inbox", files()));
    EXPECT_EQ(handled(id), "[\"old.txt\"]\n");
    std::ofstream(inbox / "new.txt") << "y";
    // The names are stored in sorted order, not in order of arrival.
    const std::string both = "[\"new.txt\",\"old.txt\"]\n";
    const auto update = [&](const std::string& title, const std::string& when,
                            const std::string& extra = "") {
        ok("schedule.update", R"({"id":")" + id + R"(",)" + spec(title, when, extra).substr(1));
    };
    // A new title alone keeps what was handled.
    update("Inbox renamed", files());
    EXPECT_EQ(handled(id), "[\"old.txt\"]\n");
    // A new pattern starts again from the files present now.
    update("Inbox", files("*.txt"));
    EXPECT_EQ(handled(id), both);
    // Disabling, and any update while disabled, rescans too.
    std::ofstream(inbox / "third.txt") << "z";
    // The trigger is the same as in the update before, so only the disabling can account for the
    // rescan.
    update("Inbox", files("*.txt"), R"(,"enabled":false)");
    EXPECT_NE(handled(id).find("third.txt"), std::string::npos);
    // Another kind of trigger drops the set; deleting drops both rows.
    update("Inbox", cron());
    // An empty string, not an empty line: the row itself is gone.
    EXPECT_EQ(handled(id), "");
    // A files trigger again, so that the delete has a handled row to remove.
    update("Inbox", files());
    ok("schedule.delete", R"({"id":")" + id + R"("})");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM schedule_files_v1"), "0\n");
}

TEST_F(ScheduleMethods, RunNowStartsADisabledScheduleAndLeavesItDisabled) {
    control::test::Client subscriber(socket);
    // Subscribed before the create, so that its announcement cannot be missed.
    subscribe(subscriber, "schedule.updated");
    const json::Value made = ok("schedule.create", spec("Manual", cron(), R"(,"enabled":false)"));
    const std::string id = text_of(made.find("id"));
    const json::Value ran = ok("schedule.run_now", R"({"id":")" + id + R"("})");
    ASSERT_NE(ran.find("runs"), nullptr);
    // A reference into `ran`, which must stay alive while it is used.
    const json::Value& manual = ran.find("runs")->as_array().back();
    EXPECT_EQ(text_of(manual.find("outcome")), "manual");
    // A manual run answers to no planned time, so its due time is the moment it fired.
    EXPECT_EQ(*manual.find("dueAt"), *manual.find("firedAt"));
    EXPECT_EQ(json::to_text(*ran.find("enabled")), "false");
    EXPECT_EQ(ran.find("nextDue"), nullptr);
    // Each change is announced with the schedule's id.
    for (int i = 0; i < 2; ++i) {
        const auto event = next_event(subscriber, [&](const json::Value& e) {
            return json::to_text(e).find(R"("id":")" + id + R"(")") != std::string::npos;
        });
        EXPECT_TRUE(event) << "change " << i << " was not announced";
    }
    // The run starts the agent with the prompt and records its session.
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            // Opened afresh on every poll. Until the agent has created its log the read gives an
            // empty string, and the wait goes on.
            std::ifstream in(agent_log);
            const std::string log((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            return log.find("submit: run the nightly report") != std::string::npos;
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            // While the run has no session yet, json_extract gives NULL, which sqlite3 prints as
            // an empty line.
            return sql("SELECT json_extract(record,'$.runs[0].sessionId') FROM schedules_v1") !=
                   "\n";
        },
        std::chrono::seconds(60)));
    // SQLite extracts a JSON false as the integer 0.
    EXPECT_EQ(sql("SELECT json_extract(record,'$.enabled') FROM schedules_v1"), "0\n");
}

}  // namespace
}  // namespace schedule_methods_test
}  // namespace pemu::engine::control::test
