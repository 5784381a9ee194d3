// Every byte a session prints goes through `OutputLog::append`: one write of
// the chunk, the memory tail, the clear scan and, once per 7 MiB, the cut.
// It is measured against plain write calls of the same 64 KiB chunks to a
// file with the same full sync every 2 seconds, in the same run, and the
// ratio of the best runs is printed at the end (the goal is at most 1.3).
// The log's data starts 16 bytes into the file, so none of its writes starts
// on a page; the same plain writes behind 16 bytes are measured too, to show
// what that alone costs on this machine's file system.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
// 256 MiB per run: 36 cuts of the log.
constexpr std::int64_t chunks_per_run = 4096;

using Clock = std::chrono::steady_clock;

std::string sample_chunk() {
    std::string chunk(chunk_size, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i % 97 == 0 ? '\n' : 'a' + i % 26);
    }
    return chunk;
}

double best_append = std::numeric_limits<double>::max();
double best_write = std::numeric_limits<double>::max();
double best_offset_write = std::numeric_limits<double>::max();

void BM_OutputLogAppend(benchmark::State& state) {
    const std::string chunk = sample_chunk();
    for (auto _ : state) {
        pemu::test::TempDir dir("pemu-bench-log");
        auto log = pemu::engine::OutputLog::writer(dir.path().string(), "s");
        if (!log) state.SkipWithError("cannot open the log");
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < chunks_per_run; ++i) {
            if (!log->append(chunk)) state.SkipWithError("append failed");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        best_append = std::min(best_append, seconds);
    }
    state.SetBytesProcessed(state.iterations() * chunks_per_run *
                            static_cast<std::int64_t>(chunk_size));
}
BENCHMARK(BM_OutputLogAppend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainWrite(benchmark::State& state) {
    const std::string chunk = sample_chunk();
    for (auto _ : state) {
        pemu::test::TempDir dir("pemu-bench-log");
        auto fd = pemu::platform::open_file(dir / "plain", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!fd) state.SkipWithError("cannot open the file");
        const bool behind_header = state.range(0) != 0;
        if (behind_header && !pemu::platform::write_all(fd->get(), std::string(16, 'h'))) {
            state.SkipWithError("write failed");
        }
        auto last_sync = Clock::now();
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < chunks_per_run; ++i) {
            if (!pemu::platform::write_all(fd->get(), chunk)) state.SkipWithError("write failed");
            const auto now = Clock::now();
            if (now - last_sync > std::chrono::seconds(2)) {
                last_sync = now;
                (void)pemu::platform::full_sync(fd->get());
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        double& best = behind_header ? best_offset_write : best_write;
        best = std::min(best, seconds);
    }
    state.SetBytesProcessed(state.iterations() * chunks_per_run *
                            static_cast<std::int64_t>(chunk_size));
}
BENCHMARK(BM_PlainWrite)
    ->ArgName("behind_header")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (best_append < std::numeric_limits<double>::max() &&
        best_write < std::numeric_limits<double>::max()) {
        std::printf("OutputLog::append / plain write (best runs): %.2fx\n",
                    best_append / best_write);
    }
    if (best_offset_write < std::numeric_limits<double>::max() &&
        best_write < std::numeric_limits<double>::max()) {
        std::printf("plain write behind a 16-byte header / plain write (best runs): %.2fx\n",
                    best_offset_write / best_write);
    }
    return 0;
}
