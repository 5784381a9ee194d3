// What a direct session's pump costs per byte: a child writes 64 MiB of
// text lines through a session (output log, headless screen, reducer), and
// the same child's terminal output is drained bare in the same run. The
// pump should keep at least half the drain's rate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;

// The child is told to write exactly this much (head cuts the endless yes at 67,108,864 bytes), so
// its output ends by itself and both benchmarks can read to the end.
constexpr std::uint64_t total_bytes = 64ull * 1024 * 1024;

// Both rates are in millions of bytes per second. They stay 0 until their benchmark has run to its
// end, and main takes 0 to mean there is nothing to compare.
double drain_rate = 0;
double pump_rate = 0;

pty::PtySpec writer_spec() {
    pty::PtySpec spec({"/bin/sh", "-c",
                       "yes 'pump bench: a line of ordinary program output, 64 bytes long.' | "
                       "head -c " +
                           std::to_string(total_bytes)},
                      "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    spec.cols = 120;
    spec.rows = 40;
    return spec;
}

// Polls until the child has exited. A failing try_wait also ends the loop, since it would
// otherwise spin forever.
void reap(pty::Pty& child) {
    while (true) {
        auto exit = child.try_wait();
        if (!exit || *exit) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Keeps its own clock around the read loop, so spawning and reaping the child stay out of the MB/s
// figure, though they still count in the time the library reports.
void BM_BareDrain(benchmark::State& state) {
    std::uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto child = pty::Pty::spawn(writer_spec());
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            return;
        }
        auto stream = child->writer();
        std::vector<char> buffer(engine::pump_read_size);
        const auto start = std::chrono::steady_clock::now();
        while (stream) {
            auto ready = stream->wait_readable(1, 0);
            if (!ready) break;
            if (!*ready) continue;
            auto n = stream->read(buffer.data(), buffer.size());
            if (!n || *n == 0) break;
            // Counted from the reads, not taken from total_bytes, because a terminal can change
            // the length of the output, for example by turning a newline into two bytes.
            bytes += *n;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reap(*child);
    }
    drain_rate = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB/s"] = drain_rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BareDrain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DirectPump(benchmark::State& state) {
    engine::detect::ManifestEngine manifests;
    std::uint64_t bytes = 0;
    double seconds = 0;
    int n = 0;
    for (auto _ : state) {
        test::TempDir folder{"pemu-bench-pump"};
        engine::SessionSpec spec;
        // n gives each iteration its own session id of the same length: s_00000000b100, then b101
        // and b102.
        spec.session_id = "s_00000000b" + std::to_string(100 + n++);
        spec.agent_id = "generic";
        spec.cols = 120;
        spec.rows = 40;
        spec.log_folder = folder.path().string();
        auto log = engine::OutputLog::writer(spec.log_folder, spec.session_id);
        if (!log) {
            state.SkipWithError(log.error().message.c_str());
            return;
        }
        auto shared = engine::new_shared(spec, std::move(*log), manifests, true);
        auto child = pty::Pty::spawn(writer_spec());
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            return;
        }
        shared->child_pid.store(child->child_pid());
        // A UniqueFd closes what it holds, so the session's descriptor is only lent to it: the
        // pump gets a duplicate to own, and the release below leaves the original to the Pty. This
        // has to happen before child is moved away.
        platform::UniqueFd borrowed(child->master_fd());
        auto master = borrowed.duplicate();
        (void)borrowed.release();
        auto terminal = std::make_shared<engine::NamedMutex<pty::Pty>>("pty", std::move(*child));
        const auto start = std::chrono::steady_clock::now();
        // The lambda captures locals by reference, which holds because the thread is joined before
        // they leave scope.
        std::thread pump(
            [&] { engine::pump(shared, manifests, terminal, std::move(*master), spec.agent_id); });
        pump.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The log's end position stands for the bytes pumped.
        bytes += shared->log.lock()->end();
    }
    pump_rate = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB/s"] = pump_rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DirectPump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that runs only one of the two leaves the other rate at 0, and no ratio is printed.
    // Rates of 400 and 240 would print 0.60.
    if (drain_rate > 0 && pump_rate > 0) {
        std::printf("bare drain %.1f MB/s, direct pump %.1f MB/s, pump/drain %.2f\n", drain_rate,
                    pump_rate, pump_rate / drain_rate);
    }
    return 0;
}
