// `ping` requests per second through the MCP HTTP endpoint, one connection
// per request ("Connection: close" on both sides), driven by wrk: against
// the endpoint in this process and, in the same run, against the official
// SDK's Streamable HTTP server in stateless mode with one trivial tool (run
// by node from the interop folder, where scripts/setup installs the SDK).
// The goal is at least the SDK's rate; the ratio is printed at the end.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pemu/mcp/http.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/test/paths.hpp"

namespace {

using namespace pemu;

// Both the authenticator and the script written for wrk use this constant, so the two sides cannot
// drift apart.
constexpr std::string_view token = "bench-token";
const std::string interop_dir = pemu::test::source_dir() + "/pemutal-mcp/tests/interop";

// Maps the one token to a fixed session name and gives no session for anything else.
class OneToken : public mcp::Authenticator {
  public:
    std::optional<std::string> session(std::string_view given) const override {
        if (given == token) return std::string("s_bench");
        return std::nullopt;
    }
};

// Returns the port, or 0 when listening failed. The thread is detached and never joined, so the
// endpoint goes on serving until the process exits.
std::uint16_t start_endpoint() {
    mcp::HttpConfig config;
    config.socket = "/nonexistent/daemon.sock";  // ping never reaches the daemon
    config.authenticator = std::make_unique<OneToken>();
    // Port 0 lets the system choose a free one, which is read back before the descriptor is handed
    // over.
    auto listener = platform::tcp_socket::listen_loopback(0, 4096);
    if (!listener) return 0;
    const std::uint16_t port = *platform::tcp_socket::local_port(listener->get());
    // release() makes the listener let go of the descriptor, so its destructor does not close the
    // socket when this function returns; the thread wraps the number in a UniqueFd again and owns
    // it from there.
    std::thread([server = mcp::HttpServer::create(std::move(config)), fd = listener->release()] {
        mcp::HttpServer::serve(server, platform::UniqueFd(fd));
    }).detach();
    return port;
}

// Stops and reaps the child on every way out of the benchmark, including its early return. The
// check for a positive pid matters: kill with -1 would signal every process this user may signal,
// and 0 the whole process group.
struct NodeServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ~NodeServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Fills in the caller's object, because a temporary copy would kill the child when destroyed. On
// failure the port stays 0. If fork fails, the parent's path below still ends well: the pipe has
// no writer left, the read sees its end at once, and the empty line becomes port 0.
void start_sdk_server(NodeServer& node) {
    int out[2];
    if (::pipe(out) != 0) return;
    node.pid = ::fork();
    if (node.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // The child leaves only through exec or _exit, so it does not run the parent's exit
        // handlers or flush its buffered output a second time.
        if (::chdir(interop_dir.c_str()) != 0) ::_exit(127);
        ::execlp("node", "node", "sdk_server.mjs", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The server's first output line is its port. The parent's write end is already closed, so a
    // child that exits without printing gives end of file instead of a read that blocks forever.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // atoi gives 0 for text that is not a number, which the caller treats as no server.
    node.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

// wrk's requests per second, or none when wrk failed or saw errors.
std::optional<double> drive(std::uint16_t port) {
    const std::string script = "/tmp/bench_mcp_http_" + std::to_string(::getpid()) + ".lua";
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before wrk opens it.
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                             "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'\n"
                             "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                             "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n"
                             "wrk.headers[\"Authorization\"] = \"Bearer "
                          << token
                          << "\"\n"
                             "wrk.headers[\"Connection\"] = \"close\"\n";
    const std::string command = "wrk -t2 -c16 -d5s -s " + script +
                                " http://127.0.0.1:" + std::to_string(port) + "/mcp 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::optional<double> rate;
    bool failures = false;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        const std::string line = buffer;
        // The label is 13 characters long, and atof skips the blanks after it: "Requests/sec:
        // 1500.25" gives 1500.25.
        if (line.starts_with("Requests/sec:")) rate = std::atof(line.c_str() + 13);
        // wrk prints this line only when some answers had an error status; a single one voids the
        // whole rate.
        if (line.find("Non-2xx") != std::string::npos) failures = true;
    }
    ::pclose(pipe);
    std::remove(script.c_str());
    if (failures) return std::nullopt;
    // Still empty when no rate line was seen, as when the shell cannot find wrk.
    return rate;
}

// Zero means not measured. The rates are kept outside the benchmarks so that main can compare them
// afterwards.
double endpoint_rate = 0;
double sdk_rate = 0;

void BM_endpoint_ping(benchmark::State& state) {
    // Static, so that a repeated call of this function reuses the running endpoint.
    static const std::uint16_t port = start_endpoint();
    for (auto _ : state) {
        const auto rate = drive(port);
        if (!rate) {
            state.SkipWithError("wrk failed against the endpoint");
            return;
        }
        endpoint_rate = *rate;
    }
    state.counters["requests_per_s"] = endpoint_rate;
}
// One iteration is already a five-second run of wrk, so the library must not choose a count of its
// own.
BENCHMARK(BM_endpoint_ping)->Iterations(1)->Unit(benchmark::kSecond);

void BM_sdk_ping(benchmark::State& state) {
    NodeServer node;
    start_sdk_server(node);
    for (auto _ : state) {
        const auto rate = node.port ? drive(node.port) : std::nullopt;
        if (!rate) {
            state.SkipWithError("the SDK's server did not run (node, or scripts/setup missing)");
            return;
        }
        sdk_rate = *rate;
    }
    state.counters["requests_per_s"] = sdk_rate;
}
BENCHMARK(BM_sdk_ping)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The endpoint runs in this process, where a write to a connection the client has closed would
// otherwise end the whole run by SIGPIPE; ignored, it becomes an error return.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark that was filtered out or skipped leaves its rate at 0, and then no ratio is
    // printed.
    if (endpoint_rate > 0 && sdk_rate > 0) {
        std::printf("endpoint %.0f req/s, SDK %.0f req/s, ratio %.2fx (goal at least 1.0x)\n",
                    endpoint_rate, sdk_rate, endpoint_rate / sdk_rate);
    }
    return 0;
}
