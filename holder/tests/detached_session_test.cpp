// Hosted sessions whose child is started through an agent launcher: the
// launcher fixture run as a job of the real job runner, the session's end
// seen through the detached leader, and the fall back to a direct child when
// the launcher never calls back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/holder/server.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::holder {
namespace detached_session_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::HolderExitMarker;
using engine::HolderExitReason;
using engine::HolderServer;

const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";
const std::string launcher = pemu::test::binary_dir() + "/pemu-pty/pemu-test-agent-launcher";

class DetachedSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(std::string(platform::jobs::runner_variable).c_str(), runner.c_str(), 1);
        ::setenv(std::string(platform::jobs::folder_variable).c_str(), (dir_ / "jobs").c_str(), 1);
        fs::create_directory(holders_);
        fs::permissions(holders_, fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : children_) ::kill(pid, SIGKILL);
        for (auto& ended : ended_) (void)ended.wait_for(10s);
        // A road turned off belongs to this test's holder folder alone.
        engine::launcher_detail::forget_launchd_manager_failure();
    }

    engine::HolderLaunchSpec spec(const std::string& id) const {
        engine::HolderLaunchSpec spec;
        spec.session_id = id;
        spec.socket_path = (holders_ / (id + ".sock")).string();
        spec.pid_file_path = (holders_ / (id + ".pid")).string();
        spec.log_file_path = (holders_ / (id + ".bin")).string();
        spec.argv = {"sh", "-c", "echo started; exec sleep 1000"};
        spec.cwd = "/";
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        spec.cols = 80;
        spec.rows = 24;
        return spec;
    }

    // Starts a hosted session through the fixture launcher; its child's pid.
    pid_t start(const std::string& id) {
        auto ended = std::make_shared<std::promise<void>>();
        ended_.push_back(ended->get_future());
        auto started = HolderServer::start_hosted(
            spec(id), nullptr, pty::detached::LauncherConfig{launcher, holders_.string()},
            [ended] { ended->set_value(); });
        EXPECT_TRUE(started) << (started ? "" : started.error().display());
        auto record = engine::HolderChildRecord::read((holders_ / (id + ".child")).string());
        EXPECT_TRUE(record);
        if (!record) return -1;
        children_.push_back(record->child_pid);
        return record->child_pid;
    }

    std::string output_of(const std::string& id) const {
        auto log = engine::OutputLog::view(holders_.string(), id, 0,
                                           engine::OutputLog::holder_default_file_capacity, true);
        if (!log.open_or_recover()) return {};
        return log.read(0, 1 << 20).bytes;
    }

    static int parent_of(pid_t pid) {
        auto stat = platform::ProcFs().stat(pid);
        return stat ? stat->ppid : -1;
    }

    // Call-back sockets left in the holders folder.
    std::vector<std::string> call_back_sockets() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(holders_)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with("a") && name.ends_with(".sock")) names.push_back(name);
        }
        return names;
    }

    test::TempDir dir_;
    fs::path holders_ = dir_.path() / "holders";
    std::vector<pid_t> children_;
    std::vector<std::future<void>> ended_;
};

TEST_F(DetachedSession, TheLauncherRunsTheChildOutsideTheHolderAndItsEndIsSeen) {
    const pid_t child = start("s1");
    ASSERT_GT(child, 0);
    // Started by the job runner, not by us.
    EXPECT_NE(parent_of(child), ::getpid());
    EXPECT_TRUE(test::eventually([&] { return output_of("s1").find("started") != std::string::npos; }));
    EXPECT_TRUE(call_back_sockets().empty());
    EXPECT_FALSE(engine::launchd_manager_failed());

    // Not our child, so no wait status; its job was booted out once the
    // launcher had become the agent, so no record tells how it ended either.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(ended_.back().wait_for(10s), std::future_status::ready);
    const std::string marker =
        HolderExitMarker::encode({HolderExitReason::exited, 255, std::nullopt});
    const std::string output = output_of("s1");
    EXPECT_NE(output.find(marker), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(holders_ / "s1.sock"));
    EXPECT_FALSE(fs::exists(holders_ / "s1.pid"));
}

TEST_F(DetachedSession, ALauncherThatNeverCallsBackGivesADirectChildAndTurnsTheRoadOff) {
    test::write_file(holders_ / "agent-launcher.mode", "silent");
    ::testing::internal::CaptureStderr();
    const pid_t first = start("s1");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(first, 0);
    EXPECT_NE(said.find("pemu-holder: detached launch unavailable, spawning directly: "
                        "the Agent helper did not call back\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(parent_of(first), ::getpid());
    EXPECT_TRUE(call_back_sockets().empty());
    EXPECT_TRUE(engine::launchd_manager_failed());
    EXPECT_TRUE(fs::exists(holders_ / std::string(engine::launchd_marker_name)));
    EXPECT_TRUE(test::eventually([&] { return output_of("s1").find("started") != std::string::npos; }));

    // A launcher that would work now is not tried again: the next child is
    // ours at once, and no attempt is spoken of.
    fs::remove(holders_ / "agent-launcher.mode");
    ::testing::internal::CaptureStderr();
    const pid_t second = start("s2");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_GT(second, 0);
    EXPECT_EQ(parent_of(second), ::getpid());
    EXPECT_TRUE(call_back_sockets().empty());

    // A direct child ends with its own wait status.
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    ASSERT_EQ(ended_.back().wait_for(10s), std::future_status::ready);
    EXPECT_NE(output_of("s2").find(HolderExitMarker::encode(
                  {HolderExitReason::signaled, std::nullopt, SIGTERM})),
              std::string::npos);
}

TEST_F(DetachedSession, TheAgentsOwnFailureToStartIsTheSessionsErrorWithNoSecondStart) {
    test::write_file(holders_ / "agent-launcher.mode", "refuse");
    auto started = HolderServer::start_hosted(
        spec("s1"), nullptr, pty::detached::LauncherConfig{launcher, holders_.string()}, [] {});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().display().starts_with("holder transport: PTY spawn: "))
        << started.error().display();
    EXPECT_FALSE(fs::exists(holders_ / "s1.child"));
    EXPECT_FALSE(engine::launchd_manager_failed());
}

}  // namespace
}  // namespace detached_session_test
}  // namespace pemu::holder
