// The relay: the job it submits, and the real holder relaying through the
// real job runner, or serving directly when the runner refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/engine/holder/relay.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::holder {
namespace relay_test {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string holder = pemu::test::binary_dir() + "/holder/pemu-holder";
const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";

TEST(RelayJob, LabelArgumentsFolderAndForwardedVariables) {
    test::EnvVar idle("PEMU_HOLDER_IDLE_SECONDS", "0.5");
    test::EnvVar telemetry("PEMU_TELEMETRY", nullptr);
    test::EnvVar endpoint("PEMU_TELEMETRY_ENDPOINT", "http://x");
    test::EnvVar abandon("PEMU_HOLDER_ABANDON_SECONDS", "2");
    auto job = engine::relay_job("/bin/h", {"L", "--manager", "/d", "--manager", "/e", "-x"});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->label, "L");
    EXPECT_EQ(job->arguments,
              (std::vector<std::string>{"/bin/h", "--manager", "/d", "--manager", "/e", "-x"}));
    EXPECT_EQ(job->environment, (Env{{"PEMU_HOLDER_IDLE_SECONDS", "0.5"},
                                     {"PEMU_TELEMETRY_ENDPOINT", "http://x"}}));
    EXPECT_EQ(job->folder, "/d");

    const std::string temporary = fs::temp_directory_path().string();
    for (const auto& args : {std::vector<std::string>{"L"}, {"L", "a", "--manager"}}) {
        auto other = engine::relay_job("/bin/h", args);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->folder, temporary);
    }
    // A value that is not text is not forwarded.
    test::EnvVar bad("PEMU_TELEMETRY", "on\xff");
    EXPECT_EQ(engine::relay_job("/bin/h", {"L"})->environment.size(), 2u);

    const auto none = engine::relay_job("/bin/h", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "relay needs a label");
}

class RelayRun : public ::testing::Test {
  protected:
    std::string holder_in(const std::string& runner_path) const {
        return std::string(platform::jobs::runner_variable) + "=" + runner_path + " " +
               std::string(platform::jobs::folder_variable) + "=" + (dir_ / "jobs") +
               " " + holder;
    }
    std::string errors() const { return test::file_bytes(dir_ / "err"); }
    std::string to_errors() const { return " 2>" + (dir_ / "err"); }

    test::TempDir dir_;
};

TEST_F(RelayRun, ALabelIsRequired) {
    const auto run = test::run_shell(holder + " --relay" + to_errors());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(errors(), "pemu-holder: relay: relay needs a label\n");
}

TEST_F(RelayRun, TheJobRunsTheHolderWithTheArguments) {
    test::EnvVar runner_set(std::string(platform::jobs::runner_variable), runner);
    test::EnvVar folder_set(std::string(platform::jobs::folder_variable), (dir_ / "jobs"));
    const std::string label = "t.holders.relay" + std::to_string(::getpid());
    const auto uid = std::to_string(::getuid());
    const auto run = test::run_shell(holder_in(runner) + " --relay " + label +
                                     " --account-facts " + uid + to_errors());
    EXPECT_EQ(run.status, 0) << errors();
    EXPECT_EQ(run.out, "");
    // The account-facts mode of the job's holder ran and ended well.
    EXPECT_TRUE(test::eventually([&] {
        const auto status = pty::detached::job_status(label);
        return status.state == "not_running" && status.last_exit == 0;
    }));
    EXPECT_TRUE(pty::detached::bootout_job(label));
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        EXPECT_NE(entry.path().filename(), label + ".plist");
    }
}

TEST_F(RelayRun, ARefusedJobIsServedDirectlyInTheSameProcess) {
    const auto uid = std::to_string(::getuid());
    // The direct start keeps standard output: the account facts arrive there.
    const auto run = test::run_shell(holder_in("/nonexistent/launchctl") + " --relay t.x" +
                                     " --account-facts " + uid + to_errors());
    EXPECT_EQ(run.status, 0) << errors();
    EXPECT_FALSE(run.out.empty());
    EXPECT_TRUE(errors().starts_with("pemu-holder: relay could not submit t.x ("))
        << errors();
    EXPECT_TRUE(errors().ends_with("); serving directly\n")) << errors();

    // A label that would name another folder is never written.
    const auto escaping = test::run_shell(holder_in(runner) + " --relay ../t.y" +
                                          " --account-facts " + uid + to_errors());
    EXPECT_EQ(escaping.status, 0);
    EXPECT_EQ(errors(),
              "pemu-holder: relay could not submit ../t.y (the label is not a job label); "
              "serving directly\n");
}

}  // namespace
}  // namespace relay_test
}  // namespace pemu::holder
