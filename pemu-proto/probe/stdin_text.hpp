#pragma once
// All of standard input, for the probe's commands; nothing when it cannot be
// read.

#include <unistd.h>

#include <string>

#include "pemu/platform/files.hpp"

namespace pemu::probe {

inline std::string read_all_stdin() {
    auto bytes = pemu::platform::read_all(STDIN_FILENO);
    return bytes ? std::move(*bytes) : std::string();
}

}  // namespace pemu::probe
