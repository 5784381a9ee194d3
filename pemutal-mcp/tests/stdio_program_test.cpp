// The pemutal-mcp program from outside, as an agent runs it: a child with
// pipes on its standard streams, against the real daemon where a tool needs
// one. Line limits, the handshake, inline answers, tool calls through the
// bridge, the end of input and a reader that went away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "stdio_lines.hpp"

// Runs the built pemutal-mcp binary as a child process and checks its answers, its standard error
// and its exit status. Program starts the child with a filtered environment and hands its input
// and output pipes to a LineExchange, through which tests send lines and collect answers, while
// standard error stays with the child object. The usual order is to send, close the input, drain
// the output and then ask for the exit status, because the child ends once its input does. Tests
// that need a daemon share the one started by the WithDaemon fixture and prepare its sessions
// through control requests that bypass the program under test.
extern char** environ;

namespace pemu::mcp {
namespace stdio_program_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::initialize_request;
using test::notification;
using test::request;
using test::tool_call;

// Both paths are built during static initialization, before gtest runs a fixture, so binary_dir()
// cannot depend on anything a test sets up.
const std::string program = pemu::test::binary_dir() + "/bin/pemutal-mcp";
const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";

// The program with pipes on all three streams; every PEMUTAL_ and PEMU_
// variable of the test's own environment is left out unless given.
class Program {
  public:
    // Copies the parent's environment minus the filtered names, adds what the test gave, starts
    // the child and passes its line pipes to io. The child is already running when the constructor
    // returns, so a test can send at once.
    explicit Program(const std::map<std::string, std::string>& env = {}) {
        platform::ChildCommand command;
        command.program = program;
        std::vector<std::pair<std::string, std::string>> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            // An entry without an equals sign has no name to filter on and is dropped. The split
            // is at the first sign, so A=b=c becomes the name A with the value b=c.
            if (eq == std::string::npos) continue;
            const std::string name = entry.substr(0, eq);
            // A PEMUTAL_SESSION_ID left in the developer's shell would otherwise give the child a
            // calling session, and the test that expects caller_required_text could fail on that
            // machine alone.
            if (name.starts_with("PEMUTAL_") || name.starts_with("PEMU_")) continue;
            vars.emplace_back(name, entry.substr(eq + 1));
        }
        // These come after the filter, so a test can still pass a PEMUTAL_ name on purpose, as
        // WithDaemon::env() does with the socket.
        for (const auto& [name, value] : env) vars.emplace_back(name, value);
        command.env = std::move(vars);
        command.stdin_mode = platform::Stdio::pipe;
        command.stdout_mode = platform::Stdio::pipe;
        command.stderr_mode = platform::Stdio::pipe;
        auto started = platform::spawn_child(command);
        // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
        // a failed start is recorded with EXPECT.
        EXPECT_TRUE(started.has_value());
        child_ = std::move(*started);
        // Ownership of both pipe ends moves into io. That matters for the end of input: closing it
        // through io leaves no second copy in child_ that would keep the child's standard input
        // open.
        io = test::LineExchange(std::move(child_.stdin_pipe()), std::move(child_.stdout_pipe()));
    }
    ~Program() {
        // A test that stops at a failed ASSERT leaves its child running. The kill ends it whatever
        // it is waiting for, and the wait that follows reaps it so no zombie stays behind for the
        // rest of the run.
        if (!child_.exited()) {
            (void)child_.kill(SIGKILL);
            (void)child_.wait();
        }
    }

    // The exit status once it ended; none when a signal ended it or it is
    // still running at the end of the limit.
    std::optional<int> exit_status(std::chrono::milliseconds limit = 60s) {
        // Holds the raw wait status, which is decoded only after the polling is over.
        std::optional<int> status;
        pemu::test::eventually(
            [&] {
                // Two layers are checked here: the outer one is empty when the wait itself failed,
                // the inner one when the child is still running. Both keep the polling going until
                // the limit.
                auto waited = child_.try_wait();
                if (!waited || !*waited) return false;
                status = **waited;
                return true;
            },
            limit);
        // Death by signal becomes an empty optional, so a comparison with 0 fails for a child
        // killed by SIGPIPE just as it does for one that hangs.
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }
    // Reads what the child wrote to standard error; the tests call it after exit_status(), when
    // the child has ended and can add nothing more. A read failure returns a marker instead of an
    // empty string, so a test expecting silence fails.
    std::string standard_error() {
        auto bytes = platform::read_all(child_.stderr_pipe().get());
        return bytes ? *bytes : std::string("<unreadable>");
    }
    // Completes the handshake that tool requests depend on. The ASSERT leaves this function and
    // not the calling test, so a test goes on after a failed handshake and reports its own
    // failures too.
    void ready() {
        io.send(initialize_request());
        ASSERT_TRUE(io.answer("0").has_value());
        // A notification gets no answer to wait for. The order of lines in the pipe is enough:
        // whatever the test sends next is read after this one.
        io.send(notification("notifications/initialized"));
    }

    test::LineExchange io;

  private:
    platform::ChildProcess child_;
};

TEST(StdioProgram, APingOnStandardInputIsAnsweredAndTheProgramEndsWithZero) {
    // Only the shell's printf feeds the program here, so its exit is also the end of input that
    // lets the program finish. PEMUTAL_SOCKET is removed to show that a ping needs no daemon, and
    // the expected text pins the key order of the answer.
    auto run = pemu::test::run_shell_split(
        "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\\n' | env -u PEMUTAL_SOCKET " +
        program);
    EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

// A ping padded with blanks inside the object to exactly `size` bytes, its
// line feed included.
std::string ping_of_size(int id, std::size_t size) {
    // The 2 stands for the closing brace and the line feed. For id 1 the head is 39 bytes, so a
    // size of 4194304 gets 4194263 blanks. A size below the head plus 2 would wrap around, since
    // the subtraction is unsigned.
    std::string head = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id);
    std::string line = head + std::string(size - head.size() - 2, ' ') + "}\n";
    EXPECT_EQ(line.size(), size);
    return line;
}

TEST(StdioProgram, ALineOfFourMebibytesIsReadAndOneByteMoreIsRefusedWithoutLosingTheNext) {
    Program p;
    // The limit includes the line feed: 4194304 bytes pass and 4194305 do not. The short ping
    // behind the refused line shows that reading resumes exactly at the next line.
    p.io.send_raw(ping_of_size(1, 4'194'304));
    p.io.send_raw(ping_of_size(2, 4'194'305));
    p.io.send(request(3, "ping"));
    // Longer still, and split across several reads, with the next line
    // glued to its end.
    p.io.send_raw(std::string(9'000'000, 'x'));
    // This line feed ends the nine million bytes sent before it, so together they are one
    // over-long line with one refusal, and request 4 starts on the very next byte.
    p.io.send_raw("\n" + json::to_text(request(4, "ping")) + "\n");
    // An over-long last line without a line feed.
    p.io.send_raw(std::string(4'194'400, '{'));
    p.io.close_input();
    // The id is null even for the second ping, which carries id 2: an over-long line is refused as
    // a whole and its id is not reported.
    const std::string too_long =
        R"({"error":{"code":-32600,"message":"MCP message exceeds the frame limit"},"id":null,"jsonrpc":"2.0"})";
    // Six lines went in and six answers must come out in the same order, the last one for the line
    // that was cut off by the end of input.
    EXPECT_EQ(p.io.drain(), (std::vector<std::string>{
                                R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                too_long,
                                R"({"id":3,"jsonrpc":"2.0","result":{}})",
                                too_long,
                                R"({"id":4,"jsonrpc":"2.0","result":{}})",
                                too_long,
                            }));
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_EQ(p.standard_error(), "");
}

// One conversation, line by line: what each line gets back (nothing when
// empty). Everything here is answered on the main thread, so the answers
// come in the order of the lines.
TEST(StdioProgram, TheHandshakeAndTheInlineAnswersFollowTheirTable) {
    // An empty answer means the line must produce no output at all, and a star means the answer is
    // checked by its fields instead of its full text.
    struct Step {
        std::string line;
        std::string answer;
    };
    // The rows share one child, so their order is part of the test. Refused initialize calls must
    // leave the handshake open for id 10, and tools/list with id 12 is still refused because the
    // initialized notification has not yet followed. An id that is usable comes back even in an
    // error, as with id 6, while an unusable one such as 1.5 becomes null.
    const std::vector<Step> steps = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"error":{"code":-32000,"message":"MCP initialization must complete before tool requests"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"tools/list"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"get_skill"}})",
         R"({"error":{"code":-32000,"message":"MCP initialization must complete before tool requests"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c"}}})",
         R"({"error":{"code":-32602,"message":"initialize requires protocolVersion, capabilities, and clientInfo"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})",
         R"({"error":{"code":-32602,"message":"initialize requires protocolVersion, capabilities, and clientInfo"},"id":4,"jsonrpc":"2.0"})"},
        {"{not json",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1} {})",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"\"\xff\"",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {" \t\r", ""},
        {"", ""},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":6,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":7,"jsonrpc":"2.0"})"},
        {R"([1])",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":-5,"method":"ping"})",
         R"({"id":-5,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"nothing/here"})",
         R"({"error":{"code":-32601,"message":"Method not found: nothing/here"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"nothing/here"})", ""},
        {R"({"jsonrpc":"2.0","method":"initialize","params":{}})", ""},
        {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\r",
         R"({"id":9,"jsonrpc":"2.0","result":{}})"},
        // Accepted now; the answer is checked apart below.
        {R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
         "*"},
        {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
         R"({"error":{"code":-32600,"message":"MCP is already initialized"},"id":11,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":12,"method":"tools/list"})",
         R"({"error":{"code":-32000,"message":"MCP initialization must complete before tool requests"},"id":12,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":13,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":13,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
         R"({"error":{"code":-32600,"message":"MCP is already initialized"},"id":14,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_skill"}})", ""},
        {R"({"jsonrpc":"2.0","id":15,"method":"ping"})",
         R"({"id":15,"jsonrpc":"2.0","result":{}})"},
    };
    Program p;
    std::vector<std::string> expected;
    std::string input;
    // Silent rows add input but no expected entry, so a stray answer to one of them shifts or
    // lengthens the output and is caught below.
    for (const Step& step : steps) {
        input += step.line + "\n";
        if (!step.answer.empty()) expected.push_back(step.answer);
    }
    p.io.send_raw(input);
    p.io.close_input();
    std::vector<std::string> lines = p.io.drain();
    // The counts must match before the loop, which indexes both vectors with the same i. That
    // index counts answers and not rows of the table.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (expected[i] == "*") {
            auto v = json::parse(lines[i]);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(json::to_text(v->as_object().at("id")), "10");
            EXPECT_EQ(v->as_object().at("result").as_object().at("protocolVersion").as_string(),
                      "2024-11-05");
            continue;
        }
        EXPECT_EQ(lines[i], expected[i]) << "answer " << i;
    }
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_EQ(p.standard_error(), "");
}

// Changing calls sent just before the input ends are all still carried
// out and answered; speak without a calling session is refused by the
// bridge before any daemon is asked, which is answer enough to show that
// each one ran.
TEST(StdioProgram, ChangesQueuedAtTheEndOfInputAreStillAnswered) {
    Program p;
    p.ready();
    // The calls carry no session because Program gets no environment from the test, and nothing
    // waits for an answer between them, so some may still be queued when the input closes.
    for (int id = 1; id <= 3; ++id) p.io.send(tool_call(id, "speak", json::Object{{"text", "hi"}}));
    p.io.close_input();
    // The returned lines are not needed here: io keeps them, and the lookups below search what was
    // drained.
    p.io.drain();
    for (const char* id : {"1", "2", "3"}) {
        // Exactly one answer per id rules out both a dropped call and one answered twice.
        ASSERT_EQ(p.io.count_answers(id), 1u) << id;
        auto answer = p.io.answer(id);
        EXPECT_EQ(test::result_text(*answer), caller_required_text);
    }
    EXPECT_EQ(p.exit_status(), 0);
}

TEST(StdioProgram, AReaderThatWentAwayDoesNotKillTheProgram) {
    Program p;
    // With the read end closed, the child's writes meet a broken pipe, whose SIGPIPE would kill it
    // by default. The handshake is sent by hand because ready() would wait for an answer that can
    // no longer be read.
    p.io.close_output();
    p.io.send(initialize_request());
    p.io.send(notification("notifications/initialized"));
    p.io.send(request(1, "ping"));
    p.io.send(tool_call(2, "speak", json::Object{{"text", "hi"}}));
    p.io.send(request(3, "tools/list"));
    p.io.close_input();
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_EQ(p.standard_error(), "");
}

// A daemon of its own for the tests that reach one.
class WithDaemon : public ::testing::Test {
  protected:
    // Starts one daemon for the whole suite, inside a temporary directory that serves as its home
    // and its support directory. Both directories exist before the daemon starts, and no test runs
    // its calls until the daemon is serving.
    static void SetUpTestSuite() {
        root_ = new pemu::test::TempDir("pemu-stdio");
        const fs::path home = root_->path() / "home";
        const fs::path support = root_->path() / "as";
        fs::create_directories(home);
        fs::create_directories(support);
        daemon_ = new pemu::test::DaemonRun(daemon_program, home, support);
        socket_ = (support / "daemon.sock").string();
        ASSERT_TRUE(daemon_->wait_serving()) << daemon_->err();
    }
    static void TearDownTestSuite() {
        // The daemon goes first so that it cannot start further sessions while the pid files are
        // read. The directory goes last because it holds those files.
        delete daemon_;
        // Held sessions outlive the daemon by design; they end with the tests.
        std::error_code ec;
        for (const auto& entry :
             fs::recursive_directory_iterator(root_->path() / "as" / "holders", ec)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            // The bound matters because kill treats small values specially: 0 would signal the
            // test's own process group, -1 nearly everything the user owns, and 1 is init. A file
            // without a readable number is skipped.
            if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        delete root_;
        daemon_ = nullptr;
        root_ = nullptr;
    }
    // One control request; the result, or the failure as text.
    static std::expected<json::Value, std::string> control(std::string_view method,
                                                           json::Value params) {
        // Each request opens its own connection, so no state is carried from one call to the next.
        // Failures to connect and failures of the request both come back as text for the test's
        // message.
        auto client = ControlClient::connect(socket_, 30s);
        if (!client) return std::unexpected(client.error().describe());
        auto reply = client->request(method, std::move(params));
        if (!reply) return std::unexpected(reply.error().describe());
        return std::move(*reply);
    }
    static std::string spawn_shell() {
        auto record = control("session.spawn", json::Object{{"kind", "shell"}, {"cwd", "/"}});
        // gtest evaluates the streamed part only on failure, so error() is not touched when there
        // is a record. Failures end in an empty id, which callers must check.
        EXPECT_TRUE(record.has_value()) << record.error();
        const json::Value* id = record ? record->find("id") : nullptr;
        return id && id->is_string() ? id->as_string() : std::string();
    }
    // No session id is included, so a program started with this has a daemon but no calling
    // session.
    static std::map<std::string, std::string> env() {
        return {{"PEMUTAL_SOCKET", socket_}, {"HOME", (root_->path() / "home").string()}};
    }

    static inline pemu::test::TempDir* root_ = nullptr;
    static inline pemu::test::DaemonRun* daemon_ = nullptr;
    static inline std::string socket_;
};

TEST_F(WithDaemon, ToolsAreListedAndCalledThroughTheDaemon) {
    Program p(env());
    p.ready();
    p.io.send(request(1, "tools/list"));
    auto listed = p.io.answer("1");
    ASSERT_TRUE(listed.has_value());
    const json::Value* tools =
        listed->find("result") ? listed->find("result")->find("tools") : nullptr;
    // The find calls above yield null when a key is absent, so an error answer fails here with its
    // text instead of being dereferenced.
    ASSERT_TRUE(tools && tools->is_array() && !tools->as_array().empty()) << json::to_text(*listed);
    EXPECT_EQ(tools->as_array().back().as_object().at("name").as_string(), "speak");
    // The same digits as a number and as a string: two requests, both run.
    p.io.send(tool_call(3, "get_skill", json::Object{{"name", "notes"}}));
    // Matching answers by the digits alone would confuse these two calls. The lookup keys are JSON
    // text, so the string id is searched with its quotes.
    p.io.send(tool_call("3", "get_skill", json::Object{{"name", "scheduling"}}));
    for (const char* id : {"3", R"("3")"}) {
        auto answer = p.io.answer(id);
        ASSERT_TRUE(answer.has_value()) << id;
        EXPECT_FALSE(test::result_is_error(*answer)) << json::to_text(*answer);
        EXPECT_FALSE(test::result_text(*answer).empty());
    }
    // A refusal of the bridge is an ordinary tool error.
    p.io.send(tool_call(4, "get_skill", json::Object{}));
    // The refusal arrives as a result marked as an error, not as a JSON-RPC error object, and the
    // connection stays usable.
    auto refused = p.io.answer("4");
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(test::result_is_error(*refused));
    p.io.close_input();
    p.io.drain();
    EXPECT_EQ(p.exit_status(), 0);
    EXPECT_EQ(p.standard_error(), "");
}

// The official MCP TypeScript client, run by node, starts the program
// itself and talks to it as an agent's client does, from a real session.
TEST_F(WithDaemon, TheOfficialClientConnectsListsCallsAndWaits) {
    const fs::path interop =
        fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    // Missing tools fail the test instead of skipping it, so an incomplete setup cannot pass for a
    // successful interop run.
    if (pemu::test::run_shell("command -v node >/dev/null").status != 0) {
        FAIL() << "node is missing: run scripts/setup";
    }
    if (!fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
        FAIL() << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    }
    // Two sessions are needed: the caller is the identity the client runs under and the one that
    // submits the task, and the worker is the session the task is given to.
    const std::string caller = spawn_shell();
    const std::string worker = spawn_shell();
    ASSERT_FALSE(caller.empty());
    ASSERT_FALSE(worker.empty());
    // A task that nobody reports on, for wait_for_task to wait on.
    auto submitted = control("task.submit", json::Object{{"caller_id", caller},
                                                         {"request_id", "interop-1"},
                                                         {"session_id", worker},
                                                         {"text", "Wait for further notice"}});
    ASSERT_TRUE(submitted.has_value()) << submitted.error();
    const json::Value* task = submitted->find("task");
    ASSERT_TRUE(task && task->find("task_id")) << json::to_text(*submitted);
    const std::string task_id = task->find("task_id")->as_string();
    // The client's script learns the caller and the task through the environment and the program
    // to start through its argument. The quotes keep paths with spaces in one piece.
    auto run = pemu::test::run_shell_split("cd '" + interop.string() + "' && env PEMUTAL_SOCKET='" +
                                           socket_ + "' PEMUTAL_SESSION_ID='" + caller +
                                           "' PEMU_INTEROP_TASK_ID='" + task_id +
                                           "' node stdio_client.mjs '" + program + "'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The program also accepts 2024-11-05, so this line pins which version the official client
    // settles on. For wait_for_task just the prefix is compared, leaving the reported outcome
    // open.
    EXPECT_NE(run.out.find("connected: 2025-06-18\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("get_skill: ok\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("wait_for_task: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("closed\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace stdio_program_test
}  // namespace pemu::mcp
