#pragma once

// The running program's own path, and whether it runs from a build tree.
// Daemon and holder both ask this, so it lives here, computed once.

#include <optional>
#include <string>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

// The canonical path of the running program (/proc/self/exe); none when it
// cannot be read.
std::optional<std::string> current_executable();
// The same with the reason when the link cannot be read or is not absolute.
Result<std::string> current_executable_path();

// The folder holding a program, with the program's canonical path given.
std::string parent_folder(const std::string& path);

// True when a "CMakeFiles" folder (which every CMake build folder holds) lies
// in the program's folder or in the folder above it.
bool is_development_build_at(const std::string& canonical_program);

// is_development_build_at for the running program, computed once per
// process; false when the program's path cannot be resolved.
bool is_development_build();

}  // namespace pemu::platform
