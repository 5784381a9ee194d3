// An agent's `ping` through the MCP HTTP endpoint, one connection per
// request, while another local user (uid 65534, so the run needs root)
// keeps 1,000 idle connections open to the endpoint from the loopback
// addresses 127.0.0.2 to 127.0.0.251, opening a new one whenever one is
// closed. Reported: the median, the 99th percentile and the largest of 300
// pings, one every 50 ms, and without the flood for comparison. Goal: under
// the flood, at most 10 ms at the median and 100 ms at most, none refused.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pemu/mcp/http.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/tcp_socket.hpp"

namespace {

using namespace pemu;
using namespace std::chrono_literals;

constexpr std::string_view token = "bench-token";
// Spread over 250 source addresses, this makes four connections from each.
constexpr int flood_connections = 1000;
constexpr int pings = 300;

class OneToken : public mcp::Authenticator {
  public:
    std::optional<std::string> session(std::string_view given) const override {
        if (given == token) return std::string("s_bench");
        return std::nullopt;
    }
};

// Each call starts a further endpoint with its own port and detached thread, so the two benchmarks
// do not share one. The result is 0 when listening failed.
std::uint16_t start_endpoint() {
    mcp::HttpConfig config;
    config.socket = "/nonexistent/daemon.sock";  // ping never reaches the daemon
    config.authenticator = std::make_unique<OneToken>();
    auto listener = platform::tcp_socket::listen_loopback(0, 4096);
    if (!listener) return 0;
    const std::uint16_t port = *platform::tcp_socket::local_port(listener->get());
    std::thread([server = mcp::HttpServer::create(std::move(config)), fd = listener->release()] {
        mcp::HttpServer::serve(server, platform::UniqueFd(fd));
    }).detach();
    return port;
}

// The time of one ping on a connection of its own; none when it was not
// answered.
std::optional<std::chrono::microseconds> ping(std::uint16_t port) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(token) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // The clock starts before the connect, so time spent waiting to be accepted counts as part of
    // the ping.
    const auto started = std::chrono::steady_clock::now();
    auto fd = platform::tcp_socket::connect_loopback(port);
    if (!fd || !platform::stream_socket::send_all(fd->get(), request)) return std::nullopt;
    std::string answer;
    char buffer[4096];
    while (true) {
        // Reads until the other side closes, so the measured time runs to the end of the
        // connection and not to the first byte. The deadline is renewed for each receive: 10 s
        // limits one silence, not the whole answer.
        auto n = platform::stream_socket::receive_before(fd->get(), buffer,
                                                         std::chrono::steady_clock::now() + 10s);
        if (!n || !*n || **n == 0) break;
        answer.append(buffer, **n);
    }
    // The text decides, not the status line. A refusal, a cut-off answer or a result spaced
    // differently all count as unanswered.
    if (answer.find("\"result\":{}") == std::string::npos) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 started);
}

// The other user, until killed.
[[noreturn]] void flood(std::uint16_t port, int ready_fd) {
    // The soft limit on open files is raised to the hard one because 1000 sockets come on top of
    // the descriptors inherited through fork, which a common soft limit of 1024 may not hold.
    rlimit files{};
    (void)::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
    // The group has to change first: once the user is no longer root, the process may not change
    // its group any more.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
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
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<pollfd> held;
    for (int i = 0; i < flood_connections; ++i) {
        const int fd = open_one();
        // Exiting here happens before the ready byte is written, which is how the parent learns
        // that the flood did not come up in full.
        if (fd < 0) ::_exit(3);
        held.push_back(pollfd{fd, POLLIN, 0});
    }
    (void)!::write(ready_fd, "h", 1);
    while (true) {
        // A timeout or an interrupted poll just goes round again.
        if (::poll(held.data(), held.size(), 100) <= 0) continue;
        for (pollfd& p : held) {
            if (p.revents == 0) continue;
            char drained[512];
            // POLLIN is raised for data as well as for a close, and recv tells them apart. Data is
            // thrown away and the connection kept, as it is when nothing could be read yet; 0
            // bytes or another error means it is gone.
            const ssize_t n = ::recv(p.fd, drained, sizeof drained, MSG_DONTWAIT);
            p.revents = 0;
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            ::close(p.fd);
            // The new connection takes the slot of the closed one, so the number held stays at
            // 1000 and the vector is not resized while it is being walked.
            p.fd = open_one();
            if (p.fd < 0) ::_exit(3);
        }
    }
}

// Takes its own copy of the times, since the percentiles need them sorted. Unanswered pings are
// not among them, so the times have to be read together with the refused counter; with no answers
// at all they show 0.
void report(benchmark::State& state, std::vector<std::chrono::microseconds> took, int refused) {
    std::sort(took.begin(), took.end());
    const auto at = [&](double q) {
        if (took.empty()) return 0.0;
        const auto last = static_cast<double>(took.size() - 1);
        // The position is rounded down: with 300 times the last index is 299, so the median is
        // index 149 (from 149.5) and the 99th percentile index 296 (from 296.01). Dividing by 1000
        // turns microseconds into milliseconds.
        return static_cast<double>(took[static_cast<std::size_t>(q * last)].count()) / 1000.0;
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] =
        took.empty() ? 0.0 : static_cast<double>(took.back().count()) / 1000.0;
    state.counters["refused"] = refused;
}

// The counters carry the result. The benchmark's own time also includes the pauses, at least 15 s
// for 300 pings. Clearing at the start of an iteration means only the last one is reported.
void measure(benchmark::State& state, std::uint16_t port) {
    std::vector<std::chrono::microseconds> took;
    int refused = 0;
    for (auto _ : state) {
        took.clear();
        refused = 0;
        for (int i = 0; i < pings; ++i) {
            if (auto t = ping(port)) {
                took.push_back(*t);
            } else {
                ++refused;
            }
            // The pause comes after the ping has ended, so pings start 50 ms plus their own
            // duration apart.
            std::this_thread::sleep_for(50ms);
        }
    }
    report(state, std::move(took), refused);
}

void BM_PingAlone(benchmark::State& state) {
    const std::uint16_t port = start_endpoint();
    if (port == 0) {
        state.SkipWithError("no endpoint");
        return;
    }
    measure(state, port);
}

void BM_PingUnderFlood(benchmark::State& state) {
    // Checked before anything is started, because the child can only switch to the other user from
    // root.
    if (::geteuid() != 0) {
        state.SkipWithError("the other user's flood needs root");
        return;
    }
    const std::uint16_t port = start_endpoint();
    if (port == 0) {
        state.SkipWithError("no endpoint");
        return;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    // Fork copies only the calling thread, so the endpoint keeps running in the parent alone and
    // the child merely knows its port.
    const pid_t other = ::fork();
    if (other == 0) flood(port, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    // The read gives 1 only after all connections are open. If the child exits earlier, no write
    // end is left and the read returns 0 instead of blocking.
    if (other < 0 || ::read(ready[0], &byte, 1) != 1) {
        ::close(ready[0]);
        state.SkipWithError("the flood did not start");
        return;
    }
    ::close(ready[0]);
    // Past the burst of the flood's first connections.
    std::this_thread::sleep_for(1s);
    // The flood goes on through all the pings and is killed and reaped only afterwards.
    measure(state, port);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// Real time is reported because the measuring thread mostly sleeps or waits for answers, which CPU
// time would leave out.
BENCHMARK(BM_PingAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PingUnderFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
