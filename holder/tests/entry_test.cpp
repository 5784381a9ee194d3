// The command line of pemu-holder: which mode an argument list selects and
// how its settings read.

#include <gtest/gtest.h>

#include <chrono>

#include "pemu/holder/entry.hpp"

namespace {

using namespace pemu::holder;
using namespace std::chrono_literals;

// One row: the full argument list with the program at index 0, the mode it must select, and the
// values that mode must receive in order.
struct LineCase {
    std::vector<std::string> args;
    Mode mode;
    std::vector<std::string> values;
};

// The rows pair lines that differ in one point, such as --relay at index 1 and at index 2. The
// last row shows that account facts takes everything after it, even a complete --spec option.
TEST(HolderCommandLine, ModesAreMatchedInTheirFixedOrder) {
    const std::vector<LineCase> cases = {
        {{"h"}, Mode::usage, {}},
        {{"h", "--account-facts", "0"}, Mode::account_facts, {"0"}},
        {{"h", "--account-facts"}, Mode::account_facts, {}},
        {{"h", "--account-facts", "1", "2"}, Mode::account_facts, {"1", "2"}},
        {{"h", "--group-guard"}, Mode::group_guard, {}},
        // With more arguments it is not the guard and falls through.
        {{"h", "--group-guard", "x"}, Mode::usage, {}},
        {{"h", "--group-guard", "--spec", "p"}, Mode::spec, {"p"}},
        {{"h", "--relay", "label", "a", "b"}, Mode::relay, {"label", "a", "b"}},
        // --relay elsewhere means nothing.
        {{"h", "x", "--relay", "label"}, Mode::usage, {}},
        {{"h", "--spec", "a", "--manager", "b"}, Mode::manager, {"b"}},
        // A first occurrence that is last counts as absent.
        {{"h", "--spec", "x", "--manager"}, Mode::spec, {"x"}},
        // A value may itself look like an option.
        {{"h", "--spec", "--manager"}, Mode::spec, {"--manager"}},
        {{"h", "--spec", "a", "--spec", "b"}, Mode::spec, {"a"}},
        {{"h", "--spec"}, Mode::usage, {}},
        {{"h", "--account-facts", "0", "--spec", "p"}, Mode::account_facts, {"0", "--spec", "p"}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed list tells which row
    // failed.
    for (const auto& c : cases) {
        const CommandLine line = match_command_line(c.args);
        EXPECT_EQ(line.mode, c.mode) << testing::PrintToString(c.args);
        EXPECT_EQ(line.values, c.values) << testing::PrintToString(c.args);
    }
}

// No valid row expects 30 seconds, so a wrong fall back cannot pass for a parsed value. "0" is a
// valid setting, not an absent one. "1e300" is finite and is refused only by the range check on
// the nanoseconds.
TEST(HolderCommandLine, DurationsFallBackUnlessTheyAreValidSeconds) {
    const auto fallback = std::chrono::nanoseconds(30s);
    const std::vector<std::pair<const char*, std::chrono::nanoseconds>> cases = {
        {nullptr, fallback},
        {"2.5", 2500ms},
        {"0", 0ns},
        {"0.000000001", 1ns},
        {"abc", fallback},
        {"", fallback},
        {"5s", fallback},
        {" 5", fallback},
        {"-1", fallback},
        {"nan", fallback},
        {"inf", fallback},
        {"1e300", fallback},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(duration_setting(text, fallback), expected) << (text ? text : "(unset)");
    }
}

TEST(HolderCommandLine, EnginePidIsASignedDecimal) {
    EXPECT_EQ(parse_engine_pid("+42"), 42);
    EXPECT_EQ(parse_engine_pid("-7"), -7);
    EXPECT_EQ(parse_engine_pid("42x"), std::nullopt);
    EXPECT_EQ(parse_engine_pid(""), std::nullopt);
    // One more than the largest signed 32-bit value, 2147483647.
    EXPECT_EQ(parse_engine_pid("2147483648"), std::nullopt);

    // The folder comes from the second parameter, not from the list. --agent-launcher stands last
    // with no value after it, so it must read as absent. The durations depend on the environment
    // and are not compared here.
    const auto options = manager_options({"h", "--engine-pid", "+42", "--manager", "dir",
                                          "--telemetry-state-dir", "t", "--agent-launcher"},
                                         "dir");
    EXPECT_EQ(options.folder, "dir");
    EXPECT_EQ(options.engine_pid, 42);
    EXPECT_EQ(options.telemetry_state_dir, "t");
    EXPECT_EQ(options.agent_launcher, std::nullopt);
}

}  // namespace
