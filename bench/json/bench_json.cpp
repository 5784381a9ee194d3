// Parse and write throughput of the JSON core beside nlohmann-json, on the
// same corpus of ~3 KB objects in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "corpus.hpp"
#include "pemu/json/json.hpp"

namespace {

// The static local is filled on the first call, so the records are generated once and each
// benchmark here reads the same 1000 documents by reference, whichever of them a filter selects.
const std::vector<std::string>& corpus() {
  static const auto docs = bench_corpus::records(1000);
  return docs;
}

void BM_Parse_Pemu(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const auto& d : docs) {
      // The parsed document is destroyed at the end of each pass, so freeing it counts in the time
      // as well as building it.
      auto v = pemu::json::parse(d);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bench_corpus::total_bytes(docs)));
}
BENCHMARK(BM_Parse_Pemu);

void BM_Parse_Nlohmann(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto v = nlohmann::json::parse(d);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bench_corpus::total_bytes(docs)));
}
BENCHMARK(BM_Parse_Nlohmann);

void BM_Write_Pemu(benchmark::State& state) {
  std::vector<pemu::json::Value> values;
  // Parsing is done before the timed loop. The result is dereferenced unchecked, which relies on
  // each corpus record being valid JSON.
  for (const auto& d : corpus()) values.push_back(*pemu::json::parse(d));
  std::size_t bytes = 0;
  // The rate is based on the text this writer produces, not on the length of the input it was
  // parsed from.
  for (const auto& v : values) bytes += pemu::json::to_text(v).size();
  for (auto _ : state) {
    for (const auto& v : values) {
      auto s = pemu::json::to_text(v);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Write_Pemu);

void BM_Write_Nlohmann(benchmark::State& state) {
  std::vector<nlohmann::json> values;
  for (const auto& d : corpus()) values.push_back(nlohmann::json::parse(d));
  std::size_t bytes = 0;
  // Called without an indent, dump() gives compact text, the same call that is timed below.
  for (const auto& v : values) bytes += v.dump().size();
  for (auto _ : state) {
    for (const auto& v : values) {
      auto s = v.dump();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Write_Nlohmann);

void BM_Count_Pemu(benchmark::State& state) {
  std::vector<pemu::json::Value> values;
  for (const auto& d : corpus()) values.push_back(*pemu::json::parse(d));
  std::size_t bytes = 0;
  for (const auto& v : values) bytes += pemu::json::text_size(v);
  for (auto _ : state) {
    // Only a number comes back, so without DoNotOptimize the compiler could drop the call as
    // unused.
    for (const auto& v : values) benchmark::DoNotOptimize(pemu::json::text_size(v));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Count_Pemu);

}  // namespace

BENCHMARK_MAIN();
