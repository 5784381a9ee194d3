#pragma once

// The pieces an agent launch is built from, shared with the other places
// that start programs for the user: POSIX quoting, the PATH lookup, how each
// shell captures an exit status, and the forced colour environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/system_tools.hpp"

namespace pemu::engine::agent {

// Every text in single quotes, each inner quote written '\'' (also texts that
// need no quoting; the empty text becomes '').
std::string shell_quote(std::string_view text);

// The first entry of the colon-separated list holding a regular file of that
// name (links followed) with an execute bit; entries that cannot be queried
// are passed over.
std::optional<std::string> resolve_on_path(std::string_view program, std::string_view path_list);

struct StatusCapture {
    std::string_view assignment;
    std::optional<std::string_view> joiner;
};
// Chosen by the shell's file name with its leading "-" removed (login shells
// are often started as -zsh); none for shells we cannot speak to.
std::optional<StatusCapture> exit_status_capture(std::string_view shell_path);

// Removes the terminal-identity variables the environment inherited from
// wherever the daemon was started, and announces a colour terminal.
void assert_color_environment(platform::EnvPairs& env);

// The shell script that runs `argv` in the login shell `shell`, reports the
// agent's exit status with the private sequence 6973, resets the terminal
// modes an agent may have left on, and goes on as an interactive login shell.
std::string login_shell_script(const std::vector<std::string>& argv, std::string_view shell);

}  // namespace pemu::engine::agent
