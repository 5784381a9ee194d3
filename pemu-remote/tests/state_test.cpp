// The host state layout on a real file system: where the roots are for a
// given environment, the modes folders get, and the links refused.

#include "pemu/remote/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pemu/remote/digest.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

// Every variable the layout reads, set for one scope.
struct LayoutEnv {
    EnvVar state_dir, xdg_state, xdg_runtime, tmpdir, home;
    LayoutEnv(std::optional<std::string> state, std::optional<std::string> xdg,
              std::optional<std::string> runtime, std::optional<std::string> tmp,
              std::optional<std::string> home_dir)
        : state_dir("PEMU_REMOTE_STATE_DIR", state),
          xdg_state("XDG_STATE_HOME", xdg),
          xdg_runtime("XDG_RUNTIME_DIR", runtime),
          tmpdir("TMPDIR", tmp),
          home("HOME", home_dir) {}
};

TEST(StateLayout, TheRootComesFromTheFirstVariableThatIsSetEvenWhenEmpty) {
    const test::TempDir dir{"pemu-remote-state"};
    const std::string base = dir.path().string();
    struct Case {
        std::optional<std::string> state, xdg, home;
        std::string root;  // empty: fails as not normalized
    };
    const std::vector<Case> cases{
        {base + "/explicit", base + "/xdg", base + "/home", base + "/explicit"},
        {std::nullopt, base + "/xdg", base + "/home", base + "/xdg/pemu"},
        {std::nullopt, std::nullopt, base + "/home", base + "/home/.local/state/pemu"},
        {"", base + "/xdg", base + "/home", ""},
        {std::nullopt, "", base + "/home", ""},
        {std::nullopt, "relative", base + "/home", ""},
        {"/a/../b", std::nullopt, base + "/home", ""},
        {base + "/./dots//x/", std::nullopt, std::nullopt, base + "/./dots//x/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const LayoutEnv env(c.state, c.xdg, std::nullopt, std::nullopt, c.home);
        auto layout = state_layout();
        if (c.root.empty()) {
            ASSERT_FALSE(layout);
            EXPECT_EQ(layout.error().message, "state path must be absolute and normalized");
            EXPECT_EQ(layout.error().kind, ErrorKind::invalid_input);
            continue;
        }
        ASSERT_TRUE(layout) << layout.error().message;
        EXPECT_EQ(layout->root, c.root);
        EXPECT_EQ(test::mode_of(layout->root), 0700u);
        EXPECT_EQ(test::mode_of(layout->sessions), 0700u);
        EXPECT_EQ(test::mode_of(layout->launch_locks), 0700u);
    }
    const LayoutEnv no_home(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto missing = state_layout();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "HOME is not set");
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(StateLayout, FoldersAreMadePrivateAndLinksAreRefused) {
    const test::TempDir dir{"pemu-remote-state"};
    const test::Umask open_umask(0);
    const std::string root = dir / "root";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    ASSERT_TRUE(state_layout_at(root));
    EXPECT_EQ(test::mode_of(root), 0700u);

    // Missing ancestors are made as well, each 0700; existing ones keep theirs.
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(create_private_dir_all(dir / "a/b/c"));
    EXPECT_EQ(test::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(test::mode_of(dir / "a/b/c"), 0700u);
    EXPECT_EQ(test::mode_of(dir.path()), 0755u);

    fs::create_symlink(root, dir / "linked-root");
    auto linked = state_layout_at(dir / "linked-root");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "state path is not a directory");
    EXPECT_EQ(linked.error().kind, ErrorKind::permission_denied);

    test::write_file(dir / "file", "x");
    EXPECT_EQ(create_private_dir_all(dir / "file").error().message,
              "state path is not a directory");

    fs::create_symlink(root, dir / "linked-parent");
    auto below_link = state_layout_at(dir / "linked-parent/new-root");
    ASSERT_FALSE(below_link);
    EXPECT_EQ(below_link.error().message, "state path ancestor is a symlink or non-directory");
    EXPECT_FALSE(fs::exists(root + "/new-root"));

    auto below_file = create_private_dir_all(dir / "file/sub");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().message, "state path ancestor is a symlink or non-directory");
}

// A folder another user made under a shared temporary folder stays open to
// them whatever its mode. Only a user who may change others' modes (root)
// gets as far as the owner check, so that is where it is tested.
TEST(StateLayout, AFolderOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a user that may chmod another user's folder";
    const test::TempDir dir{"pemu-remote-owner"};
    const std::string foreign = dir / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = create_private_dir_all(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "state path is not owned by this user");
    EXPECT_EQ(refused.error().kind, ErrorKind::permission_denied);

    const LayoutEnv env(std::nullopt, std::nullopt, std::nullopt, dir.path().string(),
                        std::nullopt);
    const std::string runtime = dir / ("pemu-remote-" + std::to_string(::getuid()));
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    auto layout = state_layout_at(dir / "state");
    ASSERT_TRUE(layout);
    EXPECT_EQ(session_paths(*layout, "s1").error().message, "state path is not owned by this user");
}

TEST(StateLayout, SessionPathsAreNamedByTheShortDigestInTheRuntimeFolder) {
    const test::TempDir dir{"pemu-remote-state"};
    const LayoutEnv env(dir / "state", std::nullopt, dir / "run", std::nullopt, std::nullopt);
    auto layout = state_layout();
    ASSERT_TRUE(layout);
    auto paths = session_paths(*layout, "Session-1");
    ASSERT_TRUE(paths) << paths.error().message;
    const std::string digest = sha256_hex("Session-1").substr(0, 32);
    EXPECT_EQ(paths->session_dir, dir / "state/sessions/Session-1");
    EXPECT_EQ(paths->socket, dir / ("run/pemu/" + digest + ".sock"));
    EXPECT_EQ(paths->launch_lock, dir / ("state/launch-locks/" + digest + ".lock"));
    EXPECT_EQ(paths->holder_lock, paths->session_dir + "/holder.lock");
    EXPECT_EQ(paths->session_json, paths->session_dir + "/session.json");
    EXPECT_EQ(paths->auth_sha256, paths->session_dir + "/auth.sha256");
    EXPECT_EQ(paths->output_log, paths->session_dir + "/output.log");
    EXPECT_EQ(paths->holder_log, paths->session_dir + "/holder.log");
    EXPECT_EQ(paths->holder_start, paths->session_dir + "/holder-start.json");
    EXPECT_EQ(test::mode_of(dir / "run/pemu"), 0700u);
    EXPECT_FALSE(fs::exists(paths->session_dir));

    // Ids that differ only in case never share a socket or a lock.
    auto other = session_paths(*layout, "session-1");
    ASSERT_TRUE(other);
    EXPECT_NE(other->socket, paths->socket);
    EXPECT_NE(other->launch_lock, paths->launch_lock);

    for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a/b"),
                                   std::string("a b"), std::string("caf\xc3\xa9")}) {
        auto refused = session_paths(*layout, bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message,
                  "identifier must be 1..=128 ASCII alphanumeric, '.', '_' or '-' bytes");
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
    }
    EXPECT_TRUE(session_paths(*layout, std::string(128, 'z')));
    // ".." passes the identifier rule; the folder path built from it then
    // fails wherever a folder is made of it.
    auto dots = session_paths(*layout, "..");
    ASSERT_TRUE(dots);
    EXPECT_EQ(create_private_dir_all(dots->session_dir).error().message,
              "state path must be absolute and normalized");
}

TEST(StateLayout, TheRuntimeFolderFallsBackWhenUnsetRelativeOrTooLong) {
    const test::TempDir dir{"pemu-remote-runtime"};
    const std::string uid = std::to_string(::getuid());
    const std::string fallback = dir / ("pemu-remote-" + uid);
    struct Case {
        std::optional<std::string> runtime;
        std::string expected;
    };
    const std::string long_base = "/" + std::string(56, 'r');  // + "/pemu" is 62 bytes
    const std::string fits = "/" + std::string(55, 'r');       // + "/pemu" is 61 bytes
    const std::vector<Case> cases{
        {std::nullopt, fallback}, {"relative/run", fallback},
        {"", fallback},           {long_base, fallback},
        {fits, fits + "/pemu"},   {"/run/user/1000", "/run/user/1000/pemu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const LayoutEnv env(std::nullopt, std::nullopt, c.runtime, dir.path().string(),
                            std::nullopt);
        EXPECT_EQ(runtime_dir(), c.expected);
    }
    // An empty TMPDIR means the default folder, as the daemon's attach
    // script reads it.
    const LayoutEnv empty_tmp(std::nullopt, std::nullopt, std::nullopt, "", std::nullopt);
    EXPECT_EQ(runtime_dir(), "/tmp/pemu-remote-" + uid);
    const LayoutEnv no_tmp(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(runtime_dir(), "/tmp/pemu-remote-" + uid);
}

TEST(StateFiles, SymbolicLinksAreRefusedWhereStateIsOpened) {
    const test::TempDir dir{"pemu-remote-files"};
    EXPECT_TRUE(reject_symlink(dir / "missing"));
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    auto dangling = reject_symlink(dir / "dangling");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message, "refusing to follow a symlink in remote state");
    EXPECT_EQ(dangling.error().kind, ErrorKind::permission_denied);
    EXPECT_FALSE(create_private_file(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    const test::Umask open_umask(0);
    auto fresh = create_new_private_file(dir / "fresh");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(test::mode_of(dir / "fresh"), 0600u);
    auto again = create_new_private_file(dir / "fresh");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::already_exists);

    test::write_file(dir / "old", "old content", 0600);
    ASSERT_TRUE(create_private_file(dir / "old"));
    EXPECT_EQ(test::file_bytes(dir / "old"), "");
}

TEST(StateFiles, TheInstallRootIsUnderTheHomeCacheFolder) {
    const EnvVar home("HOME", "/home/u");
    EXPECT_EQ(install_root().value(), "/home/u/.cache/pemu/bin/protocol-1");
    const EnvVar relative("HOME", "home/u");
    EXPECT_EQ(install_root().error().message, "state path must be absolute and normalized");
}

}  // namespace
}  // namespace pemu::remote
