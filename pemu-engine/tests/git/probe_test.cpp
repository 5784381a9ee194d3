// engine-probe's git commands, as the acceptance checks use them from a shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git_sandbox.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

// The test starts this program as a separate process, so it must be built before the test runs.
const std::string probe = pemu::test::binary_dir() + "/pemu-engine/probe/engine-probe";

TEST(EngineProbeGit, CreateListAndDiff) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // The probe reports paths with symbolic links resolved, and the temporary folder may lie
    // behind one.
    const std::string top = fs::canonical(repo).string();

    auto made = pemu::test::run_shell_split(probe + " worktree-create '" + repo + "'");
    ASSERT_EQ(made.status, 0) << made.err;
    auto info = record::read_text<proto::WorktreeInfo>(made.out);
    ASSERT_TRUE(info) << made.out;
    ASSERT_TRUE(info->branch);
    // Without --branch the name is generated, so only its prefix can be checked.
    EXPECT_EQ(info->branch->rfind("pemutal/", 0), 0u);

    auto named = pemu::test::run_shell_split(probe + " worktree-create '" + repo +
                                             "' --branch Topic/One --base main");
    ASSERT_EQ(named.status, 0) << named.err;

    auto listed = pemu::test::run_shell_split(probe + " worktree-list '" + repo + "'");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto list = record::read_text<std::vector<proto::WorktreeInfo>>(listed.out);
    ASSERT_TRUE(list) << listed.out;
    // The main checkout and the two worktrees just made. The second entry must equal the record
    // printed on creation, so both commands describe a worktree alike.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].path, top);
    EXPECT_EQ((*list)[1], *info);
    EXPECT_EQ((*list)[2].path, top + "-topic-one");

    // One tracked edit and one untracked file. Finding "+new" below shows that the patch covers
    // untracked files too, which a plain git diff leaves out.
    box.sh(info->path, "echo new > new.txt && echo more >> a.txt");
    auto diffed = pemu::test::run_shell_split(probe + " diff '" + info->path + "' head");
    ASSERT_EQ(diffed.status, 0) << diffed.err;
    auto result = record::read_text<proto::SessionReadDiffResult>(diffed.out);
    ASSERT_TRUE(result) << diffed.out;
    EXPECT_EQ(result->base_ref, "HEAD");
    EXPECT_EQ(result->repo_root, info->path);
    const std::string patch(result->patch.begin(), result->patch.end());
    EXPECT_NE(patch.find("+more"), std::string::npos);
    EXPECT_NE(patch.find("+new"), std::string::npos);

    auto refused =
        pemu::test::run_shell_split(probe + " worktree-create '" + repo + "' --branch -x");
    // A refused name gives status 1 and the bare rule text on standard error; the leading dash in
    // "-x" breaks the rule.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "worktree branch, base and directory must be nonempty and contain no control "
              "characters or leading dash\n");
}

}  // namespace
}  // namespace pemu::engine::git
