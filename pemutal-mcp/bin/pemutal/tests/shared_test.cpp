// The routines every command shares: argument scanners, the failure
// mapping, JSON output, standard input and the socket path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/test/environment.hpp"

namespace pemu::pemutal {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

TEST(Scanners, PositionalsSkipOptionValues) {
    const Words args = {"get", "-c", "x", "--cwd", "y", "--", "z", ""};
    EXPECT_EQ(positionals(args), (Words{"get", "x", "z", ""}));
    EXPECT_EQ(positional(args, 2), "z");
    EXPECT_EQ(positional(args, 4), std::nullopt);
    // Every value option skips its value, whatever the value looks like.
    for (const std::string option :
         {"--cwd",    "--name",   "--host",   "--base",    "--kind",    "--port",     "--tool",
          "--lines",  "--until",  "--title",  "--count",   "--token",   "--status",   "--source",
          "--prompt", "--branch", "--socket", "--timeout", "--session", "--since-seq"}) {
        EXPECT_EQ(positionals(Words{option, "v", "w"}), Words{"w"}) << option;
    }
    EXPECT_EQ(positionals(Words{"--json", "v"}), Words{"v"});
    EXPECT_EQ(positionals(Words{"--limit", "5"}), Words{"5"});  // not a value option here
}

TEST(Scanners, OptionValueTakesTheFirstOccurrence) {
    struct Case {
        Words args;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{"--cwd"}, std::nullopt},           {{"--cwd", "--json"}, "--json"},
        {{"--cwd", "a", "--cwd", "b"}, "a"}, {{"x", "--cwd", ""}, ""},
        {{"--cwdx", "a"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(option_value(c.args, "--cwd"), c.value);
    EXPECT_TRUE(has_flag(Words{"a", "--json"}, "--json"));
    EXPECT_FALSE(has_flag(Words{"--json=1"}, "--json"));
}

TEST(Failures, BridgeTextsChooseTheExitStatus) {
    struct Case {
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"daemon request timed out", 2},
        {"daemon socket: Connection Timed Out", 2},  // timed out wins over socket
        {"not_found: no session s_1", 3},
        {"bad_request: No Such Session here", 3},
        {"daemon socket: No such file or directory (os error 2)", 4},
        {"Socket closed", 4},
        {"could not Connect", 4},
        {"bad_request: params are required", 1},
        {"unsupported Engine identity or control protocol; update/restart Pemu before using MCP",
         1},
    };
    for (const Case& c : cases) {
        const CliError error = map_bridge_error(c.text);
        EXPECT_EQ(error.code, c.code) << c.text;
        EXPECT_EQ(error.message, c.text);
    }
}

TEST(Failures, ControlFailuresAsText) {
    using F = mcp::ControlFailure;
    EXPECT_EQ(map_control_error(F::timed_out()).message, "daemon request timed out");
    EXPECT_EQ(map_control_error(F::timed_out()).code, 2);
    EXPECT_EQ(map_control_error(F::cancelled()).message, "request cancelled");
    F remote;
    remote.kind = F::Kind::Remote;
    remote.remote = proto::ControlError(proto::ControlCode::not_found, "gone");
    EXPECT_EQ(map_control_error(remote).message, "not_found: gone");
    EXPECT_EQ(map_control_error(remote).code, 3);
    // Without the bridge's prefix a missing socket file says nothing of a
    // socket or a connection: a plain failure.
    const F missing = F::from_os(platform::Error::from_errno(ENOENT, "open"));
    EXPECT_EQ(map_control_error(missing).code, 1);
    const F refused = F::from_os(platform::Error::from_errno(ECONNREFUSED, "connect"));
    EXPECT_EQ(map_control_error(refused).code, 4);
}

// Standard output of this process, captured for one call.
template <class F>
std::string captured_stdout(F call) {
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    const int saved = ::dup(1);
    ::dup2(::fileno(file), 1);
    call();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::rewind(file);
    std::string out;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        out.append(buffer, n);
    std::fclose(file);
    return out;
}

TEST(Output, PrintJsonIsOneSortedCompactLine) {
    auto value = json::parse(R"({"b":[1.0,2,-0.5],"a":"x\u001fy\n\"é","c":{"z":null,"y":true}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(captured_stdout([&] { print_json(*value); }),
              "{\"a\":\"x\\u001fy\\n\\\"é\",\"b\":[1.0,2,-0.5],\"c\":{\"y\":true,\"z\":null}}\n");
}

// Standard input of this process replaced for one scope.
class StdinFrom {
  public:
    explicit StdinFrom(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
    ~StdinFrom() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

  private:
    int saved_;
};

TEST(Input, StdinJsonWrapsWhatIsNotJson) {
    struct Case {
        std::string input;
        std::string json;
    };
    const Case cases[] = {
        {R"({"a": 1})", R"({"a":1})"},
        {"not json", R"({"raw":"not json"})"},
        {"", R"({"raw":""})"},
        {"\xff{", "{\"raw\":\"\xEF\xBF\xBD{\"}"},
    };
    for (const Case& c : cases) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        ASSERT_EQ(::write(pipe_fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        ::close(pipe_fds[1]);
        StdinFrom in(pipe_fds[0]);
        EXPECT_EQ(json::to_text(stdin_json(1024, 10s)), c.json);
        ::close(pipe_fds[0]);
    }
}

TEST(Input, StdinBytesStopsAtTheLimitAndTheDeadline) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "abcdef", 6), 6);
    // The writer stays open: only the limit or the deadline ends the read.
    {
        StdinFrom in(pipe_fds[0]);
        EXPECT_EQ(stdin_bytes(4, 10s), "abcd");
        EXPECT_EQ(stdin_bytes(0, 10s), "");
        EXPECT_EQ(stdin_bytes(100, 50ms), "ef");
        const int flags = ::fcntl(0, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(Paths, SocketPathFromTheEnvironment) {
    {
        pemu::test::EnvVar socket("PEMUTAL_SOCKET", "relative/x.sock");
        EXPECT_EQ(default_socket_path().string(), "relative/x.sock");
    }
    {
        pemu::test::EnvVar socket("PEMUTAL_SOCKET", "");
        EXPECT_EQ(default_socket_path().string(), "");
    }
    pemu::test::EnvVar socket("PEMUTAL_SOCKET", nullptr);
    {
        pemu::test::EnvVar root("PEMUTAL_APP_SUPPORT", nullptr);
        pemu::test::EnvVar home("HOME", "not/absolute");
        EXPECT_EQ(default_socket_path().string(),
                  "./Library/Application Support/Pemutal/daemon.sock");
    }
    {
        pemu::test::EnvVar root("PEMUTAL_APP_SUPPORT", nullptr);
        pemu::test::EnvVar home("HOME", "/home/u");
        EXPECT_EQ(default_socket_path().string(),
                  "/home/u/Library/Application Support/Pemutal/daemon.sock");
        EXPECT_EQ(cli_paths::state_file("/home/u").string(),
                  "/home/u/Library/Application Support/Pemutal/state.json");
    }
    {
        pemu::test::EnvVar root("PEMUTAL_APP_SUPPORT", "/srv/pemu");
        pemu::test::EnvVar home("HOME", "/home/u");
        EXPECT_EQ(default_socket_path().string(), "/srv/pemu/daemon.sock");
        EXPECT_EQ(cli_paths::state_dir("/home/u").string(), "/srv/pemu");
    }
}

TEST(Paths, BridgeCallerFromTheEnvironment) {
    {
        pemu::test::EnvVar id("PEMUTAL_SESSION_ID", "s_abc");
        EXPECT_EQ(default_bridge().caller, "s_abc");
    }
    {
        pemu::test::EnvVar id("PEMUTAL_SESSION_ID", "");
        EXPECT_EQ(default_bridge().caller, "");
    }
    {
        pemu::test::EnvVar id("PEMUTAL_SESSION_ID", "s_\xff");
        EXPECT_EQ(default_bridge().caller, std::nullopt);
    }
    pemu::test::EnvVar id("PEMUTAL_SESSION_ID", nullptr);
    const mcp::Bridge bridge = default_bridge();
    EXPECT_EQ(bridge.caller, std::nullopt);
    EXPECT_EQ(bridge.notes_folder, std::nullopt);
    EXPECT_FALSE(bridge.cancellation.is_cancelled());
}

}  // namespace
}  // namespace pemu::pemutal
