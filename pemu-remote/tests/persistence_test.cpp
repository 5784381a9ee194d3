// The persistence probe through the built program: a native witness that
// outlives the step, a supervised one through a stand-in systemd-run, the
// witness record's guards, and the supervised Holder's bounded stop.

#include "pemu/remote/persistence.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "holder_support.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"
#include "remote_program.hpp"

namespace pemu::remote::testing {
namespace {

class Persistence : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "bin");
        // Records its arguments and starts the program detached, as a user
        // manager would; there is none in this sandbox.
        write_tool("systemd-run",
                   "#!/bin/sh\necho \"$@\" >> \"$TOOL_LOG\"\nwhile [ \"${1#--}\" != \"$1\" ]; do "
                   "shift; done\nsetsid \"$@\" </dev/null >/dev/null 2>&1 &\nexit 0\n");
        write_tool("systemctl", "#!/bin/sh\necho systemctl \"$@\" >> \"$TOOL_LOG\"\nexit 0\n");
    }
    void TearDown() override {
        const auto used = std::move(used_);
        for (const auto& nonce : used) (void)step(nonce, "cleanup");
    }
    void write_tool(const std::string& name, const std::string& text) {
        test::write_file(dir_ / ("bin/" + name), text);
        ::chmod((dir_ / ("bin/" + name)).c_str(), 0755);
    }
    std::map<std::string, std::string> env(bool with_tools) const {
        std::string path = "/usr/bin:/bin";
        if (with_tools) path = (dir_ / "bin") + ":" + path;
        return {{"PEMU_REMOTE_STATE_DIR", dir_ / "state"},
                {"HOME", dir_.path().string()},
                {"PATH", path},
                {"TOOL_LOG", dir_ / "tools.log"}};
    }
    ProgramRun step(const std::string& nonce, const std::string& action, bool tools = true) {
        used_.push_back(nonce);
        ProgramSpec spec;
        spec.args = {"persistence"};
        spec.input = R"({"nonce":")" + nonce + R"(","action":")" + action + R"("})";
        spec.env = env(tools);
        return run_program(spec);
    }
    std::string record(const std::string& nonce) const {
        return dir_ / ("state/persistence-probes/" + nonce + ".json");
    }
    test::TempDir dir_{"pemu-persist"};
    std::vector<std::string> used_;
};

constexpr std::string_view alive = "{\"alive\":true}\n";
constexpr std::string_view dead = "{\"alive\":false}\n";

TEST_F(Persistence, ANativeWitnessOutlivesItsStepUntilTheCleanup) {
    const auto begun = step("n1", "begin-native");
    ASSERT_EQ(begun.status, 0) << begun.err;
    EXPECT_EQ(begun.out, alive);
    const auto pid = persistence::read_witness_state(record("n1"));
    ASSERT_TRUE(pid);
    struct stat st {};
    ASSERT_EQ(::stat(record("n1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(step("n1", "check").out, alive);

    const auto again = step("n1", "begin-native");
    EXPECT_EQ(again.err, "pemu-remote: persistence probe nonce already exists\n");

    EXPECT_EQ(step("n1", "cleanup").out, dead);
    EXPECT_TRUE(test::eventually([&] { return !process_exists(static_cast<int>(*pid)); }));
    EXPECT_FALSE(std::filesystem::exists(record("n1")));
    EXPECT_EQ(step("n1", "check").out, dead);
    EXPECT_EQ(step("n1", "cleanup").out, dead);  // twice is fine
    EXPECT_EQ(step("never-begun", "check").out, dead);
}

TEST_F(Persistence, TheSupervisorRoadNeedsSystemdRunAndNamesItsUnit) {
    EXPECT_EQ(step("s0", "begin-supervisor", false).out, dead);
    const auto begun = step("s1", "begin-supervisor");
    ASSERT_EQ(begun.status, 0) << begun.err;
    EXPECT_EQ(begun.out, alive);
    EXPECT_EQ(step("s1", "check").out, alive);
    EXPECT_EQ(step("s1", "cleanup").out, dead);
    const auto log = test::file_bytes(dir_ / "tools.log");
    EXPECT_NE(log.find("--user --quiet --collect --unit=pemu-probe-s1 " + remote_program() +
                       " __persistence-witness-arg s1 " + (dir_ / "state")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("systemctl --user stop pemu-probe-s1"), std::string::npos) << log;
}

TEST_F(Persistence, ARecordIsBelievedOnlyForAWitnessOfThisProgram) {
    ASSERT_EQ(step("setup", "check").status, 0);  // makes the probe folder
    // A pid the system gave to another program since: never the witness,
    // never signalled.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "1000", nullptr);
        ::_exit(127);
    }
    test::write_file(record("p1"), R"({"pid":)" + std::to_string(other) + "}");
    EXPECT_EQ(step("p1", "check").out, dead);
    EXPECT_EQ(step("p1", "cleanup").out, dead);
    EXPECT_EQ(::kill(other, 0), 0);
    ::kill(other, SIGKILL);
    (void)wait_for_exit(other, std::chrono::seconds(5));

    ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), record("l1").c_str()), 0);
    const std::string refused = "pemu-remote: refusing to follow a symlink in remote state\n";
    EXPECT_EQ(step("l1", "begin-native").err, refused);
    EXPECT_EQ(step("l1", "check").out, dead);
    EXPECT_EQ(step("l1", "cleanup").err, refused);

    const auto bad = step("a/b", "check");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("persistence probe nonce"), std::string::npos) << bad.err;
}

TEST(SupervisedHolderStop, IsBoundedByItsDeadline) {
    const auto past = platform::Clock::now() - std::chrono::milliseconds(1);
    const auto late = persistence::stop_supervised_holder_until("s", past);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, platform::ErrorKind::timed_out);
    EXPECT_EQ(late.error().message, "transient supervisor cleanup timed out");
}

}  // namespace
}  // namespace pemu::remote::testing
