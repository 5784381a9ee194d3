// The daemon's MCP endpoint over HTTP, from the outside: the start-up line,
// the owner-only key and port files, bearer tokens checked against live
// sessions with curl and the official MCP client, an agent program given
// its token, a restart that keeps port and tokens, and the stdio switch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace mcp_http_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::quoted;
using control::test::text_of;
using control::test::with_session;
using pemu::test::eventually;
using pemu::test::file_bytes;
using pemu::test::run_shell;

const fs::path interop_dir = fs::path(pemu::test::source_dir()) / "pemutal-mcp/tests/interop";

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct HttpAnswer {
    int status = 0;
    std::string head;
    std::string body;
};

// One "initialize" through curl with the bearer token.
HttpAnswer initialize(const std::string& url, const std::string& token) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"1"}}})";
    const auto run = run_shell("curl -sS -i -H " + shell_quoted("Authorization: Bearer " + token) +
                               " -H 'Content-Type: application/json'"
                               " -H 'Accept: application/json, text/event-stream'"
                               " --data " + shell_quoted(body) + " " + shell_quoted(url) + " 2>&1");
    HttpAnswer answer;
    const auto split = run.out.find("\r\n\r\n");
    answer.head = run.out.substr(0, split);
    if (split != std::string::npos) answer.body = run.out.substr(split + 4);
    std::smatch status;
    if (std::regex_search(answer.head, status, std::regex("^HTTP/1\\.1 ([0-9]{3})"))) {
        answer.status = std::stoi(status[1]);
    }
    return answer;
}

// The token as an outsider computes it from the key file: the session id, a
// dot and openssl's HMAC-SHA256 of the id under the key.
std::string outside_token(const fs::path& key, const std::string& id) {
    const auto hex_key = run_shell("od -An -v -tx1 " + shell_quoted(key.string()) + " | tr -d ' \\n'");
    const auto digest = run_shell("printf '%s' " + shell_quoted(id) +
                                  " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex_key.out +
                                  " | sed 's/^.*= //'");
    std::string hex = digest.out;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    return id + "." + hex;
}

class McpHttpDaemon : public control::test::DaemonTest {
  protected:
    McpHttpDaemon() : DaemonTest("pemu-mcph") {}

    fs::path bin = root.path() / "bin";
    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path version_log = root.path() / "versions.log";
    fs::path project = root.path() / "project";
    fs::path key = support / "mcp-http.key";
    fs::path port_file = support / "mcp-http.port";
    std::optional<std::string> transport;

    void SetUp() override {}

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["PEMU_MCP_TRANSPORT"] = transport;
    }

    // The daemon with the shell and Claude Code, whose program is a script
    // on the daemon's PATH that reports `version` and, when run as the
    // agent, writes its session id, token and arguments to the log.
    void start(const std::string& version = "2.1.289 (Claude Code)") {
        fs::create_directories(bin);
        fs::create_directories(manifests);
        fs::create_directories(project);
        pemu::test::write_file(
            bin / "pemu-fake-claude",
            "#!/bin/sh\n"
            "if [ \"$1\" = --version ]; then echo asked >> " + shell_quoted(version_log.string()) +
                "; echo " + shell_quoted(version) + "; exit 0; fi\n"
            "echo \"$PEMUTAL_SESSION_ID token=[$PEMUTAL_MCP_TOKEN] $*\" >> " +
                shell_quoted(agent_log.string()) + "\nexec cat >/dev/null\n",
            0755);
        const fs::path shipped = fs::path(pemu::test::binary_dir()) / "bin/manifests";
        fs::copy_file(shipped / "shell.json", manifests / "shell.json");
        std::string manifest = file_bytes(shipped / "claude-code.json");
        const std::string from = "\"binary\": \"claude\"";
        const auto at = manifest.find(from);
        ASSERT_NE(at, std::string::npos);
        manifest.replace(at, from.size(), "\"binary\": \"pemu-fake-claude\"");
        pemu::test::write_file(manifests / "claude-code.json", manifest);
        DaemonTest::SetUp();
    }

    void restart() {
        EXPECT_EQ(json::to_text(ok("daemon.shutdown", "{}")), "{}");
        // Kept: letting it go would stop the holder manager.
        stopped.push_back(std::move(run));
        EXPECT_EQ(stopped.back()->wait_exit(), std::optional<int>(0)) << stopped.back()->err();
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                      std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // The URL of the daemon's "MCP endpoint" line.
    std::string url() {
        std::smatch found;
        const std::string err = run->err();
        if (!std::regex_search(err, found, std::regex("pemutald-svc: MCP endpoint (http://127\\.0\\.0\\.1:[0-9]+/mcp)\n"))) {
            return {};
        }
        return found[1];
    }

    std::string port() {
        const std::string u = url();
        return u.substr(17, u.rfind('/') - 17);
    }

    // The log line of the agent of that session; empty until it ran.
    std::string agent_line(const std::string& id) {
        std::ifstream in(agent_log);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(id + " ")) return line;
        }
        return {};
    }

    // The token an agent session was given. The first agents may start
    // before the daemon has learnt its program's version; they get none,
    // and the next session is tried.
    std::pair<std::string, std::string> agent_with_token() {
        std::pair<std::string, std::string> found;
        eventually(
            [&] {
                const std::string id = text_of(control::test::member(
                    ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(project.string()) + "}"),
                    "id"));
                if (id.empty() || !eventually([&] { return !agent_line(id).empty(); }, 60s)) return false;
                std::smatch token;
                const std::string line = agent_line(id);
                if (std::regex_search(line, token, std::regex("token=\\[([^\\]]+)\\]"))) {
                    found = {id, token[1]};
                    return true;
                }
                ok("session.kill", with_session(id));
                std::this_thread::sleep_for(200ms);
                return false;
            },
            120s);
        return found;
    }

    std::vector<std::unique_ptr<pemu::test::DaemonRun>> stopped;
};

bool sdk_client_available() {
    return run_shell("command -v node >/dev/null").status == 0 &&
           fs::exists(interop_dir / "node_modules/@modelcontextprotocol/sdk");
}

TEST_F(McpHttpDaemon, StartUpNamesTheEndpointAndKeepsKeyAndPortOwnerOnly) {
    start();
    const std::string endpoint = url();
    ASSERT_FALSE(endpoint.empty()) << run->err();
    EXPECT_EQ(run_shell("stat -c '%a %s' " + shell_quoted(key.string())).out, "600 32\n");
    EXPECT_EQ(run_shell("stat -c '%a' " + shell_quoted(port_file.string())).out, "600\n");
    EXPECT_EQ(file_bytes(port_file), port() + "\n");
    // The agents' HTTP configuration names the endpoint.
    const std::string config = file_bytes(support / "inject/claude-mcp-http.json");
    EXPECT_NE(config.find("\"url\": " + quoted(endpoint)), std::string::npos) << config;
    // Only the loopback address answers.
    EXPECT_EQ(run_shell("ss -Hltn 'sport = :" + port() + "' | awk '{print $4}'").out,
              "127.0.0.1:" + port() + "\n");
}

// The note tools over the daemon's endpoint work on its notes folder, in the
// name of the session the token was issued for.
TEST_F(McpHttpDaemon, NoteToolsRunOnTheDaemonsNotesFolder) {
    start();
    const std::string endpoint = url();
    ASSERT_FALSE(endpoint.empty()) << run->err();
    const std::string id = spawn_shell();
    const fs::path notes = support / "notes";
    fs::create_directories(notes);
    ASSERT_TRUE(pemu::notes::NoteStore(notes).write("plan-1", "# Plan\n\nShip it soon.\n"));
    const auto tool = [&](const std::string& name, const std::string& arguments) {
        const std::string body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + name +
                                 R"(","arguments":)" + arguments + "}}";
        return run_shell("curl -sS -H " + shell_quoted("Authorization: Bearer " + outside_token(key, id)) +
                         " -H 'Content-Type: application/json' -H 'Accept: application/json'"
                         " --data " + shell_quoted(body) + " " + shell_quoted(endpoint) + " 2>&1").out;
    };
    const std::string read = tool("read_note", R"({"note":"plan"})");
    EXPECT_NE(read.find(R"(# Plan\\n\\nShip it soon.)"), std::string::npos) << read;
    const std::string edited = tool("edit_note", R"({"note":"plan","old_string":"soon","new_string":"today"})");
    EXPECT_EQ(edited.find(R"("isError":true)"), std::string::npos) << edited;
    EXPECT_NE(file_bytes(notes / "plan-1.md").find("Ship it today."), std::string::npos);
    bool by_session = false;
    for (const auto& e : fs::directory_iterator(notes / ".history" / "plan-1")) {
        by_session = by_session || e.path().filename().string().ends_with("~" + id + "~write.md");
    }
    EXPECT_TRUE(by_session);
}

TEST_F(McpHttpDaemon, ALiveSessionsTokenIsAdmittedUntilTheSessionEnds) {
    start();
    const std::string endpoint = url();
    ASSERT_FALSE(endpoint.empty()) << run->err();
    const std::string id = spawn_shell();
    const std::string other = spawn_shell();
    const std::string token = outside_token(key, id);
    ASSERT_EQ(token.size(), id.size() + 65) << token;

    const HttpAnswer admitted = initialize(endpoint, token);
    EXPECT_EQ(admitted.status, 200) << admitted.head << admitted.body;
    EXPECT_NE(admitted.body.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos) << admitted.body;

    std::string wrong = token;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    std::string upper = token;
    for (std::size_t i = id.size() + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    const std::vector<std::pair<std::string, std::string>> refused{
        {"wrong digest", wrong},
        {"upper-case digest", upper},
        {"the other session's digest", id + "." + outside_token(key, other).substr(other.size() + 1)},
        {"a session that does not exist", outside_token(key, "s_000000000000")},
        {"no dot", id + token.substr(id.size() + 1)},
    };
    for (const auto& [what, bad] : refused) {
        const HttpAnswer answer = initialize(endpoint, bad);
        EXPECT_EQ(answer.status, 401) << what << "\n" << answer.head;
        EXPECT_NE(answer.head.find("WWW-Authenticate: Bearer realm=\"pemu\""), std::string::npos)
            << what << "\n" << answer.head;
    }

    if (sdk_client_available()) {
        const auto listed = run_shell("cd " + shell_quoted(interop_dir.string()) + " && node client.mjs " +
                                      port() + " " + shell_quoted(token) + " 2>&1");
        EXPECT_EQ(listed.status, 0) << listed.out;
        EXPECT_NE(listed.out.find("interop: "), std::string::npos) << listed.out;
    } else {
        ADD_FAILURE() << "the official MCP client is missing: run scripts/setup";
    }

    ok("session.kill", with_session(id));
    EXPECT_TRUE(eventually([&] { return initialize(endpoint, token).status == 401; }, 60s));
    // The other session is untouched.
    EXPECT_EQ(initialize(endpoint, outside_token(key, other)).status, 200);
    ok("session.remove", with_session(id));
    EXPECT_EQ(initialize(endpoint, token).status, 401);
}

TEST_F(McpHttpDaemon, AnAgentNewEnoughGetsItsTokenAndTheHttpConfiguration) {
    start();
    ASSERT_FALSE(url().empty()) << run->err();
    const auto [id, token] = agent_with_token();
    ASSERT_FALSE(id.empty()) << file_bytes(agent_log);
    EXPECT_EQ(token, outside_token(key, id));
    const std::string line = agent_line(id);
    EXPECT_NE(line.find("--mcp-config " + (support / "inject/claude-mcp-http.json").string()),
              std::string::npos)
        << line;
    EXPECT_EQ(initialize(url(), token).status, 200);
    if (sdk_client_available()) {
        const auto listed = run_shell("cd " + shell_quoted(interop_dir.string()) + " && node client.mjs " +
                                      port() + " " + shell_quoted(token) + " 2>&1");
        EXPECT_EQ(listed.status, 0) << listed.out;
    }
    ok("session.kill", with_session(id));
    EXPECT_TRUE(eventually([&] { return initialize(url(), token).status == 401; }, 60s));
}

TEST_F(McpHttpDaemon, AnAgentTooOldForHttpGetsNeitherTokenNorHttpConfiguration) {
    start("2.1.289-beta");
    ASSERT_FALSE(url().empty()) << run->err();
    // Once the warm-up asked the program (and whether or not its answer is
    // stored yet), no session gets a token.
    ASSERT_TRUE(eventually([&] { return fs::exists(version_log); }, 60s)) << run->err();
    for (int i = 0; i < 3; ++i) {
        const std::string id = text_of(control::test::member(
            ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(project.string()) + "}"), "id"));
        ASSERT_TRUE(eventually([&] { return !agent_line(id).empty(); }, 60s)) << file_bytes(agent_log);
        const std::string line = agent_line(id);
        EXPECT_NE(line.find("token=[]"), std::string::npos) << line;
        EXPECT_EQ(line.find("claude-mcp-http.json"), std::string::npos) << line;
    }
}

TEST_F(McpHttpDaemon, ARestartKeepsThePortAndTheTokensOfLiveSessions) {
    start();
    const std::string first_url = url();
    ASSERT_FALSE(first_url.empty()) << run->err();
    const std::string id = spawn_shell();
    const std::string token = outside_token(key, id);
    ASSERT_EQ(initialize(first_url, token).status, 200);
    // The shell runs in its holder before the daemon goes.
    const std::string pid = shell_pid(id, "before-restart");
    ASSERT_FALSE(pid.empty()) << screen_text(id);
    struct stat before {};
    ::stat(port_file.c_str(), &before);

    restart();
    EXPECT_EQ(url(), first_url) << run->err();
    struct stat after {};
    ::stat(port_file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the port file is not rewritten";
    EXPECT_TRUE(eventually([&] { return initialize(first_url, token).status == 200; }, 60s))
        << initialize(first_url, token).head << "\n"
        << json::to_text(listed(id).value_or(json::Value())) << "\n"
        << run->err();
}

// Another local user takes 300 connections and trickles one header byte
// into each every 9 s: the agents' own requests are still answered at once.
TEST_F(McpHttpDaemon, AnotherUserHoldingConnectionsDoesNotKeepAgentsOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user here";
    start();
    const std::string endpoint = url();
    ASSERT_FALSE(endpoint.empty()) << run->err();
    const std::string id = spawn_shell();
    const std::string token = outside_token(key, id);
    ASSERT_EQ(initialize(endpoint, token).status, 200);

    // The other user: holds its connections open until told to stop, then
    // reports how many the daemon had closed by then.
    int go[2];
    int told[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    const std::uint16_t number = static_cast<std::uint16_t>(std::stoi(port()));
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(go[1]);
        ::close(told[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<platform::UniqueFd> held;
        for (int i = 0; i < 300; ++i) {
            auto fd = platform::tcp_socket::connect_loopback(number);
            if (!fd) ::_exit(3);
            (void)platform::stream_socket::send_all(fd->get(), "P");
            held.push_back(std::move(*fd));
        }
        (void)!::write(told[1], "h", 1);
        for (int round = 0; round < 2; ++round) {
            // Until the test says stop, or the next trickle is due.
            auto ready = platform::stream_socket::poll_ready(std::span<const int>(&go[0], 1), POLLIN,
                                                             std::chrono::seconds(9));
            if (ready && (*ready)[0] != platform::stream_socket::Readiness::not_ready) break;
            for (auto& fd : held) (void)platform::stream_socket::send_all(fd.get(), "O");
        }
        std::size_t closed = 0;
        for (auto& fd : held) {
            char byte = 0;
            auto n = platform::stream_socket::receive_before(fd.get(), {&byte, 1},
                                                             platform::Clock::now());
            if (n && *n) ++closed;  // an answer or the end: the daemon let go
        }
        const std::string count = std::to_string(closed);
        (void)!::write(told[1], count.data(), count.size());
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(told[1]);
    char held = 0;
    ASSERT_EQ(::read(told[0], &held, 1), 1);

    // While they are held, and once the first trickle kept them going.
    for (const auto wait : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
        std::this_thread::sleep_for(wait);
        const HttpAnswer answer = initialize(endpoint, token);
        EXPECT_EQ(answer.status, 200) << answer.head;
    }
    ::close(go[1]);
    std::string report;
    char buffer[32];
    for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(told[0]);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_EQ(status, 0);
    // Every one of them was refused or timed out by now.
    EXPECT_EQ(report, "300");
}

// One request on a connection of its own, as an agent makes it: the time
// from connecting to the end of the answer, and the answer.
std::pair<std::chrono::microseconds, std::string> timed_ping(std::uint16_t port,
                                                             const std::string& token) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token +
                                "\r\nContent-Type: application/json\r\nAccept: application/json, "
                                "text/event-stream\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto started = std::chrono::steady_clock::now();
    std::string answer;
    auto fd = platform::tcp_socket::connect_loopback(port);
    if (fd && platform::stream_socket::send_all(fd->get(), request)) {
        char buffer[4096];
        while (true) {
            auto n = platform::stream_socket::receive_before(fd->get(), buffer,
                                                             platform::Clock::now() + 10s);
            if (!n || !*n || **n == 0) break;
            answer.append(buffer, **n);
        }
    }
    return {std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  started),
            answer};
}

// Another local user keeps 1,000 idle connections open, opening a new one
// from another loopback address whenever the daemon closes one, for a
// bounded time: the agents' requests meanwhile are neither refused nor held
// up behind them. (The bounds are loose for a busy machine; bench/ has the
// figures.)
TEST_F(McpHttpDaemon, AnotherUsersFloodOfIdleConnectionsDoesNotDelayAgents) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user here";
    start();
    ASSERT_FALSE(url().empty()) << run->err();
    const std::string id = spawn_shell();
    const std::string token = outside_token(key, id);
    const std::uint16_t number = static_cast<std::uint16_t>(std::stoi(port()));
    ASSERT_NE(timed_ping(number, token).second.find("\"result\":{}"), std::string::npos);

    constexpr int flood = 1000;
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(told[0]);
        rlimit files{};
        (void)::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        if (files.rlim_cur < flood + 64) ::_exit(4);
        std::uint32_t next = 0;
        const auto open_one = [&]() -> int {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return -1;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000002U + (next++ % 250U));
            (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(number);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        std::vector<pollfd> held;
        for (int i = 0; i < flood; ++i) {
            const int fd = open_one();
            if (fd < 0) ::_exit(3);
            held.push_back(pollfd{fd, POLLIN, 0});
        }
        (void)!::write(told[1], "h", 1);
        // At most 20 s: whatever the daemon closes is opened again at once;
        // an answer is read and the connection kept.
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::uint64_t reopened = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (::poll(held.data(), held.size(), 100) <= 0) continue;
            for (pollfd& p : held) {
                if (p.revents == 0) continue;
                char drained[512];
                const ssize_t n = ::recv(p.fd, drained, sizeof drained, MSG_DONTWAIT);
                p.revents = 0;
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ::close(p.fd);
                p.fd = open_one();
                if (p.fd < 0) ::_exit(3);
                ++reopened;
            }
        }
        const std::string count = std::to_string(reopened);
        (void)!::write(told[1], count.data(), count.size());
        ::_exit(0);
    }
    ::close(told[1]);
    char held = 0;
    ASSERT_EQ(::read(told[0], &held, 1), 1);

    // Past the burst of the flood's first connections, across two rounds of
    // the daemon letting them go.
    std::this_thread::sleep_for(1s);
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 120; ++i) {
        const auto [time, answer] = timed_ping(number, token);
        EXPECT_NE(answer.find("\"result\":{}"), std::string::npos) << answer;
        took.push_back(time);
        std::this_thread::sleep_for(100ms);
    }
    std::string report;
    char buffer[32];
    for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(told[0]);
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(std::stoull(report), 0u) << "the daemon refused or closed none of them";
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    std::cerr << "agent pings under the flood: median " << median.count() << " us, max "
              << took.back().count() << " us; flood reopened " << report << "\n";
    EXPECT_LT(median, std::chrono::microseconds(25ms));
    EXPECT_LT(took.back(), std::chrono::microseconds(250ms));
}

TEST_F(McpHttpDaemon, StdioStartsNoEndpoint) {
    transport = "stdio";
    start();
    EXPECT_TRUE(url().empty());
    EXPECT_EQ(run->err().find("MCP endpoint"), std::string::npos) << run->err();
    EXPECT_FALSE(fs::exists(key));
    EXPECT_FALSE(fs::exists(port_file));
    EXPECT_FALSE(fs::exists(support / "inject/claude-mcp-http.json"));
}

TEST_F(McpHttpDaemon, AnyOtherTransportValueStartsTheEndpoint) {
    transport = "STDIO";
    start();
    EXPECT_FALSE(url().empty()) << run->err();
    EXPECT_TRUE(fs::exists(key));
}

}  // namespace
}  // namespace mcp_http_daemon_test
}  // namespace pemu::engine
