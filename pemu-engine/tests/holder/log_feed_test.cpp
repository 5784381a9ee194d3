// The hand-over from a held session's pump to its log lane.

#include "pemu/engine/holder/log_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using pemu::engine::LogFeed;
using namespace std::chrono_literals;

TEST(HolderLogFeed, SmallChunksLingerIntoOneBatch) {
    LogFeed feed;
    auto writer = std::async(std::launch::async, [&] {
        std::string batch;
        EXPECT_TRUE(feed.take(batch));
        return batch;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(feed.push("a"));
    EXPECT_TRUE(feed.push("b"));
    EXPECT_TRUE(feed.push("c"));
    EXPECT_EQ(writer.get(), "abc");
}

TEST(HolderLogFeed, AFullBatchIsTakenWithoutLingering) {
    LogFeed feed;
    ASSERT_TRUE(feed.push(std::string(LogFeed::batch_threshold, 'x')));
    std::string batch;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(feed.take(batch));
    EXPECT_LT(std::chrono::steady_clock::now() - start, LogFeed::linger);
    EXPECT_EQ(batch.size(), LogFeed::batch_threshold);
}

TEST(HolderLogFeed, ClosedFeedHandsOutWhatIsPendingThenEnds) {
    LogFeed feed;
    ASSERT_TRUE(feed.push("tail"));
    feed.close();
    EXPECT_FALSE(feed.push("late"));
    std::string batch;
    ASSERT_TRUE(feed.take(batch));
    EXPECT_EQ(batch, "tail");
    EXPECT_FALSE(feed.take(batch));
}

TEST(HolderLogFeed, APusherWaitsWhileTheFeedIsFull) {
    LogFeed feed;
    ASSERT_TRUE(feed.push(std::string(LogFeed::max_pending, 'x')));
    auto pusher = std::async(std::launch::async, [&] { return feed.push("y"); });
    EXPECT_EQ(pusher.wait_for(50ms), std::future_status::timeout);
    std::string batch;
    ASSERT_TRUE(feed.take(batch));
    EXPECT_TRUE(pusher.get());
    ASSERT_TRUE(feed.take(batch));
    EXPECT_EQ(batch, "y");
}

TEST(HolderLogFeed, EveryByteArrivesOnceInOrder) {
    LogFeed feed;
    std::string expected;
    auto writer = std::async(std::launch::async, [&] {
        std::string all, batch;
        while (feed.take(batch)) all += batch;
        return all;
    });
    for (int i = 0; i < 20000; ++i) {
        const std::string chunk = std::to_string(i) + ",";
        expected += chunk;
        ASSERT_TRUE(feed.push(chunk));
    }
    feed.close();
    EXPECT_EQ(writer.get(), expected);
}

}  // namespace
