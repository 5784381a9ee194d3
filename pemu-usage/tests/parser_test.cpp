/*
 * Checks the pieces that turn transcript text into usage counts: timestamps, the hash, the Codex
 * and Claude line parsers, and the line reader. The parser tests build JSON lines with small
 * helpers and feed them one at a time to a struct that owns the running totals. State carried from
 * line to line, such as the current model, the last total and the responses already seen, decides
 * what a line adds, so the order of the feeds matters.
 */
#include "pemu/usage/parser.hpp"

#include <gtest/gtest.h>

#include "pemu/test/temp_dir.hpp"

namespace pemu::usage {
namespace {

TEST(Timestamp, Forms) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // A zone offset is subtracted: 00:30 at +01:00 is 1704069000 - 3600 = 1704065400, the same
    // instant as 23:30Z the evening before. Fractions are dropped, not rounded. Second 60 is
    // refused, so leap seconds have no value. The last row lies before 1970 and in a century year
    // without a leap day.
    const Case cases[] = {
        {"2024-02-29T10:00:00Z", 1709200800},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"2024-01-01T00:30:00+01:00", 1704065400},
        {"2023-12-31T23:30:00Z", 1704065400},
        {"2023-12-31T23:30:00-00:30", 1704067200},
        {"2024-01-01T00:30:00.5Z", 1704069000},
        {"2024-01-01T00:30:00.123456789+00:00", 1704069000},
        {"2024-01-01T00:30:00.Z", std::nullopt},
        {"2024-01-01t00:30:00Z", std::nullopt},
        {"2024-01-01T00:30:00z", std::nullopt},
        {"2024-01-01 00:30:00Z", std::nullopt},
        {"2024-01-01T00:30:00", std::nullopt},
        {"2024-01-01T00:30:60Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-01-01T00:30:00Zx", std::nullopt},
        {"2024-01-01T00:30:00+24:00", std::nullopt},
        {"1970-01-01T00:00:00Z", 0},
        {"1900-03-01T00:00:00Z", -2203891200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_timestamp(c.text), c.seconds);
    }
}

TEST(Fnv1a, PublishedValues) {
    // Empty input never enters the loop and returns the start value.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

// Builds one token_count line. total is raw JSON, and a null pointer leaves the total_token_usage
// key out entirely, which the parser treats differently from a repeated total.
std::string codex_event(const char* ts, std::int64_t in, std::int64_t cached, std::int64_t out, std::int64_t reasoning,
                        const char* total) {
    std::string line = R"({"timestamp":")" + std::string(ts) +
                       R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                       std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
                       R"(,"output_tokens":)" + std::to_string(out) + R"(,"reasoning_output_tokens":)" +
                       std::to_string(reasoning) + "}";
    if (total != nullptr) line += std::string(R"(,"total_token_usage":)") + total;
    return line + "}}}";
}

// Owns what the parser accumulates for one file. Each feed makes a new CodexState over the
// members, and what a line changes is found in them afterwards, so the model and last total reach
// the next line.
struct CodexFile {
    HourMap hours;
    DetailMap details;
    std::optional<std::string> model;
    std::optional<CodexTotal> total;
    CodexState state() { return {0, hours, details, model, total}; }
    void feed(std::string_view line) {
        auto s = state();
        parse_codex_line(line, s);
    }
    // Expects exactly one hour under the model and returns it. The count comes first because
    // operator[] would insert a missing model.
    const UsageDetail& only(const std::string& model_name) {
        EXPECT_EQ(details.count(model_name), 1u);
        EXPECT_EQ(details[model_name].size(), 1u);
        return details[model_name].begin()->second;
    }
};

// One fixed time puts the events into a single hour, which only() relies on.
constexpr const char* ts = "2026-01-02T03:04:05Z";
constexpr const char* turn_gpt5 = R"({"type":"turn_context","payload":{"model":"gpt-5"}})";

TEST(CodexParser, RepeatedTotalsCountOnce) {
    CodexFile f;
    f.feed(turn_gpt5);
    const char* total = R"({"input_tokens":100,"cached_input_tokens":40,"output_tokens":10})";
    // The cached 40 are part of the 100 input tokens, so input is recorded as 60. The second line
    // has the same total as the first and adds nothing.
    f.feed(codex_event(ts, 100, 40, 10, 3, total));
    f.feed(codex_event(ts, 100, 40, 10, 3, total));
    const auto& d = f.only("gpt-5");
    EXPECT_EQ(d.tokens.input, 60);
    EXPECT_EQ(d.tokens.cache_read, 40);
    EXPECT_EQ(d.tokens.output, 10);
    EXPECT_EQ(d.reasoning, 3);
    // 60 + 40 + 10: the 3 reasoning tokens are already within the output and are not added again.
    EXPECT_EQ(d.priced_tokens, 110);
    EXPECT_DOUBLE_EQ(d.tokens.cost, (60 * 1.25 + 40 * 0.125 + 10 * 10.0) / 1000000);
    // An event without a total forgets it, so the same totals count again.
    f.feed(codex_event(ts, 1, 0, 1, 0, nullptr));
    f.feed(codex_event(ts, 100, 40, 10, 3, total));
    // The first event, the one without a total, and the repeated one give 121 in all.
    EXPECT_EQ(f.only("gpt-5").tokens.input, 60 + 1 + 60);
}

TEST(CodexParser, ClampsAndEmptyEvents) {
    CodexFile f;
    f.feed(turn_gpt5);
    // Cached is cut to the input of 10, which leaves 0 uncached, and reasoning is cut to the
    // output of 4.
    f.feed(codex_event(ts, 10, 50, 4, 9, nullptr));  // cached above input, reasoning above output
    const auto& d = f.only("gpt-5");
    EXPECT_EQ(d.tokens.input, 0);
    EXPECT_EQ(d.tokens.cache_read, 10);
    EXPECT_EQ(d.reasoning, 4);
    // No input and no output: nothing recorded, but its total is kept.
    const char* total = R"({"input_tokens":7,"cached_input_tokens":0,"output_tokens":7})";
    // The cached 5 is cut to an input of 0, so cache_read stays at 10.
    f.feed(codex_event(ts, 0, 5, 0, 0, total));
    EXPECT_EQ(f.only("gpt-5").tokens.cache_read, 10);
    EXPECT_EQ(f.total, (CodexTotal{7, 0, 7}));
}

TEST(CodexParser, ModelComesFromTheLastTurnContext) {
    CodexFile f;
    // This event comes before any turn_context, so it is filed under "Unknown model", which has no
    // price. Its tokens count, but its cost and priced tokens stay 0.
    f.feed(codex_event(ts, 5, 0, 5, 0, nullptr));
    f.feed(turn_gpt5);
    f.feed(codex_event(ts, 7, 0, 7, 0, nullptr));
    const auto& unknown = f.only("Unknown model");
    EXPECT_EQ(unknown.tokens.input, 5);
    EXPECT_EQ(unknown.tokens.cost, 0.0);
    EXPECT_EQ(unknown.priced_tokens, 0);
    EXPECT_EQ(f.only("gpt-5").tokens.input, 7);
    ASSERT_EQ(f.hours.size(), 1u);
    // Hours add up across models: 5 + 7.
    EXPECT_EQ(f.hours.begin()->second.input, 12);
}

TEST(CodexParser, SkipsWhatIsNotAUsageEvent) {
    CodexFile f;
    // Each line comes close to being a usage event but fails in one way: the marker only inside a
    // message, the wrong outer type, a space in place of the T in the timestamp, a null info, or
    // JSON cut off before its end.
    const std::string lines[] = {
        R"({"type":"event_msg","payload":{"type":"agent_message","text":"\"token_count\""}})",
        R"({"type":"response_item","payload":{"type":"token_count"}})",
        // A turn_context mentioned in a message does not change the model.
        R"({"type":"event_msg","payload":{"type":"user_message","message":"\"turn_context\" model gpt-4"}})",
        codex_event("2026-01-02 03:04:05Z", 5, 0, 5, 0, nullptr),
        R"({"type":"event_msg","timestamp":"2026-01-02T03:04:05Z","payload":{"type":"token_count","info":null}})",
        R"({"type":"event_msg","payload":{"type":"token_count")",
    };
    for (const auto& line : lines) f.feed(line);
    EXPECT_TRUE(f.details.empty());
    EXPECT_FALSE(f.model);
}

// Builds an assistant line. A null model, id or request leaves that key out, and usage is inserted
// as raw JSON, so a test can pass malformed counts.
std::string claude_line(const char* model, const char* id, const char* request, std::string usage) {
    std::string line = R"({"type":"assistant","timestamp":")" + std::string(ts) + R"(",)";
    if (request != nullptr) line += R"("requestId":")" + std::string(request) + R"(",)";
    line += R"("message":{)";
    if (id != nullptr) line += R"("id":")" + std::string(id) + R"(",)";
    if (model != nullptr) line += R"("model":")" + std::string(model) + R"(",)";
    return line + R"("usage":)" + usage + "}}";
}

// seen and by_hour outlive the single line, which is how a later copy of the same response is
// recognised.
struct ClaudeFile {
    HourMap hours;
    DetailMap details;
    std::unordered_set<std::uint64_t> seen;
    std::map<std::int64_t, std::vector<std::uint64_t>> by_hour;
    void feed(std::string_view line) {
        ClaudeState s{0, hours, details, seen, by_hour};
        parse_claude_line(line, s);
    }
};

const std::string plain_usage =
    R"({"input_tokens":1000,"output_tokens":500,"cache_read_input_tokens":200,"cache_creation_input_tokens":100})";

TEST(ClaudeParser, CountsEachResponseOnce) {
    ClaudeFile f;
    const auto line = claude_line("claude-sonnet-4-5", "msg1", "req1", plain_usage);
    f.feed(line);
    f.feed(line);
    f.feed(claude_line("claude-sonnet-4-5", "msg1", "req2", plain_usage));  // another request
    f.feed(claude_line("claude-sonnet-4-5", nullptr, "req1", plain_usage));  // no id: always counted
    f.feed(claude_line("claude-sonnet-4-5", nullptr, "req1", plain_usage));
    const auto& d = f.details["claude-sonnet-4-5"].begin()->second;
    // Of five lines, the second repeats msg1 with req1 and is dropped, leaving 4 x 1000.
    EXPECT_EQ(d.tokens.input, 4000);
    ASSERT_EQ(f.by_hour.size(), 1u);
    // Only the two different pairs of message and request leave a hash; lines without an id can't
    // be recognised again and store none.
    EXPECT_EQ(f.by_hour.begin()->second.size(), 2u);
    EXPECT_TRUE(f.seen.contains(fnv1a_64("msg1:req1")));
}

TEST(ClaudeParser, CacheWriteSplitAndPrice) {
    ClaudeFile f;
    f.feed(claude_line("claude-sonnet-4-5", "a", "r", plain_usage));
    const auto& all_5m = f.details["claude-sonnet-4-5"].begin()->second;
    // Without a split, all 100 cache writes take the 5-minute price: 3000 + 7500 + 60 + 375 =
    // 10935 millionths.
    EXPECT_DOUBLE_EQ(all_5m.tokens.cost, (1000 * 3.0 + 500 * 15.0 + 200 * 0.3 + 100 * 3.75) / 1000000);
    EXPECT_DOUBLE_EQ(all_5m.read_savings, (3.0 - 0.3) * 200 / 1000000);
    // A second state is needed, because the same id and request would be dropped as a repeat in
    // the first.
    ClaudeFile g;
    g.feed(claude_line("claude-sonnet-4-5", "a", "r",
                       R"({"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":100,)"
                       R"("cache_creation":{"ephemeral_1h_input_tokens":30}})"));
    const auto& split = g.details["claude-sonnet-4-5"].begin()->second;
    EXPECT_EQ(split.tokens.cache_write, 100);
    // Once cache_creation is present, only the counts it names are priced: the 30 one-hour tokens
    // cost 180 millionths, and the other 70 are counted without a cost.
    EXPECT_DOUBLE_EQ(split.tokens.cost, 30 * 6.0 / 1000000);
}

TEST(ClaudeParser, SkipsSyntheticAndOddLines) {
    ClaudeFile f;
    // Skipped lines must not mark their response as seen: the line without a model further down
    // reuses "a" and "r" and is still recorded.
    f.feed(claude_line("<synthetic>", "a", "r", plain_usage));
    f.feed(R"({"type":"user","timestamp":"2026-01-02T03:04:05Z","message":{"usage":{}}})");
    f.feed(R"({"type":"assistant","timestamp":"2026-01-02T03:04:05Z","message":{"usage":7}})");
    f.feed(R"({"type":"assistant","message":{"usage":{}}})");
    EXPECT_TRUE(f.details.empty());
    // No model, odd counts: recorded under "Unknown model", odd counts as 0.
    f.feed(claude_line(nullptr, "a", "r",
                       R"({"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":"9",)"
                       R"("cache_creation_input_tokens":9223372036854775808})"));
    ASSERT_EQ(f.details.count("Unknown model"), 1u);
    // Unlike a Codex event without tokens, an all-zero Claude response still makes an entry.
    EXPECT_EQ(f.details["Unknown model"].begin()->second, UsageDetail{});
}

TEST(LineReader, CompleteLinesOnly) {
    const test::TempDir dir;
    const std::string path = dir / "t.jsonl";
    // Longer than two buffers, so the line has to be joined from several reads.
    const std::string long_line(LineReader::buffer_size * 2 + 17, 'x');
    test::write_file(path, "a\r\n" + long_line + "\nb\ntail");
    auto reader = LineReader::open(path, 0);
    ASSERT_TRUE(reader);
    std::vector<std::string> lines;
    while (true) {
        auto line = reader->next();
        // The outer value tells whether the read worked, the inner one whether there was a line;
        // an empty inner value ends the loop.
        ASSERT_TRUE(line);
        if (!*line) break;
        lines.emplace_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a\r", long_line, "b"}));
    // 3 bytes for "a\r\n", the long line with its newline, and 2 for "b\n". The 4 bytes of "tail"
    // are left out, so a later open at this offset starts with them.
    EXPECT_EQ(reader->consumed(), 3 + long_line.size() + 1 + 2);
    auto from = LineReader::open(path, 3 + long_line.size() + 1);
    ASSERT_TRUE(from);
    EXPECT_EQ(**from->next(), "b");
    EXPECT_FALSE(LineReader::open(dir / "missing.jsonl", 0));
}

}  // namespace
}  // namespace pemu::usage
