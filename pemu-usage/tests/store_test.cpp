/*
 * Runs whole scans over small transcript trees and checks the totals, the saved cache and the
 * refusals. Each scan opens a new TranscriptStore, so what one scan knows of an earlier one has to
 * come from the cache file. Tests therefore change files between scans and look at what is counted
 * again, kept or dropped. The hash of the bytes before an offset and the path comparisons are
 * tested on their own at the end.
 */
#include "pemu/usage/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

#include "pemu/test/temp_dir.hpp"
#include "pemu/test/utc_time.hpp"

namespace pemu::usage {
namespace {
namespace fs = std::filesystem;

// One complete line stamped with the current time. The id goes into both the message and the
// request, so equal ids mean the same response, and with the default input a total of 3000 means
// three responses.
std::string assistant(const std::string& id, std::int64_t input = 1000) {
    return R"({"type":"assistant","timestamp":")" + test::utc_stamp() + R"(","requestId":"r-)" + id +
           R"(","message":{"id":")" + id + R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":)" +
           std::to_string(input) +
           R"(,"output_tokens":500,"cache_read_input_tokens":200,"cache_creation_input_tokens":100}}})"
           "\n";
}

// total is the running input total. It has to change from one event to the next, or the parser
// takes the second for a repeat.
std::string codex_event(std::int64_t input, std::int64_t total) {
    return R"({"timestamp":")" + test::utc_stamp() +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":1},"total_token_usage":{"input_tokens":)" +
           std::to_string(total) + R"(,"cached_input_tokens":0,"output_tokens":0}}}})"
           "\n";
}

// Creates the file if needed. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next scan.
void append(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::int64_t total_input(const DetailMap& details) {
    std::int64_t sum = 0;
    for (const auto& [model, hours] : details) {
        for (const auto& [hour, d] : hours) sum += d.tokens.input;
    }
    return sum;
}

struct Fixture : ::testing::Test {
    // Declared first, because the paths below are built from it.
    test::TempDir dir{"pemu-usage-store"};
    std::string claude = dir / "claude";
    std::string codex = dir / "codex";
    std::string cache = dir / "transcripts.json";
    Fixture() {
        fs::create_directories(claude + "/p");
        fs::create_directories(codex + "/2026");
    }
    std::vector<UsageRoot> roots() const { return {{claude, Provider::claude}, {codex, Provider::codex}}; }
    Result<ScanOutcome> scan(const WalkLimits& limits = {}) {
        // The store lasts for one refresh only, as if the program had been restarted between
        // scans.
        auto store = TranscriptStore::open(roots(), cache);
        return store.refresh(limits);
    }
    // Gives -1 on a failed scan, which no expected total matches.
    std::int64_t claude_input() {
        auto outcome = scan();
        EXPECT_TRUE(outcome) << outcome.error().message;
        return outcome ? total_input(outcome->details.claude) : -1;
    }
};

TEST_F(Fixture, AppendedLinesCountOnceAndCopiesAcrossFilesOnce) {
    const std::string a = claude + "/p/a.jsonl";
    append(a, assistant("m1") + assistant("m2"));
    fs::copy_file(a, claude + "/p/b.jsonl");
    // The copy holds the same two responses, so the total is 2000 and not 4000.
    EXPECT_EQ(claude_input(), 2000);
    // A last line without its newline waits for it.
    std::string third = assistant("m3");
    third.pop_back();
    append(a, third);
    EXPECT_EQ(claude_input(), 2000);
    append(a, "\n");
    EXPECT_EQ(claude_input(), 3000);
    const auto saved = load_usage_cache(cache);
    ASSERT_EQ(saved.files.count(a), 1u);
    // The offset reaches the end only because every line is now complete.
    EXPECT_EQ(saved.files.at(a).offset, fs::file_size(a));
    EXPECT_EQ(saved.files.at(a).size, fs::file_size(a));
}

TEST_F(Fixture, ARewrittenFileIsRecountedFromItsStart) {
    const std::string a = claude + "/p/a.jsonl";
    append(a, assistant("m1") + assistant("m2"));
    EXPECT_EQ(claude_input(), 2000);
    // A new file under the old name (a new inode), longer than the old one.
    const std::string replaced = claude + "/p/new";
    test::write_file(replaced, assistant("m7", 3000) + assistant("m8", 3000) + assistant("m9", 3000));
    fs::rename(replaced, a);
    // The size grew, as it would after an append, so size alone can't tell; reading on from the
    // old offset would miss the new file's beginning.
    EXPECT_EQ(claude_input(), 9000);
    // The same file rewritten in place to a longer text whose bytes before
    // the old offset differ: the tail hash tells, and the old counts go.
    const auto offset = fs::file_size(a);
    std::string text = assistant("m4", 4000) + assistant("m5", 4000) + assistant("m6", 4000) + assistant("m0", 4000);
    // If the text were not longer, the smaller size would give the rewrite away and the tail hash
    // would go untested.
    ASSERT_GT(text.size(), offset);
    // Opening for both input and output neither truncates nor replaces the file, so the inode
    // stays the same.
    std::ofstream(a, std::ios::binary | std::ios::in | std::ios::out) << text;
    EXPECT_EQ(claude_input(), 16000);
}

TEST_F(Fixture, AShrunkClaudeFileRebuildsEveryClaudeTotalOnce) {
    const std::string a = claude + "/p/a.jsonl";
    const std::string b = claude + "/p/b.jsonl";
    append(a, assistant("m1") + assistant("m2"));
    append(b, assistant("m1") + assistant("m3"));  // m1 copied from a
    EXPECT_EQ(claude_input(), 3000);
    test::write_file(a, assistant("m1"));  // below its offset
    // m1 is now in both files and m3 in b. Whichever file m1 was counted for, it has to count once
    // after the rebuild: 1000 + 1000.
    EXPECT_EQ(claude_input(), 2000);
    const auto cache_now = load_usage_cache(cache);
    std::size_t hashes = 0;
    for (const auto& [hour, list] : cache_now.seen) hashes += list.size();
    // The hash of m2 is gone along with its line; left behind, it would hide m2 if it came back.
    EXPECT_EQ(hashes, 2u);
    // Another scan, now from the rebuilt cache, must not add anything.
    EXPECT_EQ(claude_input(), 2000);
}

TEST_F(Fixture, DeletedFilesLeaveTheTotals) {
    append(claude + "/p/a.jsonl", assistant("m1"));
    append(claude + "/p/b.jsonl", assistant("m2"));
    append(codex + "/2026/x.jsonl", codex_event(5, 5));
    append(codex + "/2026/y.jsonl", codex_event(7, 7));
    auto first = scan();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(total_input(first->details.codex), 12);
    fs::remove(claude + "/p/a.jsonl");
    fs::remove(codex + "/2026/x.jsonl");
    auto second = scan();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(total_input(second->details.claude), 1000);
    EXPECT_EQ(total_input(second->details.codex), 7);
    // One Claude and one Codex file are left; the entries of the deleted ones are dropped from the
    // cache.
    EXPECT_EQ(load_usage_cache(cache).files.size(), 2u);
}

TEST_F(Fixture, TruncatedCodexFileIsReadAgainKeepingItsModelOnAppend) {
    const std::string x = codex + "/2026/x.jsonl";
    append(x, R"({"type":"turn_context","payload":{"model":"gpt-5"}})" "\n" + codex_event(5, 5));
    ASSERT_TRUE(scan());
    // The running total goes on from 5 to 11, as 6 more tokens would make it.
    append(x, codex_event(6, 11));
    auto grown = scan();
    ASSERT_TRUE(grown);
    // The model was seen in the first scan and kept with the file.
    EXPECT_EQ(grown->details.codex.at("gpt-5").begin()->second.tokens.input, 11);
    // The new text has no turn_context, so the remembered model must go with the old contents, and
    // the 3 tokens may not land under gpt-5.
    test::write_file(x, codex_event(3, 3));
    auto truncated = scan();
    ASSERT_TRUE(truncated);
    EXPECT_EQ(total_input(truncated->details.codex), 3);
    EXPECT_EQ(truncated->details.codex.count("gpt-5"), 0u);
}

TEST_F(Fixture, WalkRefusesWhatIsOverBudgetBeforeParsing) {
    append(claude + "/p/a.jsonl", assistant("m1"));
    ASSERT_TRUE(scan());
    const std::string before = test::file_bytes(cache);
    append(claude + "/p/a.jsonl", assistant("m2"));
    const std::string big = claude + "/p/big.jsonl";
    test::write_file(big, "");
    // Growing the file this way fills it with zero bytes without writing 256 MiB from the test.
    fs::resize_file(big, 268435456);
    EXPECT_TRUE(scan(WalkLimits{}));  // exactly the limit passes
    fs::resize_file(big, 268435457);
    // The scan at the limit has taken in m2 and saved. The failing scans below are measured
    // against this document.
    const std::string accepted = test::file_bytes(cache);
    struct Case {
        const char* name;
        WalkLimits limits;
        const char* message;
    };
    WalkLimits few_entries;
    // There are four entries below the two roots: p, a.jsonl, big.jsonl and 2026.
    few_entries.entries = 3;
    WalkLimits shallow;
    // The transcripts lie two levels below their root.
    shallow.depth = 1;
    // big.jsonl stays one byte too large in all three cases, so the last two also show that the
    // scan limit is reported ahead of the size limit.
    const Case cases[] = {
        {"file over its budget", WalkLimits{}, "remote usage transcript size limit exceeded"},
        {"entries", few_entries, "remote usage scan limit exceeded"},
        {"depth", shallow, "remote usage scan limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = scan(c.limits);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.message);
        EXPECT_EQ(failed.error().kind, platform::ErrorKind::other);
        EXPECT_EQ(test::file_bytes(cache), accepted);
    }
    // Shows that the accepted scan did write, so the comparisons above were not made with the
    // first document.
    EXPECT_NE(accepted, before);
}

TEST_F(Fixture, LinksHiddenAndForeignFiles) {
    append(claude + "/p/.x.jsonl", assistant("h1"));
    append(claude + "/p/a.json", assistant("h2"));
    append(claude + "/p/a.JSONL", assistant("h3"));
    fs::create_directories(claude + "/.hidden");
    append(claude + "/.hidden/a.jsonl", assistant("h4"));
    // A leading dot on a file or directory, another extension and an upper-case extension are each
    // passed over without an error.
    EXPECT_EQ(claude_input(), 0);
    // A link is not passed over like the files above: it fails the whole scan, even though it
    // points inside the same root.
    fs::create_symlink(claude + "/p", claude + "/link");
    auto linked = scan();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "remote usage history contains a symlink");
    fs::remove(claude + "/link");
    // A root that does not exist is simply empty.
    fs::remove_all(codex);
    EXPECT_EQ(claude_input(), 0);
}

TEST_F(Fixture, OldTranscriptsAreNotRead) {
    const std::string old = claude + "/p/old.jsonl";
    append(old, assistant("m1"));
    // The line itself carries the current time, so only the file's modification time can keep it
    // out.
    const std::time_t long_ago = std::time(nullptr) - 182 * 86400;
    const timeval times[2] = {{long_ago, 0}, {long_ago, 0}};
    ASSERT_EQ(::utimes(old.c_str(), times), 0);
    EXPECT_EQ(claude_input(), 0);
    EXPECT_TRUE(load_usage_cache(cache).files.empty());
}

TEST_F(Fixture, UnchangedFilesAreNotWrittenAgain) {
    append(claude + "/p/a.jsonl", assistant("m1"));
    ASSERT_TRUE(scan());
    const auto stamp = fs::last_write_time(cache);
    ::chmod(cache.c_str(), 0400);  // a rewrite would replace the file
    const auto before = test::file_bytes(cache);
    auto again = scan();
    ASSERT_TRUE(again);
    // Four signs that nothing was saved: the flag, the modification time, the mode and the bytes.
    // A save would leave mode 0600 and not 0400.
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(fs::last_write_time(cache), stamp);
    EXPECT_EQ(test::mode_of(cache), 0400);
    EXPECT_EQ(test::file_bytes(cache), before);
}

TEST(TailHash, BeforeTheOffset) {
    const test::TempDir dir;
    const std::string path = dir / "f";
    const std::string bytes(5000, 'q');
    test::write_file(path, bytes + "z");
    // Offset 0 has its own value of 0, which differs from the hash of empty input.
    EXPECT_EQ(tail_hash(path, 0), 0u);
    // At most the 4096 bytes before the offset are hashed: 5000 - 904 = 4096. The "z" after it
    // plays no part, so appending does not change the hash.
    EXPECT_EQ(tail_hash(path, 5000), fnv1a_64(bytes.substr(904)));
    EXPECT_EQ(tail_hash(path, 3), fnv1a_64("qqq"));
    // The file has 5001 bytes, so this offset lies past its end and there is no hash.
    EXPECT_FALSE(tail_hash(path, 6000));
}

TEST(Paths, ComponentOrderAndPrefix) {
    // Compared as plain text, "/a-b" would come first, since '-' sorts before '/'. By component,
    // "a" is a prefix of "a-b" and comes first.
    EXPECT_TRUE(path_less("/a/b", "/a-b"));
    EXPECT_FALSE(path_less("/a-b", "/a/b"));
    EXPECT_TRUE(path_less("/a", "/a/b"));
    EXPECT_TRUE(path_under("/a/b/c", "/a/b"));
    // A path counts as under itself, and a trailing slash makes no difference.
    EXPECT_TRUE(path_under("/a/b", "/a/b/"));
    // A shared beginning is not enough; it has to end at a component boundary.
    EXPECT_FALSE(path_under("/a/bc", "/a/b"));
}

}  // namespace
}  // namespace pemu::usage
