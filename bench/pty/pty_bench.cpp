// What a session's status poll and a session start cost. The status poll runs
// for every live session several times a second, so its price is paid over
// and over: the terminal queries, the foreground-job check (which reads the
// process table) and a process identity observation. Starting a program on a
// terminal is compared with starting the same program without one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/pty/line_wait.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/pty/pty.hpp"

namespace {

using namespace pemu;

pty::PtySpec spec_of(std::vector<std::string> argv) {
    pty::PtySpec spec(std::move(argv), "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
    return spec;
}

void drain_until_exit(pty::Pty& session) {
    auto stream = session.writer();
    char buffer[4096];
    while (stream) {
        auto ready = stream->wait_readable(1, 0);
        if (!ready || !*ready) continue;
        auto n = stream->read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
    }
    while (true) {
        auto exit = session.try_wait();
        if (!exit || *exit) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A program started on a new terminal, run to its end.
void BM_SpawnOnTerminal(benchmark::State& state) {
    const auto spec = spec_of({"/bin/true"});
    for (auto _ : state) {
        auto session = pty::Pty::spawn(spec);
        if (!session) {
            state.SkipWithError(session.error().message.c_str());
            return;
        }
        drain_until_exit(*session);
    }
}
BENCHMARK(BM_SpawnOnTerminal)->Unit(benchmark::kMicrosecond);

// The same program started without a terminal (posix_spawn), for comparison.
void BM_SpawnPlain(benchmark::State& state) {
    platform::ChildCommand command;
    command.program = "/bin/true";
    command.env.emplace();
    for (auto _ : state) {
        auto child = platform::spawn_child(command);
        if (!child) {
            state.SkipWithError(child.error().message.c_str());
            return;
        }
        (void)child->wait();
    }
}
BENCHMARK(BM_SpawnPlain)->Unit(benchmark::kMicrosecond);

// The whole status poll of one session: an interactive shell whose job (cat)
// waits for a line, so the foreground check walks the job's group.
void BM_StatusPoll(benchmark::State& state) {
    auto spec = spec_of({"/bin/bash", "--norc", "--noprofile", "-i"});
    spec.env.emplace_back("PS1", "$ ");
    auto session = pty::Pty::spawn(spec);
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    auto stream = session->writer();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    char buffer[4096];
    (void)stream->write_all("cat\n");
    while (!waiting && std::chrono::steady_clock::now() < give_up) {
        if (auto ready = stream->wait_readable(0, 10000000); ready && *ready) {
            (void)stream->read(buffer, sizeof buffer);
        }
        waiting = session->job_awaits_line();
    }
    if (!waiting) state.SkipWithError("the job never waited for a line");
    for (auto _ : state) {
        benchmark::DoNotOptimize(session->secret_input());
        benchmark::DoNotOptimize(session->foreground_pgid());
        benchmark::DoNotOptimize(session->job_awaits_line());
    }
    (void)session->kill_group(SIGKILL);
    if (auto group = session->foreground_pgid()) ::kill(-*group, SIGKILL);
    drain_until_exit(*session);
}
BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond);

// The group walk over the real process table (every process's record is read
// to find the group's members).
void BM_GroupReadsTerminal(benchmark::State& state) {
    auto session = pty::Pty::spawn(spec_of({"/bin/cat"}));
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    const platform::ProcFs procfs;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pty::line_wait::group_reads_terminal(session->child_pid(), procfs));
    }
    (void)session->kill_group(SIGKILL);
    drain_until_exit(*session);
}
BENCHMARK(BM_GroupReadsTerminal)->Unit(benchmark::kMicrosecond);

void BM_ObserveIdentity(benchmark::State& state) {
    const pid_t self = ::getpid();
    for (auto _ : state) benchmark::DoNotOptimize(pty::process_identity::observe(self));
}
BENCHMARK(BM_ObserveIdentity)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
