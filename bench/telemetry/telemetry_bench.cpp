// `record` runs on every thread of the daemon that has something to report,
// so its cost is paid by the threads doing the real work. It is measured from
// eight threads at once with the writer thread draining into a real spool,
// next to the same threads pushing the same events into a deque behind a
// mutex that a consumer thread drains: the simple design it must not lose to.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "pemu/telemetry/recorder.hpp"

namespace {

using namespace pemu::telemetry;

constexpr int threads = 8;

pemu::telemetry::Fields sample_fields(std::uint64_t i) {
    return {{"index", Value::u64(i)}, {"method", Value::static_text("session.list")}};
}

class SpoolFolder {
  public:
    SpoolFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pemu-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~SpoolFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

SpoolFolder* folder = nullptr;
Recorder* recorder = nullptr;

void BM_Record(benchmark::State& state) {
    if (state.thread_index() == 0) {
        folder = new SpoolFolder;
        recorder = new Recorder(ProcessKind::engine, folder->path());
        recorder->start();
    }
    std::uint64_t i = 0;
    for (auto _ : state) recorder->record("bench.event", Level::info, sample_fields(i++));
    if (state.thread_index() == 0) {
        delete recorder;
        delete folder;
    }
}
BENCHMARK(BM_Record)->Threads(threads)->UseRealTime();

// The same events into a deque behind one mutex, drained by one consumer.
struct LockedDeque {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<spool::Record> queue;
    bool done = false;
    std::thread consumer;

    LockedDeque()
        : consumer([this] {
              std::deque<spool::Record> taken;
              std::unique_lock lock(mutex);
              while (!done) {
                  ready.wait(lock, [this] { return done || !queue.empty(); });
                  taken.swap(queue);
                  lock.unlock();
                  benchmark::DoNotOptimize(taken.size());
                  taken.clear();
                  lock.lock();
              }
          }) {}
    ~LockedDeque() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ready.notify_one();
        consumer.join();
    }
};

LockedDeque* locked = nullptr;
std::atomic<std::uint64_t> locked_seq{0};

void BM_MutexDeque(benchmark::State& state) {
    if (state.thread_index() == 0) locked = new LockedDeque;
    std::uint64_t i = 0;
    for (auto _ : state) {
        spool::Record record{"bench.event", sample_fields(i++), now_ms(),
                             locked_seq.fetch_add(1, std::memory_order_relaxed), Level::info};
        {
            std::lock_guard lock(locked->mutex);
            locked->queue.push_back(std::move(record));
        }
        locked->ready.notify_one();
    }
    if (state.thread_index() == 0) {
        delete locked;
        locked = nullptr;
    }
}
BENCHMARK(BM_MutexDeque)->Threads(threads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
