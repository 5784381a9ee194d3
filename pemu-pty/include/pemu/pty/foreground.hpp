#pragma once

// Facts of a terminal's foreground process, read from its argument block
// and executable link: which program it is and which npm package it runs.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/platform/procfs.hpp"

namespace pemu::pty::foreground {

struct LeadingArguments {
    std::string argv0;
    std::optional<std::string> argv1;
};

// argv[0] and, when present, non-empty and UTF-8, argv[1].
platform::Result<LeadingArguments> leading_arguments(pid_t pid, const platform::ProcFs& procfs);

// True for the names of shells and script interpreters ("node", "python3.12").
bool interpreted(std::string_view base);

// The npm package the process runs from (the script an interpreter runs, or
// the executable itself, under a "node_modules" folder), "@scope/name" or
// "name"; absent when the path lies under no such folder.
platform::Result<std::optional<std::string>> npm_package(pid_t pid, const platform::ProcFs& procfs);

}  // namespace pemu::pty::foreground
