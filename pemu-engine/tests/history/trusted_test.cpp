// Opening the agents' transcripts without trusting their paths: what is
// refused leaves no descriptor behind, and a Codex first line says which
// conversation a file holds.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pemu/engine/history/history.hpp"
#include "pemu/test/temp_dir.hpp"
#include "store_fixture.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;
using testing::codex_meta;
using testing::open_descriptors;
using testing::write_file;

// Checks which files may be opened as transcripts, which conversation an opened file is accepted
// for, and how working folders are compared and confined to a root. The TrustedStore tests share a
// fixture that writes one Claude Code transcript, one file of the same name outside the store and
// one Codex rollout, and each adds its own decoys. The two tests that refuse paths also count the
// process's open descriptors before and after. The last two tests need only a temporary folder.
const std::string claude_id = "0a1b2c3d-0000-4000-8000-00000000abcd";

// GoogleTest makes a new fixture object for each test, so links and decoys added by one test are
// not seen by the next.
class TrustedStore : public ::testing::Test {
  protected:
    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    pemu::test::TempDir dir{"pemu-trusted"};
    fs::path home = dir.path();
    fs::path projects = home / ".claude/projects";
    fs::path sessions = home / ".codex/sessions";

    void SetUp() override {
        write_file(projects / "-p" / (claude_id + ".jsonl"), "{\"type\":\"user\"}\n");
        // Has the same name as the good transcript, so only its place outside the store can be the
        // reason to refuse it.
        write_file(home / "outside" / (claude_id + ".jsonl"), "{}\n");
        write_file(sessions / "2026/01/02/rollout-x-c1.jsonl", codex_meta("c1", "/work/app"));
    }
};

TEST_F(TrustedStore, RefusesWhatItMayNotReadAndLeavesNothingOpen) {
    const fs::path good = projects / "-p" / (claude_id + ".jsonl");
    // Points at a file that may itself be opened, inside the same folder: a link as the last part
    // of the path is refused wherever it leads.
    fs::create_symlink(good, projects / "-p" / "link.jsonl");
    // A plain blocking open of a FIFO for reading waits until a writer appears. No writer ever
    // comes here, so such an open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((projects / "-p" / "fifo.jsonl").c_str(), 0600), 0);
    fs::create_directories(projects / "-p" / "folder.jsonl");
    write_file(projects / "-p" / "foreign.jsonl", "{}\n");
    // Giving a file to another user takes privileges, normally root; without them the assertion
    // ends the test here.
    ASSERT_EQ(::chown((projects / "-p" / "foreign.jsonl").c_str(), 65534, 65534), 0);
    // A linked project folder counts when it stays inside the store.
    fs::create_directory_symlink(projects / "-p", projects / "-inside");
    // The path runs through the store by name, but the linked folder resolves to a place outside
    // it.
    fs::create_directory_symlink(home / "outside", projects / "-outside");

    struct Case {
        fs::path path;
        bool opened;
    };
    const Case cases[] = {
        {good, true},
        {projects / "-inside" / (claude_id + ".jsonl"), true},
        {projects / "-p" / "link.jsonl", false},
        {projects / "-p" / "fifo.jsonl", false},
        {projects / "-p" / "folder.jsonl", false},
        {projects / "-p" / "foreign.jsonl", false},
        {projects / "-outside" / (claude_id + ".jsonl"), false},
        {home / "outside" / (claude_id + ".jsonl"), false},
        {projects / "-p" / "missing.jsonl", false},
    };
    // Counted after the decoys are in place, so that only the loop is measured. Listing the
    // descriptors opens one itself, but it does so in both counts and cancels out.
    const std::size_t before = open_descriptors();
    for (const Case& c : cases) {
        EXPECT_EQ(open_trusted_regular_file(projects, c.path).has_value(), c.opened) << c.path;
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TrustedStore, ValidatesTheConversationAFileHolds) {
    const fs::path claude = projects / "-p" / (claude_id + ".jsonl");
    const fs::path codex = sessions / "2026/01/02/rollout-x-c1.jsonl";
    // Both decoys really exist, so they are refused for their names and not because the file is
    // missing.
    write_file(projects / "-p" / (claude_id + ".JSONL"), "{}\n");
    write_file(projects / "-p" / (claude_id + ".jsonl.bak"), "{}\n");
    const proto::AgentAccountProfile codex_profile{"p", "P", "codex", std::nullopt,
                                                   (home / ".codex").string(), false, std::nullopt};
    // Has the same agent and config folder as codex_profile but also names "h1", which is enough
    // to refuse a file that the other profile accepts.
    const proto::AgentAccountProfile remote_profile{"r", "R", "codex", "h1",
                                                    (home / ".codex").string(), false, std::nullopt};
    struct Case {
        const char* what;
        const proto::AgentAccountProfile* profile;
        std::string provider;
        std::string id;
        std::optional<std::string> cwd;
        fs::path path;
        bool valid;
    };
    // Nearly every refused row changes one thing against an accepted one. The folder "/work//app/"
    // matches the recorded "/work/app" although neither exists on disk, so spelling alone must
    // settle it. The last three rows break the rules for ids: 129 bytes is one over the longest id
    // allowed.
    const Case cases[] = {
        {"claude", nullptr, "claude-code", claude_id, std::nullopt, claude, true},
        {"claude other id", nullptr, "claude-code", "other", std::nullopt, claude, false},
        {"claude case of extension", nullptr, "claude-code", claude_id, std::nullopt,
         projects / "-p" / (claude_id + ".JSONL"), false},
        {"claude further extension", nullptr, "claude-code", claude_id, std::nullopt,
         projects / "-p" / (claude_id + ".jsonl.bak"), false},
        {"codex profile for claude", &codex_profile, "claude-code", claude_id, std::nullopt, claude, false},
        {"codex", nullptr, "codex", "c1", std::nullopt, codex, true},
        {"codex same folder spelled differently", nullptr, "codex", "c1", "/work//app/", codex, true},
        {"codex other folder", nullptr, "codex", "c1", "/work/other", codex, false},
        {"codex other id", nullptr, "codex", "c2", std::nullopt, codex, false},
        {"codex profile", &codex_profile, "codex", "c1", std::nullopt, codex, true},
        {"remote profile", &remote_profile, "codex", "c1", std::nullopt, codex, false},
        {"other provider", nullptr, "gemini", "c1", std::nullopt, codex, false},
        {"id of 129 bytes", nullptr, "codex", std::string(129, 'c'), std::nullopt, codex, false},
        {"id with a dot", nullptr, "claude-code", "a.b", std::nullopt, claude, false},
        {"id with a slash", nullptr, "claude-code", "../x", std::nullopt, claude, false},
    };
    const std::size_t before = open_descriptors();
    for (const Case& c : cases) {
        auto found = validate_transcript_in(c.profile, home, c.provider, c.id, c.cwd, c.path);
        EXPECT_EQ(found.has_value(), c.valid) << c.what;
        if (found) {
            // The path comes back as it was given.
            EXPECT_EQ(found->path, c.path.string()) << c.what;
        }
    }
    // Each accepted result goes out of scope at the end of its pass, so even the valid rows must
    // leave no descriptor open.
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TrustedStore, ReadsTheCodexFirstLine) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<CodexMetadata> meta;
    };
    // The parent id sits deep inside the source object here, not beside the id as in the "parent
    // id" row.
    const std::string spawned =
        R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"root-1"}}})";
    // The parent and the sub-agent flag are read independently: c2 has both, c3 only the flag, c4
    // only the parent. The "root" row has a second line that must not matter. The padded line is
    // valid JSON of over 614400 bytes, so its length alone, past 524288, makes it fail.
    const Case cases[] = {
        {"root", codex_meta("c1", "/w") + "{}\n", CodexMetadata{"c1", "/w", std::nullopt, false}},
        {"no newline", R"({"type":"session_meta","payload":{"id":"c1","cwd":"/w"}})",
         CodexMetadata{"c1", "/w", std::nullopt, false}},
        {"spawned thread", codex_meta("c2", "/w", spawned), CodexMetadata{"c2", "/w", "root-1", true}},
        {"sub-agent word", codex_meta("c3", "/w", R"(,"source":"subagent")"),
         CodexMetadata{"c3", "/w", std::nullopt, true}},
        {"parent id", codex_meta("c4", "/w", R"(,"parent_thread_id":"p")"),
         CodexMetadata{"c4", "/w", "p", false}},
        {"empty cwd", codex_meta("c5", ""), std::nullopt},
        {"other record", R"({"type":"event_msg","payload":{"id":"c","cwd":"/w"}})" "\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"line over 512 KiB",
         R"({"type":"session_meta","payload":{"id":"c6","cwd":"/w","pad":")" +
             std::string(600 * 1024, 'x') + "\"}}\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path() / "meta.jsonl";
        write_file(path, c.text);
        // This opener takes no store root, so the file may lie directly in the temporary folder.
        // The descriptor is only lent to the reader, and fd has to outlive the call.
        auto fd = open_regular_readonly(path);
        ASSERT_TRUE(fd) << c.what;
        auto meta = codex_metadata_from(fd->get());
        // Has to be an ASSERT: the checks below dereference c.meta whenever meta is set, so a
        // mismatch must stop the test first.
        ASSERT_EQ(meta.has_value(), c.meta.has_value()) << c.what;
        if (meta) {
            EXPECT_EQ(meta->id, c.meta->id) << c.what;
            EXPECT_EQ(meta->cwd, c.meta->cwd) << c.what;
            EXPECT_EQ(meta->parent_thread_id, c.meta->parent_thread_id) << c.what;
            EXPECT_EQ(meta->subagent, c.meta->subagent) << c.what;
        }
    }
}

TEST(SameCwd, ComparesTextThenComponentsThenResolvedFolders) {
    const pemu::test::TempDir dir{"pemu-cwd"};
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    // Neither folder exists, so the match comes from the components, with doubled slashes, "." and
    // the final slash ignored.
    EXPECT_TRUE(same_cwd("/no/such/a/", "/no//such/./a"));
    EXPECT_FALSE(same_cwd("/no/such/a", "/no/such/b"));
    // Differs in text and in components; the two are equal only once the link is resolved.
    EXPECT_TRUE(same_cwd(dir.path() / "alias", dir.path() / "real"));
    EXPECT_FALSE(same_cwd(dir.path() / "alias", dir.path() / "gone"));
}

TEST(Confined, KeepsFoldersInsideTheRoot) {
    const pemu::test::TempDir dir{"pemu-confined"};
    fs::create_directories(dir.path() / "root/a");
    fs::create_directories(dir.path() / "else");
    fs::create_directory_symlink(dir.path() / "else", dir.path() / "root/out");
    fs::create_directories(dir.path() / "rootless");
    const fs::path root = dir.path() / "root";
    // The answer is the resolved path. The expected side is made canonical too, because the
    // temporary folder may itself be reached through a link.
    EXPECT_EQ(confined_dir(root, root / "a"), fs::canonical(root / "a"));
    EXPECT_EQ(confined_dir(root, root), fs::canonical(root));
    // Inside the root by name, but the link resolves to the folder "else" beside it.
    EXPECT_FALSE(confined_dir(root, root / "out"));
    EXPECT_FALSE(confined_dir(root, dir.path() / "rootless"));  // a prefix, not a component
    EXPECT_FALSE(confined_dir(root, root / "missing"));
}

}  // namespace
}  // namespace pemu::engine::history
