// 256 MiB appended to a remote output log in 4 KiB and in 64 KiB chunks,
// against, in the same run, positional writes of the same chunks into a
// plain file (wrapping at the log's 32 MiB, as the ring does) plus SHA-256 of
// the same bytes: the work the log cannot avoid. The ratio of throughputs
// of the best runs is printed per chunk size (the goal is at least 0.8).
// Opening a full 32 MiB log (recovery of every page) is timed as well.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "pemu/platform/files.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/output_log.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Both chunk sizes divide this evenly, into 65536 appends of 4 KiB or 4096 of 64 KiB, so loops
// that count up by the chunk size write exactly this much.
constexpr std::uint64_t total_bytes = 256ull * 1024 * 1024;
// The total is eight times this. A chunk size must divide it as well, or a positional write near
// the end would run past the wrap.
constexpr std::uint64_t ring_bytes = 32ull * 1024 * 1024;

// Index 0 and each multiple of 97 hold a line feed, the rest a letter picked by the index modulo
// 26: index 1 gives 'b', index 98 gives 'u'. The content depends on the size alone, so both sides
// of the comparison get the same bytes.
std::string sample_chunk(std::size_t size) {
    std::string chunk(size, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(i % 97 == 0 ? '\n' : 'a' + i % 26);
    }
    return chunk;
}

// Lowest seconds per chunk size, filled while the benchmarks run and read by main afterwards. The
// ordered keys make main print 4096 before 65536.
std::map<std::int64_t, double> best_log;
std::map<std::int64_t, double> best_plain;

// emplace stores the time only when the size is new and otherwise returns the entry already there,
// which is then lowered: 1.9, 1.7 and 1.8 s leave 1.7.
void record_best(std::map<std::int64_t, double>& best, std::int64_t size, double seconds) {
    auto [it, fresh] = best.emplace(size, seconds);
    if (!fresh) it->second = std::min(it->second, seconds);
}

void BM_RemoteLogAppend(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string chunk = sample_chunk(size);
    for (auto _ : state) {
        pemu::test::TempDir dir("pemu-bench-remote");
        auto log = pemu::remote::RemoteOutputLog::open(dir / "output.log");
        if (!log) {
            state.SkipWithError("cannot open the log");
            break;
        }
        // The clock starts after the directory and the log exist, so opening is not counted.
        // UseManualTime makes the library report this span instead of its own.
        const auto start = Clock::now();
        for (std::uint64_t done = 0; done < total_bytes; done += size) {
            if (!log->append(chunk)) state.SkipWithError("append failed");
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        record_best(best_log, state.range(0), seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes));
}
BENCHMARK(BM_RemoteLogAppend)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_PwriteAndSha256(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string chunk = sample_chunk(size);
    for (auto _ : state) {
        pemu::test::TempDir dir("pemu-bench-remote");
        auto fd = pemu::platform::open_file(dir / "plain", O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (!fd) {
            state.SkipWithError("cannot open the file");
            break;
        }
        pemu::remote::Sha256 digest;
        const auto start = Clock::now();
        for (std::uint64_t done = 0; done < total_bytes; done += size) {
            // A short write counts as a failure too. With 4 KiB chunks the offset is back at 0
            // after 8192 writes.
            if (::pwrite(fd->get(), chunk.data(), chunk.size(),
                         static_cast<off_t>(done % ring_bytes)) != static_cast<ssize_t>(size)) {
                state.SkipWithError("write failed");
            }
            digest.update(chunk);
        }
        // Finishing the hash is part of the timed work, and DoNotOptimize keeps the compiler from
        // dropping a result nothing else reads.
        benchmark::DoNotOptimize(digest.digest());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        record_best(best_plain, state.range(0), seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes));
}
BENCHMARK(BM_PwriteAndSha256)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_OpenFullLog(benchmark::State& state) {
    pemu::test::TempDir dir("pemu-bench-remote");
    {
        // The log has a block of its own so that it is destroyed before the timed loop opens the
        // same file.
        auto log = pemu::remote::RemoteOutputLog::open(dir / "output.log");
        const std::string chunk = sample_chunk(65536);
        // This makes 513 chunks, one more than 32 MiB holds, so the log is opened after it has
        // wrapped.
        for (std::uint64_t done = 0; done < ring_bytes + 65536; done += chunk.size()) {
            if (!log || !log->append(chunk)) state.SkipWithError("cannot fill the log");
        }
    }
    for (auto _ : state) {
        auto log = pemu::remote::RemoteOutputLog::open(dir / "output.log");
        // 512 pages over 32 MiB is 64 KiB a page. The check stops an open that recovers fewer
        // pages from passing as a fast one.
        if (!log || log->pages().size() != 512) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(log);
    }
}
BENCHMARK(BM_OpenFullLog)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A size timed on one side only, as when a filter picks a single benchmark, gets no line.
    for (const auto& [size, log_seconds] : best_log) {
        const auto plain = best_plain.find(size);
        if (plain == best_plain.end()) continue;
        const double mb = static_cast<double>(total_bytes) / 1e6;
        // Throughput is the inverse of time, so the ratio is plain seconds over log seconds: 1.7 s
        // plain and 2.0 s for the log print 0.85x.
        std::printf("%lld-byte chunks: output log %.0f MB/s, pwrite + SHA-256 %.0f MB/s: %.2fx\n",
                    static_cast<long long>(size), mb / log_seconds, mb / plain->second,
                    plain->second / log_seconds);
    }
    return 0;
}
