// Ending and parking sessions through the real daemon's socket: kill,
// remove, archive and unarchive, hibernate and wake, seen from the
// session's own process as well as from its record.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace session_stop_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using pemu::test::DaemonRun;
using pemu::test::eventually;

using control::test::text_of;
using control::test::with_session;

using control::test::process_state;

// Ends, parks and revives sessions in a live daemon and checks the outcome from several sides: the
// answer, the record from listed(), and the operating system's view of the program's pid. Every
// test begins with spawn_reader(), whose pid lets process_state() watch the program without asking
// the daemon; state_file() adds what has reached the disk. Changes to the process are polled with
// eventually(), as it may outlive the answer, while a kill's recorded exit and a removal are read
// right after the answer and must be in place by then.
class SessionStop : public control::test::DaemonTest {
  protected:
    SessionStop() : DaemonTest("pemu-stop") {}

    // A session whose program writes its pid into a file, then echoes each
    // line it reads; answers the id and the program's pid.
    std::pair<std::string, pid_t> spawn_reader() {
        // The counter keeps two readers in one test apart: the first writes pid-1, the second
        // pid-2, so neither pid is read from the other's file.
        const fs::path pid_file = root.path() / ("pid-" + std::to_string(++spawned));
        // $$ is the pid of the shell itself, and the loop runs in that same shell, so this is the
        // process the tests watch. It sleeps in read between lines, and the got- prefix tells its
        // output from the terminal's echo of typed input.
        const std::string script = "echo $$ > " + pid_file.string() +
                                   "; while read line; do echo got-$line; done";
        // Going through to_text makes the script a quoted and escaped JSON string.
        const json::Value record =
            ok("session.spawn", R"({"kind":"generic","cwd":"/","argv":["/bin/sh","-c",)" +
                                    json::to_text(json::Value(script)) + "]}");
        const std::string id = text_of(member(record, "id"));
        pid_t pid = 0;
        // The redirect creates the file before echo fills it, so an empty file fails the
        // extraction and is read again. This is an EXPECT because ASSERT cannot be used in a
        // function that returns a value; after a timeout the caller still gets a pair.
        EXPECT_TRUE(eventually([&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> pid) && pid > 1;
        }, 60s));
        return {id, pid};
    }

    // Returns the whole file as text for substring searches; a file that cannot be opened reads as
    // empty.
    std::string state_file() {
        std::ifstream in(support / "state.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    int spawned = 0;

    void expect_error(const json::Value& answer, std::string_view code, const std::string& message) {
        EXPECT_EQ(error_code(answer), code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), message) << json::to_text(answer);
    }
};

// Searches the status as JSON text, so it need not know how the exit details are nested. A missing
// record counts as not exited, and a record that is there must have a status, since the member is
// dereferenced unchecked.
bool exited(const std::optional<json::Value>& record) {
    if (!record) return false;
    return json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
}

TEST_F(SessionStop, KillEndsTheProcessKeepsTheRecordAndASecondKillFindsNothing) {
    const auto [id, pid] = spawn_reader();
    // Without this, the wait for the process to vanish would also pass for a pid that never ran.
    ASSERT_TRUE(process_state(pid));
    EXPECT_EQ(ok("session.kill", with_session(id)), json::Value(json::Object{}));
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }, 60s));
    const auto record = listed(id);
    ASSERT_TRUE(record) << "a killed session keeps its record";
    EXPECT_TRUE(exited(record)) << json::to_text(*record);
    // Nothing runs any more: the bare id, and the record stays as it was.
    expect_error(call("session.kill", with_session(id)), "not_found", id);
    // Compares the entire record, so a refused kill may not alter a single field of it.
    EXPECT_EQ(listed(id), record);
    expect_error(call("session.kill", with_session("s_00000000dead")), "not_found", "s_00000000dead");
}

// The daemon's own kill is never mistaken for the machine going down: the
// exit it records says the program was signalled, nothing more, whether the
// program was a plain command or a login shell that the hang-up ends.
TEST_F(SessionStop, AKilledProgramIsNotRecordedAsEndedByARestart) {
    const auto [reader, reader_pid] = spawn_reader();
    const std::string shell = spawn_shell();
    // Getting a pid back shows that the shell is up and taking input before it is killed.
    ASSERT_FALSE(shell_pid(shell, "shell-is").empty()) << screen_text(shell);
    for (const std::string& id : {reader, shell}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(ok("session.kill", with_session(id)), json::Value(json::Object{}));
        const auto record = listed(id);
        ASSERT_TRUE(exited(record));
        const std::string status = json::to_text(*member(*record, "status"));
        EXPECT_NE(status.find(R"("reason":"signaled")"), std::string::npos) << status;
        EXPECT_EQ(status.find(R"("systemRestart":true)"), std::string::npos) << status;
        // The search covers the whole state file, so on the second pass it checks both sessions. A
        // flag that is false or absent passes alike.
        EXPECT_EQ(state_file().find(R"("systemRestart":true)"), std::string::npos);
    }
}

TEST_F(SessionStop, RemoveDeletesTheRecordOfALiveOrEndedSession) {
    const auto [live, live_pid] = spawn_reader();
    const auto [ended, ended_pid] = spawn_reader();
    EXPECT_TRUE(ok("session.kill", with_session(ended)).if_object());

    control::test::Client events(socket);
    // Subscribes before the first removal so that neither event is missed. The reply to this line
    // is not read here; it stays in the stream for the loop below to skip.
    events.send_line(R"({"id":1,"method":"events.subscribe","params":{"kinds":["session.removed"]}})");
    for (const std::string& id : {live, ended}) {
        EXPECT_EQ(ok("session.remove", with_session(id)), json::Value(json::Object{}));
        EXPECT_FALSE(listed(id));
        EXPECT_EQ(state_file().find(id), std::string::npos) << "removal is on disk at once";
        expect_error(call("session.remove", with_session(id)), "not_found", id);
    }
    EXPECT_TRUE(eventually([&] { return !process_state(live_pid); }, 60s));

    std::vector<json::Value> removed;
    // Lines other than session.removed are passed over. A default Value ends the loop, so a
    // missing event fails the size check instead of waiting without end.
    while (removed.size() < 2) {
        const json::Value line = events.read_json(30s);
        if (line == json::Value()) break;
        if (text_of(member(line, "event")) == "session.removed") removed.push_back(*member(line, "params"));
    }
    ASSERT_EQ(removed.size(), 2U);
    // The live session was removed first, so its event comes first. Its params are compared whole:
    // an id and a reason, nothing else.
    EXPECT_EQ(removed[0], json::Value(json::Object{{"id", json::Value(live)},
                                                   {"reason", json::Value(std::string("released"))}}));
    EXPECT_EQ(text_of(member(removed[1], "id")), ended);
}

TEST_F(SessionStop, ArchiveStopsTheSessionAndUnarchiveOnlyClearsTheMark) {
    const auto [id, pid] = spawn_reader();
    EXPECT_EQ(ok("session.archive", with_session(id)), json::Value(json::Object{}));
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }, 60s));
    auto record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_NE(member(*record, "archivedAt"), nullptr) << json::to_text(*record);
    EXPECT_TRUE(exited(record));
    EXPECT_NE(state_file().find("archivedAt"), std::string::npos);

    EXPECT_EQ(ok("session.unarchive", with_session(id)), json::Value(json::Object{}));
    record = listed(id);
    ASSERT_TRUE(record);
    const json::Value* mark = member(*record, "archivedAt");
    // A cleared mark may be absent or an explicit null; both count as not archived.
    EXPECT_TRUE(mark == nullptr || *mark == json::Value(nullptr)) << json::to_text(*record);
    EXPECT_TRUE(exited(record)) << "unarchiving does not relaunch";
    // Not archived any more: nothing to clear, still fine.
    EXPECT_EQ(ok("session.unarchive", with_session(id)), json::Value(json::Object{}));

    expect_error(call("session.archive", with_session("s_00000000dead")), "not_found", "s_00000000dead");
    // The wording differs by method: unarchive answers with a sentence, archive with the bare id.
    expect_error(call("session.unarchive", with_session("s_00000000dead")), "not_found",
                 "no session s_00000000dead");
}

TEST_F(SessionStop, HibernateFreezesTheProcessAndWakeThawsIt) {
    const auto [id, pid] = spawn_reader();
    // The holder answers once the session has taken a line.
    type(id, "before");
    ASSERT_TRUE(eventually([&] { return screen_text(id).find("got-before") != std::string::npos; },
                           60s));
    // S is a sleeping process, here the shell blocked in read. Waiting for it first makes the
    // later T, a stopped process, a change that came with hibernating.
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'S'; }, 60s));
    EXPECT_EQ(ok("session.hibernate", with_session(id)), json::Value(json::Object{}));
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }, 60s));
    auto record = listed(id);
    ASSERT_TRUE(record);
    const json::Value* hibernation = member(*record, "hibernation");
    ASSERT_NE(hibernation, nullptr) << json::to_text(*record);
    EXPECT_EQ(text_of(member(*hibernation, "reason")), "manual");

    EXPECT_EQ(ok("session.wake", with_session(id)), json::Value(json::Object{}));
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 'S'; }, 60s));
    record = listed(id);
    ASSERT_TRUE(record);
    const json::Value* cleared = member(*record, "hibernation");
    EXPECT_TRUE(cleared == nullptr || *cleared == json::Value(nullptr)) << json::to_text(*record);
    // A process state alone does not show that input still arrives; an echoed line proves the same
    // loop reads on after the thaw.
    type(id, "after-wake");
    EXPECT_TRUE(eventually([&] { return screen_text(id).find("got-after-wake") != std::string::npos; },
                           60s))
        << screen_text(id);

    // Waking what is not hibernated, or not known at all, is no failure.
    EXPECT_EQ(ok("session.wake", with_session(id)), json::Value(json::Object{}));
    // An unknown id is accepted by wake but refused by hibernate.
    EXPECT_EQ(ok("session.wake", with_session("s_00000000dead")), json::Value(json::Object{}));
    expect_error(call("session.hibernate", with_session("s_00000000dead")), "not_found",
                 "no session s_00000000dead");
}

}  // namespace
}  // namespace session_stop_test
}  // namespace pemu::engine
