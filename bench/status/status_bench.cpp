// evaluate of a 200 x 50 screen through a 40-rule manifest, beside the cost
// of taking the snapshot of that same screen.
#include <benchmark/benchmark.h>

#include <string>

#include "pemu/engine/detect/engine.hpp"
#include "probe_snapshot.hpp"

namespace {

using namespace pemu;

// Generates a fixed agent screen as terminal bytes and a manifest as JSON text, then times the two
// stages of detection apart. Both benchmarks feed the same bytes to a screen of their own; one
// repeats the snapshot, the other takes it once and repeats only the evaluation.
constexpr std::size_t rows = 50;
constexpr std::size_t cols = 200;

// An agent's screen: tool output, a boxed permission prompt with three
// choices at the bottom.
std::string screen_bytes() {
    std::string out;
    // Runs r from 0 to 41, which is 42 lines; with the 7 lines of the box that makes 49, so
    // nothing scrolls off the 50 rows.
    for (std::size_t r = 0; r + 8 < rows; ++r) {
        out += "  src/module_" + std::to_string(r) + ".rs:" + std::to_string(r * 7) +
               " warning: unused variable `value_" + std::to_string(r) + "` in the function body";
        out += "\r\n";
    }
    std::string top = "╭", bottom = "╰";
    // Each box character takes several bytes in UTF-8, so it is appended as a string;
    // std::string(150, c) repeats a single byte. With corners the edge is 152 columns wide, inside
    // the 200.
    for (int i = 0; i < 150; ++i) top += "─", bottom += "─";
    top += "╮";
    bottom += "╯";
    out += top + "\r\n";
    for (const char* line : {" Bash: cargo test --workspace -- --nocapture", " Do you want to proceed?",
                             " ❯ 1. Yes", "   2. Yes, and don't ask again this session",
                             "   3. No, and tell Claude what to do differently"}) {
        out += std::string("│") + line + std::string(120, ' ') + "│\r\n";
    }
    out += bottom;
    return out;
}

// 40 rules over the usual regions, the permission rule lowest so that all
// others are tried first.
engine::detect::Manifest forty_rules() {
    std::string rules;
    const char* regions[] = {"whole_recent", "bottom_non_empty_lines", "prompt_box_body", "osc_title"};
    for (int i = 0; i < 39; ++i) {
        if (!rules.empty()) rules += ",";
        // The condition cycles by 3 and the region by 4, so all 12 pairs occur. Rule 4 gets the
        // regex form, whole_recent and priority 96. The doubled backslashes survive the raw string
        // and are halved by the JSON reader.
        const std::string when =
            i % 3 == 0   ? R"({"contains":"esc to interrupt )" + std::to_string(i) + R"("})"
            : i % 3 == 1 ? R"({"regex":"(?i)thinking\\W+\\d+ )" + std::to_string(i) + R"(s"})"
                         : R"({"any":[{"lineRegex":"^\\s*✻ working )" + std::to_string(i) +
                               R"("},{"not":{"all":[]}}]})";
        rules += R"({"id":"r)" + std::to_string(i) + R"(","state":"working","priority":)" +
                 std::to_string(100 - i) + R"(,"region":")" + regions[i % 4] + R"(","when":)" + when + "}";
    }
    // The leading comma relies on the loop having added rules. The text is lower case while the
    // screen says "Do", so a match depends on contains ignoring case.
    rules += R"(,{"id":"permission","state":"blockedPermission","priority":0,"region":"whole_recent",)"
             R"("when":{"contains":"do you want to proceed?"}})";
    auto m = engine::detect::read_manifest(
        R"({"schemaVersion":1,"id":"claude-code","version":"1","statusModel":"full","rules":[)" + rules + "]}");
    if (!m) std::abort();
    return *m;
}

using engine::detect::probe::snapshot;

void BM_Snapshot(benchmark::State& state) {
    term::probe::ProbeScreen screen(rows, cols);
    screen.feed(screen_bytes());
    for (auto _ : state) benchmark::DoNotOptimize(snapshot(screen));
}
BENCHMARK(BM_Snapshot);

void BM_Evaluate(benchmark::State& state) {
    term::probe::ProbeScreen screen(rows, cols);
    screen.feed(screen_bytes());
    const auto snap = snapshot(screen);
    const engine::detect::ManifestEngine engine({forty_rules()});
    const auto verdict = engine.evaluate(snap, "claude-code");
    // Checked once before timing: if an earlier rule matched, or the three choices were not read,
    // the loop would measure a different path.
    if (!verdict || verdict->rule_id != "permission" || !verdict->options || verdict->options->size() != 3) {
        state.SkipWithError("the screen did not give the permission verdict");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate(snap, "claude-code"));
}
BENCHMARK(BM_Evaluate);

}  // namespace

BENCHMARK_MAIN();
