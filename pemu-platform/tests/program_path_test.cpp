#include <gtest/gtest.h>

#include <filesystem>

#include "pemu/platform/program_path.hpp"
#include "pemu/test/conditions.hpp"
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
    EXPECT_FALSE(is_development_build_at(dir / "build/tool/deeper/program"));
    EXPECT_FALSE(is_development_build_at(dir / "release/bin/program"));
    test::write_file(dir / "release/CMakeFiles", "a file is no marker");
    EXPECT_FALSE(is_development_build_at(dir / "release/bin/program"));
    EXPECT_FALSE(is_development_build_at("/program"));
}

TEST(ProgramPath, TheTestsThemselvesRunFromABuildTree) {
    const auto self = current_executable();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->starts_with(fs::canonical(PEMU_BINARY_DIR).string()));
    EXPECT_TRUE(is_development_build());
    EXPECT_EQ(parent_folder("/a/b"), "/a");
    EXPECT_EQ(parent_folder("/a"), "/");
}

}  // namespace
}  // namespace pemu::platform
