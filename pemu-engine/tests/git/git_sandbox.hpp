#pragma once

// Real repositories for the git area's tests: a private HOME whose
// configuration names a committer, and shell steps run in a folder that must
// succeed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::git::testing {

class GitSandbox {
  public:
    GitSandbox()
        : dir_("pemu-git"),
          home_("HOME", (dir_.path() / "home").string()),
          no_system_("GIT_CONFIG_NOSYSTEM", "1"),
          no_global_("GIT_CONFIG_GLOBAL", nullptr),
          no_git_dir_("GIT_DIR", nullptr) {
        std::filesystem::create_directories(dir_.path() / "home");
        pemu::test::write_file(dir_.path() / "home/.gitconfig",
                               "[user]\n\tname = Test\n\temail = test@example.com\n"
                               "[init]\n\tdefaultBranch = main\n");
    }

    std::filesystem::path root() const { return dir_.path(); }
    std::string home() const { return (dir_.path() / "home").string(); }
    std::string path(const std::string& leaf) const { return (dir_.path() / leaf).string(); }

    // Runs `script` with /bin/sh in `folder`; a failing step fails the test.
    std::string sh(const std::string& folder, const std::string& script) const {
        auto run = pemu::test::run_shell_split("cd '" + folder + "' && { " + script + "\n}");
        EXPECT_EQ(run.status, 0) << script << "\n" << run.err;
        return run.out;
    }

    // A repository with one commit on main holding "a.txt".
    std::string make_repo(const std::string& leaf) const {
        const std::string repo = path(leaf);
        std::filesystem::create_directories(repo);
        sh(repo,
           "git init -q -b main && printf 'one\\ntwo\\n' > a.txt && git add a.txt && "
           "git commit -q -m first");
        return repo;
    }

  private:
    pemu::test::TempDir dir_;
    pemu::test::EnvVar home_;
    pemu::test::EnvVar no_system_;
    pemu::test::EnvVar no_global_;
    pemu::test::EnvVar no_git_dir_;
};

}  // namespace pemu::engine::git::testing
