// host.usage through the real daemon over its socket, against a real
// OpenSSH server on loopback whose account holds agent transcripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/daemon_fixture.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/utc_time.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::control::test {
namespace {

// Falls back to the whole answer as text when there is no "err", so a call that unexpectedly
// succeeded fails the comparison with its full reply in view.
std::string error_of(const json::Value& answer) {
    return member(answer, "err") ? text_of(member(*member(answer, "err"), "message")) : json::to_text(answer);
}

std::string code_of(const json::Value& answer) {
    return member(answer, "err") ? text_of(member(*member(answer, "err"), "code")) : json::to_text(answer);
}

// One transcript line as JSONL, ending in its newline so that lines can be streamed one after
// another. The id goes into both the message id and the request id, so two calls with the same id
// describe the same message. The counts are fixed at 1000 input, 500 output, 200 cache read and
// 100 cache write tokens, and the totals expected below are multiples of them.
std::string assistant(const std::string& id) {
    return R"({"type":"assistant","timestamp":")" + pemu::test::utc_stamp() + R"(","requestId":"req-)" + id +
           R"(","message":{"id":")" + id + R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":1000,)"
           R"("output_tokens":500,"cache_read_input_tokens":200,"cache_creation_input_tokens":100}}})"
           "\n";
}

// Gives the daemon one ssh host, "h1", that leads to the suite's OpenSSH server, so the tests can
// ask for usage by that id.
class HostUsage : public remote::testing::WithSshd<DaemonTest> {
  protected:
    HostUsage() : WithSshd("pemu-host-usage") {}
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        // The suite's directory goes ahead of the rest of the path, so programs in it are found
        // before the system's own. The server pointer can be null, and then the path stays as it
        // was.
        if (sshd_) {
            put_first_on_path(options, {sshd_->bin_dir()});
        }
        std::filesystem::create_directories(support);
        // The stream is a temporary, so hosts.json is flushed and closed at the end of this
        // statement, before the daemon could read it.
        std::ofstream(support / "hosts.json") << R"({"hosts":[{"id":"h1","transport":{"kind":"ssh"},"ssh":")"
                                              << remote::testing::Sshd::alias << R"("}]})";
    }
};

TEST_F(HostUsage, AnswersTheHostsBucketsUnderAStableSource) {
    const std::string projects = sshd_->remote_home() + "/.claude/projects/p";
    std::filesystem::create_directories(projects);
    std::ofstream(projects + "/a.jsonl") << assistant("msg-1") << assistant("msg-2");
    // The copy repeats both message ids in a second file. Each message must still count once, so
    // the expected totals are those of two lines and not of four.
    std::filesystem::copy_file(projects + "/a.jsonl", projects + "/b.jsonl");
    // The test process created these files, so they are handed to the account that the server logs
    // in as; the Helper reads them as that user.
    ASSERT_EQ(pemu::test::run_shell_split("chown -R '" + sshd_->user() + "' '" + sshd_->remote_home() + "/.claude'")
                  .status,
              0);

    const auto first = record::read_value<proto::TranscriptUsageResult>(ok("host.usage", R"({"host":"h1"})"));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->source_id.size(), 32u);
    // Both lines name the same model, so they fold into one bucket.
    ASSERT_EQ(first->buckets.size(), 1u);
    const auto& b = first->buckets[0];
    EXPECT_EQ(b.provider, "claude");
    EXPECT_EQ(b.model, "claude-sonnet-4-5");
    // Two messages of 1000 input tokens give 2000. Counting the copied file again would give 4000.
    EXPECT_EQ(b.input, 2000);
    EXPECT_EQ(b.output, 1000);
    EXPECT_EQ(b.cache_read, 400);
    EXPECT_EQ(b.cache_write, 200);
    // The sum of the four kinds: 2000 + 1000 + 400 + 200 = 3600.
    EXPECT_EQ(b.priced_tokens, 3600);
    // Per million tokens at 3 for input, 15 for output, 0.30 for cache reads and 3.75 for cache
    // writes: 0.006 + 0.015 + 0.00012 + 0.00075 = 0.02187 dollars.
    EXPECT_NEAR(b.estimated_usd, 0.02187, 1e-12);
    // What the 400 cached tokens saved against the input price: 400 * (3 - 0.30) / 1,000,000 =
    // 0.00108.
    EXPECT_NEAR(b.read_savings_usd, 0.00108, 1e-12);

    // The Helper is cached now: its check and the request are one command.
    const auto runs_before = sshd_->run_count();
    const auto second = record::read_value<proto::TranscriptUsageResult>(ok("host.usage", R"({"host":"h1"})"));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->source_id, first->source_id);
    EXPECT_EQ(second->buckets, first->buckets);
    const auto runs = sshd_->runs();
    // Must hold before the last run is looked at. With exactly one new run, both searches below
    // hit the same command line, which shows that the check and the request travelled together.
    ASSERT_EQ(runs.size(), runs_before + 1);
    EXPECT_NE(runs.back().find("probe --format=json"), std::string::npos) << runs.back();
    EXPECT_NE(runs.back().find(" usage"), std::string::npos) << runs.back();
}

TEST_F(HostUsage, AHelperRemovedBehindTheDaemonIsInstalledAgain) {
    // Makes sure a Helper is installed and known to the daemon before its folder is deleted;
    // without this call the second one would be an ordinary first install.
    const auto first = record::read_value<proto::TranscriptUsageResult>(ok("host.usage", R"({"host":"h1"})"));
    ASSERT_TRUE(first) << first.error().display();
    // The cached Helper is gone from the host: the fused check fails, and
    // the plain path installs it again and answers.
    const std::string installs = sshd_->remote_home() + "/.cache/pemu/bin";
    ASSERT_TRUE(std::filesystem::exists(installs));
    std::filesystem::remove_all(installs);
    const auto second = record::read_value<proto::TranscriptUsageResult>(ok("host.usage", R"({"host":"h1"})"));
    ASSERT_TRUE(second) << second.error().display();
    // The source id survives the loss of the install folder, so a reinstalled Helper is not taken
    // for a new source.
    EXPECT_EQ(second->source_id, first->source_id);
    EXPECT_TRUE(std::filesystem::exists(installs));
}

// A saved profile of the host adds its folder; one of this machine does not.
TEST_F(HostUsage, SavedProfilesOfTheHostAddTheirFolders) {
    // The host's home is the suite's: earlier tests may have left transcripts.
    const auto input_total = [&] {
        auto result = record::read_value<proto::TranscriptUsageResult>(ok("host.usage", R"({"host":"h1"})"));
        // An ASSERT cannot be used in a lambda that returns a value, so the failure is recorded
        // here and the result is tested again before it is read.
        EXPECT_TRUE(result) << result.error().display();
        std::int64_t total = 0;
        if (result) {
            // Sums over the buckets, so the total does not depend on how the host's transcripts
            // split by model.
            for (const auto& bucket : result->buckets) total += bucket.input;
        }
        return total;
    };
    const std::int64_t before = input_total();
    const std::string folder = sshd_->remote_home() + "/.claude-work";
    std::filesystem::create_directories(folder + "/projects/p");
    // The id differs from those in the first test. A repeated message would be counted once and
    // the total might not move.
    std::ofstream(folder + "/projects/p/a.jsonl") << assistant("msg-9");
    ASSERT_EQ(pemu::test::run_shell_split("chown -R '" + sshd_->user() + "' '" + folder + "'").status, 0);
    ok("account.profiles.save", R"({"id":"here","label":"Here","agent":"claude-code","configHome":)" +
                                    quoted(folder) + "}");
    // The first profile has no "host", so its folder belongs to this machine. It names the same
    // path as the next one, which leaves the host field as the one thing that can explain the
    // different totals.
    EXPECT_EQ(input_total(), before);
    ok("account.profiles.save", R"({"id":"there","label":"There","agent":"claude-code","host":"h1","configHome":)" +
                                    quoted(folder) + "}");
    // One new message adds its 1000 input tokens.
    EXPECT_EQ(input_total(), before + 1000);
}

TEST_F(HostUsage, UnknownHost) {
    const auto answer = call("host.usage", R"({"host":"nope"})");
    EXPECT_EQ(code_of(answer), "bad_request");
    EXPECT_EQ(error_of(answer), R"(unknown host "nope"; check hosts.json)");
}

}  // namespace
}  // namespace pemu::engine::control::test
