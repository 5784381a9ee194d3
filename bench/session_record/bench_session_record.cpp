// A state.json-like document of 1,000 realistic session records (pull
// requests with checks and discussion, evidence, workspaces, ports) read from
// bytes, read from a parsed value and written back, beside nlohmann-json's
// DOM parse of the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../corpus/session_records.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/record.hpp"

namespace {

using namespace pemu::proto;

constexpr int kRecords = 1000;

using bench_sessions::make_record;

// The shape of state.json as far as this benchmark needs it.
struct StateDocument {
    std::uint32_t version = 0;
    std::vector<SessionRecord> sessions;
};
PEMU_RECORD(StateDocument) {
    static const pemu::record::RecordDesc d = pemu::record::Record<StateDocument>("StateDocument")
                                                  .field("version", &StateDocument::version)
                                                  .field("sessions", &StateDocument::sessions);
    return d;
}

struct Corpus {
    StateDocument doc;
    std::string document;  // its compact text, as state.json holds it
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        out.doc.version = 1;
        for (int i = 0; i < kRecords; ++i) out.doc.sessions.push_back(make_record(i));
        out.document = pemu::record::write_text(out.doc);
        return out;
    }();
    return c;
}

// Reads the whole document from its bytes, straight into records.
void BM_ReadRecordsFromBytes(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto doc = pemu::record::read_bytes<StateDocument>(c.document);
        if (!doc || doc->sessions.size() != kRecords) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_ReadRecordsFromBytes)->Unit(benchmark::kMillisecond);

// The start-up road: the whole document parsed into a value, then each
// element of "sessions" read from the value.
void BM_ParseThenReadFromValue(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto doc = pemu::json::parse(c.document);
        if (!doc) state.SkipWithError("parse failed");
        auto list = read_session_records(*doc->find("sessions"));
        if (!list || list->size() != kRecords) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_ParseThenReadFromValue)->Unit(benchmark::kMillisecond);

// Writes the whole document back as text.
void BM_WriteText(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::string text = pemu::record::write_text(c.doc);
        if (text.size() != c.document.size()) state.SkipWithError("write differs");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);

void BM_WriteCount(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::size_t n = pemu::record::write_count(c.doc);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_WriteCount)->Unit(benchmark::kMillisecond);

// The parse alone, for comparison with the yardstick below.
void BM_ParseOnly(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto doc = pemu::json::parse(c.document);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// The yardstick: nlohmann-json's DOM parse of the same bytes, parse only.
void BM_NlohmannParse(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(c.document);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
