/*
 * Checks the model price table and how a model id finds its row. An id is first normalised, then
 * matched or sent to a fallback row, and the Claude and Codex lookups each refuse the other side's
 * models. Expected prices are named by table row, so most cases need no amounts of their own.
 */
#include "pemu/usage/prices.hpp"

#include <gtest/gtest.h>


namespace pemu::usage {
namespace {

TEST(PriceTable, HoldsBothDocumentsWithTheirDefaults) {
    const auto& table = price_table();
    // The size equals the sum only if no id occurs in both documents.
    EXPECT_EQ(table.size(), 113u + 6u);
    // A row without cache prices takes 10% read, 125% 5-minute and 200%
    // 1-hour write of its input price.
    EXPECT_EQ(table.at("claude-opus-4-1"), (ModelPrice{15.0, 75.0, 15.0 * 0.1, 18.75, 30.0}));
    EXPECT_EQ(table.at("gpt-4"), (ModelPrice{30.0, 60.0, 30.0 * 0.1, 30.0 * 1.25, 60.0}));
    // A row with some cache prices keeps them and fills only the others.
    EXPECT_EQ(table.at("gpt-5.6"), (ModelPrice{4.0, 20.0, 0.4, 5.0, 8.0}));
    EXPECT_EQ(table.at("claude-sonnet-4-5"), (ModelPrice{3.0, 15.0, 0.3, 3.75, 6.0}));
}

TEST(PriceLookup, NormalisationFallbacksAndGates) {
    struct Case {
        const char* id;
        PriceSide side;
        const char* priced_as;  // nullptr: no price
    };
    // The first id loses its region and vendor prefix, its date and its version. The sonnet and
    // "gpt-5-codex-high" rows show fallbacks: the latter takes gpt-5.2-codex, although gpt-5-codex
    // has a row too.
    const Case cases[] = {
        {"us.anthropic.claude-opus-4-8-20251101-v1:0", PriceSide::claude, "claude-opus-4-8"},
        {"claude-3-5-haiku", PriceSide::claude, "claude-3-5-haiku"},
        {"Claude-Opus-4-6[1m]", PriceSide::claude, "claude-opus-4-6"},
        {" \t claude-opus-4-6\xe2\x80\x83\n", PriceSide::claude, "claude-opus-4-6"},
        {"openai/gpt-5-codex", PriceSide::codex, "gpt-5-codex"},
        {"claude-opus-4-1-20250929", PriceSide::claude, "claude-opus-4-1"},
        {"gpt-5.5-pro-2026-05-01", PriceSide::codex, "gpt-5.5-pro"},
        {"gpt-5-2025-8-7", PriceSide::codex, "gpt-5"},
        {"claude-3-5-sonnet@20241022", PriceSide::claude, "claude-sonnet-4-6"},
        {"gpt-5-codex-high", PriceSide::codex, "gpt-5.2-codex"},
        {"gpt-5.4-mini-high", PriceSide::codex, "gpt-5.4-mini"},
        {"gpt-5", PriceSide::claude, nullptr},
        {"claude-sonnet-4-5", PriceSide::codex, nullptr},
        {"CLAUDE-SONNET-X", PriceSide::claude, nullptr},
        {"", PriceSide::claude, nullptr},
        {"", PriceSide::codex, nullptr},
    };
    const auto& table = price_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto price = c.side == PriceSide::claude ? claude_price(c.id) : codex_price(c.id);
        if (c.priced_as == nullptr) {
            EXPECT_FALSE(price);
        } else {
            ASSERT_TRUE(price);
            EXPECT_EQ(*price, table.at(c.priced_as));
        }
    }
}

TEST(PriceLookup, VersionSuffixIsCutOnlyWhenAllDigits) {
    EXPECT_EQ(normalize_model_id("gpt-5-vision"), "gpt-5-vision");
    // No digit follows the colon, so nothing is cut.
    EXPECT_EQ(normalize_model_id("x-v1:"), "x-v1:");
    EXPECT_EQ(normalize_model_id("x-v20:3"), "x");
    // Only one suffix is cut, the last.
    EXPECT_EQ(normalize_model_id("a-v1-v2"), "a-v1");
    EXPECT_EQ(normalize_model_id("vertex/anthropic.claude-x@2024"), "claude-x");
}

}  // namespace
}  // namespace pemu::usage
