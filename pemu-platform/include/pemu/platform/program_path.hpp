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

// A CMake build tree and the source tree it was configured from.
struct BuildTree {
    // The folder holding CMakeCache.txt.
    std::string build;
    // The cache's CMAKE_HOME_DIRECTORY.
    std::string source;
};

// The build tree a program built by CMake runs from: the nearest folder at or
// above the program's own that holds CMakeCache.txt, with the source folder
// that cache names. Found at run time, so that no object carries the path of
// the clone it was built in. The error says which step failed: no cache up to
// the root, a cache that cannot be read, or one that names no absolute source.
Result<BuildTree> build_tree_of(const std::string& canonical_program);

}  // namespace pemu::platform
