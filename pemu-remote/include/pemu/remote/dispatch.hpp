#pragma once
// One run of the remote agent: parse the command line, run the command's
// handler, write its one result and report a failure. Status 0 is success
// (the result written and flushed), 1 a failed command (after an optional
// failure object line on standard output), 2 a usage error (nothing on
// standard output).

#include <span>
#include <string>

#include "pemu/remote/error.hpp"

namespace pemu::remote {

int run(std::span<const std::string> args, const std::string& own_path, int in_fd, int out_fd,
        int err_fd);

// A failed command: the failure object line first when the error names a
// management failure, then "pemu-remote: <message>" on standard error.
// Write errors are ignored; the status is 1.
int report_failure(const CommandError& error, int out_fd, int err_fd);

}  // namespace pemu::remote
