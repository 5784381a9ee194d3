// `launch` as the daemon meets it: the real program run once per call in a
// state root of the test's own, starting real Holders with real agents; and
// the launch's own waiting and clean-up driven in-process with stand-in
// Holder programs that exit at once or never become ready.

#include "pemu/remote/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/processes.hpp"
#include "pemu/test/temp_dir.hpp"
#include "remote_program.hpp"

namespace pemu::remote {
namespace {

using testing::ProgramRun;
using testing::ProgramSpec;
using testing::run_program;

constexpr std::string_view token_a = "launch-test-token-aaaaaaaaaaaa";
constexpr std::string_view token_b = "launch-test-token-bbbbbbbbbbbb";

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class Launch : public ::testing::Test {
  protected:

    // Only groups this test's launches made: a stale record may name any pid.
    static void kill_groups(const SessionState& state) {
        const auto kill_group = [](std::uint32_t pid) {
            const auto group = static_cast<pid_t>(pid);
            if (group > 1 && ::getpgid(group) == group && group != ::getpgrp()) {
                ::kill(-group, SIGKILL);
            }
        };
        if (const auto* running =
                std::get_if<proto::RemoteProcessRunning>(&state.process_state.value)) {
            kill_group(running->pid);
        }
        kill_group(state.holder_pid);
    }

    std::map<std::string, std::string> env() const {
        return {{"PEMU_REMOTE_STATE_DIR", dir_ / "state"},
                {"XDG_RUNTIME_DIR", dir_ / "run"},
                {"HOME", dir_.path().string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    }

    proto::LaunchRequest request(std::string_view token, std::vector<std::string> argv,
                                 std::string session = "sess-1") const {
        proto::LaunchRequest r;
        r.session_id = std::move(session);
        r.session_token = proto::SessionToken(token);
        r.argv = std::move(argv);
        r.cwd = dir_.path().string();
        r.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
        r.cols = 80;
        r.rows = 24;
        return r;
    }

    // Every Holder a launch starts is remembered at once, with its agent and
    // the guard watching that agent (each leads a group of its own), so that
    // it ends with the test even when the test overwrites session.json.
    ProgramRun run_launch(const proto::LaunchRequest& r) const {
        auto run = run_program(
            ProgramSpec{.args = {"launch"}, .input = record::write_text(r), .env = env()});
        if (auto result = record::read_bytes<proto::LaunchResult>(run.out)) {
            started_.remember_with_children(static_cast<pid_t>(result->holder_pid));
            started_.remember(static_cast<pid_t>(result->process_pid));
        }
        // A launch that failed may still have left its Holder running.
        if (auto state = load_session_state(paths(r.session_id).session_json)) {
            started_.remember_with_children(static_cast<pid_t>(state->holder_pid));
        }
        return run;
    }

    proto::LaunchResult launched(const proto::LaunchRequest& r) const {
        const auto run = run_launch(r);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
        auto result = record::read_bytes<proto::LaunchResult>(run.out);
        EXPECT_TRUE(result.has_value()) << run.out;
        return result.value_or(proto::LaunchResult{});
    }

    SessionPaths paths(const std::string& session = "sess-1") const {
        return SessionPaths{
            .session_dir = dir_ / ("state/sessions/" + session),
            .socket = dir_ / ("run/pemu/" + short_digest(session) + ".sock"),
            .holder_lock = dir_ / ("state/sessions/" + session + "/holder.lock"),
            .launch_lock = dir_ / ("state/launch-locks/" + short_digest(session) + ".lock"),
            .session_json = dir_ / ("state/sessions/" + session + "/session.json"),
            .auth_sha256 = dir_ / ("state/sessions/" + session + "/auth.sha256"),
            .output_log = dir_ / ("state/sessions/" + session + "/output.log"),
            .holder_log = dir_ / ("state/sessions/" + session + "/holder.log"),
            .holder_start = dir_ / ("state/sessions/" + session + "/holder-start.json"),
        };
    }

    // Ends the session's Holder and agent and waits until holder.lock is free.
    void end_session(const std::string& session = "sess-1") const {
        const auto p = paths(session);
        kill_groups(load_session_state(p.session_json).value());
        ASSERT_TRUE(test::eventually([&] { return probe_lock(p.holder_lock) == false; },
                                     std::chrono::seconds(20)));
    }

    test::TempDir dir_{"pemu-launch"};
    // Declared after the folder: the groups end before their files go.
    mutable test::StartedGroups started_;
};

TEST_F(Launch, ASecondLaunchWithTheSameTokenAnswersWithTheRunningSessionAndStartsNothing) {
    const auto first = launched(request(token_a, {"sleep", "300"}));
    EXPECT_EQ(first.session_id, "sess-1");
    EXPECT_EQ(first.session_incarnation.size(), 32U);
    EXPECT_NE(first.holder_pid, 0U);
    EXPECT_NE(first.process_pid, 0U);
    EXPECT_EQ(first.persistence, proto::PersistenceCapability::non_persistent);
    const auto p = paths();
    const std::string state_bytes = test::file_bytes(p.session_json);
    // The token is kept only as its digest.
    EXPECT_EQ(test::file_bytes(p.auth_sha256), sha256_hex(token_a) + "\n");
    EXPECT_EQ(test::mode_of(p.holder_log) & 0777, 0600U);
    EXPECT_FALSE(exists_no_follow(p.holder_start));

    // The Holder leads a session of its own, apart from the launch's.
    EXPECT_EQ(::getsid(static_cast<pid_t>(first.holder_pid)), static_cast<pid_t>(first.holder_pid));

    const auto again = launched(request(token_a, {"sleep", "300"}));
    EXPECT_EQ(again, first);
    EXPECT_EQ(test::file_bytes(p.session_json), state_bytes);

    const auto other = run_launch(request(token_b, {"sleep", "300"}));
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, "pemu-remote: session token does not match the live Holder\n");
    EXPECT_EQ(test::file_bytes(p.auth_sha256), sha256_hex(token_a) + "\n");
    EXPECT_EQ(::kill(static_cast<pid_t>(first.holder_pid), 0), 0);

    // Once the session has ended, the other token starts it afresh.
    end_session();
    const auto fresh = launched(request(token_b, {"sleep", "300"}));
    EXPECT_NE(fresh.session_incarnation, first.session_incarnation);
    EXPECT_NE(fresh.holder_pid, first.holder_pid);
    EXPECT_EQ(test::file_bytes(p.auth_sha256), sha256_hex(token_b) + "\n");
    EXPECT_EQ(load_session_state(p.session_json).value().session_incarnation,
              fresh.session_incarnation);
}

TEST_F(Launch, ALiveHolderWithoutItsSocketKeepsEveryFile) {
    launched(request(token_a, {"sleep", "300"}));
    const auto p = paths();
    ASSERT_EQ(::unlink(p.socket.c_str()), 0);
    const std::string state = test::file_bytes(p.session_json);
    const std::string digest = test::file_bytes(p.auth_sha256);
    const std::string log = test::file_bytes(p.output_log);

    for (const auto token : {token_a, token_b}) {
        const auto run = run_launch(request(token, {"sleep", "300"}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemu-remote: a Holder already owns this session\n");
    }
    EXPECT_EQ(test::file_bytes(p.session_json), state);
    EXPECT_EQ(test::file_bytes(p.auth_sha256), digest);
    EXPECT_EQ(test::file_bytes(p.output_log), log);

    // The same holds when the record cannot be read.
    test::write_file(p.session_json, "{");
    EXPECT_EQ(run_launch(request(token_a, {"sleep", "300"})).err,
              "pemu-remote: a Holder already owns this session\n");
    EXPECT_EQ(test::file_bytes(p.auth_sha256), digest);
}

TEST_F(Launch, ALiveHolderWhoseAgentEndedRefusesTheRelaunch) {
    const auto first = launched(request(token_a, {"sh", "-c", "exit 0"}));
    const auto p = paths();
    ASSERT_TRUE(test::eventually(
        [&] {
            auto state = load_session_state(p.session_json);
            return state &&
                   !std::holds_alternative<proto::RemoteProcessRunning>(state->process_state.value);
        },
        std::chrono::seconds(20)));
    const auto run = run_launch(request(token_a, {"sh", "-c", "exit 0"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: the requested session already exists and has exited\n");
    EXPECT_EQ(load_session_state(p.session_json).value().session_incarnation,
              first.session_incarnation);
}

TEST_F(Launch, ALeftoverLinkOrFolderStopsTheResetAndNothingStarts) {
    const auto p = paths();
    ASSERT_TRUE(create_private_dir_all(p.session_dir));
    const std::string target = dir_ / "elsewhere";
    test::write_file(target, "keep me");

    struct Case {
        std::string path;
        bool folder;  // a folder in its place, else a link to `target`
        std::string message;
    };
    const std::vector<Case> cases{
        {p.session_json, false, "refusing to reset a symlinked session path"},
        {p.output_log, false, "refusing to reset a symlinked session path"},
        {p.holder_log, true, "refusing to reset an unexpected session path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.folder) {
            ASSERT_EQ(::mkdir(c.path.c_str(), 0700), 0);
        } else {
            ASSERT_EQ(::symlink(target.c_str(), c.path.c_str()), 0);
        }
        const auto run = run_launch(request(token_a, {"sleep", "300"}));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemu-remote: " + c.message + "\n");
        EXPECT_TRUE(exists_no_follow(c.path));
        EXPECT_FALSE(exists_no_follow(p.socket));
        EXPECT_EQ(test::file_bytes(target), "keep me");
        if (c.folder) {
            ASSERT_EQ(::rmdir(c.path.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(c.path.c_str()), 0);
        }
    }
}

TEST_F(Launch, AnInvalidRequestOrAnUnavailableSupervisorLeavesNoStartRecord) {
    auto bad = request(token_a, {"sleep", "300"});
    bad.rows = 0;
    const auto invalid = run_launch(bad);
    EXPECT_EQ(invalid.status, 1);
    EXPECT_TRUE(invalid.err.starts_with("pemu-remote: invalid launch request: ")) << invalid.err;
    EXPECT_FALSE(exists_no_follow(paths().session_dir));

    auto supervised = request(token_a, {"sleep", "300"});
    supervised.persistence = proto::PersistenceCapability::user_supervisor;
    const auto run = run_launch(supervised);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "pemu-remote: the detected transient user supervisor is no longer available\n");
    EXPECT_FALSE(exists_no_follow(paths().holder_start));
    EXPECT_FALSE(exists_no_follow(paths().socket));
}

// In-process launches whose own program is a stand-in script, with the
// state root taken from this process's environment.
class LaunchWaiting : public Launch {
  protected:
    void SetUp() override {
        for (const auto& [name, value] : env()) {
            if (name == "PATH") continue;
            if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : env()) {
            if (name == "PATH") continue;
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name.c_str(), it->second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    std::string stand_in(std::string_view body) const {
        const std::string path = dir_ / "stand-in";
        test::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }

    std::map<std::string, std::string> saved_;
};

TEST_F(LaunchWaiting, AHolderThatExitsAtOnceReportsItsStatusAndTheHeadOfItsLog) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string long_line(5000, 'x');
    const std::vector<Case> cases{
        {"cat >/dev/null; printf '  \\n boom\\n\\n' >&2; exit 3",
         "Holder exited during launch with exit status: 3: boom"},
        {"cat >/dev/null; exit 0", "Holder exited during launch with exit status: 0: "},
        // Only the first 4,096 bytes of the log count.
        {"cat >/dev/null; printf '%s' " + long_line + " >&2; exit 1",
         "Holder exited during launch with exit status: 1: " + std::string(4096, 'x')},
        {"cat >/dev/null; kill -9 $$", "Holder exited during launch with signal: 9 (SIGKILL): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto result = holder::launch(request(token_a, {"sleep", "1"}), stand_in(c.body));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::other);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST_F(LaunchWaiting, AHolderReadsTheWholeStartRecordOnItsStandardInput) {
    // The stand-in keeps what it was given, then fails.
    const std::string copy = dir_ / "given";
    auto r = request(token_a, {"sleep", "1"});
    auto result = holder::launch(r, stand_in("cat > '" + copy + "'; exit 2"));
    ASSERT_FALSE(result);
    auto start = decode_request<HolderStart>(test::file_bytes(copy));
    ASSERT_TRUE(start) << test::file_bytes(copy);
    EXPECT_EQ(start->request, r);
    EXPECT_EQ(start->incarnation.size(), 32U);
    EXPECT_EQ(start->incarnation.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LaunchWaiting, AHolderNeverReadyIsKilledWithItsGroupAfterFiveSeconds) {
    const std::string pids = dir_ / "pids";
    const auto p = paths();
    // Once the stand-in runs, the folder holds a record and a socket of an
    // earlier incarnation: they never satisfy the wait.
    platform::UniqueFd stale_socket;
    std::jthread stale([&] {
        if (!test::eventually([&] { return exists_no_follow(pids); }, std::chrono::seconds(20)))
            return;
        SessionState earlier;
        earlier.session_id = "sess-1";
        earlier.session_incarnation = std::string(32, '0');
        earlier.holder_build_id = std::string(build_id);
        earlier.holder_pid = 1;
        earlier.process_state.value = proto::RemoteProcessRunning{1};
        (void)write_session_state(p.session_json, earlier);
        stale_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        p.socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
        (void)::bind(stale_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    });
    auto result =
        holder::launch(request(token_a, {"sleep", "1"}),
                       stand_in("cat >/dev/null; sleep 300 & echo $$ $! > '" + pids +
                                ".tmp'; mv '" + pids + ".tmp' '" + pids + "'; exec sleep 300"));
    stale.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(result.error().message, "Holder did not become ready within five seconds");
    EXPECT_TRUE(exists_no_follow(p.socket));
    std::istringstream numbers(test::file_bytes(pids));
    pid_t leader = 0, member = 0;
    numbers >> leader >> member;
    // A launch that failed to kill the group still leaves nothing running.
    started_.remember(leader);
    ASSERT_GT(leader, 0);
    ASSERT_GT(member, 0);
    // The leader was collected by the launch; the other member of its group
    // was killed with it (and is reaped by whoever adopted it).
    EXPECT_NE(::kill(leader, 0), 0);
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::string stat = test::file_bytes("/proc/" + std::to_string(member) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(20)));
}

}  // namespace
}  // namespace pemu::remote
