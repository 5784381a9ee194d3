#pragma once
// proto-probe of this build run as the acceptance lines run it, and the
// system tools some tests take as their oracle, over the shared command
// helpers.

#include <string>
#include <string_view>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::proto::testing {

using CommandRun = pemu::test::CommandRun;

inline CommandRun run_command(const std::string& command, std::string_view input) {
    return pemu::test::run_with_input(command, input);
}

// proto-probe of this build with `args`, fed `input`.
inline CommandRun probe(std::string_view input, const std::string& args) {
    return run_command(pemu::test::binary_dir() + "/pemu-proto/probe/proto-probe " + args,
                       input);
}

}  // namespace pemu::proto::testing
