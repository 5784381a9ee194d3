#pragma once

// A helper program run to its end: bytes written to its standard input,
// both outputs collected at once (so neither pipe fills while the other is
// read), optionally capped and bounded in time.

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/child.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::platform {

struct ChildRunOptions {
    // Written to standard input, which is then closed. Without it standard
    // input is the null device.
    std::optional<std::string_view> input;
    // Bytes kept of each output; the rest is read and dropped.
    std::size_t stdout_cap = std::numeric_limits<std::size_t>::max();
    std::size_t stderr_cap = std::numeric_limits<std::size_t>::max();
    // Past it the child is killed with SIGKILL (its whole group when the
    // command asked for a session of its own) and the run fails with kind
    // timed out.
    std::optional<std::chrono::steady_clock::duration> time_limit;
};

struct ChildRun {
    int wait_status = 0;  // the raw wait status
    std::string out;
    std::string err;
    bool out_dropped = false;  // more than the cap was written
    bool err_dropped = false;
    // Why standard input could not be written whole (the child closed it
    // early, for one); the outputs are still collected.
    std::optional<Error> input_error;

    // A normal exit with status 0.
    bool succeeded() const noexcept;
    // The exit status, or -1 for a child ended by a signal.
    int exit_code() const noexcept;
};

// Starts `command` (its standard streams are replaced by pipes, or the null
// device for an absent input) and waits for it to end. Only a start failure,
// a failed wait or the time limit is an error.
Result<ChildRun> run_child(ChildCommand command, const ChildRunOptions& options = {});

}  // namespace pemu::platform
