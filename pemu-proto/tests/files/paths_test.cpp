/*
 * Pins down where the program's files live, given a home folder and the PEMUTAL_APP_SUPPORT
 * variable, and where packaged resources lie relative to an executable. An absolute value of the
 * variable moves all folders to one root; anything else falls back to the default under the home
 * folder. The environment belongs to the whole process, so tests that change that variable hold a
 * RootVariable. Only path text is compared; no file is touched.
 */
#include "pemu/proto/files/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace paths = pemu::proto::paths;

// Sets (or unsets) PEMUTAL_APP_SUPPORT for one test and puts the old value back.
class RootVariable {
  public:
    // Copies the old value into a string, because the pointer from getenv may not survive the
    // following setenv. A null value unsets the variable.
    explicit RootVariable(const char* value) {
        if (const char* old = std::getenv("PEMUTAL_APP_SUPPORT")) saved_ = old;
        if (value) {
            ::setenv("PEMUTAL_APP_SUPPORT", value, 1);
        } else {
            ::unsetenv("PEMUTAL_APP_SUPPORT");
        }
    }
    ~RootVariable() {
        if (saved_) {
            ::setenv("PEMUTAL_APP_SUPPORT", saved_->c_str(), 1);
        } else {
            ::unsetenv("PEMUTAL_APP_SUPPORT");
        }
    }
    // A copy would restore the variable a second time, possibly in the middle of another test.
    RootVariable(const RootVariable&) = delete;
    RootVariable& operator=(const RootVariable&) = delete;

  private:
    // Empty means the variable was not set, which differs from being set to an empty string.
    std::optional<std::string> saved_;
};

struct LayoutCase {
    const char* variable;  // nullptr: unset
    const char* root;
    const char* prefs;
};

// Unset, empty and relative values all give the default, where prefs.json lies in a sibling folder
// of the root and not inside it. With /tmp/x it moves into the root as /tmp/x/prefs.json.
TEST(PathLayout, RootAndPreferencesFileFollowTheVariable) {
    const fs::path home = "/Users/u";
    const LayoutCase cases[] = {
        {nullptr, "/Users/u/Library/Application Support/Pemutal",
         "/Users/u/Library/Application Support/pemu/prefs.json"},
        {"/tmp/x", "/tmp/x", "/tmp/x/prefs.json"},
        {"/tmp/x/", "/tmp/x/", "/tmp/x/prefs.json"},
        {"", "/Users/u/Library/Application Support/Pemutal",
         "/Users/u/Library/Application Support/pemu/prefs.json"},
        {"relative/dir", "/Users/u/Library/Application Support/Pemutal",
         "/Users/u/Library/Application Support/pemu/prefs.json"},
        {"./x", "/Users/u/Library/Application Support/Pemutal",
         "/Users/u/Library/Application Support/pemu/prefs.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        RootVariable env(c.variable);
        const auto layout = paths::layout(home);
        EXPECT_EQ(layout, paths::single_root(c.root));
        // Path equality compares component by component, whereas native() compares the exact
        // characters. That shows the slash of "/tmp/x/" is kept.
        EXPECT_EQ(layout.app_support.native(), c.root);
        for (const auto& folder :
             {paths::app_support(home), paths::state_dir(home), paths::config_dir(home),
              paths::runtime_dir(home), paths::cache_dir(home)}) {
            EXPECT_EQ(folder.native(), c.root);
        }
        EXPECT_EQ(paths::socket(home), fs::path(c.root) / "daemon.sock");
        EXPECT_EQ(paths::state_file(home), fs::path(c.root) / "state.json");
        EXPECT_EQ(paths::prefs_file(home).native(), c.prefs);
        // Lies directly in the home folder, whatever the variable says.
        EXPECT_EQ(paths::pemu_include_file(home).native(), "/Users/u/.pemu-include");
    }
}

TEST(PathLayout, VariableIsReadOnEveryCall) {
    // The guard also undoes the direct setenv below, since it saved the value from before the
    // test.
    RootVariable env("/first");
    EXPECT_EQ(paths::state_file("/h").native(), "/first/state.json");
    ::setenv("PEMUTAL_APP_SUPPORT", "/second", 1);
    EXPECT_EQ(paths::state_file("/h").native(), "/second/state.json");
}

TEST(PathLayout, AbsoluteEnvPathTakesOnlyAbsoluteValues) {
    ::setenv("PEMU_PATHS_TEST_VAR", "/a/b", 1);
    EXPECT_EQ(paths::absolute_env_path("PEMU_PATHS_TEST_VAR"), fs::path("/a/b"));
    ::setenv("PEMU_PATHS_TEST_VAR", "a/b", 1);
    EXPECT_EQ(paths::absolute_env_path("PEMU_PATHS_TEST_VAR"), std::nullopt);
    ::setenv("PEMU_PATHS_TEST_VAR", "", 1);
    EXPECT_EQ(paths::absolute_env_path("PEMU_PATHS_TEST_VAR"), std::nullopt);
    ::unsetenv("PEMU_PATHS_TEST_VAR");
    EXPECT_EQ(paths::absolute_env_path("PEMU_PATHS_TEST_VAR"), std::nullopt);
    // Raw bytes, no text conversion.
    ::setenv("PEMU_PATHS_TEST_VAR", "/caf\xe9/\xff", 1);
    EXPECT_EQ(paths::absolute_env_path("PEMU_PATHS_TEST_VAR")->native(), "/caf\xe9/\xff");
    ::unsetenv("PEMU_PATHS_TEST_VAR");
}

// A program in a folder named MacOS uses the Resources folder beside it, and one in Resources/bin
// uses that Resources folder; otherwise its own folder is the answer. Names are case-sensitive, so
// /usr/local/macos/prog gives /usr/local/macos. Doubled slashes and "." components before the
// program name do not hide the MacOS folder.
TEST(PathLayout, PackagedResources) {
    const std::pair<const char*, const char*> cases[] = {
        {"/A.app/Contents/MacOS/prog", "/A.app/Contents/Resources"},
        {"/A.app/Contents/Resources/bin/prog", "/A.app/Contents/Resources"},
        {"/opt/x/bin/prog", "/opt/x/bin"},
        {"/usr/local/macos/prog", "/usr/local/macos"},
        {"/A.app/Contents/resources/bin/prog", "/A.app/Contents/resources/bin"},
        {"prog", ""},
        {"/prog", "/"},
        {"", "."},
        {"/", "."},
        {"MacOS/prog", "Resources"},
        {"/MacOS/prog", "/Resources"},
        {"Resources/bin/prog", "Resources"},
        {"bin/prog", "bin"},
        {"./prog", "."},
        {"/A.app/Contents/MacOS//prog", "/A.app/Contents/Resources"},
        {"/A.app/Contents/MacOS/./prog", "/A.app/Contents/Resources"},
        {"/x/\xff/bin/prog", "/x/\xff/bin"},
    };
    for (const auto& [exe, expected] : cases) {
        SCOPED_TRACE(exe);
        EXPECT_EQ(paths::packaged_resources(exe).native(), expected);
    }
}

}  // namespace
