#include "pemu/platform/signals.hpp"

#include <unistd.h>

#include "pemu/platform/processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace signals_test {

namespace sig = pemu::platform::signals;

TEST(Signals, WireNumbersOfMacosPeersTranslateByName) {
    struct Case {
        int wire;
        int local;
    };
    // The numbers that differ between the two systems are the ones that matter.
    const Case cases[] = {{17, SIGSTOP}, {19, SIGCONT}, {18, SIGTSTP}, {20, SIGCHLD}, {30, SIGUSR1},
                          {31, SIGUSR2}, {10, SIGBUS},  {12, SIGSYS},  {16, SIGURG},  {23, SIGIO},
                          {1, SIGHUP},   {9, SIGKILL},  {15, SIGTERM}, {28, SIGWINCH}};
    for (const auto& c : cases) {
        EXPECT_EQ(sig::from_wire(c.wire), c.local) << c.wire;
        EXPECT_EQ(sig::to_wire(c.local), c.wire) << c.local;
    }
}

TEST(Signals, EveryTranslatableRowRoundTripsAndIsUnique) {
    std::set<int> locals;
    std::set<int> wires;
    for (const auto& row : sig::table()) {
        EXPECT_TRUE(wires.insert(row.wire).second) << row.name;
        if (row.local == 0) continue;
        EXPECT_TRUE(locals.insert(row.local).second) << row.name;
        EXPECT_EQ(sig::to_wire(*sig::from_wire(row.wire)), row.wire) << row.name;
        EXPECT_EQ(sig::name_of(row.local), row.name);
    }
    EXPECT_EQ(wires.size(), 31u);
}

TEST(Signals, UntranslatableNumbersAreRefused) {
    EXPECT_FALSE(sig::from_wire(7));   // SIGEMT
    EXPECT_FALSE(sig::from_wire(29));  // SIGINFO
    EXPECT_FALSE(sig::from_wire(0));
    EXPECT_FALSE(sig::from_wire(32));
    EXPECT_FALSE(sig::from_wire(-9));
    EXPECT_FALSE(sig::to_wire(SIGSTKFLT));
    EXPECT_FALSE(sig::to_wire(SIGPWR));
    EXPECT_FALSE(sig::to_wire(0));
}

TEST(Signals, NamesResolveWithAndWithoutPrefix) {
    EXPECT_EQ(sig::by_name("SIGTERM"), SIGTERM);
    EXPECT_EQ(sig::by_name("STOP"), SIGSTOP);
    EXPECT_FALSE(sig::by_name("SIGINFO"));
    EXPECT_FALSE(sig::by_name("sigterm"));
    EXPECT_EQ(sig::name_of(SIGCONT), "SIGCONT");
}

// A group id read from a stale or damaged record must never widen a kill to
// every process (-1) or to the caller's own group (0).
TEST(Signals, GroupSignalsRefuseGroupsBelowTwo) {
    for (pid_t group : {pid_t{-5}, pid_t{0}, pid_t{1}}) {
        auto sent = pemu::platform::processes::signal_group(group, 0);
        ASSERT_FALSE(sent) << group;
        EXPECT_EQ(sent.error().kind, pemu::platform::ErrorKind::invalid_input);
    }
    // A real group still gets its signal (0 only checks that it exists);
    // under a container's first process the test's own group may be 1.
    if (::getpgrp() > 1) {
        EXPECT_TRUE(pemu::platform::processes::signal_group(::getpgrp(), 0));
    }
}

}  // namespace signals_test
