#pragma once

// Where a test finds the programs built beside it, the source tree and its
// own fixtures. Worked out at run time from the test program's own path, never
// compiled in: objects that carry no clone's path are the same in every clone
// of a commit, so a compiler cache shared between clones serves them all.
//
// Each answer is computed once. A test program that runs outside the build
// tree it was built in has no answer, and stops with the reason rather than
// looking for its files in the wrong place.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pemu/platform/program_path.hpp"

namespace pemu::test {
namespace paths_detail {

[[noreturn]] inline void give_up(const std::string& why) {
    std::fprintf(stderr, "test paths: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

struct Found {
    std::string program_folder;
    platform::BuildTree tree;
};

inline const Found& found() {
    static const Found answer = [] {
        auto program = platform::current_executable_path();
        if (!program) give_up("cannot tell the test program's path: " + program.error().message);
        auto tree = platform::build_tree_of(*program);
        if (!tree) {
            give_up(tree.error().message + " (a test program runs from the build tree it was built in)");
        }
        return Found{platform::parent_folder(*program), std::move(*tree)};
    }();
    return answer;
}

}  // namespace paths_detail

// The top of the build tree the test program runs from (the folder holding
// CMakeCache.txt).
inline const std::string& binary_dir() { return paths_detail::found().tree.build; }

// The source tree that build tree was configured from.
inline const std::string& source_dir() { return paths_detail::found().tree.source; }

// The fixtures of the test program's own folder: <source>/<folder>/tests/data,
// where <folder> is the program's folder inside the build tree, which mirrors
// the folder of its sources.
inline const std::string& test_data_dir() {
    static const std::string answer = [] {
        const auto& found = paths_detail::found();
        const std::string& build = found.tree.build;
        const std::string inside = found.program_folder.substr(build == "/" ? 0 : build.size());
        std::string data = found.tree.source + inside + "/tests/data";
        struct stat st {};
        if (::stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            paths_detail::give_up("no test data folder " + data + " for the test program in " +
                                  found.program_folder);
        }
        return data;
    }();
    return answer;
}

}  // namespace pemu::test
