/*
 * Checks a timing histogram at the values where its answers change, and that counts and timings
 * are not kept while telemetry is off. The histogram tests use local objects; the last test uses
 * the free functions.
 */
#include "pemu/telemetry/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using pemu::telemetry::metrics::Histogram;

std::size_t bucket_of(double ms) {
    Histogram h;
    h.add(ms);
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        if (h.buckets[i] == 1) return i;
    }
    // Lies past the last bucket, so a sample that was not counted fails any comparison.
    return 99;
}

TEST(Histogram, BucketEdges) {
    // Upper bounds are inclusive: 0.25 stays in bucket 0 and 0.2501 moves on.
    EXPECT_EQ(bucket_of(0.25), 0u);
    EXPECT_EQ(bucket_of(0.2501), 1u);
    EXPECT_EQ(bucket_of(10000), 19u);
    EXPECT_EQ(bucket_of(10000.1), 20u);
    EXPECT_EQ(bucket_of(-5), 0u);
}

TEST(Histogram, NegativeCountsAsZeroAndNonFiniteIsIgnored) {
    Histogram h;
    h.add(-3);
    EXPECT_EQ(h.count, 1u);
    EXPECT_EQ(h.sum, 0);
    h.add(std::numeric_limits<double>::quiet_NaN());
    h.add(std::numeric_limits<double>::infinity());
    EXPECT_EQ(h.count, 1u);
}

TEST(Histogram, QuantilesNeverExceedTheLargestSample) {
    Histogram one;
    one.add(3);
    EXPECT_EQ(one.quantile(0.5), 3);
    EXPECT_EQ(one.quantile(0.99), 3);
    Histogram spread;
    for (int i = 0; i < 90; ++i) spread.add(1);
    for (int i = 0; i < 10; ++i) spread.add(40000);
    EXPECT_EQ(spread.quantile(0.5), 1);
    // Ninety of the hundred samples are 1, so the 90th still is.
    EXPECT_EQ(spread.quantile(0.9), 1);
    // The top samples lie past the last bound: the answer is the maximum.
    EXPECT_EQ(spread.quantile(0.99), 40000);
    EXPECT_EQ(Histogram{}.quantile(0.5), 0);
}

TEST(Metrics, NothingIsKeptWhileTelemetryIsOff) {
    pemu::telemetry::metrics::count("test.count", 1);
    pemu::telemetry::metrics::observe_ms("test.timing", 2);
    EXPECT_FALSE(pemu::telemetry::metrics::drain());
}

}  // namespace
