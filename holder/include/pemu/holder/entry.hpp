#pragma once

// The entry of pemu-holder: which of its modes a command line asks for, the
// preparation of the process for that mode, and the exit status. Diagnostics
// are single lines on standard error, prefixed "pemu-holder: ".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::holder {

inline constexpr int exit_usage = 64;
inline constexpr std::string_view usage_line = "usage: pemu-holder --manager <directory> | --spec <path>";

enum class Mode : std::uint8_t { account_facts, group_guard, relay, manager, spec, usage };

struct CommandLine {
    Mode mode = Mode::usage;
    // The arguments the mode takes: the user id (account facts, exactly one
    // expected), the label and the job's arguments (relay), the folder
    // (manager), the launch file's path (--spec).
    std::vector<std::string> values;
};

// Matches the full argument list (element 0 is the program) in the fixed
// order: account facts, group guard (alone), relay, manager, spec, usage.
CommandLine match_command_line(const std::vector<std::string>& args);

// The argument after the first occurrence of `name`, whatever it looks like;
// none when the name is absent or its first occurrence is last.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view name);

// A decimal number of seconds as a duration; the fallback when the text is
// absent or is not a number of seconds a duration can hold (negative,
// infinite, not a number, too large).
std::chrono::nanoseconds duration_setting(const char* text, std::chrono::nanoseconds fallback);

// A signed 32-bit decimal with an optional sign; none otherwise.
std::optional<std::int32_t> parse_engine_pid(std::string_view text);

inline constexpr std::chrono::seconds default_idle{30};
inline constexpr std::chrono::seconds default_abandon{600};

// What manager mode runs with (the manager serves them).
struct ManagerOptions {
    std::string folder;
    std::optional<std::string> telemetry_state_dir;
    std::optional<std::int32_t> engine_pid;
    std::optional<std::string> agent_launcher;
    std::chrono::nanoseconds idle = default_idle;
    std::chrono::nanoseconds abandon = default_abandon;
    // PEMU_TEST_FATAL_ERROR, set and not empty: the manager ends through the
    // fatal-error path once its telemetry runs, for the tests of that path.
    bool fatal_error_test = false;
};
ManagerOptions manager_options(const std::vector<std::string>& args, std::string folder);

// The whole program; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace pemu::holder
