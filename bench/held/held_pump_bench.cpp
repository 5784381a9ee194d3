// What a held session's pump costs against a direct one: the same child
// writes 64 MiB of text lines through a held session (pemu-holder, its
// output stream, the pump into screen and status) and through a direct
// session, in the same run; tmux running the same child, timed until
// `capture-pane` shows its last line, is the outside yardstick. Then the
// echo latency from an input byte to the screen's change notice, held and
// direct.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/held/echo_request.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

// Five benchmarks share one set of helpers and leave their figures in namespace variables, which
// main reads after they have run to print the comparison lines. A held run makes its shared state,
// starts a pemu-holder process, waits until its socket answers and lets a pump thread follow the
// output. A direct run spawns the child on a pseudo-terminal of this process and pumps that. The
// echo runs use the same two set-ups with `cat` as the child. A benchmark that is filtered out or
// skipped leaves its figure zero or empty, and main drops the lines that need it.
extern char** environ;

namespace {

using namespace pemu;
using steady = std::chrono::steady_clock;

constexpr std::uint64_t total_bytes = 64ull * 1024 * 1024;
// `head -c` may stop in the middle of a line, so the first `echo` ends it and BENCH-END stands on
// a line of its own. The two echoes add 11 bytes to the 67,108,864.
const std::string writer_script =
    "yes 'held bench: a line of ordinary program output, 64 bytes long' | head -c " +
    std::to_string(total_bytes) + "; echo; echo BENCH-END";

// Set only when a benchmark gets through all its iterations, so 0 or an empty vector tells main
// there is no result to compare.
double held_rate = 0;
double direct_rate = 0;
double tmux_rate = 0;
std::vector<double> held_echo_us;
std::vector<double> direct_echo_us;

engine::SharedHandle shared_for(const std::string& folder, const std::string& id, bool held,
                                const engine::detect::ManifestEngine& manifests) {
    engine::SessionSpec spec;
    spec.session_id = id;
    spec.agent_id = "generic";
    spec.cols = 120;
    spec.rows = 40;
    spec.log_folder = folder;
    // The holder process gets the log's path in its launch spec, so the held side opens only a
    // reader here, and does so before start_holder runs. On the direct side this process writes
    // the log itself.
    auto log = held ? engine::OutputLog::reader_before_launch(folder, id)
                    : engine::OutputLog::writer(folder, id);
    if (!log) std::abort();
    return engine::new_shared(spec, std::move(*log), manifests, true);
}

// Owns the spawned process. Declared after the TempDir in each benchmark, so it is destroyed first
// and the process is gone before its folder is removed.
struct Holder {
    pid_t pid = -1;
    std::string socket;
    ~Holder() {
        // The pid stays -1 until the spawn succeeds, and kill(-1, SIGKILL) would signal every
        // process this user may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// True once the holder answers a stat request; false when the spawn fails or 20 s pass. After a
// timeout the pid is already stored, so the Holder's destructor still ends the process.
bool start_holder(const test::TempDir& dir, const std::string& id, const std::string& script, Holder& holder) {
    engine::HolderLaunchSpec spec;
    spec.session_id = id;
    spec.socket_path = dir / (id + ".sock");
    spec.pid_file_path = dir / (id + ".pid");
    spec.log_file_path = dir / (id + ".bin");
    spec.argv = {"/bin/sh", "-c", script};
    spec.cwd = "/";
    spec.environment = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    spec.cols = 120;
    spec.rows = 40;
    spec.disk_capacity = 128ll << 20;
    test::write_file(dir / "launch.json", record::write_text(spec));
    // posix_spawn wants pointers to non-const characters, so the arguments live in local strings
    // that outlast the call.
    std::string program = pemu::test::binary_dir() + "/holder/pemu-holder";
    std::string flag = "--spec";
    std::string path = dir / "launch.json";
    char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
    // posix_spawn returns the error number itself rather than -1, so anything but 0 is a failure.
    if (::posix_spawn(&holder.pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    holder.socket = spec.socket_path;
    const auto limit = steady::now() + std::chrono::seconds(20);
    while (steady::now() < limit) {
        // The socket cannot answer before the holder has set it up, so a new client is tried about
        // every millisecond.
        if (engine::HolderClient(holder.socket).stat()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void BM_HeldPump(benchmark::State& state) {
    engine::detect::ManifestEngine manifests;
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        test::TempDir dir{"pemu-bench-held"};
        const std::string id = "s_0000000be001";
        auto shared = shared_for(dir.path().string(), id, true, manifests);
        Holder holder;
        // The child waits for the pump before writing, so the time is the pump's.
        const std::string gate = dir / "go";
        const auto start_script = "while [ ! -e '" + gate + "' ]; do sleep 0.01; done; " + writer_script;
        if (!start_holder(dir, id, start_script, holder)) {
            state.SkipWithError("pemu-holder did not answer");
            return;
        }
        // The offset at which this session's output starts: the pump begins there, and the byte
        // count below subtracts it.
        const auto epoch = engine::HolderClient(holder.socket).stat()->epoch_offset.value_or(0);
        std::thread pump([&] {
            engine::pump_held(shared, manifests, engine::HolderClient(holder.socket), epoch, "generic", true);
        });
        // The clock starts before the gate file exists, so up to one 10 ms poll of the waiting
        // child counts as well, but starting the holder does not.
        const auto start = steady::now();
        test::write_file(gate, "");
        pump.join();
        seconds += std::chrono::duration<double>(steady::now() - start).count();
        bytes += shared->output_offset.load() - epoch;
    }
    // Decimal megabytes over all iterations together: 67,108,864 bytes in 0.5 s give 134.2 MB/s.
    held_rate = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB/s"] = held_rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Real time is needed because the work happens in other threads and processes. The time per
// iteration also covers the folder and the holder's start, which the MB/s counter leaves out.
BENCHMARK(BM_HeldPump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Environment and screen size match those in start_holder, so both sides run the same child under
// the same conditions.
pty::PtySpec direct_spec(const std::string& script) {
    pty::PtySpec spec({"/bin/sh", "-c", script}, "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    spec.cols = 120;
    spec.rows = 40;
    return spec;
}

// The pump thread must be joined before this goes away, since destroying a joinable std::thread
// ends the program. When start_direct returns false, no thread was started.
struct DirectRun {
    engine::SharedHandle shared;
    std::shared_ptr<engine::NamedMutex<pty::Pty>> terminal;
    std::thread pump;
};

bool start_direct(const test::TempDir& dir, const std::string& script,
                  const engine::detect::ManifestEngine& manifests, DirectRun& run) {
    run.shared = shared_for(dir.path().string(), "s_0000000be002", false, manifests);
    auto child = pty::Pty::spawn(direct_spec(script));
    if (!child) return false;
    run.shared->child_pid.store(child->child_pid());
    // A UniqueFd closes what it owns, so this one takes the child's descriptor just long enough to
    // duplicate it. The release comes before the check below, so that a failed duplicate does not
    // close the descriptor the Pty still uses.
    platform::UniqueFd borrowed(child->master_fd());
    auto master = borrowed.duplicate();
    (void)borrowed.release();
    if (!master) return false;
    run.terminal = std::make_shared<engine::NamedMutex<pty::Pty>>("pty", std::move(*child));
    // The thread owns its copies of the handles and the duplicated descriptor; moving the
    // descriptor on is why the lambda is mutable. The manifests are only referenced and must
    // outlive the pump, so callers declare them outside their loop.
    run.pump = std::thread([s = run.shared, t = run.terminal, m = std::move(*master), &manifests]() mutable {
        engine::pump(s, manifests, t, std::move(m), "generic");
    });
    return true;
}

void BM_DirectPump(benchmark::State& state) {
    engine::detect::ManifestEngine manifests;
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        test::TempDir dir{"pemu-bench-direct"};
        DirectRun run;
        // There is no gate on this side: the time includes making the shared state and spawning
        // the child.
        const auto start = steady::now();
        if (!start_direct(dir, writer_script, manifests, run)) {
            state.SkipWithError("spawn failed");
            return;
        }
        run.pump.join();
        seconds += std::chrono::duration<double>(steady::now() - start).count();
        bytes += run.shared->log.lock()->end();
    }
    direct_rate = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB/s"] = direct_rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DirectPump)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int run_command(const std::string& command) { return std::system(command.c_str()); }

void BM_Tmux(benchmark::State& state) {
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        test::TempDir dir{"pemu-bench-tmux"};
        const std::string tmux = "tmux -S '" + (dir / "tmux.sock") + "' -f /dev/null";
        const std::string out = dir / "pane";
        // The sleep keeps the pane alive after the last line. Without it the only session would
        // end, the server would exit with it, and capture-pane could no longer find the marker.
        test::write_file(dir / "child.sh", writer_script + "; sleep 600\n");
        const auto start = steady::now();
        if (run_command(tmux + " new-session -d -x 120 -y 40 'sh " + (dir / "child.sh") + "'") != 0) {
            state.SkipWithError("tmux did not start");
            return;
        }
        for (;;) {
            if (run_command(tmux + " capture-pane -p > '" + out + "' 2>/dev/null") == 0 &&
                test::file_bytes(out).find("BENCH-END") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The end is seen by polling, so the time includes the capture command and up to one 5 ms
        // pause.
        seconds += std::chrono::duration<double>(steady::now() - start).count();
        bytes += total_bytes;
        (void)run_command(tmux + " kill-server 2>/dev/null");
    }
    tmux_rate = static_cast<double>(bytes) / seconds / 1e6;
    state.counters["MB/s"] = tmux_rate;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Tmux)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One byte typed into `cat` (raw, no echo by the terminal but cat's own
// output), timed until the screen's change notice.
template <class Write>
std::vector<double> echo_latencies(engine::Shared& shared, Write write, int count) {
    std::vector<double> micros;
    // Let the session settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < count; ++i) {
        // Read before the byte is written: a change that arrives between the write and the wait
        // then already differs from `seen` and is not missed.
        const auto seen = shared.grid_wake->generation();
        const auto start = steady::now();
        write(std::string(1, static_cast<char>('a' + i % 26)));
        auto change = shared.grid_wake->wait_for_change(seen, std::chrono::seconds(2));
        // No change within 2 s: the sample is dropped, so the result can be shorter than `count`.
        // Main prints the sizes for that reason.
        if (change.generation == seen) continue;
        micros.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

constexpr int echo_count = 200;
// Raw mode also hands `cat` each byte at once instead of holding it until a newline.
const std::string echo_script = "stty raw -echo; exec cat";

void BM_HeldEcho(benchmark::State& state) {
    engine::detect::ManifestEngine manifests;
    for (auto _ : state) {
        test::TempDir dir{"pemu-bench-echo"};
        const std::string id = "s_0000000be003";
        auto shared = shared_for(dir.path().string(), id, true, manifests);
        Holder holder;
        if (!start_holder(dir, id, echo_script, holder)) {
            state.SkipWithError("pemu-holder did not answer");
            return;
        }
        const auto epoch = engine::HolderClient(holder.socket).stat()->epoch_offset.value_or(0);
        std::thread pump([&] {
            engine::pump_held(shared, manifests, engine::HolderClient(holder.socket), epoch, "generic", true);
        });
        engine::HolderClient client(holder.socket);
        held_echo_us = echo_latencies(
            *shared,
            [&](const std::string& bytes) {
                // The echo request is made before the byte is sent, so it precedes the answer from
                // `cat`. The direct benchmark has no such step.
                engine::request_echo(*shared, bytes);
                (void)client.write(bytes);
            },
            echo_count);
        // `cat` does not end by itself, so the pump has to be told. The flag is set before the
        // ring, so that a pump woken by it finds the flag set.
        shared->stop.store(true);
        shared->pump_wake.ring();
        pump.join();
    }
}
BENCHMARK(BM_HeldEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DirectEcho(benchmark::State& state) {
    engine::detect::ManifestEngine manifests;
    for (auto _ : state) {
        test::TempDir dir{"pemu-bench-echo"};
        DirectRun run;
        if (!start_direct(dir, echo_script, manifests, run)) {
            state.SkipWithError("spawn failed");
            return;
        }
        direct_echo_us = echo_latencies(
            *run.shared,
            [&](const std::string& bytes) {
                // This `held` is the lock on the terminal, not a held session; it stays locked
                // until the write is done.
                auto held = run.terminal->lock();
                if (auto writer = held->writer()) (void)writer->write_all(bytes);
            },
            echo_count);
        // Here the child is killed as well, which ends the output the pump reads, so that the join
        // can return.
        run.shared->stop.store(true);
        (void)run.terminal->lock()->kill_group(SIGKILL);
        run.pump.join();
    }
}
BENCHMARK(BM_DirectEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Expects sorted input and rounds the position down: with 200 samples p50 takes index 99 (from
// 99.5) and p99 index 197 (from 197.01).
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The checks also keep the divisions away from zero.
    if (held_rate > 0 && direct_rate > 0) {
        std::printf("held pump %.1f MB/s, direct pump %.1f MB/s, held/direct %.2f\n", held_rate, direct_rate,
                    held_rate / direct_rate);
    }
    if (held_rate > 0 && tmux_rate > 0) {
        std::printf("tmux %.1f MB/s, held/tmux %.1fx\n", tmux_rate, held_rate / tmux_rate);
    }
    if (!held_echo_us.empty() && !direct_echo_us.empty()) {
        std::printf("echo to grid wake: held p50 %.0f us p99 %.0f us (%zu), direct p50 %.0f us p99 %.0f us (%zu)\n",
                    percentile(held_echo_us, 0.5), percentile(held_echo_us, 0.99), held_echo_us.size(),
                    percentile(direct_echo_us, 0.5), percentile(direct_echo_us, 0.99), direct_echo_us.size());
        const double direct_p50 = percentile(direct_echo_us, 0.5);
        // The goal is only printed; missing it does not change the exit code.
        std::printf("echo held/direct p50 %.2fx (goal: at most 1.3x)\n",
                    direct_p50 > 0 ? percentile(held_echo_us, 0.5) / direct_p50 : 0.0);
    }
    return 0;
}
