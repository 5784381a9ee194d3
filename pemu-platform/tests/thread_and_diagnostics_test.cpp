/*
 * Checks that thread names are cut to what the kernel accepts and that diagnostic lines carry the
 * program's name and one newline.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"

namespace thread_and_diagnostics_test {

using namespace pemu::platform;

// A NUL also ends the name, so the five bytes "ab\0cd" give "ab".
TEST(ThreadName, NamesAreCutToFifteenBytesOnCharacterBoundaries) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"pemu-reactor", "pemu-reactor"},
        {"account-worker-reap", "account-worker-"},
        {"pemu-telemetry-upload", "pemu-telemetry-"},
        {"exactly-15-byte", "exactly-15-byte"},
        // "é" is two bytes: the 15th byte would split it.
        {"abcdefghijklmn\xC3\xA9x", "abcdefghijklmn"},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadName, TheKernelKeepsTheCutName) {
    std::string seen;
    bool set = false;
    // A thread of its own keeps the test runner's name unchanged, and joining it makes the two
    // plain variables safe to read afterwards.
    std::thread([&] {
        set = set_current_thread_name("holder-manager-reaper");
        seen = current_thread_name();
    }).join();
    EXPECT_TRUE(set);
    EXPECT_EQ(seen, "holder-manager-");
}

TEST(Diagnostics, LinesArePrefixedWithTheProgramName) {
    set_program_name("pemutald-svc");
    EXPECT_EQ(diagnostic_line("serving"), "pemutald-svc: serving\n");
    // A newline already at the end is not doubled.
    EXPECT_EQ(diagnostic_line("already ended\n"), "pemutald-svc: already ended\n");
    set_program_name("");
    EXPECT_FALSE(program_name().empty());  // falls back to the running program's name
}

}  // namespace thread_and_diagnostics_test
