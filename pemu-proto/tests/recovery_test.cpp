/*
 * Feeds JSON payloads to claude_pending_work and pins its three answers: work pending, none
 * pending, or no statement when the payload is not an object or has neither key.
 */
#include "pemu/proto/recovery.hpp"

#include "pemu/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using pemu::proto::claude_pending_work;

TEST(ClaudePendingWork, TruthTable) {
    // A background task counts only if it is an object whose status is exactly "running", while a
    // single session cron of whatever content is enough. A key that is present but holds no array,
    // even null, counts as pending work.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {R"({})", std::nullopt},
        {R"([{"background_tasks":[1]}])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"background_tasks":[]})", false},
        {R"({"background_tasks":[{"status":"done"}],"session_crons":[{}]})", true},
        {R"({"background_tasks":[{"status":"running"}]})", true},
        {R"({"background_tasks":[5,"running",{"status":"Running"},{"state":"running"}]})", false},
        {R"({"background_tasks":[5,{"status":"running"}]})", true},
        {R"({"background_tasks":3})", true},
        {R"({"background_tasks":null,"session_crons":[]})", true},
        {R"({"background_tasks":[],"session_crons":[]})", false},
        {R"({"background_tasks":[],"session_crons":{}})", true},
        {R"({"session_crons":[]})", false},
        {R"({"session_crons":[1]})", true},
        {R"({"session_crons":null})", true},
        {R"({"session_crons":0})", true},
    };
    for (const auto& [text, expected] : cases) {
        auto payload = pemu::json::parse(text);
        ASSERT_TRUE(payload) << text;
        EXPECT_EQ(claude_pending_work(*payload), expected) << text;
    }
}

}  // namespace
