// What a held session costs on the output path: 256 MiB of `base64` output
// through pemu-holder's pump into the session's output log, against
// util-linux `script` writing the same program's output (also through a
// pseudo-terminal) to a file, in the same run. Both figures count the bytes
// the program wrote.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;

constexpr std::int64_t output_bytes = 256LL << 20;
// base64 turns 3 bytes into 4 (newlines every 76 characters come on top).
const std::string program = "head -c " + std::to_string(output_bytes / 4 * 3) + " /dev/zero | base64";

void BM_HeldSessionIntoLog(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const test::TempDir dir{"hb"};
        engine::HolderLaunchSpec spec;
        spec.session_id = "s_b";
        spec.socket_path = dir / "s_b.sock";
        spec.pid_file_path = dir / "s_b.pid";
        spec.log_file_path = dir / "s_b.bin";
        spec.argv = {"sh", "-c", program};
        spec.cwd = "/";
        spec.environment = {{"PATH", "/usr/bin:/bin"}};
        spec.cols = 80;
        spec.rows = 24;
        test::write_file(dir / "spec.json", record::write_text(spec));
        const std::string command = std::string(PEMU_HOLDER_PROGRAM) + " --spec " + (dir / "spec.json");
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("pemu-holder failed");
    }
    state.SetBytesProcessed(state.iterations() * output_bytes);
}
BENCHMARK(BM_HeldSessionIntoLog)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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
