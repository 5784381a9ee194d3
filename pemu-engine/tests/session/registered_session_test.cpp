// Engine sessions kept by the registry: a real program on a real
// pseudo-terminal stopped, frozen, woken and reached through its entry.

#include "pemu/engine/registry/registered_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace registered_session_test {
namespace {

using test::eventually;
using test::TempDir;
using Case = proto::SessionStatus::Case;

// The kernel writes this line as "pid (name) state ...", and the name may itself hold blanks and
// parentheses, so the last ')' is the one to search from. In "42 (sh) S 1" it sits at index 6 and
// the state letter at 8. A line too short to hold a state gives '?', which no poll here waits for.
char process_state(pid_t pid) {
    const std::string stat = test::file_bytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return '?';
    return stat[close + 2];
}

// The members depend on their order: `out` and `registry` are built from `dir`, which must come
// first and is destroyed after them.
struct RegisteredSessionTest : ::testing::Test {
    TempDir dir{"pemu-registered"};
    std::string out = dir / "out";
    Registry registry{dir / "state.json"};

    // Spawns the program, wraps the session and installs it in the fixture's registry. A failed
    // spawn is recorded and gives null, as gtest's fatal assertions cannot be used in a function
    // that returns a value; callers must check the pointer before using it.
    std::shared_ptr<LiveSession> start(const std::string& id, std::vector<std::string> argv) {
        SessionSpec spec;
        spec.session_id = id;
        spec.argv = std::move(argv);
        spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LC_ALL", "C"}};
        spec.cwd = dir.path().string();
        spec.agent_id = "shell";
        spec.log_folder = dir / "logs";
        auto session = Session::spawn(spec, std::make_shared<const detect::ManifestEngine>());
        if (!session) {
            ADD_FAILURE() << session.error().message;
            return nullptr;
        }
        auto live = register_session(std::move(*session));
        proto::SessionRecord record;
        record.id = proto::SessionId{id};
        record.kind.id = "shell";
        record.cwd = dir.path().string();
        // Here a true result counts as the failure, the reverse of write_input and hibernate.
        EXPECT_FALSE(registry.install_session(live, record));
        return live;
    }

    // Appends every line read to `out`, so what arrives is counted.
    std::vector<std::string> line_copier() const {
        // The file comes into being with the first line read, so its absence shows that nothing
        // was read. The path goes into the script unquoted and must hold no blanks or shell
        // characters.
        return {"/bin/sh", "-c",
                "stty -echo; while read -r line; do echo \"$line\" >> " + out + "; done"};
    }
};

TEST_F(RegisteredSessionTest, HandlersReachTheEngineSessionAndItsState) {
    auto live = start("s_00000000000a", line_copier());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->id(), "s_00000000000a");
    EXPECT_FALSE(live->held());
    EXPECT_FALSE(live->hibernated());

    std::shared_ptr<Session> session = engine_session(registry.get("s_00000000000a"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id(), "s_00000000000a");
    // The status is the reducer's, not a copy made at spawn time.
    const proto::SessionStatus current = *session->shared()->status.lock();
    // The guard used for the copy was a temporary, gone at the end of its statement, so that lock
    // is not held while status() runs.
    EXPECT_EQ(live->status(), current);
    EXPECT_FALSE(engine_session(nullptr));

    // Enter sends a carriage return; the terminal turns it into the newline that completes the
    // line for `read`.
    ASSERT_TRUE(session->write_input("hello\r"));
    EXPECT_TRUE(eventually([&] { return test::file_bytes(out) == "hello\n"; }))
        << test::file_bytes(out);
}

TEST_F(RegisteredSessionTest, FrozenSessionGetsQueuedInputOnceAndInOrderOnWake) {
    auto live = start("s_00000000000b", line_copier());
    ASSERT_TRUE(live);
    std::shared_ptr<Session> session = engine_session(live);
    const pid_t pid = session->shared()->child_pid.load();
    // 'S' is interruptible sleep, as shown by a shell that is blocked and not running.
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'S'; }));

    ASSERT_TRUE(registry.hibernate("s_00000000000b", proto::HibernationReason::manual));
    EXPECT_TRUE(live->hibernated());
    // 'T' is the state of a process stopped by a signal; it is polled for because the stop may
    // show a little later.
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; }));
    // Each write must succeed although the stopped shell cannot read.
    for (const char* line : {"one\r", "two\r", "three\r"}) ASSERT_TRUE(session->write_input(line));
    EXPECT_FALSE(std::filesystem::exists(out));

    ASSERT_TRUE(registry.wake_session("s_00000000000b"));
    EXPECT_FALSE(live->hibernated());
    // Written after the wake, this line must still land behind the three that were waiting.
    ASSERT_TRUE(session->write_input("four\r"));
    // The whole file is compared, so a line lost, repeated or out of order fails the test.
    EXPECT_TRUE(eventually([&] { return test::file_bytes(out) == "one\ntwo\nthree\nfour\n"; }))
        << test::file_bytes(out);
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 'S'; }));
}

TEST_F(RegisteredSessionTest, InputToAProgramThatStopsReadingFailsAfterItsBound) {
    auto live = start("s_00000000000e",
                      {"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 600"});
    ASSERT_TRUE(live);
    auto session = engine_session(live);
    // "ready" is printed after stty has run, so seeing it proves raw mode is set. That matters
    // because a terminal in line mode may discard an overlong line instead of letting its buffer
    // fill up.
    ASSERT_TRUE(eventually([&] {
        auto screen = session->shared()->screen.lock();
        return !screen->lines().empty() && screen->lines()[0].starts_with("ready");
    }));
    // Far more than a terminal's input buffer holds, and `sleep` reads none of it, so the write
    // cannot complete and has to give up by itself.
    auto written = session->write_input(std::string(2'000'000, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, platform::ErrorKind::timed_out);
    EXPECT_EQ(written.error().message, input_not_read_text);
}

TEST_F(RegisteredSessionTest, TerminateEndsThePoliteWayOrKillsAfterTheGrace) {
    // The trailing underscore keeps the name apart from the alias `Case`, which the loop below
    // still needs for the exited status.
    struct Case_ {
        std::string id;
        std::vector<std::string> argv;
        // No exit code and a signal number: both programs are expected to die by a signal.
        SessionExitStatus expected;
    };
    const std::vector<Case_> cases = {
        // A program that ends on SIGTERM ends by it.
        {"s_00000000000c", {"/bin/sh", "-c", "echo up; exec sleep 600"}, {std::nullopt, SIGTERM}},
        // One that ignores it is killed after the grace.
        {"s_00000000000d",
         {"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"},
         {std::nullopt, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto live = start(c.id, c.argv);
        ASSERT_TRUE(live);
        auto session = engine_session(live);
        // In the second program "up" comes after the trap, so waiting for it keeps SIGTERM from
        // arriving before it is ignored.
        ASSERT_TRUE(eventually([&] {
            auto screen = session->shared()->screen.lock();
            return !screen->lines().empty() && screen->lines()[0].starts_with("up");
        }));
        const pid_t pid = session->shared()->child_pid.load();
        auto stopped = registry.terminate(c.id, std::chrono::milliseconds(300));
        ASSERT_TRUE(stopped) << stopped.error().message;
        // Two layers: the outer one tells whether the call worked, the inner one whether there is
        // an exit status to compare.
        ASSERT_TRUE(*stopped);
        EXPECT_EQ(**stopped, c.expected);
        EXPECT_FALSE(registry.is_live(c.id));
        EXPECT_EQ(registry.record(c.id)->status.which, Case::exited);
        // Signal 0 delivers nothing and just asks whether the pid exists. A child that died but
        // was not reaped would still answer 0, so this also checks the reaping.
        EXPECT_NE(::kill(pid, 0), 0);
        // The pump has been joined: writing now is refused, not queued.
        EXPECT_TRUE(eventually([&] { return session->shared()->exited.load(); }));
        EXPECT_FALSE(session->write_input("x"));
    }
}

}  // namespace
}  // namespace registered_session_test
}  // namespace pemu::engine
