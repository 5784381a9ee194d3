#pragma once
// The Holder: the per-session process that keeps one agent on a
// pseudo-terminal, a headless screen of its output and the output log, and
// serves the session to one controller at a time over its Unix socket. It
// outlives the connections that reach it and the agent itself, until it is
// told to stop.

#include <string>
#include <vector>

#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::holder {

// `__holder`: the start record on standard input, validated, then the
// session runs until it is stopped.
Result<> run_from_stdin(int in_fd);

// `__holder-file`: the start record from the session's holder-start.json
// under `state_root`, which is removed once read. A failure is also written
// to the session's holder.log, since no caller is waiting for it.
Result<> run_from_start_file(const std::string& identifier, const std::string& state_root);

// The argument vector with its program found: a name with a slash as given,
// otherwise the first executable regular file on the environment's last PATH
// (or /usr/local/bin:/usr/bin:/bin).
Result<std::vector<std::string>> resolve_agent_argv(
    const std::vector<std::string>& argv, const std::vector<proto::EnvironmentVariable>& env);

}  // namespace pemu::remote::holder
