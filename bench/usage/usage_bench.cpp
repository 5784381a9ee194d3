// The transcript store's rescan of 2,000 unchanged transcripts (the walk,
// one status call per file, the cache loaded and nothing parsed or written)
// against a plain stat walk of the same tree, in the same run. Target: the
// rescan within 3x of the walk.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pemu/platform/file_facts.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/test/utc_time.hpp"
#include "pemu/usage/store.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pemu;

constexpr int projects = 40;
constexpr int per_project = 50;

struct Tree {
    // `dir` must stay the first member, because the two paths below are built from it while the
    // members are initialised in order.
    test::TempDir dir{"pemu-bench-usage"};
    std::string root = dir / "projects";
    // The cache lies beside `root`, not under it, so neither the rescan nor the stat walk meets it
    // as a transcript.
    std::string cache = dir / "transcripts.json";
    Tree() {
        const std::string stamp = test::utc_stamp();
        for (int p = 0; p < projects; ++p) {
            const std::string folder = root + "/p" + std::to_string(p);
            fs::create_directories(folder);
            for (int f = 0; f < per_project; ++f) {
                std::ofstream out(folder + "/s" + std::to_string(f) + ".jsonl");
                for (int line = 0; line < 20; ++line) {
                    const std::string id = std::to_string(p) + "-" + std::to_string(f) + "-" + std::to_string(line);
                    out << R"({"type":"assistant","timestamp":")" << stamp << R"(","requestId":"r)" << id
                        << R"(","message":{"id":"m)" << id
                        << R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":5}}})"
                        << '\n';
                }
            }
        }
        // The first scan reads everything and writes the cache.
        auto store = usage::TranscriptStore::open({{root, usage::Provider::claude}}, cache);
        // Going on after a failed first scan would leave the rescan without the cache it is meant
        // to measure.
        if (!store.refresh()) std::abort();
    }
};

// Built on the first call and shared by both benchmarks. Each calls it before its timed loop, so
// writing the files is not measured.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_RescanUnchanged(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        // The store is opened again in each iteration so that loading the cache counts towards the
        // rescan.
        auto store = usage::TranscriptStore::open({{t.root, usage::Provider::claude}}, t.cache);
        auto outcome = store.refresh();
        // A failed refresh is reported in the same way as a changed one; `changed` is read only
        // when there is an outcome.
        if (!outcome || outcome->changed) state.SkipWithError("the rescan changed something");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations() * projects * per_project);
}

void BM_StatWalk(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        std::uint64_t bytes = 0;
        // One pass makes 41 listings, the root and its 40 folders, and 2,000 calls for file facts.
        auto folders = platform::files::list_folder(t.root);
        for (const auto& folder : *folders) {
            const std::string path = t.root + "/" + folder.name;
            const auto files = platform::files::list_folder(path);
            for (const auto& file : *files) {
                auto facts = platform::files::facts_no_follow(path + "/" + file.name);
                // The sizes are added up so that each result is used. A file whose facts cannot be
                // read adds nothing.
                if (facts) bytes += facts->size;
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * projects * per_project);
}

BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
