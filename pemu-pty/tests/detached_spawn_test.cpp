// Agents started detached: the request's bytes, and whole launches through
// the real job runner and the test agent launcher, which misbehaves on
// request (a mode file beside its socket).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "pemu/platform/jobs.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pty_test_support.hpp"

namespace pemu::pty {
namespace detached_spawn_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::pair<int, int> size_of(const Pty& pty) {
    auto size = pty.size();
    EXPECT_TRUE(size);
    if (!size) return {0, 0};
    return {size->cols, size->rows};
}

const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";
const std::string launcher = pemu::test::binary_dir() + "/pemu-pty/pemu-test-agent-launcher";

std::string le32(std::uint32_t value) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

TEST(DetachedRequest, EncodesCountedListsInLittleEndian) {
    PtySpec spec({"sh", "-c"}, "/tmp");
    spec.env = {{"A", "1"}, {"LONG", ""}};
    const std::string body = le32(2) + le32(2) + "sh" + le32(2) + "-c" +  // argv
                             le32(4) + le32(1) + "A" + le32(1) + "1" + le32(4) + "LONG" +
                             le32(0) +                               // env: name, value
                             le32(1) + le32(4) + "/tmp";             // folder
    EXPECT_EQ(detached::encode(spec), std::string(1, '\x01') + le32(static_cast<std::uint32_t>(body.size())) + body);
}

TEST(DetachedRequest, NonceIsLowerCaseHexWithThePidMixedIn) {
    EXPECT_EQ(detached::hex(0), "0");
    EXPECT_EQ(detached::hex(0xabc0ffee), "abc0ffee");
    const auto value = detached::nonce();
    const auto nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Undo the pid: what is left is a time a moment ago.
    const auto time = value ^ (static_cast<std::uint64_t>(::getpid()) << 40);
    EXPECT_LE(time, nanos);
    EXPECT_GT(time, nanos - 10'000'000'000ull);
}

class DetachedSpawn : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(std::string(platform::jobs::runner_variable).c_str(), runner.c_str(), 1);
        ::setenv(std::string(platform::jobs::folder_variable).c_str(), (dir_ / "jobs").c_str(), 1);
        fs::create_directory(holders_);
        fs::permissions(holders_, fs::perms::owner_all);
    }

    void set_mode(const std::string& mode) { test::write_file(holders_ / "agent-launcher.mode", mode); }

    detached::LauncherConfig config() const { return {launcher, holders_.string()}; }

    // Rendezvous sockets and job records left behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& folder : {holders_, dir_.path() / "jobs"}) {
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                const auto name = entry.path().filename().string();
                if (name != "agent-launcher.mode") names.push_back(name);
            }
        }
        return names;
    }

    TempDir dir_;
    fs::path holders_ = dir_.path() / "holders";
};

TEST_F(DetachedSpawn, TheAgentRunsOnTheTerminalOutsideTheJob) {
    PtySpec spec({"sh", "-c", "printf '%s:%s:' \"$PWD\" \"$MARK\"; stty size; sleep 30"},
                 dir_.path().string());
    spec.env = {{"MARK", "m1"}, {"PATH", test::test_path}};
    spec.cols = 100;
    spec.rows = 30;
    auto spawned = detached::spawn(spec, config());
    ASSERT_TRUE(spawned) << spawned.error().error.message;
    const auto leader = spawned->detached_leader();
    ASSERT_TRUE(leader);
    const pid_t agent = spawned->child_pid();
    EXPECT_EQ(leader->pid(), agent);
    ASSERT_TRUE(spawned->identity());
    EXPECT_EQ(spawned->identity()->pid, agent);
    test::Running running(std::move(*spawned));
    EXPECT_TRUE(running.read_until(dir_.path().string() + ":m1:30 100"))
        << running.output();
    // The job was booted out and its socket removed; the agent lives on as
    // the leader of a session of its own.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    auto stat = platform::ProcFs().stat(agent);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->session, agent);
    EXPECT_EQ(size_of(running.pty()), (std::pair<int, int>(100, 30)));

    // Every waiter sees the one exit; not being our child, its code is the
    // unknown one.
    auto first = std::async(std::launch::async, [&] { return leader->wait(); });
    auto second = std::async(std::launch::async, [&] { return leader->wait(); });
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, (Exit{Exit::Kind::code, 255}));
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(running.pty().try_wait().value_or(std::nullopt), *a);
}

TEST_F(DetachedSpawn, ResizeRefusesZeroAndKeepsTheSize) {
    PtySpec spec({"sleep", "30"}, "/");
    spec.env = {{"PATH", test::test_path}};
    auto spawned = detached::spawn(spec, config());
    ASSERT_TRUE(spawned) << spawned.error().error.message;
    test::Running running(std::move(*spawned));
    const auto zero = running.pty().resize(0, 10);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "PTY dimensions must be non-zero");
    EXPECT_EQ(size_of(running.pty()), (std::pair<int, int>(80, 24)));
    ASSERT_TRUE(running.pty().resize(90, 20));
    EXPECT_EQ(size_of(running.pty()), (std::pair<int, int>(90, 20)));
}

TEST_F(DetachedSpawn, FailuresSayWhetherTheAgentMayHaveStarted) {
    struct Case {
        std::string mode;
        std::vector<std::string> argv;
        ErrorKind kind;
        std::string message;  // empty: the error of `os_error`
        int os_error;
        bool agent_failed;
    };
    const Case cases[] = {
        {"unknown", {"true"}, ErrorKind::other, "helper sent an unknown reply", 0, false},
        {"refuse", {"true"}, ErrorKind::permission_denied, "", EACCES, true},
        {"normal", {"/nonexistent/agent"}, ErrorKind::not_found, "", ENOENT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.argv.front());
        set_mode(c.mode);
        PtySpec spec(c.argv, "/");
        auto spawned = detached::spawn(spec, config());
        ASSERT_FALSE(spawned);
        EXPECT_EQ(spawned.error().error.kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(spawned.error().error.message, c.message);
        }
        EXPECT_EQ(spawned.error().error.os_error, c.os_error);
        EXPECT_EQ(spawned.error().agent_failed, c.agent_failed);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(DetachedSpawn, ALauncherThatCannotBeSubmittedIsNotAnAgentFailure) {
    auto spawned = detached::spawn(PtySpec({"true"}, "/"), {"/nonexistent/launcher", holders_});
    ASSERT_FALSE(spawned);
    EXPECT_FALSE(spawned.error().agent_failed);
    EXPECT_NE(spawned.error().error.message.find("launchctl bootstrap"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DetachedSpawn, AnotherProgramOnTheSocketIsRefused) {
    set_mode("silent");
    auto attempt = std::async(std::launch::async,
                              [&] { return detached::spawn(PtySpec({"true"}, "/"), config()); });
    std::string socket;
    // This test program is not the launcher. The socket's file is there from
    // its bind, a moment before it listens.
    platform::UniqueFd impostor;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& entry : fs::directory_iterator(holders_)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("a") && name.ends_with(".sock")) socket = entry.path();
        }
        if (socket.empty()) return false;
        auto connected = platform::stream_socket::connect(socket);
        if (connected) impostor = std::move(*connected);
        return connected.has_value();
    }));
    const auto spawned = attempt.get();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().error.kind, ErrorKind::permission_denied);
    EXPECT_EQ(spawned.error().error.message, "the caller is not the Agent helper");
    EXPECT_FALSE(spawned.error().agent_failed);
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(DetachedSpawn, ALauncherThatNeverCallsBackTimesOut) {
    set_mode("silent");
    const auto started = std::chrono::steady_clock::now();
    const auto spawned = detached::spawn(PtySpec({"true"}, "/"), config());
    ASSERT_FALSE(spawned);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(spawned.error().error.kind, ErrorKind::timed_out);
    EXPECT_EQ(spawned.error().error.message, "the Agent helper did not call back");
    EXPECT_FALSE(spawned.error().agent_failed);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace detached_spawn_test
}  // namespace pemu::pty
