#pragma once

// The program under test and the ways the tests run it.

#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::voice::testing {

inline std::string program() { return pemu::test::binary_dir() + "/bin/pemu-voice"; }

// The program with `args` (shell words) and `input` on standard input.
inline pemu::test::SplitRun voice(const std::string& args, std::string_view input = {},
                                  const std::string& env = {}) {
    const pemu::test::TempDir dir{"pemu-voice-input"};
    const std::string input_path = dir / "input";
    std::ofstream(input_path, std::ios::binary) << input;
    return pemu::test::run_shell_split(env + " '" + program() + "' " + args + " < '" + input_path +
                                       "'");
}

}  // namespace pemu::voice::testing
