// Bytes per second of program output: through the parser with a performer
// that does nothing (the cost of recognising sequences), and through the whole
// emulator as a session screen runs it. libvterm with its screen layer is the
// reference on the same corpora.

#include <benchmark/benchmark.h>

#include <pemu/term/core.hpp>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/parser.hpp>
#include <pemu/term/processor.hpp>
#include <string>

#include "corpus/corpus.hpp"

#ifdef PEMU_BENCH_LIBVTERM
extern "C" {
#include <vterm.h>
}
#endif

namespace {

constexpr std::size_t kCorpusBytes = 8 << 20;
constexpr std::size_t kChunk = 64 << 10;  // a typical read from a terminal

const std::string& corpus(int which) {
    static const std::string corpora[] = {
        pemu::bench::ascii_log(kCorpusBytes),   pemu::bench::sgr_heavy(kCorpusBytes),
        pemu::bench::cjk_emoji(kCorpusBytes),   pemu::bench::redraw(kCorpusBytes),
        pemu::bench::sync_frames(kCorpusBytes),
    };
    return corpora[which];
}

const char* const kNames[] = {"ascii_log", "sgr_heavy", "cjk_emoji", "redraw", "sync_frames"};

class NullPerform final : public pemu::term::Perform {
  public:
    std::size_t seen = 0;
    void print_ascii(std::string_view run) override { seen += run.size(); }
    void print_text(std::string_view run) override { seen += run.size(); }
    void print(char32_t) override { ++seen; }
    void execute(std::uint8_t) override { ++seen; }
    void esc_dispatch(std::string_view, std::uint8_t) override { ++seen; }
    void csi_dispatch(const pemu::term::Params& p, std::string_view, bool, std::uint8_t) override {
        seen += p.size();
    }
    void hook(const pemu::term::Params&, std::string_view, bool, std::uint8_t) override {}
    void put(std::string_view bytes) override { seen += bytes.size(); }
    void unhook() override {}
    void osc_dispatch(std::span<const std::string_view> params, bool) override {
        seen += params.size();
    }
};

void BM_Parser(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    pemu::term::Parser parser;
    NullPerform perform;
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            parser.advance(perform, std::string_view(input).substr(i, kChunk));
        }
        benchmark::DoNotOptimize(perform.seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Parser)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_Emulator(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    pemu::term::Core core = pemu::term::Core::with_layout(50, 200, 10000, 4u << 20);
    pemu::term::CoreHandler handler(core);
    pemu::term::Processor processor;
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            processor.advance(handler, std::string_view(input).substr(i, kChunk));
        }
        if (processor.sync_deadline()) processor.stop_sync(handler);
        benchmark::DoNotOptimize(core.cursor_row);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Emulator)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

#ifdef PEMU_BENCH_LIBVTERM
void BM_Libvterm(benchmark::State& state) {
    const std::string& input = corpus(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    VTerm* vt = vterm_new(50, 200);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < input.size(); i += kChunk) {
            const std::size_t n = std::min(kChunk, input.size() - i);
            vterm_input_write(vt, input.data() + i, n);
        }
        vterm_screen_flush_damage(screen);
    }
    vterm_free(vt);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Libvterm)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
