// Waiting for and stopping a program on a real terminal, and the decoding
// of how it ended.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "pemu/pty/pty.hpp"
#include "pty_test_support.hpp"

namespace pty_wait_test {

using namespace pemu::pty;
using namespace std::chrono_literals;

TEST(PtyWait, ExitStatusesDecode) {
    struct Case {
        int status;
        Exit exit;
    };
    const Case cases[] = {
        {0, {Exit::Kind::code, 0}},
        {3 << 8, {Exit::Kind::code, 3}},
        {255 << 8, {Exit::Kind::code, 255}},
        {SIGKILL, {Exit::Kind::signal, 9}},
        {SIGTERM | 0x80, {Exit::Kind::signal, 15}},       // with a core dump
        {(SIGSTOP << 8) | 0x7f, {Exit::Kind::code, -1}},  // stopped
    };
    for (const auto& c : cases) EXPECT_EQ(Exit::from_wait_status(c.status), c.exit) << c.status;
}

TEST(PtyWait, WaitAndWaitTimeout) {
    auto started = Pty::spawn(pemu::test::spec_of({"sh", "-c", "read x; exit 7"}));
    ASSERT_TRUE(started) << started.error().message;
    auto none = started->wait_timeout(0ns);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto writer = started->writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all("go\n"));
    auto exit = started->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Exit{Exit::Kind::code, 7}));
    // The exit is kept.
    EXPECT_EQ(started->wait_timeout(0ns).value(), (Exit{Exit::Kind::code, 7}));
}

TEST(PtyWait, AChildFloodingItsTerminalReachesItsExit) {
    // Far more than a terminal buffers: without draining, the child blocks.
    auto started = Pty::spawn(
        pemu::test::spec_of({"sh", "-c", "head -c 4000000 /dev/zero | tr '\\0' x; exit 4"}));
    ASSERT_TRUE(started);
    auto exit = started->wait_timeout(60s);
    ASSERT_TRUE(exit);
    ASSERT_TRUE(*exit) << "still running after a minute";
    EXPECT_EQ(**exit, (Exit{Exit::Kind::code, 4}));
}

TEST(PtyWait, TerminateIsPoliteThenForceful) {
    auto polite = Pty::spawn(pemu::test::spec_of({"sleep", "300"}));
    ASSERT_TRUE(polite);
    EXPECT_EQ(polite->terminate(10s).value(), (Exit{Exit::Kind::signal, SIGTERM}));

    auto stubborn = Pty::spawn(
        pemu::test::spec_of({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
    ASSERT_TRUE(stubborn);
    pemu::test::Running running(std::move(*stubborn));
    ASSERT_TRUE(running.read_until("ready"));
    EXPECT_EQ(running.pty().terminate(300ms).value(), (Exit{Exit::Kind::signal, SIGKILL}));
}

TEST(PtyWait, PidfdOpen) {
    auto bad = pidfd_open(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(bad.error().message, "pid does not fit pid_t");
    auto own = pidfd_open(::getpid());
    ASSERT_TRUE(own);
    EXPECT_GE(own->get(), 0);
}

TEST(PtyWait, ForegroundGroupFromAStatRecord) {
    struct Case {
        std::string text;
        std::optional<pid_t> group;
    };
    const Case cases[] = {
        {"12 (sh) S 1 12 12 34816 40 4194304 0", 40},
        {"12 (a) b) S 1 12 12 34816 41 0", 41},  // a name with ") " in it
        {"12 (sh) S 1 12 12 0 -1 0", std::nullopt},
        {"12 (sh) S 1 12 12 0 0 0", std::nullopt},
        {"12 (sh) S 1 12 12 34816 +42 0", 42},
        {"12 (sh) S 1 12", std::nullopt},
        {"12 (sh) S 1 12 12 34816 4x 0", std::nullopt},
        {"no parenthesis", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stat_foreground_group(c.text), c.group) << c.text;
}

}  // namespace pty_wait_test
