/*
 * Checks how a program finds out from its own path whether it runs from a CMake build, and which
 * build and source folders belong to it. Each test lays out small trees in a temporary folder and
 * asks about program paths in them; the programs themselves are not created, as only the folders
 * around them matter. cache_text supplies the cache files that build_tree_of reads. The last two
 * tests ask the same questions about the running test binary, so they pass only when it is started
 * from its build tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/program_path.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPath, ADevelopmentBuildHasCMakeFilesBesideOrAbove) {
    test::TempDir dir;
    fs::create_directories(dir / "build/CMakeFiles");
    fs::create_directories(dir / "build/tool/deeper");
    fs::create_directories(dir / "release/bin");
    test::write_file(dir / "build/CMakeFiles/not-a-folder", "");
    EXPECT_TRUE(is_development_build_at(dir / "build/program"));
    EXPECT_TRUE(is_development_build_at(dir / "build/tool/program"));
    // The marker counts in the program's own folder or the one above. From build/tool/deeper,
    // build/CMakeFiles is two levels up, which is too far.
    EXPECT_FALSE(is_development_build_at(dir / "build/tool/deeper/program"));
    EXPECT_FALSE(is_development_build_at(dir / "release/bin/program"));
    // release is the folder above bin, so the place is right and only the kind is wrong: the
    // marker must be a folder.
    test::write_file(dir / "release/CMakeFiles", "a file is no marker");
    EXPECT_FALSE(is_development_build_at(dir / "release/bin/program"));
    // A program directly below the root is the edge case: its folder is "/", which has no further
    // parent to look in.
    EXPECT_FALSE(is_development_build_at("/program"));
}

// A cache whose source entry holds `home` (none: no such entry). The lines
// around it are what CMake writes, so that a reader which took a comment or
// another *_DIRECTORY entry for it would be caught.
std::string cache_text(std::optional<std::string_view> home) {
    std::string text =
        "# This is the CMakeCache file.\n"
        "//Source directory with the top level CMakeLists.txt file\n"
        "// CMAKE_HOME_DIRECTORY:INTERNAL=/not/this/one\n"
        "CMAKE_CACHEFILE_DIR:INTERNAL=/elsewhere/build\n"
        "pemu_SOURCE_DIR:STATIC=/elsewhere/source\n";
    // An empty home still writes the entry, with nothing after the equals sign. That differs from
    // none, which leaves the entry out, and the error test below uses both.
    if (home) text += "CMAKE_HOME_DIRECTORY:INTERNAL=" + std::string(*home) + "\n";
    // This name begins with the wanted one, so a reader has to match up to the colon. It stands
    // last, where it would also replace the right value in a reader that keeps the last match.
    return text + "CMAKE_HOME_DIRECTORY_OTHER:INTERNAL=/not/this/either\n";
}

TEST(ProgramPath, TheBuildTreeIsTheNearestFolderWithACacheAndNamesItsSource) {
    test::TempDir dir;
    // The last path creates a folder named CMakeCache.txt, not a file.
    for (const char* folder : {"build/CMakeFiles", "build/tool/deeper", "build/nested/CMakeFiles",
                               "build/nested/tool", "build/odd/CMakeCache.txt"}) {
        fs::create_directories(dir / folder);
    }
    test::write_file(dir / "build/CMakeCache.txt", cache_text("/src/one"));
    test::write_file(dir / "build/nested/CMakeCache.txt", cache_text("/src/two words"));

    struct Case {
        const char* program;
        const char* build;
        const char* source;
    };
    const Case cases[] = {
        {"build/program", "build", "/src/one"},
        {"build/tool/deeper/program", "build", "/src/one"},
        {"build/nested/program", "build/nested", "/src/two words"},
        {"build/nested/tool/program", "build/nested", "/src/two words"},
        // A folder that happens to bear the name is no cache.
        {"build/odd/CMakeCache.txt/program", "build", "/src/one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The search climbs as far as it must: build/tool/deeper reaches the cache two levels up,
        // where the development build check above gives no. The nested build has its own cache and
        // hides the outer one. In the odd case the search passes the folder named like a cache and
        // goes on to build.
        const auto tree = build_tree_of(dir / c.program);
        ASSERT_TRUE(tree) << tree.error().message;
        EXPECT_EQ(tree->build, dir / c.build);
        EXPECT_EQ(tree->source, c.source);
    }
}

TEST(ProgramPath, NoBuildTreeWithoutACacheThatNamesAnAbsoluteSource) {
    test::TempDir dir;
    for (const char* folder : {"installed/bin", "bare/CMakeFiles", "relative", "empty"}) {
        fs::create_directories(dir / folder);
    }
    // Three caches that are found but of no use: without the entry, with a relative source, and
    // with an empty one.
    test::write_file(dir / "bare/CMakeCache.txt", cache_text(std::nullopt));
    test::write_file(dir / "relative/CMakeCache.txt", cache_text("src"));
    test::write_file(dir / "empty/CMakeCache.txt", cache_text(""));

    struct Case {
        const char* program;
        ErrorKind kind;
    };
    // not_found means that no cache was met on the way up; invalid_data means that one was met but
    // names no absolute source.
    const Case cases[] = {
        {"installed/bin/program", ErrorKind::not_found},
        {"bare/program", ErrorKind::invalid_data},
        {"relative/program", ErrorKind::invalid_data},
        {"empty/program", ErrorKind::invalid_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const auto tree = build_tree_of(dir / c.program);
        ASSERT_FALSE(tree);
        EXPECT_EQ(tree.error().kind, c.kind) << tree.error().message;
        // The message names where the search looked, for a failing test's log.
        EXPECT_NE(tree.error().message.find(dir.path().string()), std::string::npos)
            << tree.error().message;
    }
}

TEST(ProgramPath, TheTestsThemselvesRunFromABuildTree) {
    const auto self = current_executable();
    ASSERT_TRUE(self);
    // canonical resolves links in the configured folder, as a path through a link would not be a
    // textual prefix of the resolved executable path.
    EXPECT_TRUE(self->starts_with(fs::canonical(test::binary_dir()).string()));
    EXPECT_TRUE(is_development_build());
    EXPECT_EQ(parent_folder("/a/b"), "/a");
    // The parent of a top-level entry is "/" and not the empty string that cutting at the last
    // slash would leave.
    EXPECT_EQ(parent_folder("/a"), "/");
}

TEST(ProgramPath, TheTestsBuildTreeIsTheRealOneAndNamesThisSource) {
    const auto self = current_executable();
    ASSERT_TRUE(self);
    const auto tree = build_tree_of(*self);
    ASSERT_TRUE(tree) << tree.error().message;
    // The added slash makes this a match on whole folder names: /x/build must not pass for a
    // program in /x/build2.
    EXPECT_TRUE(self->starts_with(tree->build + "/"));
    EXPECT_TRUE(fs::is_directory(tree->build + "/CMakeFiles"));
    // Finding this very source file below the named folder proves that the cache points to the
    // tree the test was built from.
    EXPECT_TRUE(fs::is_regular_file(tree->source + "/pemu-platform/tests/program_path_test.cpp"));
}

}  // namespace
}  // namespace pemu::platform
