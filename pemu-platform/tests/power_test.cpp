/*
 * Exercises the file-backed power layer: a state folder holding scheduled events, wake reason,
 * console user and idle time, and a command that puts the machine to sleep. Events are written
 * through the layer and compared with the raw file, while the other values are written as files
 * and read back through the layer. Harmless commands take the place of a real sleep, and the last
 * test covers how the environment chooses the folder and the command.
 */
#include "pemu/platform/power.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pemu/test/temp_dir.hpp"

namespace pemu::platform::power {
namespace {

using pemu::test::file_bytes;
using pemu::test::TempDir;
using pemu::test::write_file;

// Subtracted from Unix seconds to get the dates the layer takes; the file itself holds Unix
// seconds, so 1'790'000'000.0 - offset is stored as 1790000000.
constexpr double offset = static_cast<double>(reference_date_offset_s);

TEST(PowerFileLayer, KeepsScheduledEventsInAnOwnerOnlyFileAndOthersUntouched) {
    const TempDir dir("pemu-power");
    const std::string state = dir / "state";
    FileLayer layer(state, {"/bin/true"});
    EXPECT_TRUE(layer.scheduled_events().empty());

    // The folder is made on the first event; the date counts from 2001.
    ASSERT_EQ(layer.schedule_event(1'790'000'000.0 - offset, "tag.0", "wake"), 0);
    const std::string events = state + "/" + std::string(events_file);
    EXPECT_EQ(file_bytes(events), "1790000000\twake\ttag.0\n");
    EXPECT_EQ(pemu::test::mode_of(events), 0600u);
    EXPECT_EQ(pemu::test::mode_of(state), 0700u);

    // Lines of others, even unreadable ones, are kept as they are.
    const std::string foreign = "1790000000\twake\tcom.example\nrubbish without tabs\n";
    // The rewritten file holds two foreign lines and one of tag.0, so the event scheduled next
    // becomes the fourth line, index 3.
    write_file(events, foreign + "1790000000\twake\ttag.0\n");
    ASSERT_EQ(layer.schedule_event(1'790'000'060.0 - offset, "tag.0", "wake"), 0);
    const auto listed = layer.scheduled_events();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], (ScheduledEvent{"com.example", "wake", 1'790'000'000.0 - offset}));
    // A line that cannot be parsed still takes its place in the list as an empty event, which
    // keeps indexes in step with the lines of the file.
    EXPECT_EQ(listed[1], (ScheduledEvent{}));
    EXPECT_EQ(listed[3], (ScheduledEvent{"tag.0", "wake", 1'790'000'060.0 - offset}));

    // A cancel needs the same date, party and type, and removes one event.
    EXPECT_EQ(layer.cancel_event(1'790'000'000.0 - offset, "tag.1", "wake"), ENOENT);
    // Of the three refused cancels, the first differs in party, this one in type and the next in
    // date, by a single second.
    EXPECT_EQ(layer.cancel_event(1'790'000'000.0 - offset, "tag.0", "poweron"), ENOENT);
    EXPECT_EQ(layer.cancel_event(1'790'000'001.0 - offset, "tag.0", "wake"), ENOENT);
    ASSERT_EQ(layer.cancel_event(1'790'000'000.0 - offset, "tag.0", "wake"), 0);
    ASSERT_EQ(layer.cancel_event(1'790'000'060.0 - offset, "tag.0", "wake"), 0);
    // The first foreign line shares date and type with a cancelled event and stays because its
    // party differs.
    EXPECT_EQ(file_bytes(events), foreign);

    // A party or type that would break a line is refused.
    EXPECT_EQ(layer.schedule_event(0.0, "tag\t0", "wake"), EINVAL);
    EXPECT_EQ(layer.schedule_event(0.0, "tag.0", "wake\n"), EINVAL);
    EXPECT_EQ(file_bytes(events), foreign);
}

TEST(PowerFileLayer, ReadsWakeReasonConsoleUserAndIdleTimeWhenKnown) {
    const TempDir dir("pemu-power");
    FileLayer layer(dir.path().string(), {"/bin/true"});
    EXPECT_EQ(layer.wake_reason(), std::nullopt);
    EXPECT_EQ(layer.console_owner(), std::nullopt);
    EXPECT_EQ(layer.idle_time_ns(), std::nullopt);

    write_file(dir / wake_reason_file, "RTC (Alarm)\n");
    EXPECT_EQ(layer.wake_reason(), "RTC (Alarm)");
    // Text of 5000 bytes is over the limit and gives no reason at all, rather than a shortened
    // one.
    write_file(dir / wake_reason_file, std::string(5000, 'a'));
    EXPECT_EQ(layer.wake_reason(), std::nullopt);

    // Both files get the same text, and the ranges decide what comes back. -5 is an idle time but
    // no user id; 4294967296 is 2^32, one past a 32-bit id but fine as 64 bits;
    // 9223372036854775808 is 2^63, one past the largest signed 64-bit value. Spaces around a
    // number are ignored, but trailing letters spoil it.
    const struct {
        std::string text;
        std::optional<uid_t> uid;
        std::optional<std::int64_t> idle;
    } cases[] = {
        {"501\n", 501, 501},
        {" 0 ", 0, 0},
        {"-5", std::nullopt, -5},
        {"4294967296", std::nullopt, 4294967296},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"1e9", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / console_uid_file, c.text);
        write_file(dir / idle_time_file, c.text);
        EXPECT_EQ(layer.console_owner(), c.uid) << c.text;
        EXPECT_EQ(layer.idle_time_ns(), c.idle) << c.text;
    }
    // A link is not followed.
    ::unlink((dir / console_uid_file).c_str());
    // The target holds a valid "0", so following the link would name root as the console owner.
    write_file(dir / "elsewhere", "0");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / console_uid_file).c_str()), 0);
    EXPECT_EQ(layer.console_owner(), std::nullopt);
}

TEST(PowerFileLayer, SleepRunsTheCommandAndGivesItsStatus) {
    const TempDir dir("pemu-power");
    const std::string mark = dir / "ran";
    // With sh -c the word after the script becomes $0, so $# counts only what comes after "x". The
    // expected "0" shows that sleep_now adds no arguments of its own.
    FileLayer ok(dir.path().string(), {"/bin/sh", "-c", "echo $# > '" + mark + "'; exit 0", "x"});
    const auto done = ok.sleep_now();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(WIFEXITED(*done) && WEXITSTATUS(*done) == 0);
    EXPECT_EQ(file_bytes(mark), "0\n");

    FileLayer failing(dir.path().string(), {"/bin/sh", "-c", "exit 4"});
    const auto failed = failing.sleep_now();
    ASSERT_TRUE(failed.has_value());
    // A command that fails is still a result: the value is a wait status to be taken apart with
    // the W macros. Only a command that cannot be started, as in the last case, gives an error.
    EXPECT_EQ(WEXITSTATUS(*failed), 4);

    // A command that hangs is ended at the limit: the helper serves everyone.
    FileLayer hanging(dir.path().string(), {"/bin/sleep", "1000"}, std::chrono::milliseconds(200));
    const auto ended = hanging.sleep_now();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);

    FileLayer missing(dir.path().string(), {"/nonexistent/sleep"});
    const auto none = missing.sleep_now();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().os_error, ENOENT);
}

TEST(PowerFileLayer, EnvironmentNamesTheStateFolderAndTheSleepCommand) {
    {
        // Both variables are cleared before the layer is built, so the defaults show whatever the
        // test was started with.
        const auto layer = [] {
            ::unsetenv("PEMU_WAKE_STATE_DIR");
            ::unsetenv("PEMU_WAKE_SLEEP_COMMAND");
            return FileLayer::from_environment();
        }();
        EXPECT_EQ(layer.state_dir(), "/var/lib/pemu-wake-helper");
        EXPECT_EQ(layer.sleep_command(),
                  (std::vector<std::string>{"/usr/bin/systemctl", "suspend"}));
    }
    ::setenv("PEMU_WAKE_STATE_DIR", "/tmp/x", 1);
    ::setenv("PEMU_WAKE_SLEEP_COMMAND", "/opt/sleep now", 1);
    // The variables are removed again before the checks, so the layer must have taken its values
    // while it was built.
    const auto layer = FileLayer::from_environment();
    ::unsetenv("PEMU_WAKE_STATE_DIR");
    ::unsetenv("PEMU_WAKE_SLEEP_COMMAND");
    EXPECT_EQ(layer.state_dir(), "/tmp/x");
    // The variable names one program, run without arguments.
    EXPECT_EQ(layer.sleep_command(), (std::vector<std::string>{"/opt/sleep now"}));
}

}  // namespace
}  // namespace pemu::platform::power
