/*
 * Checks the health figures a process reports about itself, from raw process counters through the
 * ordered fields to the lines in the spool. The first test feeds made-up counters and a few
 * gauges, so its results are exact. The second compares two readings of the running test process,
 * with extra threads, descriptors and CPU load added in between. The third runs the probe binary
 * and picks the health and metrics lines out of its spool files.
 */
#include "pemu/telemetry/health.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/test/paths.hpp"
#include "telemetry_test_support.hpp"

namespace pemu::telemetry {
namespace {

using test::TempDir;
using test_support::file_names;
using test_support::lines_of;

// Keeps the order and any repeated key, so comparing the result checks the order of the fields and
// not just their presence.
std::vector<std::string> keys_of(const Fields& fields) {
    std::vector<std::string> keys;
    for (const auto& field : fields) keys.emplace_back(field.key.text);
    return keys;
}

TEST(Health, FixedFiguresThenGaugesInRegistrationOrderAReplacedOneMovingLast) {
    health::register_gauge("test.first", [] { return Value::u64(1); });
    health::register_gauge("test.second", [] { return Value::text("busy"); });
    // Registering a name again replaces its gauge and puts it at the end, behind test.second; the
    // expected keys below depend on that.
    health::register_gauge("test.first", [] { return Value::u64(2); });
    // A gauge that throws must not cost the rest of the report: its key stays and its value
    // becomes null.
    health::register_gauge("test.throws", []() -> Value { throw std::runtime_error("no"); });

    health::ProcessStats stats;
    stats.rss = 1363149;  // 1.29999 MiB
    stats.footprint = 3 * 1024 * 1024 / 2;
    stats.cpu_ms = 12;
    stats.threads = 4;
    stats.fds = 9;
    stats.fd_limit = 1024;
    const Fields fields = health::health_fields(stats, 61, 2.5);
    EXPECT_EQ(keys_of(fields), (std::vector<std::string>{"uptime_s", "rss_mb", "footprint_mb", "cpu_pct", "cpu_ms",
                                                          "threads", "fds", "fd_limit", "test.second", "test.first",
                                                          "test.throws"}));
    // 1363149 / 1048576 is not exactly 1.3, so this equality holds only because the figure is
    // rounded.
    EXPECT_EQ(*fields.find("rss_mb"), Value::f64(1.3));
    EXPECT_EQ(*fields.find("footprint_mb"), Value::f64(1.5));
    EXPECT_EQ(*fields.find("uptime_s"), Value::u64(61));
    EXPECT_EQ(*fields.find("test.first"), Value::u64(2));
    EXPECT_EQ(*fields.find("test.second"), Value::text("busy"));
    EXPECT_EQ(*fields.find("test.throws"), Value::null());
}

TEST(Health, ProcessStatsFollowThisProcess) {
    const health::ProcessStats before = health::ProcessStats::current();
    EXPECT_GT(before.rss, 0u);
    EXPECT_EQ(before.footprint, before.rss);
    EXPECT_GT(before.fd_limit, 0u);
    EXPECT_GE(before.threads, 1u);

    std::vector<int> opened;
    // Five descriptors stay open across the second reading, which must therefore show exactly five
    // more.
    for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::atomic<bool> stop = false;
    // The spinner adds one thread, and together with the loop below it burns CPU time so that
    // cpu_ms has to grow.
    std::thread spinner([&] {
        while (!stop.load()) {
        }
    });
    const auto burn_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < burn_until) {
    }
    // The second reading has to come before the stop, the join and the closes, which undo what it
    // measures.
    const health::ProcessStats during = health::ProcessStats::current();
    stop = true;
    spinner.join();
    for (int fd : opened) ::close(fd);

    // Exact differences work only if nothing else in the process opens a descriptor or starts a
    // thread between the readings.
    EXPECT_EQ(during.fds, before.fds + 5);
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_GT(during.cpu_ms, before.cpu_ms);
}

// The sampler in a process of its own, with the recorder started as the
// engine starts it.
TEST(Health, TheSamplerRecordsHealthWithGaugesThenOneMetricsWindow) {
    TempDir dir;
    platform::ChildCommand command;
    command.program = pemu::test::binary_dir() + "/pemu-telemetry/telemetry-probe";
    command.args = {dir.path().string(), "health", "200"};
    command.env = platform::EnvPairs{{"PATH", "/usr/bin:/bin"}};
    command.stdout_mode = platform::Stdio::pipe;
    auto child = platform::spawn_child(command);
    ASSERT_TRUE(child) << child.error().message;
    // The pipe is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    const std::string out = platform::read_all(child->stdout_pipe().get(), 1 << 20).value_or("");
    auto status = child->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0);
    const std::string spool = dir / "telemetry/spool";
    ASSERT_EQ(out, spool + "\n");

    std::vector<std::string> health, metrics;
    for (const auto& name : file_names(spool)) {
        for (const auto& line : lines_of(spool + "/" + name)) {
            if (line.find("\"k\":\"health\"") != std::string::npos) health.push_back(line);
            if (line.find("\"k\":\"metrics\"") != std::string::npos) metrics.push_back(line);
        }
    }
    // A lower bound, because the number of samples depends on timing.
    ASSERT_GE(health.size(), 2u);
    for (const auto& line : health) {
        // The opening brace in the pattern pins uptime_s as the first field; the closing one after
        // probe below pins the gauge as the last.
        EXPECT_NE(line.find("\"f\":{\"uptime_s\":"), std::string::npos) << line;
        EXPECT_NE(line.find(",\"fd_limit\":"), std::string::npos) << line;
        EXPECT_NE(line.find(",\"probe\":7}"), std::string::npos) << line;
    }
    // Counted once before the first window; the idle windows after it have
    // nothing to drain.
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_NE(metrics[0].find("\"counters\":{\"probe.count\":3}"), std::string::npos) << metrics[0];
    EXPECT_NE(metrics[0].find("\"timings\":{}"), std::string::npos) << metrics[0];
}

}  // namespace
}  // namespace pemu::telemetry
