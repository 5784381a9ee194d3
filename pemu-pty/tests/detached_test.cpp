#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/pty/detached.hpp"

namespace pemu::pty {
namespace detached_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";

TEST(Detached, XmlEscapeTouchesOnlyTheFourCharacters) {
    EXPECT_EQ(detached::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(detached::xml_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(detached::xml_escape(""), "");
}

TEST(Detached, DescriptionIsTheWrittenPropertyList) {
    EXPECT_EQ(detached::description("com.x.holders.1a", {"/bin/p", "a<b"}, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>com.x.holders.1a</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/bin/p</string>\n"
              "    <string>a&lt;b</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  <key>KeepAlive</key>\n"
              "  <false/>\n"
              "  <key>AbandonProcessGroup</key>\n"
              "  <true/>\n"
              "  <key>ProcessType</key>\n"
              "  <string>Interactive</string>\n"
              "</dict>\n"
              "</plist>\n");
    const auto with_env = detached::description("l", {"/p"}, {{"B", "1"}, {"A", "x\"y"}});
    EXPECT_NE(with_env.find("  <key>EnvironmentVariables</key>\n  <dict>\n"
                            "    <key>B</key>\n    <string>1</string>\n"
                            "    <key>A</key>\n    <string>x&quot;y</string>\n  </dict>\n"),
              std::string::npos);
    // Bytes that are not UTF-8 become replacement characters.
    EXPECT_NE(detached::description("l", {"a\xff"}, {}).find("<string>a\xef\xbf\xbd</string>"),
              std::string::npos);
}

TEST(Detached, PrintAnswersAreReadByTheirOneTabLines) {
    struct Case {
        std::string output;
        detached::JobStatus expected;
    };
    const Case cases[] = {
        {"gui/1/l = {\n\tstate = running\n\truns = 2\n\tlast exit code = (never exited)\n}\n",
         {true, "running", std::nullopt, 2}},
        {"x = {\n\tstate = not running\n\tlast exit code = 78: EX_CONFIG\n\truns = +1\n}\n",
         {true, "not_running", 78, 1}},
        {"x = {\n\tstate = spawn scheduled\n\tsub = {\n\t\tstate = running\n\t}\n}\n",
         {true, "spawn_scheduled", std::nullopt, std::nullopt}},
        {"x = {\n\tstate = exited\r\n\tstate = waiting\n\tlast exit code = -9\n}\n",
         {true, "waiting", -9, std::nullopt}},
        {"x = {\n\tstate = penguin\n\truns = many\n\tnot a pair\n}\n",
         {true, "other", std::nullopt, std::nullopt}},
        {"", {true, "unknown", std::nullopt, std::nullopt}},
        {"state = running\n", {true, "unknown", std::nullopt, std::nullopt}},
        {"\tstate = spawning\n\tlast exit code = +-3\n", {true, "spawning", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(detached::parse_print(c.output), c.expected) << c.output;
}

TEST(Detached, TheSweepTakesOnlyOldFinishedJobsOfItsPrefix) {
    const std::uint64_t now = 0x100000;
    const std::string list =
        "PID\tStatus\tLabel\n"
        "-\t0\tp.a0000\n"          // old, finished: swept
        "123\t0\tp.a0001\n"        // running
        "-\t0\tp.fffff\n"          // young
        "-\t0\tq.a0000\n"          // other prefix
        "-\t0\tp.xyz\n"            // not hexadecimal
        "-\t0\tp.\n"               // no suffix
        "-\t0\tp.+\n"              // a sign alone
        "-\t1\tp.+a0002\n"         // a leading plus is accepted
        " - \t0\t p.b0000 \n"      // columns are trimmed
        "-\t0\tp.10000000000000000\n"  // beyond 64 bits
        "garbage line\n";
    EXPECT_EQ(detached::finished_labels(list, "p.", std::chrono::milliseconds(0x1000), now),
              (std::vector<std::string>{"p.a0000", "p.+a0002", "p.b0000"}));
}

TEST(Detached, LabelSuffixIsTheTimeInHex) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto suffix = detached::label_suffix();
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto value = std::stoull(suffix, nullptr, 16);
    EXPECT_GE(value, static_cast<unsigned long long>(before));
    EXPECT_LT(value, static_cast<unsigned long long>(before) + 60000);
}

// Detached jobs through the real runner, in a job folder of the test's own.
class DetachedJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(std::string(platform::jobs::runner_variable).c_str(), runner.c_str(), 1);
        ::setenv(std::string(platform::jobs::folder_variable).c_str(), (dir_ / "jobs").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& label : labels_) (void)detached::bootout_job(label);
    }

    std::string label(const std::string& stem) {
        labels_.push_back("t.holders." + stem);
        return labels_.back();
    }

    // The leader's pid once the job runs.
    pid_t leader_of(const std::string& job) {
        pid_t pid = 0;
        test::eventually([&] {
            auto folder = platform::jobs::open_folder();
            if (!folder) return false;
            auto record = platform::jobs::read_record(*folder, job);
            if (record && record->pid > 0) pid = record->pid;
            return pid > 0;
        });
        return pid;
    }

    TempDir dir_;
    std::vector<std::string> labels_;
};

TEST_F(DetachedJobs, SubmitAskAndRemove) {
    const auto job = label("run");
    ASSERT_TRUE(detached::bootstrap_job(job, {"/bin/sleep", "30"}, {}, dir_.path()));
    EXPECT_FALSE(fs::exists(dir_ / (job + ".plist")));
    const auto status = detached::job_status(job);
    EXPECT_EQ(status, (detached::JobStatus{true, "running", std::nullopt, 1}));
    ASSERT_TRUE(detached::bootout_job(job));
    EXPECT_EQ(detached::job_status(job), (detached::JobStatus{false, "", std::nullopt, std::nullopt}));
    const auto again = detached::bootout_job(job);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("launchctl bootout: exit status: 113 "))
        << again.error().message;
}

TEST_F(DetachedJobs, TheDescriptionFileNeverStaysAndNeverReplacesOne) {
    const auto job = label("file");
    const std::string existing = dir_ / (job + ".plist");
    test::write_file(existing, "mine");
    const auto refused = detached::bootstrap_job(job, {"/bin/true"}, {}, dir_.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EEXIST);
    EXPECT_EQ(test::file_bytes(existing), "mine");
    EXPECT_FALSE(detached::job_status(job).known);  // the runner never ran

    // A refused submission removes the file too, and says why.
    const auto bad = detached::bootstrap_job(label("bad"), {"/nonexistent/x"}, {}, dir_.path());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("launchctl bootstrap: exit status: 1 pemu-launchctl: "),
              std::string::npos)
        << bad.error().message;
    EXPECT_NE(bad.error().message.find("cannot execute /nonexistent/x"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "t.holders.bad.plist"));
}

TEST_F(DetachedJobs, AMissingRunnerIsAnError) {
    ::setenv(std::string(platform::jobs::runner_variable).c_str(), "/nonexistent/launchctl", 1);
    EXPECT_FALSE(detached::launchctl({"list"}));
    EXPECT_FALSE(detached::job_status("x").known);
    detached::sweep_finished_jobs("t.", std::chrono::milliseconds(0));  // nothing to do
}

TEST_F(DetachedJobs, TheSweepBootsOutOldFinishedJobs) {
    const std::string prefix = "t.holders.";
    const std::string old = prefix + "1";  // created at 1 ms after the epoch
    const std::string fresh = prefix + detached::label_suffix();
    labels_.push_back(old);
    labels_.push_back(fresh);
    ASSERT_TRUE(detached::bootstrap_job(old, {"/bin/true"}, {}, dir_.path()));
    ASSERT_TRUE(detached::bootstrap_job(fresh, {"/bin/true"}, {}, dir_.path()));
    ASSERT_TRUE(test::eventually([&] {
        return detached::job_status(old).state == "not_running" &&
               detached::job_status(fresh).state == "not_running";
    }));
    detached::sweep_finished_jobs(prefix, std::chrono::minutes(10));
    EXPECT_FALSE(detached::job_status(old).known);
    EXPECT_TRUE(detached::job_status(fresh).known);
}

TEST_F(DetachedJobs, TheLeadersExitComesFromTheRunnersRecord) {
    struct Case {
        std::string stem;
        std::string script;
        Exit expected;
    };
    const Case cases[] = {
        {"code", "sleep 0.3; exit 7", Exit{Exit::Kind::code, 7}},
        {"signal", "sleep 0.3; kill -TERM $$", Exit{Exit::Kind::signal, SIGTERM}},
    };
    for (const auto& c : cases) {
        const auto job = label(c.stem);
        ASSERT_TRUE(detached::bootstrap_job(job, {"/bin/sh", "-c", c.script}, {}, dir_.path()));
        const pid_t pid = leader_of(job);
        ASSERT_GT(pid, 0);
        auto leader = DetachedLeader::watch(pid, job);
        ASSERT_TRUE(leader);
        auto early = leader->collect(std::chrono::milliseconds(0));
        ASSERT_TRUE(early);
        EXPECT_FALSE(*early);
        auto exit = leader->collect(std::nullopt);
        ASSERT_TRUE(exit && *exit);
        EXPECT_EQ(**exit, c.expected);
        for (int i = 0; i < 3; ++i) {
            auto again = leader->try_wait();
            ASSERT_TRUE(again && *again);
            EXPECT_EQ(**again, c.expected);
        }
    }
}

TEST_F(DetachedJobs, ALeaderWithoutARecordEndsWithCode255) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(200000);
        ::_exit(3);
    }
    auto leader = DetachedLeader::watch(child, "t.holders.unknown");
    ASSERT_TRUE(leader);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(test::eventually([&] {
        auto exit = leader->try_wait();
        return exit && *exit;
    }));
    EXPECT_EQ(**leader->try_wait(), (Exit{Exit::Kind::code, 255}));
}

}  // namespace
}  // namespace detached_test
}  // namespace pemu::pty
