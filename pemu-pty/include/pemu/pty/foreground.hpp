#pragma once

// Facts of a terminal's foreground process, read from its argument block
// and executable link: which program it is and which npm package it runs.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/proto/session/companions.hpp"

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

// The program's display name from its arguments: argv[0]'s base without
// the "-" of a login shell, or, for an interpreter running a script, the
// script's name without its extension; 1 to 64 bytes without control
// characters, else invalid data "unnamed foreground program".
platform::Result<std::string> program_name(pid_t pid, const platform::ProcFs& procfs);
platform::Result<std::string> program_name_of(const LeadingArguments& arguments);

// TCP ports on which a process of the group listens (IPv4 and IPv6), each
// port once, ascending, with the name of a process that holds it.
platform::Result<std::vector<proto::PortInfo>> listening_ports(pid_t pgid,
                                                               const platform::ProcFs& procfs);
// The same for a list of processes (a session's whole tree). Fails only
// when neither socket table can be read: then nobody knows the ports.
platform::Result<std::vector<proto::PortInfo>> listening_ports_of(const std::vector<pid_t>& pids,
                                                                  const platform::ProcFs& procfs);

platform::Result<std::string> working_directory(pid_t pid, const platform::ProcFs& procfs);

}  // namespace pemu::pty::foreground
