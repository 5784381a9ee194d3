/*
 * Checks the request that names usage profile directories and the result that carries token counts
 * per provider, model and day. Both have a validate() whose verdict outcome() turns into text, so
 * a table can compare success and every refusal the same way. Result cases start from one valid
 * summary and change it, which makes the expected message point at the change. Where an input
 * breaks two rules, the expected message also fixes the order of the checks: bucket identity comes
 * before counts, and overflow comes before the limits on totals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

std::string outcome(const UsageCheck<>& checked) { return checked ? "ok" : std::string(checked.error()); }

// A directory must be absolute or start with "~/", hold at most 4096 bytes, and contain no ".."
// part and no control character. A refused provider gives the same message as a refused path, so
// the text does not tell which of the two was wrong.
TEST(TranscriptUsageRequest, ProfileChecks) {
    struct Case {
        const char* name;
        std::string provider;
        std::string home;
        const char* expected;
    };
    const char* bad = "invalid usage profile directory";
    // Control characters are judged by code point, not by byte: U+0085 and U+00A0 both start with
    // the byte 0xC2, yet only the first is refused. The 4096-byte path is the slash plus 4095
    // letters.
    const Case cases[] = {
        {"absolute", "claude", "/home/u/.claude", "ok"},
        {"home relative", "codex", "~/.codex", "ok"},
        {"dot part and empty parts", "codex", "/a/./b//c", "ok"},
        {"4096 bytes", "codex", "/" + std::string(4095, 'a'), "ok"},
        {"4097 bytes", "codex", "/" + std::string(4096, 'a'), bad},
        {"home sign alone", "claude", "~", bad},
        {"empty", "claude", "", bad},
        {"relative", "claude", "home/u", bad},
        {"parent part", "claude", "/srv/../etc", bad},
        {"trailing parent", "claude", "/srv/..", bad},
        {"tab", "claude", "/a\tb", bad},
        {"delete", "claude", "/a\x7f", bad},
        {"next line U+0085", "claude", "/a\xc2\x85", bad},
        {"U+00A0 is no control", "claude", "/a\xc2\xa0", "ok"},
        {"capital provider", "Claude", "/a", bad},
        {"other provider", "gemini", "/a", bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptUsageRequest r{{{c.provider, c.home}}};
        EXPECT_EQ(outcome(r.validate()), c.expected);
    }
}

TEST(TranscriptUsageRequest, CountIsCheckedBeforeEntries) {
    EXPECT_EQ(outcome(TranscriptUsageRequest{}.validate()), "ok");
    TranscriptUsageRequest many;
    many.profiles.assign(64, {"codex", "/a"});
    EXPECT_EQ(outcome(many.validate()), "ok");
    // The 65th entry is invalid in itself, with an unknown provider and an empty path. Getting the
    // count message shows that the number of entries is tested before their contents.
    many.profiles.push_back({"nope", ""});
    EXPECT_EQ(outcome(many.validate()), "too many usage profile directories");

    auto read = record::read_bytes<TranscriptUsageRequest>(R"({"profiles":[{"provider":"codex","configHome":"~/x"}]})");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(record::write_text(*read), R"({"profiles":[{"provider":"codex","configHome":"~/x"}]})");
}

// Five seconds into day 20000 counted from the Unix epoch, that is 1728000005. A bucket for day
// 20000 is therefore dated on the day of collection.
constexpr std::int64_t day20000 = 86400LL * 20000 + 5;

// A valid bucket whose four counts add up to 15 (10 input, 5 output, no cache), the sum that the
// priced token cases are measured against.
TranscriptUsageBucket bucket(std::string model = "m", std::int64_t day = 20000) {
    TranscriptUsageBucket b;
    b.provider = "claude";
    b.model = std::move(model);
    b.day = day;
    b.input = 10;
    b.output = 5;
    return b;
}

TranscriptUsageResult summary(std::vector<TranscriptUsageBucket> buckets) {
    return {std::string(32, 'a'), day20000, std::move(buckets)};
}

TEST(TranscriptUsageResult, SummaryChecks) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(TranscriptUsageResult&);
        const char* expected;
    };
    const char* summary_bad = "invalid remote usage summary";
    const char* bucket_bad = "invalid remote usage bucket";
    const char* counts_bad = "invalid remote usage counts";
    const char* overflow = "remote usage counts overflow";
    // Covers limits that hold after the sums fit 64 bits: at most 10^15 tokens, reasoning no
    // larger than output, priced tokens no larger than the bucket's sum, and finite money amounts
    // from 0 to 10^12. Negative zero passes because it compares equal to zero. NaN compares false
    // with any limit, so a check written only as "too large" would let it through.
    const char* totals_bad = "invalid remote usage totals";
    // Must stay constexpr: the captureless lambdas below can read its value only because it is a
    // constant.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // With collection on day 20000, the accepted days run from 19909, 91 days earlier, to 20000
    // itself. A bucket's key is provider, model and day together, so the same model and day may
    // appear under both providers.
    const Case cases[] = {
        {"plain", [](TranscriptUsageResult&) {}, "ok"},
        {"upper-case source", [](TranscriptUsageResult& r) { r.source_id = std::string(32, 'F'); }, "ok"},
        {"31 digits", [](TranscriptUsageResult& r) { r.source_id.pop_back(); }, summary_bad},
        {"33 digits", [](TranscriptUsageResult& r) { r.source_id += 'a'; }, summary_bad},
        {"letter after f", [](TranscriptUsageResult& r) { r.source_id[3] = 'g'; }, summary_bad},
        {"collected at 0", [](TranscriptUsageResult& r) { r.collected_at = 0; }, summary_bad},
        {"4097 buckets", [](TranscriptUsageResult& r) { r.buckets.resize(4097); }, summary_bad},
        {"oldest day", [](TranscriptUsageResult& r) { r.buckets[0].day = 19909; }, "ok"},
        {"day before the oldest", [](TranscriptUsageResult& r) { r.buckets[0].day = 19908; }, bucket_bad},
        {"day after today", [](TranscriptUsageResult& r) { r.buckets[0].day = 20001; }, bucket_bad},
        {"capital provider", [](TranscriptUsageResult& r) { r.buckets[0].provider = "Codex"; }, bucket_bad},
        {"empty model", [](TranscriptUsageResult& r) { r.buckets[0].model.clear(); }, bucket_bad},
        {"model of 128", [](TranscriptUsageResult& r) { r.buckets[0].model.assign(128, 'm'); }, "ok"},
        {"model of 129", [](TranscriptUsageResult& r) { r.buckets[0].model.assign(129, 'm'); }, bucket_bad},
        {"model with newline", [](TranscriptUsageResult& r) { r.buckets[0].model = "a\nb"; }, bucket_bad},
        {"same key in another provider",
         [](TranscriptUsageResult& r) {
             r.buckets.push_back(r.buckets[0]);
             r.buckets[1].provider = "codex";
         },
         "ok"},
        {"same key twice, broken counts too",
         [](TranscriptUsageResult& r) {
             r.buckets.push_back(r.buckets[0]);
             // The negative count would earn the counts message, so the bucket message shows that
             // the repeated key is found first.
             r.buckets[1].input = -1;
         },
         bucket_bad},
        {"negative output", [](TranscriptUsageResult& r) { r.buckets[0].output = -1; }, counts_bad},
        {"negative cache read", [](TranscriptUsageResult& r) { r.buckets[0].cache_read = -1; }, counts_bad},
        {"negative cache write", [](TranscriptUsageResult& r) { r.buckets[0].cache_write = -1; }, counts_bad},
        {"input and output overflow",
         [](TranscriptUsageResult& r) {
             r.buckets[0].input = max;
             r.buckets[0].output = 1;
         },
         overflow},
        {"cache write overflows the sum",
         [](TranscriptUsageResult& r) {
             r.buckets[0].input = 0;
             r.buckets[0].output = 0;
             // Input and output are zero, so the first three counts reach exactly the maximum and
             // only adding the cache write goes past it.
             r.buckets[0].cache_read = max;
             r.buckets[0].cache_write = 1;
         },
         overflow},
        {"running total overflows",
         [](TranscriptUsageResult& r) {
             r.buckets[0].input = 1'000'000'000'000'000 - 5;
             r.buckets.push_back(bucket("n"));
             // Each bucket fits 64 bits alone: the first sums to 10^15 and the second to max - 5.
             // Adding them overflows, and that is reported before the second bucket's own excess
             // over 10^15.
             r.buckets[1].input = max - 10;
         },
         overflow},
        {"one count near the top",
         [](TranscriptUsageResult& r) {
             // The sum max - 5 does not overflow, so this reaches the 10^15 limit instead.
             r.buckets[0].input = max - 5;
             r.buckets[0].output = 0;
         },
         totals_bad},
        {"total of exactly 10^15",
         [](TranscriptUsageResult& r) {
             r.buckets[0].input = 1'000'000'000'000'000 - 5;
             r.buckets[0].priced_tokens = 1'000'000'000'000'000;
         },
         "ok"},
        {"total one above 10^15",
         [](TranscriptUsageResult& r) { r.buckets[0].input = 1'000'000'000'000'000 - 4; }, totals_bad},
        {"reasoning equal to output", [](TranscriptUsageResult& r) { r.buckets[0].reasoning = 5; }, "ok"},
        {"reasoning above output", [](TranscriptUsageResult& r) { r.buckets[0].reasoning = 6; }, totals_bad},
        {"priced equal to the sum", [](TranscriptUsageResult& r) { r.buckets[0].priced_tokens = 15; }, "ok"},
        {"priced above the sum", [](TranscriptUsageResult& r) { r.buckets[0].priced_tokens = 16; }, totals_bad},
        {"cost of 10^12", [](TranscriptUsageResult& r) { r.buckets[0].estimated_usd = 1e12; }, "ok"},
        {"cost above 10^12",
         [](TranscriptUsageResult& r) { r.buckets[0].estimated_usd = std::nextafter(1e12, 2e12); }, totals_bad},
        {"infinite cost",
         [](TranscriptUsageResult& r) { r.buckets[0].estimated_usd = std::numeric_limits<double>::infinity(); },
         totals_bad},
        {"NaN savings",
         [](TranscriptUsageResult& r) { r.buckets[0].read_savings_usd = std::numeric_limits<double>::quiet_NaN(); },
         totals_bad},
        {"negative cost", [](TranscriptUsageResult& r) { r.buckets[0].estimated_usd = -0.01; }, totals_bad},
        {"negative zero", [](TranscriptUsageResult& r) { r.buckets[0].read_savings_usd = -0.0; }, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = summary({bucket()});
        c.change(r);
        EXPECT_EQ(outcome(r.validate()), c.expected);
    }
}

TEST(TranscriptUsageResult, WireForm) {
    auto r = summary({bucket()});
    r.buckets[0].estimated_usd = 0.5;
    const std::string text = record::write_text(r);
    EXPECT_EQ(text,
              R"({"sourceId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","collectedAt":1728000005,"buckets":[{"provider":"claude",)"
              R"("model":"m","day":20000,"input":10,"output":5,"cacheRead":0,"cacheWrite":0,"reasoning":0,)"
              R"("pricedTokens":0,"estimatedUsd":0.5,"readSavingsUsd":0.0}]})");
    EXPECT_EQ(record::read_bytes<TranscriptUsageResult>(text), r);
    // Every bucket key is required, and a count beyond 64 bits is refused.
    EXPECT_FALSE(record::read_bytes<TranscriptUsageBucket>(R"({"provider":"codex","model":"m","day":1})"));
    auto huge = text;
    // The new number is 2^63, one more than a signed 64-bit count can hold. The replaced text
    // "input":10 is itself ten characters long, which is the 10 in the call, and the rest of the
    // document stays valid.
    huge.replace(huge.find("\"input\":10"), 10, "\"input\":9223372036854775808");
    EXPECT_FALSE(record::read_bytes<TranscriptUsageResult>(huge));
}

}  // namespace
}  // namespace pemu::proto
