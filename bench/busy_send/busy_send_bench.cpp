// Sends under load: the real daemon with PEMU_BENCH_SESSIONS (default 200)
// shell sessions. In each iteration every shell is first set printing
// 300,000 lines (`seq`, submitted through the socket, not timed), then gets
// one `pemutal send ID ": ping" Enter` while it prints, all at once, each
// its own process as a script would run it. The iteration's time is the
// whole round's; the counters give the median and the slowest single send
// and how many failed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_bench.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = pemu::bench;
using namespace std::chrono_literals;
using b::steady;

struct Load {
    pemu::test::TempDir root{"pemu-bench-busy-send"};
    std::unique_ptr<pemu::test::DaemonRun> daemon;
    std::string socket;
    std::vector<std::string> sessions;

    fs::path support() const { return root.path() / "as"; }

    ~Load() {
        daemon.reset();
        b::end_holders(support() / "holders");
    }
};

std::unique_ptr<Load> start(int count) {
    auto load = std::make_unique<Load>();
    const fs::path home = load->root.path() / "home";
    fs::create_directories(home);
    pemu::test::DaemonRun::Options options;
    options.env["SHELL"] = "/bin/sh";
    load->daemon = std::make_unique<pemu::test::DaemonRun>(pemu::test::binary_dir() + "/bin/pemutald-svc",
                                                           home, load->support(), options);
    if (!load->daemon->wait_serving()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", load->daemon->err().c_str());
        return nullptr;
    }
    load->socket = (load->support() / "daemon.sock").string();
    b::LineConnection conn(load->socket);
    for (int i = 0; i < count; ++i) {
        const std::string answer = conn.call(
            "{\"id\":" + std::to_string(i + 1) +
            R"(,"method":"session.spawn","params":{"kind":"generic","cwd":"/","initialCols":80,"initialRows":24,)"
            R"("argv":["/bin/sh"]}})");
        const std::string id = b::member_text(answer, "ok", "id");
        if (id.empty()) {
            std::fprintf(stderr, "session %d did not start: %s\n", i + 1, answer.c_str());
            return nullptr;
        }
        load->sessions.push_back(id);
    }
    // Every shell at its prompt before the first round.
    std::this_thread::sleep_for(3s);
    return load;
}

void BM_SendToBusySessions(benchmark::State& state) {
    const char* wanted = std::getenv("PEMU_BENCH_SESSIONS");
    const int count = wanted != nullptr ? std::max(1, std::atoi(wanted)) : 200;
    auto load = start(count);
    if (!load) {
        state.SkipWithError("the sessions did not start");
        return;
    }
    const std::string pemutal = pemu::test::binary_dir() + "/bin/pemutal";
    std::vector<double> seconds;
    std::size_t failed = 0;
    b::LineConnection conn(load->socket);
    int request = 1000;
    for (auto _ : state) {
        for (const std::string& id : load->sessions) {
            (void)conn.call("{\"id\":" + std::to_string(++request) +
                            R"(,"method":"session.send_text","params":{"sessionID":")" + id +
                            R"(","text":"seq 1 300000\r","submit":false}})");
        }
        std::vector<double> round(load->sessions.size());
        std::vector<int> status(load->sessions.size());
        std::vector<std::thread> senders;
        const auto began = steady::now();
        for (std::size_t i = 0; i < load->sessions.size(); ++i) {
            senders.emplace_back([&, i] {
                const auto start_one = steady::now();
                status[i] = b::run_command("PEMUTAL_SOCKET='" + load->socket + "' " + pemutal + " send " +
                                           load->sessions[i] + " ': ping' Enter >/dev/null 2>&1");
                round[i] = std::chrono::duration<double>(steady::now() - start_one).count();
            });
        }
        for (std::thread& sender : senders) sender.join();
        const double elapsed = std::chrono::duration<double>(steady::now() - began).count();
        // The next round starts on shells that are done printing.
        std::this_thread::sleep_for(20s);
        state.SetIterationTime(elapsed);
        seconds.insert(seconds.end(), round.begin(), round.end());
        failed += static_cast<std::size_t>(std::count_if(status.begin(), status.end(), [](int s) { return s != 0; }));
    }
    state.counters["sessions"] = static_cast<double>(load->sessions.size());
    state.counters["send_p50_s"] = b::percentile(seconds, 0.5);
    state.counters["send_max_s"] = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end());
    state.counters["failed"] = static_cast<double>(failed);
}

BENCHMARK(BM_SendToBusySessions)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
