// Input latency of a direct session: one key written with `write_input`
// into `cat` until the session's grid wake moves (the key went out, came back
// as echo, went through the pump into the screen), against the same key
// written to a bare pseudo-terminal master and its echo read back, in the same
// run. p50 and p99 of each are reported; the session's p99 should stay within
// the bare echo's plus one pump burst (16 ms).

#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;
using steady = std::chrono::steady_clock;

constexpr int keys_per_run = 400;

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};
Percentiles raw_echo;
Percentiles session_echo;

Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) {
        return us[std::min(us.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(us.size())))];
    };
    return {at(0.50), at(0.99)};
}

pty::PtySpec cat_spec() {
    pty::PtySpec spec({"cat"}, "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    return spec;
}

void BM_RawPtyEcho(benchmark::State& state) {
    std::vector<double> us;
    for (auto _ : state) {
        auto child = pty::Pty::spawn(cat_spec());
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            return;
        }
        auto stream = child->writer();
        if (!stream) {
            state.SkipWithError(stream.error().message.c_str());
            return;
        }
        char buffer[256];
        for (int i = 0; i < keys_per_run; ++i) {
            const auto start = steady::now();
            if (!stream->write_all("x")) break;
            bool echoed = false;
            while (!echoed) {
                auto ready = stream->wait_readable(1, 0);
                if (!ready) break;
                if (!*ready) continue;
                auto n = stream->read(buffer, sizeof buffer);
                if (!n || *n == 0) break;
                echoed = true;
            }
            if (!echoed) break;
            us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
        }
        (void)child->kill_group(SIGKILL);
    }
    raw_echo = percentiles(us);
    state.counters["p50_us"] = raw_echo.p50;
    state.counters["p99_us"] = raw_echo.p99;
}
BENCHMARK(BM_RawPtyEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SessionWriteInput(benchmark::State& state) {
    auto manifests = std::make_shared<const engine::detect::ManifestEngine>();
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        test::TempDir folder{"pemu-bench-session"};
        engine::SessionSpec spec;
        spec.session_id = "s_00000000c" + std::to_string(100 + n++);
        spec.argv = {"cat"};
        spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
        // Built, not assigned from a literal (a false -Wrestrict in g++ 12).
        spec.cwd = std::string(1, '/');
        spec.agent_id = "shell";
        spec.log_folder = folder.path().string();
        auto session = engine::Session::spawn(spec, manifests);
        if (!session) {
            state.SkipWithError(session.error().message.c_str());
            return;
        }
        auto& wake = *session->shared()->grid_wake;
        for (int i = 0; i < keys_per_run; ++i) {
            const std::uint64_t seen = wake.generation();
            const auto start = steady::now();
            if (!session->write_input("x")) break;
            const auto change = wake.wait_for_change(seen, std::chrono::seconds(2));
            if (change.generation == seen) break;
            us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
        }
    }
    session_echo = percentiles(us);
    state.counters["p50_us"] = session_echo.p50;
    state.counters["p99_us"] = session_echo.p99;
}
BENCHMARK(BM_SessionWriteInput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("raw echo p50 %.0f us p99 %.0f us; session write_input p50 %.0f us p99 %.0f us; "
                "p99 budget (raw p99 + 16 ms) %.0f us\n",
                raw_echo.p50, raw_echo.p99, session_echo.p50, session_echo.p99,
                raw_echo.p99 + 16000.0);
    return 0;
}
