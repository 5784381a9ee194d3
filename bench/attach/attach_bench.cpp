// What the attach pump of one session costs as clients are added: a real
// direct session prints `seq 1 1000000`, once watched by one reading client
// and once by four, one of which never reads (it falls behind and is
// reseeded or closed, never waited for). The pump thread's CPU time with
// four clients (the least of five runs) should stay within 1.5 times its
// time with one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;
using namespace pemu::engine;
using Clock = std::chrono::steady_clock;

double one_client_ms = 0;
double four_clients_ms = 0;

// CPU milliseconds of this process's "pemu-attach-" thread; none when it
// is not running.
std::optional<double> pump_cpu_ms() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("pemu-attach-")) continue;
        // Nanoseconds on the processor, first field of schedstat.
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long ns = 0;
        schedstat >> ns;
        return static_cast<double>(ns) / 1e6;
    }
    return std::nullopt;
}

std::string screen_text(const Session& session) {
    std::string all;
    auto screen = session.shared()->screen.lock();
    for (const auto& line : screen->lines()) all += line + "\n";
    return all;
}

// One run: `clients` clients (the last one silent when there are several)
// watch the session while it prints; the pump's CPU time in milliseconds.
std::optional<double> run(int clients, std::string& error) {
    test::TempDir folder;
    SessionSpec spec;
    spec.session_id = "s_bench_attach" + std::to_string(clients);
    spec.argv = {"/bin/sh", "-c", "read go; seq 1 1000000; echo bench-end; exec sleep 60"};
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    spec.cwd = "/";
    spec.cols = 120;
    spec.rows = 40;
    spec.agent_id = "shell";
    spec.log_folder = folder / "logs";
    auto made = Session::spawn(spec, std::make_shared<const detect::ManifestEngine>());
    if (!made) {
        error = made.error().message;
        return std::nullopt;
    }
    Session session = std::move(*made);
    std::mutex registry;
    auto live = std::make_shared<LiveAttachSessions>(
        [&](const std::string& id, const std::function<void(const Session*)>& with) {
            std::lock_guard lock(registry);
            with(id == spec.session_id ? &session : nullptr);
        });
    auto hub = AttachHub::create();
    std::vector<platform::UniqueFd> peers;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < clients; ++i) {
        const bool silent = clients > 1 && i == clients - 1;
        auto sockets = platform::stream_socket::pair();
        if (!sockets) {
            error = sockets.error().message;
            return std::nullopt;
        }
        if (silent) (void)platform::stream_socket::set_send_buffer(sockets->first.get(), 4096);
        SinkOptions options{.styles = true, .history = i % 2 == 0};
        auto queue = std::make_shared<SinkQueue>(SinkOutput(std::move(sockets->first), options));
        std::lock_guard lock(registry);
        AttachmentSeed seed = session.attachment_seed();
        auto frames = seed_frames(seed, options);
        if (frames) {
            std::lock_guard q(queue->mutex);
            for (auto& f : *frames) queue->output.enqueue(f);
        }
        ids.push_back(hub->next_sink_id());
        hub->register_sink(live, spec.session_id, ids.back(), PublicationOutput(queue),
                           std::move(seed), false);
        peers.push_back(std::move(sockets->second));
    }
    // Every client but the silent one reads and drops what it gets.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
        if (clients > 1 && i == clients - 1) continue;
        readers.emplace_back([&, fd = peers[static_cast<std::size_t>(i)].get()] {
            std::vector<char> buffer(1 << 16);
            while (!stop) {
                auto n = platform::stream_socket::receive_before(
                    fd, buffer, Clock::now() + std::chrono::milliseconds(20));
                if (!n || (*n && **n == 0)) break;
            }
        });
    }
    const double before = pump_cpu_ms().value_or(0);
    (void)session.write_input("\n");
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (screen_text(session).find("bench-end") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The last frames go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::optional<double> after = pump_cpu_ms();
    stop = true;
    for (auto& t : readers) t.join();
    for (std::uint64_t id : ids) hub->deregister(spec.session_id, id);
    while (pump_cpu_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!after) {
        error = "the pump was not running";
        return std::nullopt;
    }
    return *after - before;
}

void BM_PumpOneClient(benchmark::State& state) {
    // The least of the runs: a loaded machine only ever adds time.
    one_client_ms = 0;
    for (auto _ : state) {
        std::string error;
        auto ms = run(1, error);
        if (!ms) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (one_client_ms == 0 || *ms < one_client_ms) one_client_ms = *ms;
    }
    state.counters["pump_cpu_ms"] = one_client_ms;
}
BENCHMARK(BM_PumpOneClient)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PumpFourClientsOneSilent(benchmark::State& state) {
    // The least of the runs: a loaded machine only ever adds time.
    four_clients_ms = 0;
    for (auto _ : state) {
        std::string error;
        auto ms = run(4, error);
        if (!ms) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (four_clients_ms == 0 || *ms < four_clients_ms) four_clients_ms = *ms;
    }
    state.counters["pump_cpu_ms"] = four_clients_ms;
    if (one_client_ms > 0) state.counters["ratio_to_one"] = four_clients_ms / one_client_ms;
}
BENCHMARK(BM_PumpFourClientsOneSilent)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
