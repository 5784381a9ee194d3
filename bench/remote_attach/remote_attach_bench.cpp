// 256 MiB of base64 output through a Holder to an attached controller, in
// MB/s, against util-linux `script` writing the same program's output to a
// file in the same run (goal: at least 0.5 of it); and the keystroke echo (an
// input frame to the grid update that shows it), p50 and p99, against a
// one-byte round trip through cat on a pseudo-terminal (goal: p50 at most
// ten times the direct one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "holder_support.hpp"
#include "pemu/pty/pty.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pemu::remote::testing;

// 192 MiB of zeros is 256 MiB of base64 text plus its line feeds.
const std::string producer = "head -c 201326592 /dev/zero | base64";

// Highest rates seen, in units of 1e6 bytes per second. Zero means the benchmark has not produced
// a figure, and main then leaves out the throughput line.
double best_holder = 0, best_script = 0;
// One sample in seconds per keystroke, kept in full because percentiles cannot be worked out from
// the library's averages.
std::vector<double> holder_echo, direct_echo;

// The shell blocks in `read go` until the client sends a line, so no output is produced before the
// clock runs. The trailing sleep keeps the program alive once the output ends, so its exit cannot
// cut the count short.
void BM_HolderThroughput(benchmark::State& state) {
    for (auto _ : state) {
        HolderRun holder;
        if (!holder.start({"sh", "-c", "read go; " + producer + "; sleep 1000"})) {
            state.SkipWithError("the Holder did not start");
            break;
        }
        TestClient client(holder.socket());
        client.hello(23);
        // Input is sent only once control has been granted; the program waits for that input
        // before it writes anything.
        client.until_named("ControlGranted");
        std::uint64_t bytes = 0;
        const auto start = Clock::now();
        // The carriage return ends the line that `read go` waits for. Starting the producer
        // pipeline therefore falls inside the timed span.
        client.send(pemu::proto::Frame{pemu::proto::frame_type::input, {'g', '\r'}});
        client.until(
            [&](const pemu::proto::RemoteMessage& m) {
                if (const auto* f = std::get_if<pemu::proto::Frame>(&m);
                    f && f->frame_type == pemu::proto::frame_type::output) {
                    // The first eight bytes of an output payload are left out of the count. The
                    // subtraction is unsigned, so it relies on each such payload having at least
                    // eight bytes.
                    bytes += f->payload.size() - 8;
                }
                // 201326592 input bytes times 4/3 is 268435456 characters. Line feeds come on top,
                // so the mark is reached before the producer has written everything, and the wait
                // does not hang on the last few bytes.
                return bytes >= 268435456;
            },
            std::chrono::minutes(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // The last frame may carry the count past the mark, so the rate uses the bytes really
        // received.
        best_holder = std::max(best_holder, static_cast<double>(bytes) / seconds / 1e6);
    }
    state.counters["MB/s"] = best_holder;
}
BENCHMARK(BM_HolderThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ScriptToFile(benchmark::State& state) {
    for (auto _ : state) {
        const pemu::test::TempDir dir("pemu-bench-script");
        ProgramSpec spec;
        spec.program = "/usr/bin/script";
        spec.args = {"-q", "-c", producer, dir / "typescript"};
        // Timed from launch to exit, so starting script and its shell is included.
        const auto start = Clock::now();
        const auto run = run_program(spec);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (run.status != 0) state.SkipWithError("script failed");
        // Uses the same byte mark as the Holder run; the line feeds in the output are not added.
        best_script = std::max(best_script, 268435456.0 / seconds / 1e6);
    }
    state.counters["MB/s"] = best_script;
}
BENCHMARK(BM_ScriptToFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One Holder and one client serve all the samples, so start-up and connecting stay out of them.
// Before the first keystroke a predicate that never matches reads messages for 200 ms, since a
// screen update left over from the start would end the first wait too early.
void BM_HolderEcho(benchmark::State& state) {
    HolderRun holder;
    if (!holder.start({"cat"})) {
        state.SkipWithError("the Holder did not start");
        return;
    }
    TestClient client(holder.socket());
    client.hello(23);
    client.until_named("ControlGranted");
    (void)client.until([](const auto&) { return false; }, std::chrono::milliseconds(200));
    for (auto _ : state) {
        const auto start = Clock::now();
        client.send(pemu::proto::Frame{pemu::proto::frame_type::input, {'x'}});
        // The first grid message of either kind ends the wait, and its content is not examined.
        // This works only if earlier updates have been read off before the key is sent.
        client.until([](const pemu::proto::RemoteMessage& m) {
            return std::holds_alternative<pemu::proto::GridDelta>(m) ||
                   std::holds_alternative<pemu::proto::GridSnapshot>(m);
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        holder_echo.push_back(seconds);
        // The second update of the pair (if any) is not part of the echo.
        (void)client.until([](const auto&) { return false; }, std::chrono::milliseconds(3));
    }
}
BENCHMARK(BM_HolderEcho)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The baseline for the Holder echo: the same key on a bare pseudo-terminal, with no socket or grid
// between. The process group is killed and waited for at the end, since cat would otherwise go on
// waiting for input.
void BM_DirectPtyEcho(benchmark::State& state) {
    pemu::pty::PtySpec spec({"/bin/cat"}, "/");
    auto pty = pemu::pty::Pty::spawn(spec);
    if (!pty) {
        state.SkipWithError("cannot start cat");
        return;
    }
    auto stream = pty->writer();
    char byte = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        (void)stream->write_all("x");
        while (true) {
            // Bytes other than the expected one are passed over. A read error or the end of the
            // stream also ends the wait, so a dead cat cannot hang the loop.
            auto n = stream->read(&byte, 1);
            if (!n || *n == 0 || byte == 'x') break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        direct_echo.push_back(seconds);
    }
    (void)pty->kill_group(SIGKILL);
    (void)pty->wait();
}
BENCHMARK(BM_DirectPtyEcho)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Takes its own copy, so sorting leaves the caller's samples in order. The rank p * (n - 1) is cut
// down to a whole index without interpolation: of 1000 samples, 0.5 picks index 499 and 0.99 index
// 989. p must lie between 0 and 1.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (best_holder > 0 && best_script > 0) {
        std::printf("throughput: Holder %.1f MB/s, script %.1f MB/s, ratio %.2f (goal >= 0.5)\n",
                    best_holder, best_script, best_holder / best_script);
    }
    // Both sides need samples, because an empty list yields 0 and the p50 ratio would divide by
    // it.
    if (!holder_echo.empty() && !direct_echo.empty()) {
        const double hp50 = percentile(holder_echo, 0.5) * 1e6,
                     hp99 = percentile(holder_echo, 0.99) * 1e6;
        const double dp50 = percentile(direct_echo, 0.5) * 1e6,
                     dp99 = percentile(direct_echo, 0.99) * 1e6;
        std::printf(
            "echo: Holder p50 %.0f us p99 %.0f us; direct p50 %.0f us p99 %.0f us; "
            "p50 ratio %.1f (goal <= 10)\n",
            hp50, hp99, dp50, dp99, hp50 / dp50);
    }
    return 0;
}
