// `persist_now` of a registry holding 1,000 realistic records (serialise,
// lock, merge, write, sync, rename) beside the atomic private write of the
// same bytes alone, in the same run: the registry's own cost is what lies
// between the two.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "../corpus/session_records.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/files.hpp"

namespace {

constexpr int kRecords = 1000;

struct Folder {
    std::string path;
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pemu-bench-registry-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void fill(pemu::engine::Registry& registry) {
    for (int i = 0; i < kRecords; ++i) registry.insert(bench_sessions::make_record(i));
}

// Each round changes one title, so every commit really writes.
void BM_PersistNow(benchmark::State& state) {
    Folder folder;
    pemu::engine::Registry registry(folder.path + "/state.json");
    fill(registry);
    const std::string id = registry.records().front().id.value;
    std::uint64_t round = 0;
    for (auto _ : state) {
        (void)registry.rename(id, "title " + std::to_string(++round));
        if (!registry.persist_now()) state.SkipWithError("persist failed");
    }
}
BENCHMARK(BM_PersistNow)->Unit(benchmark::kMillisecond);

void BM_AtomicPrivateWriteAlone(benchmark::State& state) {
    Folder folder;
    const std::string path = folder.path + "/state.json";
    {
        pemu::engine::Registry registry(path);
        fill(registry);
        if (!registry.persist_now()) std::abort();
    }
    const std::string bytes = pemu::platform::read_file(path).value();
    for (auto _ : state) {
        if (!pemu::platform::replace_durably(folder.path + "/.state.json", path, bytes)) {
            state.SkipWithError("write failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_AtomicPrivateWriteAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
