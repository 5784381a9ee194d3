// `hello` and `session.list` round trips through a real control server
// (socket, line loop, method table, answer writer), against a minimal
// line-echo server on a Unix socket in the same run: each client thread owns
// one connection, sends one line and waits for one line back, with 1 and
// with 50 clients at once. The p50 and p99 of every round trip are printed
// with their ratios to the echo's at the end.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pemu/engine/control/accept_loop.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ss = pemu::platform::stream_socket;
namespace control = pemu::engine::control;

// The newline is a separate literal because a raw string would keep the backslash and the n as two
// characters. Both ends read up to a newline, so a request without one would never be answered.
constexpr std::string_view hello_line = R"({"id":1,"method":"hello","params":{"proto":1,"build":"bench"}})" "\n";
constexpr std::string_view list_line = R"({"id":2,"method":"session.list"})" "\n";

// One line at a time from a connection, with its own buffer.
class Lines {
public:
    // Borrows the descriptor, which the caller must keep open. Bytes read past a newline stay in
    // this object, so a connection needs one Lines for its whole life.
    explicit Lines(int fd) : fd_(fd) {}
    // Gives the next line without its newline and keeps the rest: with "ab", a newline and "cd"
    // pending, it returns "ab" and leaves "cd". Only when no full line is pending does it wait for
    // the socket.
    bool next(std::string& line) {
        while (true) {
            if (auto at = pending_.find('\n'); at != std::string::npos) {
                line.assign(pending_, 0, at);
                pending_.erase(0, at + 1);
                return true;
            }
            char buffer[8192];
            auto n = ss::receive(fd_, buffer);
            // A receive of 0 bytes means the peer has closed. An unfinished line still pending is
            // then not handed out.
            if (!n || *n == 0) return false;
            pending_.append(buffer, *n);
        }
    }

private:
    int fd_;
    std::string pending_;
};

// The yardstick: reads lines and writes each back.
void echo_loop(const pemu::platform::UniqueFd& listener) {
    while (true) {
        auto connection = ss::accept(listener.get());
        if (!connection) return;
        // The thread's lambda holds the socket, so the connection closes once the client hangs up
        // or a send fails.
        std::thread([fd = std::make_shared<pemu::platform::UniqueFd>(std::move(*connection))] {
            Lines lines(fd->get());
            std::string line;
            while (lines.next(line)) {
                // next() has cut the newline off, and the client waits for one before it counts
                // the answer as complete.
                line.push_back('\n');
                if (!ss::send_all(fd->get(), line)) return;
            }
        }).detach();
    }
}

// Both servers live in this process, and their detached accept threads use the members through
// `this`, so the object must never be moved or destroyed while they run.
struct Servers {
    pemu::test::TempDir root{"pemu-bench-control"};
    control::SharedServer server;
    pemu::platform::UniqueFd control_listener;
    pemu::platform::UniqueFd echo_listener;
    std::string control_path;
    std::string echo_path;

    Servers() {
        server = control::SharedServer(
            control::ControlServer::create(pemu::engine::make_registry(), root.path() / "run" / "daemon.sock").value());
        // Both listeners exist before the accept threads start, and servers() returns only after
        // that, so no client can connect too early.
        control_listener = std::move(*server->bind());
        control_path = server->socket_path().string();
        echo_path = root / "echo.sock";
        // A backlog of 256 leaves room for the 50 clients that connect at about the same time.
        echo_listener = std::move(*ss::listen(echo_path, 256));
        std::thread([this] { control::run_accept_loop(server, control_listener); }).detach();
        std::thread([this] { echo_loop(echo_listener); }).detach();
    }
};

Servers& servers() {
    // Never deleted, so no destructor closes the listeners under the detached threads at exit. The
    // static is set up once even if several benchmark threads arrive together.
    static Servers* s = new Servers();  // lives until the program ends
    return *s;
}

std::mutex samples_mutex;
// Keys read like "hello/50 connections". main() builds the same text to look them up, so both
// places must change together.
std::map<std::string, std::vector<double>> samples;  // microseconds by road and connections

enum class Road { echo, hello, list };

// Runs once in each benchmark thread, on a connection of its own. The echo road sends the hello
// line too, so the yardstick carries the same request bytes as hello.
void round_trips(benchmark::State& state, Road road) {
    const bool through_control = road != Road::echo;
    const std::string_view request = road == Road::list ? list_line : hello_line;
    const std::string& path = through_control ? servers().control_path : servers().echo_path;
    auto fd = ss::connect(path);
    if (!fd) {
        state.SkipWithError("connect failed");
        return;
    }
    Lines lines(fd->get());
    std::string answer;
    std::vector<double> mine;
    // Reserved up front so that the vector does not grow, and allocate, between round trips.
    mine.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!ss::send_all(fd->get(), request) || !lines.next(answer)) {
            state.SkipWithError("round trip failed");
            break;
        }
        // Taken only after the whole answer line has arrived. A failed trip leaves the loop before
        // this, so it adds no sample, while the earlier ones are still kept.
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const std::string key = std::string(road == Road::echo ? "echo" : road == Road::hello ? "hello" : "list") + "/" +
                            std::to_string(state.threads()) + " connection" +
                            (state.threads() == 1 ? "" : "s");
    // Each thread merges once, after its loop, so waiting for this lock is in no sample. 50
    // threads of 500 iterations add 25,000 samples to one key.
    std::lock_guard lock(samples_mutex);
    auto& all = samples[key];
    all.insert(all.end(), mine.begin(), mine.end());
}

void BM_HelloRoundTrip(benchmark::State& state) { round_trips(state, Road::hello); }
void BM_SessionListRoundTrip(benchmark::State& state) { round_trips(state, Road::list); }
void BM_EchoRoundTrip(benchmark::State& state) { round_trips(state, Road::echo); }

BENCHMARK(BM_EchoRoundTrip)->Threads(1)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_HelloRoundTrip)->Threads(1)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_SessionListRoundTrip)->Threads(1)->Iterations(5000)->UseRealTime();
// main() prints only the groups with 1 and 50 connections. Another thread count would need its
// name added to the list there.
BENCHMARK(BM_EchoRoundTrip)->Threads(50)->Iterations(500)->UseRealTime();
BENCHMARK(BM_HelloRoundTrip)->Threads(50)->Iterations(500)->UseRealTime();
BENCHMARK(BM_SessionListRoundTrip)->Threads(50)->Iterations(500)->UseRealTime();

// Takes a copy because it sorts. The position is rounded down: with 5000 samples and q = 0.99,
// 0.99 * 4999 is 4949.01, so the value at index 4949 is returned.
double quantile(std::vector<double> v, double q) {
    // Without this, size() - 1 would wrap around on an empty vector.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The benchmark threads are done by now and the server threads never touch the samples, so
    // they are read without the lock.
    for (std::string connections : {"1 connection", "50 connections"}) {
        // Looking up a missing key adds an empty vector. That leaves earlier references valid, as
        // a map does not move its entries.
        const auto& echo = samples["echo/" + connections];
        for (std::string method : {"hello", "list"}) {
            const auto& control = samples[method + "/" + connections];
            // A road left out by a benchmark filter has no samples, and then there is no ratio to
            // print.
            if (control.empty() || echo.empty()) continue;
            const double c50 = quantile(control, 0.50), c99 = quantile(control, 0.99);
            const double e50 = quantile(echo, 0.50), e99 = quantile(echo, 0.99);
            // The ratio is the control server's time over the echo's: 30 us against 12 us prints
            // as 2.50x.
            std::printf("%s: %s p50 %.1f us p99 %.1f us; echo p50 %.1f us p99 %.1f us; "
                        "ratio p50 %.2fx p99 %.2fx\n",
                        connections.c_str(), method.c_str(), c50, c99, e50, e99, c50 / e50, c99 / e99);
        }
    }
    return 0;
}
