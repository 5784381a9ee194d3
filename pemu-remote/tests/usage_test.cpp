// The usage command as the daemon runs it: the built program with a
// temporary HOME, bash as the login shell, and small transcripts in the
// agents' own JSON Lines forms.

#include "pemu/remote/usage.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/test/utc_time.hpp"
#include "remote_program.hpp"

namespace pemu::remote::testing {
namespace {
namespace fs = std::filesystem;

// Both the message id and the request id come from `id`, so calling this twice with one id gives
// two records of the same response. The words "secret words" are there so that tests can search
// the output and the cache for leaked text.
std::string assistant(const std::string& id) {
    return R"({"type":"assistant","timestamp":")" + test::utc_stamp() + R"(","requestId":"req-)" + id +
           R"(","message":{"id":")" + id +
           R"(","model":"claude-sonnet-4-5","role":"assistant","content":[{"type":"text","text":"secret words"}],)"
           R"("usage":{"input_tokens":1000,"output_tokens":500,"cache_read_input_tokens":200,)"
           R"("cache_creation_input_tokens":100}}})"
           "\n";
}

// `input` and `output` fill the usage of the last turn, while `total` fills only the running input
// total. A test can therefore repeat a report exactly, or move the total on to mark a new one.
std::string token_count(std::int64_t input, std::int64_t output, std::int64_t total) {
    return R"({"timestamp":")" + test::utc_stamp() +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(output) +
           R"(},"total_token_usage":{"input_tokens":)" + std::to_string(total) +
           R"(,"cached_input_tokens":0,"output_tokens":0}}}})"
           "\n";
}

// Empty `bytes` still create the file. The stream is a temporary, so it is flushed and closed
// before the next statement can start the program.
void append(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Every run is a new process, so what one run leaves for the next lives in files under `state_`.
// Tests age or damage those files between runs.
class UsageCommand : public ::testing::Test {
  protected:
    // Must stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed last.
    test::TempDir dir_{"pemu-usage-cli"};
    std::string home_ = dir_ / "home";
    std::string state_ = dir_ / "state";
    std::string usage_dir_ = state_ + "/usage-v1";
    std::string cache_ = usage_dir_ + "/transcripts.json";

    // Only the home is made here. The state directory stays absent so that a test can tell whether
    // a run created it.
    void SetUp() override { fs::create_directories(home_); }

    ProgramRun usage(const std::string& request = "{}", std::optional<std::string> home = std::nullopt) {
        ProgramSpec spec;
        spec.args = {"usage"};
        spec.input = request;
        spec.env = std::map<std::string, std::string>{
            {"HOME", home.value_or(home_)}, {"PEMU_REMOTE_STATE_DIR", state_}, {"PATH", "/usr/bin:/bin"}};
        return run_program(spec);
    }
    // Uses EXPECT because ASSERT needs a function returning void. If the output cannot be read,
    // callers get an empty result and fail on their own checks.
    proto::TranscriptUsageResult result_of(const ProgramRun& run) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with('\n'));
        // The first newline must also be the last byte, which means exactly one line. For empty
        // output both sides equal npos, so the check above is the one that catches it.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
        auto read = record::read_bytes<proto::TranscriptUsageResult>(run.out);
        EXPECT_TRUE(read) << run.out;
        return read ? *read : proto::TranscriptUsageResult{};
    }
};

TEST_F(UsageCommand, CountsEachResponseOnceAcrossFilesAndRuns) {
    const std::string a = home_ + "/.claude/projects/p/a.jsonl";
    append(a, assistant("msg-1") + assistant("msg-2"));
    // The copy repeats both ids under another path. Four records then stand for two responses, so
    // the input below is 2000 and not 4000.
    fs::copy_file(a, home_ + "/.claude/projects/p/b.jsonl");
    const auto first_run = usage();
    const auto first = result_of(first_run);
    ASSERT_EQ(first.buckets.size(), 1u);
    const auto& b = first.buckets[0];
    EXPECT_EQ(b.provider, "claude");
    EXPECT_EQ(b.model, "claude-sonnet-4-5");
    EXPECT_EQ(b.day, first.collected_at / 86400);
    EXPECT_EQ(b.input, 2000);
    EXPECT_EQ(b.output, 1000);
    EXPECT_EQ(b.cache_read, 400);
    EXPECT_EQ(b.cache_write, 200);
    EXPECT_EQ(b.priced_tokens, 3600);
    // Per million tokens at 3 for input, 15 for output, 0.30 for cache reads and 3.75 for cache
    // writes: 6000 + 15000 + 120 + 750 = 21870, or 0.02187 dollars.
    EXPECT_NEAR(b.estimated_usd, 0.02187, 1e-12);
    // 400 cached tokens cost 0.30 per million instead of 3, which saves 400 * 2.70 / 1e6 =
    // 0.00108.
    EXPECT_NEAR(b.read_savings_usd, 0.00108, 1e-12);
    // Only counts, model names and days leave the host.
    EXPECT_EQ(first_run.out.find("secret"), std::string::npos);
    EXPECT_EQ(first_run.out.find("msg-1"), std::string::npos);

    // Growing a file that was already scanned must add just the new response: 2000 + 1000 = 3000,
    // with the copies in b.jsonl still not counted.
    append(a, assistant("msg-3"));
    const auto second = result_of(usage());
    ASSERT_EQ(second.buckets.size(), 1u);
    EXPECT_EQ(second.buckets[0].input, 3000);
    EXPECT_EQ(second.source_id, first.source_id);

    EXPECT_EQ(test::mode_of(usage_dir_), 0700);
    for (const char* name : {"transcripts.json", "source-id", "scan.lock", "login-environment.json"}) {
        EXPECT_EQ(test::mode_of(usage_dir_ + "/" + name), 0600) << name;
    }
    const auto cache = record::read_bytes<pemu::usage::UsageCacheFile>(test::file_bytes(cache_));
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->files.count(a), 1u);
    // The cache is keyed by transcript path, and its offset reaches the end of the file only if
    // the line appended for the second run was consumed too.
    EXPECT_EQ(cache->files.at(a).offset, fs::file_size(a));
    EXPECT_EQ(test::file_bytes(cache_).find("secret"), std::string::npos);
}

TEST_F(UsageCommand, CodexRepeatsAndUnknownModel) {
    const std::string x = home_ + "/.codex/sessions/2026/01/rollout.jsonl";
    // The first report comes before any turn_context, so it has no model to be charged to. The
    // last two are identical, total included, and count once: 100 input tokens, not 200.
    append(x, token_count(3, 1, 3) + R"({"type":"turn_context","payload":{"model":"gpt-5","cwd":"/w"}})" "\n" +
                  token_count(100, 10, 103) + token_count(100, 10, 103));
    const auto r = result_of(usage());
    ASSERT_EQ(r.buckets.size(), 2u);
    EXPECT_EQ(r.buckets[0].provider, "codex");
    EXPECT_EQ(r.buckets[0].model, "Unknown model");
    EXPECT_EQ(r.buckets[0].input, 3);
    // An unknown model keeps its token counts but has no price, so the cost is exactly zero and
    // none of its tokens count as priced.
    EXPECT_EQ(r.buckets[0].estimated_usd, 0.0);
    EXPECT_EQ(r.buckets[0].priced_tokens, 0);
    EXPECT_EQ(r.buckets[1].model, "gpt-5");
    EXPECT_EQ(r.buckets[1].input, 100);
    EXPECT_EQ(r.buckets[1].output, 10);
    EXPECT_NEAR(r.buckets[1].estimated_usd, (100 * 1.25 + 10 * 10.0) / 1e6, 1e-15);
}

TEST_F(UsageCommand, DaysAreUtcWhateverTheTimeZone) {
    const std::int64_t today = std::time(nullptr) / 86400;
    const auto at = [](std::int64_t seconds) {
        const std::time_t t = seconds;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(text);
    };
    std::string lines;
    // The two instants are 23:59 yesterday and 00:01 today in UTC. In the zone set below, 14 hours
    // ahead, they are 13:59 and 14:01 of one day, so grouping by local day would give a single
    // bucket.
    for (const auto& [id, seconds] : {std::pair{"late", today * 86400 - 60}, std::pair{"early", today * 86400 + 60}}) {
        lines += R"({"type":"assistant","timestamp":")" + at(seconds) + R"(","requestId":"r","message":{"id":")" +
                 std::string(id) + R"(","model":"claude-haiku-4-5","usage":{"input_tokens":1,"output_tokens":1}}})"
                 "\n";
    }
    append(home_ + "/.claude/projects/p/a.jsonl", lines);
    ProgramSpec spec;
    spec.args = {"usage"};
    spec.input = "{}";
    spec.env = std::map<std::string, std::string>{
        {"HOME", home_}, {"PEMU_REMOTE_STATE_DIR", state_}, {"PATH", "/usr/bin:/bin"}, {"TZ", "Pacific/Kiritimati"}};
    const auto r = result_of(run_program(spec));
    ASSERT_EQ(r.buckets.size(), 2u);
    EXPECT_EQ(r.buckets[0].day, today - 1);
    EXPECT_EQ(r.buckets[1].day, today);
}

TEST_F(UsageCommand, OversizedTranscriptFailsBeforeParsing) {
    const std::string a = home_ + "/.claude/projects/p/a.jsonl";
    append(a, assistant("msg-1"));
    ASSERT_EQ(usage().status, 0);
    const std::string before = test::file_bytes(cache_);
    // This response would change the cache if the failing run saved any progress, which the
    // comparison at the end rules out.
    append(a, assistant("msg-2"));
    const std::string big = home_ + "/.claude/projects/p/big.jsonl";
    // resize_file needs an existing file, so an empty one is made first.
    append(big, "");
    // One byte more than 256 MiB (268435456).
    fs::resize_file(big, 268435457);
    const auto run = usage();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pemu-remote: remote usage transcript size limit exceeded\n");
    EXPECT_EQ(test::file_bytes(cache_), before);
}

TEST_F(UsageCommand, RefusalsBeforeAnyScan) {
    std::string many = R"({"profiles":[)";
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"provider":"codex","configHome":"/x"})";
    many += "]}";
    auto run = usage(many);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: too many usage profile directories\n");
    // The request is refused before the state directory is even created.
    EXPECT_FALSE(fs::exists(state_));
    // A bare "~" is refused, although a path such as "~/.claude" is accepted as a profile
    // directory.
    run = usage(R"({"profiles":[{"provider":"codex","configHome":"~"}]})");
    EXPECT_EQ(run.err, "pemu-remote: invalid usage profile directory\n");
    // A home reached through a symbolic link.
    fs::create_symlink(home_, dir_ / "linked-home");
    run = usage("{}", dir_ / "linked-home");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: refusing to follow a symlink in remote state\n");
}

TEST_F(UsageCommand, SourceIdIsKeptAndCheckedAsItIs) {
    const auto first = result_of(usage());
    EXPECT_EQ(first.source_id.size(), 32u);
    EXPECT_EQ(result_of(usage()).source_id, first.source_id);
    // The added newline makes the id 33 bytes long. It is not trimmed away: the run fails and
    // leaves the file as it found it, and a new id appears only after the file is removed.
    test::write_file(usage_dir_ + "/source-id", first.source_id + "\n");
    auto run = usage();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: invalid remote usage summary\n");
    EXPECT_EQ(test::file_bytes(usage_dir_ + "/source-id"), first.source_id + "\n");
    fs::remove(usage_dir_ + "/source-id");
    EXPECT_NE(result_of(usage()).source_id, first.source_id);
}

TEST_F(UsageCommand, LoginEnvironmentFoldersMustBeAbsolute) {
    // bash reads this file as a login shell, so the relative folder reaches the program through
    // the captured environment and not through the variables the test passes.
    append(home_ + "/.bash_profile", "export CLAUDE_CONFIG_DIR=relative/claude\n");
    auto run = usage();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: remote usage provider directory must be absolute\n");
    // Once the startup file changes the cache is stale and captured anew.
    test::write_file(home_ + "/.bash_profile", "export CODEX_HOME=" + dir_.path().string() + "/codex-home\n");
    // This folder lies outside the home, so the tokens can be found only through the new
    // CODEX_HOME.
    append(dir_ / "codex-home/archived_sessions/r.jsonl",
           R"({"type":"turn_context","payload":{"model":"gpt-5"}})" "\n" + token_count(8, 2, 8));
    const auto r = result_of(usage());
    ASSERT_EQ(r.buckets.size(), 1u);
    EXPECT_EQ(r.buckets[0].input, 8);
}

TEST_F(UsageCommand, SecondScanWaitsForTheLock) {
    // The first run creates scan.lock, which the open below expects to exist.
    ASSERT_EQ(usage().status, 0);
    const int fd = ::open((usage_dir_ + "/scan.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so the program's own open of the same file
    // conflicts with this one.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::flock(fd, LOCK_UN);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto run = usage();
    // Join before closing, or the thread could unlock a descriptor that is already closed.
    release.join();
    ::close(fd);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

// Tries the lock without blocking; closing the descriptor gives back a lock it obtained. A file
// that cannot be opened counts as not free.
bool lock_is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(UsageCommand, HeldLockFailsAfterItsWait) {
    ASSERT_EQ(usage().status, 0);
    const std::string lock = usage_dir_ + "/scan.lock";
    // flock(1) holds the lock from another process a little longer than
    // the wait, then lets go by itself.
    ASSERT_EQ(test::run_shell("flock " + lock + " sleep 32 >/dev/null 2>&1 &").status, 0);
    // The background shell needs a moment to take the lock. Without this wait the run below could
    // get there first and succeed.
    ASSERT_TRUE(test::eventually([&] { return !lock_is_free(lock); }, std::chrono::seconds(5)));
    const auto started = std::chrono::steady_clock::now();
    const auto run = usage();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: remote usage scan is already running\n");
    EXPECT_GE(waited, std::chrono::seconds(29));
    // The holder keeps the lock for 32 seconds, so a failure before that comes from the program's
    // own time limit.
    EXPECT_LT(waited, std::chrono::seconds(32));
    // Waits for the holder to finish, so that it does not outlive the test's directory.
    EXPECT_TRUE(test::eventually([&] { return lock_is_free(lock); }, std::chrono::seconds(10)));
}

TEST(UsageRoots, DefaultsProfilesAndRepeats) {
    using pemu::usage::Provider;
    // An empty CLAUDE_CONFIG_DIR counts as unset and leaves both Claude defaults. CODEX_HOME adds
    // /c while /h/.codex stays listed. "~/.claude" and "/h/.claude/" become one root, as do the
    // two /x entries, but /h/.codex may serve both providers because their subfolders differ.
    const auto roots = usage::usage_roots("/h", {{"CLAUDE_CONFIG_DIR", ""}, {"CODEX_HOME", "/c"}},
                                          {{"claude", "~/.claude"},
                                           {"claude", "/h/.claude/"},
                                           {"codex", "/x"},
                                           {"codex", "/x"},
                                           {"claude", "/h/.codex"}});
    ASSERT_TRUE(roots) << roots.error().message;
    std::vector<std::string> listed;
    for (const auto& r : *roots) listed.push_back(r.path + (r.provider == Provider::claude ? " claude" : " codex"));
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "/c/archived_sessions codex", "/c/sessions codex", "/h/.claude/projects claude",
                          "/h/.codex/archived_sessions codex", "/h/.codex/projects claude",
                          "/h/.codex/sessions codex", "/h/.config/claude/projects claude",
                          "/x/archived_sessions codex", "/x/sessions codex"}));
    struct Case {
        environment::Pairs env;
        std::vector<proto::TranscriptUsageDirectory> profiles;
        const char* message;
    };
    // "/a/../b" starts with a slash but is still refused, with the same message as a relative
    // path.
    const Case bad[] = {
        {{{"CLAUDE_CONFIG_DIR", "rel"}}, {}, "remote usage provider directory must be absolute"},
        {{{"CODEX_HOME", "/a/../b"}}, {}, "remote usage provider directory must be absolute"},
        {{}, {{"gemini", "/g"}}, "invalid usage provider"},
    };
    for (const auto& c : bad) {
        auto failed = usage::usage_roots("/h", c.env, c.profiles);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, c.message);
    }
}

TEST(UsageResponse, SizeLimit) {
    proto::TranscriptUsageResult r{"", 1, {}};
    r.buckets.resize(6000, proto::TranscriptUsageBucket{"claude", std::string(128, 'm'), 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::size_t base = record::write_text(r).size();
    // Also keeps the subtraction below from wrapping around, since both sizes are unsigned.
    ASSERT_LT(base, usage::max_response_bytes);
    // Each 'a' needs no escaping and adds one byte, so the JSON text lands exactly on the limit.
    // The final newline is not counted, hence limit + 1 bytes of output.
    r.source_id.assign(usage::max_response_bytes - base, 'a');
    std::string out;
    ASSERT_TRUE(usage::write_response(out, r));
    EXPECT_EQ(out.size(), usage::max_response_bytes + 1);
    EXPECT_EQ(out.back(), '\n');
    r.source_id += 'a';
    std::string over;
    auto failed = usage::write_response(over, r);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "remote usage response size limit exceeded");
    // A refused response leaves the output untouched, with no partial text.
    EXPECT_TRUE(over.empty());
}

}  // namespace
}  // namespace pemu::remote::testing
