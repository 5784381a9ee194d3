#include "pemu/engine/remote/executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "pemu/platform/files.hpp"

#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;

// The executor puts its own program in place of the command's: here
// /bin/sh, so each command is a shell line.
const ProcessExecutor shell("/bin/sh", std::nullopt);

CommandSpec script(const std::string& text) { return CommandSpec{"ssh", {"-c", text}}; }

TEST(Executor, EmptyInputStillEndsTheChildsInput) {
    auto ran = shell.run(script("cat; echo done"), "", 30s, 1024);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, "done\n");
    EXPECT_TRUE(ran->exited_with(0));
}

TEST(Executor, InputReachesTheChildWhole) {
    const std::string input(300000, 'q');
    auto ran = shell.run(script("wc -c"), input, 30s, 1024);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(std::stoul(ran->out), input.size());
}

TEST(Executor, StdoutBoundKeepsThePrefix) {
    struct Case {
        int bytes;
        bool dropped;
    };
    for (const Case c : {Case{100, false}, Case{101, true}, Case{200000, true}}) {
        SCOPED_TRACE(c.bytes);
        auto ran = shell.run(script("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a"), "", 30s, 100);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_EQ(ran->out, std::string(100, 'a'));
        EXPECT_EQ(ran->out_dropped, c.dropped);
    }
}

TEST(Executor, ChattyStderrIsDrainedAndBounded) {
    auto ran = shell.run(script("head -c 1048576 /dev/zero >&2; echo ok"), "", 60s, 1024);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->exited_with(0));
    EXPECT_EQ(ran->out, "ok\n");
    EXPECT_EQ(ran->err.size(), 65536u);
    EXPECT_TRUE(ran->err_dropped);
}

TEST(Executor, TimeOutKillsTheWholeGroup) {
    const pemu::test::TempDir dir("pemu-executor");
    const std::string pids = dir / "pids";
    // The child and a child of its own both sleep well past the limit.
    auto ran = shell.run(script("sleep 300 & echo $! > " + pids + ".tmp; echo $$ >> " + pids + ".tmp; mv " + pids +
                                ".tmp " + pids + "; wait"),
                         "", 1500ms, 1024);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, platform::ErrorKind::timed_out);
    EXPECT_EQ(ran.error().message, "SSH command timed out");
    std::ifstream in(pids);
    pid_t grandchild = 0, child = 0;
    in >> grandchild >> child;
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    // The child was reaped; its group got SIGKILL (the orphaned sleeper is
    // reaped by init, which may take a moment under load).
    EXPECT_TRUE(pemu::test::eventually([&] { return ::kill(-child, 0) != 0 && ::kill(grandchild, 0) != 0; }, 30s));
}

TEST(Executor, RequireSuccessNamesPhaseStatusAndStderr) {
    auto ran = shell.run(script("echo 'no such thing' >&2; exit 1"), "", 30s, 1024);
    ASSERT_TRUE(ran);
    auto checked = require_success(*ran, "remote platform probe");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, platform::ErrorKind::other);
    EXPECT_EQ(checked.error().message, "remote platform probe failed with exit status: 1: no such thing\n");
    EXPECT_FALSE(checked.error().ssh);

    ran = shell.run(script("kill -TERM $$"), "", 30s, 1024);
    ASSERT_TRUE(ran);
    checked = require_success(*ran, "step");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "step failed with signal: 15 (SIGTERM): ");

    ran = shell.run(script("echo out"), "", 30s, 1024);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(require_success(*ran, "step"));
}

TEST(Executor, ExitTwoFiftyFiveCarriesTheSshClass) {
    auto ran = shell.run(script("echo 'ssh: connect to host h port 1: Connection refused' >&2; exit 255"), "", 30s, 64);
    ASSERT_TRUE(ran);
    auto checked = require_success(*ran, "remote platform probe");
    ASSERT_FALSE(checked);
    ASSERT_TRUE(checked.error().ssh);
    EXPECT_EQ(checked.error().ssh->failure_class, SshFailureClass::refused);
    EXPECT_EQ(checked.error().kind, platform::ErrorKind::connection_refused);
    EXPECT_EQ(checked.error().message, checked.error().ssh->display());
}

TEST(Executor, OnlyALostSharedConnectionRunsTheCommandAgain) {
    const pemu::test::TempDir dir("pemu-executor");
    const std::string count = dir / "count";
    struct Case {
        std::string last_line;
        int runs;
    };
    for (const Case& c : {Case{"mux_client_request_session: session request failed", 2},
                          Case{"Failed to connect to new control master", 2},
                          Case{"ssh: connect to host h port 1: connection refused", 1}}) {
        SCOPED_TRACE(c.last_line);
        std::remove(count.c_str());
        auto ran = shell.run(script("echo x >> " + count + "; echo '" + c.last_line + "' >&2; exit 255"), "", 30s, 64);
        ASSERT_TRUE(ran);
        EXPECT_EQ(pemu::test::file_bytes(count).size(), static_cast<std::size_t>(2 * c.runs));
        EXPECT_TRUE(ran->exited_with(255));
    }
}

TEST(Executor, MissingProgramIsTheSpawnError) {
    const ProcessExecutor missing("/nonexistent/ssh", std::nullopt);
    auto ran = missing.run(CommandSpec{"ssh", {"x"}}, "", 5s, 64);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, platform::ErrorKind::not_found);
}

std::optional<std::string> variable(const platform::ChildCommand& command, std::string_view name) {
    if (!command.env) {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    for (const auto& [key, value] : *command.env) {
        if (key == name) return value;
    }
    return std::nullopt;
}

TEST(Executor, AskpassAndWslEnvironments) {
    const pemu::test::EnvVar wslenv("WSLENV", "PATH/l");
    const ProcessExecutor with_askpass("ssh", "/opt/pemu/pemu-ssh-askpass");
    {
        const pemu::test::EnvVar display("DISPLAY", std::nullopt);
        const auto command = with_askpass.command(CommandSpec{"ssh", {"-T", "h"}});
        EXPECT_TRUE(command.new_session);
        EXPECT_EQ(variable(command, "SSH_ASKPASS"), "/opt/pemu/pemu-ssh-askpass");
        EXPECT_EQ(variable(command, "SSH_ASKPASS_REQUIRE"), "force");
        EXPECT_EQ(variable(command, "DISPLAY"), "pemu-native-askpass");
        EXPECT_EQ(variable(command, "WSLENV"), "PATH/l");
    }
    {
        const pemu::test::EnvVar display("DISPLAY", ":7");
        const auto command = with_askpass.command(CommandSpec{"ssh", {"h"}});
        EXPECT_EQ(variable(command, "DISPLAY"), ":7");
    }
    const auto wsl = with_askpass.command(CommandSpec{"wsl.exe", {"--distribution", "d"}});
    EXPECT_EQ(wsl.program, "wsl.exe");
    EXPECT_FALSE(variable(wsl, "WSLENV"));
    EXPECT_FALSE(variable(wsl, "SSH_ASKPASS"));
    EXPECT_FALSE(variable(wsl, "SSH_ASKPASS_REQUIRE"));
    // wsl.exe does not exist here: the spawn's own error (not found, or
    // permission denied from a PATH entry this user cannot search).
    auto ran = with_askpass.run(CommandSpec{"wsl.exe", {"--exec", "/bin/true"}}, "", 5s, 64);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().os_error, 0) << ran.error().message;
}

TEST(Executor, ChannelKeepsStreamsOpenAndCollectsStderr) {
    auto channel = shell.open(script("echo starting >&2; read line; echo \"got $line\"; echo bye >&2"));
    ASSERT_TRUE(channel) << channel.error().message;
    ASSERT_TRUE(platform::write_all(channel->stdin_pipe.get(), "hello\n"));
    channel->stdin_pipe.reset();
    auto out = platform::read_all(channel->stdout_pipe.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "got hello\n");
    ASSERT_TRUE(channel->child.wait());
    EXPECT_TRUE(pemu::test::eventually([&] {
        std::lock_guard guard(channel->diagnostics->lock);
        return channel->diagnostics->complete;
    }));
    std::lock_guard guard(channel->diagnostics->lock);
    EXPECT_EQ(channel->diagnostics->bytes, "starting\nbye\n");
}

}  // namespace
}  // namespace pemu::engine::remote
