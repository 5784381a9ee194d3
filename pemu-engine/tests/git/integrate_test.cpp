// Integration on real repositories: a main checkout as the target and a
// linked worktree on "feat" as the source. Every refusal and every stopped
// attempt must leave the target's HEAD and status exactly as they were.

#include "pemu/engine/git/integrate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "git_sandbox.hpp"
#include "pemu/engine/git/git.hpp"

namespace pemu::engine::git {
namespace {

using proto::IntegrateStrategy;
using testing::GitSandbox;

// Members are initialised in the order written, so box must stay first: target calls into it, and
// source is only a path until the constructor puts a worktree there.
struct Pair {
    GitSandbox box;
    std::string target = box.make_repo("repo");
    std::string source = box.path("repo-feat");

    // The new branch starts at the target's first commit, so feat and main are level until a test
    // commits. Linked worktrees share one set of refs and objects, which lets the target name feat
    // without a fetch.
    Pair() { box.sh(target, "git worktree add -q -b feat '" + source + "'"); }

    std::string head() const { return trimmed(box.sh(target, "git rev-parse HEAD")); }
    std::string status() const { return box.sh(target, "git status --porcelain"); }
    // The file name doubles as the commit subject, which the log checks rely on. Both strings go
    // into the shell command as they are, and text is a printf format, so keep them to plain words
    // without quotes, blanks or percent signs.
    void commit(const std::string& folder, const std::string& file, const std::string& text) const {
        box.sh(folder, "printf '" + text + "\\n' > " + file + " && git add " + file +
                           " && git commit -q -m " + file);
    }
    // Cuts the line end git prints, so that head() can be compared with the bare commit id in a
    // result.
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
};

TEST(Integrate, EachStrategyBringsTheCommitsIn) {
    for (IntegrateStrategy strategy :
         {IntegrateStrategy::merge, IntegrateStrategy::squash, IntegrateStrategy::cherry_pick}) {
        // Each strategy moves main, so each one needs its own fresh repositories.
        Pair p;
        p.commit(p.source, "b.txt", "b");
        p.commit(p.source, "c.txt", "c");
        auto r = integrate(p.target, p.source, "feat", strategy, std::nullopt);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->integrated);
        // The count is of source commits brought in, not of commits made: squash also reports 2
        // though it adds one.
        EXPECT_EQ(r->commits, 2u);
        EXPECT_EQ(r->source_branch, "feat");
        EXPECT_EQ(r->target_cwd, p.target);
        EXPECT_EQ(r->head, p.head());
        EXPECT_FALSE(r->note);
        EXPECT_EQ(p.status(), "");
        EXPECT_EQ(p.box.sh(p.target, "cat b.txt c.txt"), "b\nc\n");
        // Following first parents hides b.txt and c.txt behind a merge, so merge and squash show
        // the same two subjects; the count of merge commits below tells a real merge apart.
        const std::string subjects = p.box.sh(p.target, "git log --first-parent --format=%s main");
        switch (strategy) {
            case IntegrateStrategy::merge:  // a fast-forward was possible; a merge commit is made
                                            // anyway
                EXPECT_EQ(subjects, "Integrate feat\nfirst\n");
                EXPECT_EQ(p.box.sh(p.target, "git rev-list --count --merges HEAD"), "1\n");
                break;
            case IntegrateStrategy::squash:
                EXPECT_EQ(subjects, "Integrate feat\nfirst\n");
                break;
            case IntegrateStrategy::cherry_pick:
                // Picked commits keep their own subjects, newest first, and no "Integrate feat"
                // commit is added.
                EXPECT_EQ(subjects, "c.txt\nb.txt\nfirst\n");
                break;
        }
    }
}

TEST(Integrate, TheGivenMessageNamesTheCommit) {
    Pair p;
    p.commit(p.source, "b.txt", "b");
    // The last argument replaces the default subject "Integrate feat", which the strategies test
    // gets by passing std::nullopt.
    auto r = integrate(p.target, p.source, "feat", IntegrateStrategy::squash, "Bring in b");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(p.box.sh(p.target, "git log -1 --format=%s"), "Bring in b\n");
}

TEST(Integrate, NothingNewIsAlreadyUpToDate) {
    Pair p;
    const std::string before = p.head();
    auto r = integrate(p.target, p.source, "feat", IntegrateStrategy::merge, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    // Having nothing to bring in counts as success: integrated is true with 0 commits, and only
    // the note tells it from a real integration.
    EXPECT_TRUE(r->integrated);
    EXPECT_EQ(r->commits, 0u);
    EXPECT_EQ(r->note, "already up to date");
    EXPECT_EQ(r->head, before);
    EXPECT_EQ(p.head(), before);
}

TEST(Integrate, ConflictsAreReportedAndUndoneForEveryStrategy) {
    for (IntegrateStrategy strategy :
         {IntegrateStrategy::merge, IntegrateStrategy::squash, IntegrateStrategy::cherry_pick}) {
        Pair p;
        // ok.txt applies without trouble, so the undo must also take back a change that had no
        // conflict. a.txt is rewritten on both sides from the same first commit, which forces the
        // conflict.
        p.commit(p.source, "ok.txt", "fine");
        p.commit(p.source, "a.txt", "theirs");
        p.commit(p.target, "a.txt", "ours");
        // An untracked file shows up in the status, so the comparison below also proves that the
        // undo leaves it in place.
        p.box.sh(p.target, "echo scratch > untracked.txt");
        const std::string head = p.head();
        const std::string status = p.status();
        auto r = integrate(p.target, p.source, "feat", strategy, std::nullopt);
        // A conflict is a result, not an error: the call succeeds with integrated false, the paths
        // listed and no head.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(r->integrated);
        EXPECT_EQ(r->conflicts, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(r->note, std::string(conflict_note_text));
        EXPECT_FALSE(r->head);
        EXPECT_EQ(p.head(), head);
        EXPECT_EQ(p.status(), status);
        EXPECT_TRUE(unmerged_paths(p.target).empty());
    }
}

TEST(Integrate, RefusalsChangeNothing) {
    // An empty setup string means that side stays unchanged. The message is only the required
    // start of the error.
    struct Case {
        const char* name;
        const char* setup_target;
        const char* setup_source;
        const char* branch;
        std::string_view message;
    };
    // "main" is refused because the target itself has it checked out. In "fe\x01t" the escape ends
    // before the t, which is no hex digit, so the name holds the single byte 1.
    const Case cases[] = {
        {"dirty source", "", "echo x >> a.txt", "feat", source_dirty_text},
        {"dirty target", "echo x >> a.txt", "", "feat", target_dirty_text},
        {"target on the branch", "", "", "main", target_on_source_text},
        {"dash branch", "", "", "-feat", no_integrable_branch_text},
        {"control character", "", "", "fe\x01t", no_integrable_branch_text},
        {"bad ref", "", "", "fe..at",
         "git check-ref-format failed: fatal: 'fe..at' is not a valid branch name"},
        {"unknown branch", "", "", "nosuch",
         "git rev-list failed: fatal: ambiguous argument 'HEAD..nosuch': unknown revision or path "
         "not in the working tree."},
    };
    for (const Case& c : cases) {
        Pair p;
        // With a commit waiting on feat, a refusal can't be confused with having nothing to
        // integrate.
        p.commit(p.source, "b.txt", "b");
        if (*c.setup_source) p.box.sh(p.source, c.setup_source);
        if (*c.setup_target) p.box.sh(p.target, c.setup_target);
        // Taken after the setup, so a deliberate edit in the target is part of the state that must
        // survive.
        const std::string head = p.head();
        const std::string status = p.status();
        auto r = integrate(p.target, p.source, c.branch, IntegrateStrategy::merge, std::nullopt);
        ASSERT_FALSE(r) << c.name;
        // Comparing just the prefix leaves out whatever git prints after the quoted words.
        EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(p.head(), head) << c.name;
        EXPECT_EQ(p.status(), status) << c.name;
    }
}

TEST(Integrate, AnUntrackedFileInTheTargetDoesNotBlock) {
    Pair p;
    p.commit(p.source, "b.txt", "b");
    p.box.sh(p.target, "echo scratch > notes.txt");
    auto r = integrate(p.target, p.source, "feat", IntegrateStrategy::merge, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->integrated);
}

TEST(Integrate, CherryPickLeavesMergeCommitsOut) {
    Pair p;
    // Builds four commits that main lacks: side, b.txt, the merge of the two lines, and c.txt.
    // Only the three ordinary ones can appear in the target's log.
    p.box.sh(p.source,
             "git checkout -q -b side && printf 's\\n' > s.txt && git add s.txt && git commit -q "
             "-m side && git checkout -q feat");
    p.commit(p.source, "b.txt", "b");
    p.box.sh(p.source, "git merge -q --no-ff -m 'merge side' side");
    p.commit(p.source, "c.txt", "c");
    auto r = integrate(p.target, p.source, "feat", IntegrateStrategy::cherry_pick, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->integrated);
    EXPECT_EQ(r->commits, 4u);  // the merge commit is counted, not picked
    EXPECT_EQ(p.box.sh(p.target, "git log --format=%s"), "c.txt\nb.txt\nside\nfirst\n");
}

TEST(Integrate, AnEmptySquashFailsWithGitsWordsAndIsReset) {
    Pair p;
    p.commit(p.source, "b.txt", "b");
    // The same change, made separately under another message.
    p.box.sh(p.target, "printf 'b\\n' > b.txt && git add b.txt && git commit -q -m 'b again'");
    const std::string head = p.head();
    auto r = integrate(p.target, p.source, "feat", IntegrateStrategy::squash, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("git commit failed: ", 0), 0u) << r.error().message;
    // Some text must follow the prefix; its wording is git's and is not fixed here.
    EXPECT_GT(r.error().message.size(), std::string_view("git commit failed: ").size());
    EXPECT_EQ(p.head(), head);
    EXPECT_EQ(p.status(), "");
}

}  // namespace
}  // namespace pemu::engine::git
