// What reading a held session's output costs. A scripted holder writes 64 KiB
// frames as fast as the socket takes them; the daemon side reads them as runs
// (`next_run_into`) and, for comparison in the same run, with a plain read
// loop over the same kind of connection. The second pair measures one small
// frame outside a burst: the run must come back as soon as the frame is
// there, with no coalescing wait.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "test_support.hpp"

namespace {

using namespace pemu;
namespace ss = platform::stream_socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t frame_bytes = 65'536;
constexpr std::size_t run_bytes = 524'288;
constexpr std::string_view reply = "{\"ok\":true,\"streamVersion\":1,\"startOffset\":0}\n";

std::string frame(std::uint64_t offset, std::size_t length) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(offset >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.append(length, 'x');
    return out;
}

// A holder on a socket in a temporary folder. Its one connection reads the
// request line, answers, then runs `serve` until the connection breaks.
class Holder {
  public:
    template <class Serve>
    explicit Holder(Serve serve) {
        auto listener = ss::listen(path());
        if (!listener) return;
        listener_ = std::move(*listener);
        thread_ = std::thread([this, serve] {
            auto fd = ss::accept(listener_.get());
            if (!fd) return;
            char c = 0;
            while (true) {
                auto n = ss::receive(fd->get(), std::span<char>(&c, 1));
                if (!n || *n == 0 || c == '\n') break;
            }
            if (!ss::send_all(fd->get(), reply)) return;
            serve(fd->get());
        });
    }
    ~Holder() {
        stop = true;
        wake.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::string path() const { return dir_ / "s_bench.sock"; }

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;

  private:
    test::TempDir dir_;
    platform::UniqueFd listener_;
    std::thread thread_;
};

void stream_frames(Holder& holder, int fd) {
    std::uint64_t offset = 0;
    const std::string bytes = frame(0, frame_bytes);
    std::string f = bytes;
    while (!holder.stop) {
        for (int shift = 56, i = 0; shift >= 0; shift -= 8, ++i) f[static_cast<std::size_t>(i)] = static_cast<char>(offset >> shift);
        if (!ss::send_all(fd, f)) return;
        offset += frame_bytes;
    }
}

// Waits for the benchmark's signal, then sends one small frame.
void frame_on_demand(Holder& holder, int fd) {
    std::uint64_t offset = 0;
    while (true) {
        std::unique_lock lock(holder.mutex);
        holder.wake.wait(lock, [&] { return holder.pending || holder.stop; });
        if (holder.stop) return;
        holder.pending = false;
        lock.unlock();
        if (!ss::send_all(fd, frame(offset, 64))) return;
        offset += 64;
    }
}

engine::HolderOutputStream open(const Holder& holder, benchmark::State& state) {
    auto stream = engine::HolderOutputStream::open(holder.path(), std::nullopt);
    if (!stream || !*stream) {
        state.SkipWithError("no output stream");
        std::abort();
    }
    return std::move(**stream);
}

// Opens the connection like the stream does, reads the reply, then gives the
// raw socket to a plain read loop.
platform::UniqueFd open_plain(const Holder& holder) {
    auto fd = ss::connect(holder.path());
    if (!fd) std::abort();
    (void)ss::set_receive_buffer(fd->get(), engine::HolderOutputStream::reader_bytes);
    (void)ss::send_all(fd->get(), "{\"op\":\"output-stream\",\"streamVersion\":1}\n");
    char c = 0;
    while (true) {
        auto n = ss::receive(fd->get(), std::span<char>(&c, 1));
        if (!n || *n == 0 || c == '\n') break;
    }
    return std::move(*fd);
}

void BM_NextRunInto(benchmark::State& state) {
    Holder holder([&holder](int fd) { stream_frames(holder, fd); });
    auto stream = open(holder, state);
    std::string run;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto offset = stream.next_run_into(std::chrono::seconds(1), run_bytes, run);
        if (!offset || !*offset) {
            state.SkipWithError("stream ended");
            break;
        }
        bytes += run.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    holder.stop = true;
}
BENCHMARK(BM_NextRunInto)->MinTime(1.0)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
    Holder holder([&holder](int fd) { stream_frames(holder, fd); });
    auto fd = open_plain(holder);
    std::string buffer(engine::HolderOutputStream::reader_bytes, '\0');
    std::size_t bytes = 0;
    for (auto _ : state) {
        // As much as one run takes, so both loops count the same work.
        std::size_t got = 0;
        while (got < run_bytes) {
            auto n = ss::receive(fd.get(), buffer);
            if (!n || *n == 0) {
                state.SkipWithError("stream ended");
                return;
            }
            got += *n;
        }
        bytes += got;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    holder.stop = true;
}
BENCHMARK(BM_PlainRead)->MinTime(1.0)->UseRealTime();

// One small frame, asked for more than the 2 ms burst window after the last.
template <class Read>
void small_frame_latency(benchmark::State& state, Holder& holder, Read read) {
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const auto start = Clock::now();
        {
            std::lock_guard lock(holder.mutex);
            holder.pending = true;
        }
        holder.wake.notify_one();
        read();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    holder.stop = true;
    holder.wake.notify_all();
}

void BM_SmallFrameRun(benchmark::State& state) {
    Holder holder([&holder](int fd) { frame_on_demand(holder, fd); });
    auto stream = open(holder, state);
    std::string run;
    small_frame_latency(state, holder, [&] {
        auto offset = stream.next_run_into(std::chrono::seconds(1), run_bytes, run);
        if (!offset || !*offset) std::abort();
    });
}
BENCHMARK(BM_SmallFrameRun)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_SmallFramePlainRead(benchmark::State& state) {
    Holder holder([&holder](int fd) { frame_on_demand(holder, fd); });
    auto fd = open_plain(holder);
    char buffer[256];
    small_frame_latency(state, holder, [&] {
        std::size_t got = 0;
        while (got < 12 + 64) {
            auto n = ss::receive(fd.get(), std::span<char>(buffer + got, sizeof buffer - got));
            if (!n || *n == 0) std::abort();
            got += *n;
        }
    });
}
BENCHMARK(BM_SmallFramePlainRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
