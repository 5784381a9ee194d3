#include "pemu/usage/usage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pemu::usage {
namespace {

constexpr std::int64_t today = 20000;
constexpr std::int64_t collected = today * 86400 + 12 * 3600;

UsageHourAgg tokens(std::int64_t input, std::int64_t output = 0) { return {input, output, 0, 0, 0.5}; }

TEST(BuildResult, DaysAreUtcAndTheWindowIs92Days) {
    ProviderDetails d;
    const std::int64_t midnight_hour = today * 24;
    record_detail(d.claude, "m", midnight_hour - 1, tokens(1), std::nullopt, 0);  // 23:xx the day before
    record_detail(d.claude, "m", midnight_hour, tokens(2), std::nullopt, 0);      // 00:xx today
    record_detail(d.claude, "m", (today - 91) * 24, tokens(4), std::nullopt, 0);  // the oldest day shown
    record_detail(d.claude, "m", (today - 92) * 24 + 23, tokens(8), std::nullopt, 0);  // one day too old
    record_detail(d.claude, "m", (today + 1) * 24, tokens(16), std::nullopt, 0);  // tomorrow
    auto result = build_result(d, collected, std::string(32, '0'));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->buckets.size(), 3u);
    EXPECT_EQ(result->buckets[0].day, today - 91);
    EXPECT_EQ(result->buckets[0].input, 4);
    EXPECT_EQ(result->buckets[1].day, today - 1);
    EXPECT_EQ(result->buckets[1].input, 1);
    EXPECT_EQ(result->buckets[2].day, today);
    EXPECT_EQ(result->buckets[2].input, 2);
}

TEST(BuildResult, ClaudeFirstThenModelsInByteOrder) {
    ProviderDetails d;
    record_detail(d.codex, "a", today * 24, tokens(1), std::nullopt, 0);
    record_detail(d.claude, "b", today * 24, tokens(1), std::nullopt, 0);
    record_detail(d.claude, "B", today * 24, tokens(1), std::nullopt, 0);
    record_detail(d.claude, "", today * 24, tokens(1), std::nullopt, 0);
    auto result = build_result(d, collected, std::string(32, 'a'));
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> order;
    for (const auto& b : result->buckets) order.push_back(b.provider + "/" + b.model);
    EXPECT_EQ(order, (std::vector<std::string>{"claude/B", "claude/Unknown model", "claude/b", "codex/a"}));
}

TEST(BuildResult, PricedTokensAndSavingsFollowThePrice) {
    ProviderDetails d;
    const ModelPrice price{3.0, 15.0, 0.3, 3.75, 6.0};
    record_detail(d.claude, "p", today * 24, {1000, 500, 200, 100, 0.01}, price, 0);
    record_detail(d.claude, "u", today * 24, {1000, 500, 200, 100, 0}, std::nullopt, 0);
    auto result = build_result(d, collected, std::string(32, 'a'));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->buckets.size(), 2u);
    EXPECT_EQ(result->buckets[0].priced_tokens, 1800);
    EXPECT_DOUBLE_EQ(result->buckets[0].read_savings_usd, (3.0 - 0.3) * 200 / 1000000);
    EXPECT_EQ(result->buckets[1].priced_tokens, 0);
    EXPECT_EQ(result->buckets[1].read_savings_usd, 0.0);
    EXPECT_EQ(result->buckets[1].estimated_usd, 0.0);
    EXPECT_EQ(result->buckets[1].input, 1000);
}

TEST(BuildResult, BucketLimit) {
    const auto with_models = [](int count) {
        ProviderDetails d;
        for (int i = 0; i < count; ++i) {
            record_detail(i % 2 ? d.codex : d.claude, "m" + std::to_string(i / 2), today * 24, tokens(1), std::nullopt, 0);
        }
        return build_result(d, collected, std::string(32, 'a'));
    };
    auto full = with_models(4096);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->buckets.size(), 4096u);
    auto over = with_models(4097);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "remote usage bucket limit exceeded");
    EXPECT_EQ(over.error().kind, platform::ErrorKind::other);
}

TEST(BuildResult, HugeCountsSaturateIntoTheCheckMessage) {
    ProviderDetails d;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    record_detail(d.codex, "m", today * 24, {max, max, 0, 0, 0}, ModelPrice{1, 1, 1, 1, 1}, max);
    record_detail(d.codex, "m", today * 24 + 1, {max, 1, 0, 0, 0}, std::nullopt, 0);
    EXPECT_EQ(d.codex["m"][today * 24].priced_tokens, max);
    auto result = build_result(d, collected, std::string(32, 'a'));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "remote usage counts overflow");
}

TEST(UsageRecords, JsonFormsKeepTheirKeysInOrder) {
    const UsageDetail detail{{1, 2, 3, 4, 0.25}, 5, 6, 0.5};
    const std::string text = record::write_text(detail);
    EXPECT_EQ(text, R"({"tokens":{"i":1,"o":2,"cr":3,"cw":4,"c":0.25},"reasoning":5,"priced_tokens":6,"read_savings":0.5})");
    EXPECT_EQ(record::read_bytes<UsageDetail>(text), detail);
    EXPECT_TRUE(record::read_bytes<UsageHourAgg>(R"({"c":0,"cw":0,"cr":0,"o":0,"i":0,"x":1})"));
    EXPECT_FALSE(record::read_bytes<UsageHourAgg>(R"({"i":0,"o":0,"cr":0,"cw":0})"));
    EXPECT_FALSE(record::read_bytes<UsageHourAgg>(R"({"i":0,"i":1,"o":0,"cr":0,"cw":0,"c":0})"));
}

}  // namespace
}  // namespace pemu::usage
