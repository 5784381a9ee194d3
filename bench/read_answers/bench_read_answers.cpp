// Base64 of 3 MiB both ways beside OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock, and a diff answer with a 3 MiB patch read into its record
// beside nlohmann-json's parse of the same text: the `ok` value alone, and
// the whole 4 MiB answer line read through the control envelope as a client
// reads it. After the runs the ratios are printed (above 1: ours is faster).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/proto/control/control_message.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/record/record.hpp"

namespace {

namespace b64 = pemu::proto::base64_bytes;

// 3,145,728 is a multiple of three, so the base64 text has no padding and is exactly 4,194,304
// characters long.
constexpr std::size_t kBytes = 3u << 20;

// The base64 benchmarks pass the raw size in both directions, so their encode and decode rates are
// in the same unit. The diff benchmarks pass the size of the JSON text instead.
void count_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

// The fixed seed makes the bytes the same in each run of the program. They are built on the first
// call and shared from then on, which also keeps pointers into them valid.
const b64::Bytes& raw() {
    static const b64::Bytes bytes = [] {
        std::mt19937_64 gen(1);
        b64::Bytes out(kBytes);
        for (auto& b : out) b = static_cast<std::uint8_t>(gen());
        return out;
    }();
    return bytes;
}

const std::string& encoded() {
    static const std::string text = b64::encode(raw());
    return text;
}

void BM_Encode_Pemu(benchmark::State& state) {
    // Allocated once outside the loop, so only the encoding is timed. ClobberMemory makes the
    // compiler treat the written buffer as observed, or it could drop the stores.
    std::string out(b64::encoded_size(kBytes), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64::encode_into(raw(), out.data()));
        benchmark::ClobberMemory();
    }
    count_bytes(state, kBytes);
}
BENCHMARK(BM_Encode_Pemu);

void BM_Encode_OpenSSL(benchmark::State& state) {
    // EVP_EncodeBlock ends its output with a NUL byte that the base64 size does not include, hence
    // the extra byte.
    std::vector<unsigned char> out(b64::encoded_size(kBytes) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out.data(), raw().data(), static_cast<int>(kBytes)));
        benchmark::ClobberMemory();
    }
    count_bytes(state, kBytes);
}
BENCHMARK(BM_Encode_OpenSSL);

void BM_Decode_Pemu(benchmark::State& state) {
    std::vector<std::uint8_t> out(b64::decoded_capacity(encoded().size()));
    for (auto _ : state) {
        auto n = b64::decode_into(encoded(), out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    count_bytes(state, kBytes);
}
BENCHMARK(BM_Decode_Pemu);

void BM_Decode_OpenSSL(benchmark::State& state) {
    // EVP_DecodeBlock writes whole groups of three bytes and counts padding as zero bytes, so the
    // buffer gets one group of slack.
    std::vector<unsigned char> out(b64::decoded_capacity(encoded().size()) + 3);
    const auto* in = reinterpret_cast<const unsigned char*>(encoded().data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), in, static_cast<int>(encoded().size())));
        benchmark::ClobberMemory();
    }
    count_bytes(state, kBytes);
}
BENCHMARK(BM_Decode_OpenSSL);

// The `ok` value of a `session.read_diff` answer with a 3 MiB patch.
const std::string& diff_answer() {
    static const std::string text = [] {
        pemu::proto::SessionReadDiffResult r;
        // The patch is set as raw bytes and becomes text only when the record is written.
        r.patch = raw();
        r.repo_root = "/Users/someone/src/project";
        r.truncated = false;
        r.base_ref = "origin/main";
        return pemu::record::write_text(r);
    }();
    return text;
}

void BM_DiffAnswer_Pemu(benchmark::State& state) {
    for (auto _ : state) {
        // This side ends with the patch decoded back to bytes, while nlohmann's parse below leaves
        // it as a base64 string. The ratio therefore compares a finished record with a bare DOM.
        auto r = pemu::record::read_bytes<pemu::proto::SessionReadDiffResult>(diff_answer());
        benchmark::DoNotOptimize(r);
    }
    count_bytes(state, diff_answer().size());
}
BENCHMARK(BM_DiffAnswer_Pemu);

void BM_DiffAnswer_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(diff_answer());
        benchmark::DoNotOptimize(v);
    }
    count_bytes(state, diff_answer().size());
}
BENCHMARK(BM_DiffAnswer_NlohmannParse);

// The whole answer line of `session.read_diff` (about 4 MiB), as the daemon
// writes it.
const std::string& diff_answer_line() {
    static const std::string line = [] {
        // The record's text is parsed back into a JSON value because the response carries its
        // outcome as a value. It is then moved, which avoids copying the large patch string.
        auto ok = pemu::json::parse(diff_answer());
        pemu::proto::ControlMessage::Response response{41, std::move(*ok)};
        return pemu::proto::write_control_message(pemu::proto::ControlMessage{std::move(response)});
    }();
    return line;
}

// What a client does with the line: the envelope, then the answer's record.
void BM_DiffAnswerLine_Pemu(benchmark::State& state) {
    for (auto _ : state) {
        auto message = pemu::proto::read_control_message(diff_answer_line());
        // std::get throws if the message holds another alternative. It fits here because
        // diff_answer_line wrapped a Response.
        auto& response = std::get<pemu::proto::ControlMessage::Response>(message->value);
        auto r = pemu::record::read_value<pemu::proto::SessionReadDiffResult>(*response.outcome);
        // Confirms that the full patch came through, so a fast but failed or truncated read is not
        // reported as a good time. The test of r comes first because patch exists only on success.
        if (!r || r->patch.size() != kBytes) state.SkipWithError("the answer did not read back");
        benchmark::DoNotOptimize(r);
    }
    count_bytes(state, diff_answer_line().size());
}
BENCHMARK(BM_DiffAnswerLine_Pemu);

void BM_DiffAnswerLine_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(diff_answer_line());
        benchmark::DoNotOptimize(v);
    }
    count_bytes(state, diff_answer_line().size());
}
BENCHMARK(BM_DiffAnswerLine_NlohmannParse);

// Keeps each run's time per iteration so the ratios can follow the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Stores the times by benchmark name before passing the runs on to the console table. A later
    // run with the same name replaces the earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Divides the peer's time by ours, so 1200 against 500 gives 2.40x and meets a target of 2.0.
    // If a filter left out either benchmark its name is not in the map and the line is skipped, as
    // it is for a time of 0, which cannot be divided by.
    const auto ratio = [&](const char* what, const char* ours, const char* peer, double target) {
        const auto o = reporter.times.find(ours);
        const auto p = reporter.times.find(peer);
        if (o == reporter.times.end() || p == reporter.times.end() || o->second <= 0) return;
        const double r = p->second / o->second;
        std::printf("ratio %-36s %.2fx (target %.1fx: %s)\n", what, r, target,
                    r >= target ? "met" : "NOT met");
    };
    // These strings must match the benchmark function names exactly, because they are the keys
    // under which the reporter stored the times. After a rename without a change here, the ratio
    // is no longer printed.
    ratio("base64 encode vs OpenSSL", "BM_Encode_Pemu", "BM_Encode_OpenSSL", 1.0);
    ratio("base64 decode vs OpenSSL", "BM_Decode_Pemu", "BM_Decode_OpenSSL", 1.0);
    ratio("diff answer vs nlohmann parse", "BM_DiffAnswer_Pemu", "BM_DiffAnswer_NlohmannParse",
          2.0);
    ratio("diff answer line vs nlohmann parse", "BM_DiffAnswerLine_Pemu",
          "BM_DiffAnswerLine_NlohmannParse", 2.0);
    benchmark::Shutdown();
    return 0;
}
