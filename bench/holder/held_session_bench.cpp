// What a held session costs on the output path: 256 MiB of `base64` output
// through pemu-holder's pump into the session's output log, against
// util-linux `script` writing the same program's output (also through a
// pseudo-terminal) to a file, in the same run; and the held session again
// with one live subscriber reading the frames. All figures count the bytes
// the program wrote.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <filesystem>
#include <string>

#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;

constexpr std::int64_t output_bytes = 256LL << 20;
// base64 turns 3 bytes into 4 (newlines every 76 characters come on top).
const std::string program = "head -c " + std::to_string(output_bytes / 4 * 3) + " /dev/zero | base64";

std::string write_spec(const test::TempDir& dir) {
        engine::HolderLaunchSpec spec;
        spec.session_id = "s_b";
        spec.socket_path = dir / "s_b.sock";
        spec.pid_file_path = dir / "s_b.pid";
        spec.log_file_path = dir / "s_b.bin";
        spec.argv = {"sh", "-c", program};
        // Built, not assigned from a literal: g++ 12 at -O3 raises a false
        // -Wrestrict overlap on that assignment.
        spec.cwd = std::string(1, '/');
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        spec.cols = 80;
        spec.rows = 24;
        test::write_file(dir / "launch.json", record::write_text(spec));
        return pemu::test::binary_dir() + "/holder/pemu-holder --spec " + (dir / "launch.json");
}

void BM_HeldSessionIntoLog(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const test::TempDir dir{"hb"};
        const std::string command = write_spec(dir);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("pemu-holder failed");
    }
    state.SetBytesProcessed(state.iterations() * output_bytes);
}
BENCHMARK(BM_HeldSessionIntoLog)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same run with one subscriber that follows the output live as frames
// (the daemon's own reader) until the session ends.
void BM_HeldSessionWithSubscriber(benchmark::State& state) {
    std::uint64_t followed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const test::TempDir dir{"hb"};
        const std::string command = write_spec(dir);
        state.ResumeTiming();
        auto holder = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
        std::optional<engine::HolderOutputStream> stream;
        while (!stream && holder.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
            auto opened = engine::HolderOutputStream::open(dir / "s_b.sock", 0);
            if (opened && *opened) stream.emplace(std::move(**opened));
        }
        std::string frame;
        while (stream) {
            frame.clear();
            auto offset = stream->read_frame_into(std::chrono::seconds(5), frame);
            if (!offset || !*offset) break;
            followed += frame.size();
        }
        if (holder.get() != 0) state.SkipWithError("pemu-holder failed");
    }
    state.SetBytesProcessed(state.iterations() * output_bytes);
    state.counters["followed_MiB"] = static_cast<double>(followed) / (1 << 20) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeldSessionWithSubscriber)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ScriptIntoFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const test::TempDir dir{"hb"};
        const std::string command = "script -q -e -c '" + program + "' " + (dir / "out") + " >/dev/null";
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("script failed");
    }
    state.SetBytesProcessed(state.iterations() * output_bytes);
}
BENCHMARK(BM_ScriptIntoFile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
