// How a real host keeps sessions alive, probed over a real OpenSSH server on
// loopback with the real remote agent, and the control masters the probe and
// the idle exit close.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "pemu/engine/remote/manager.hpp"
#include "pemu/platform/processes.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

class HostPersistence : public testing::WithSshd<> {
  protected:
    static proto::HostEntry host() {
        proto::HostEntry h;
        h.id = "h1";
        h.ssh = testing::Sshd::alias;
        return h;
    }
    static RemoteManager manager() {
        auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
        EXPECT_TRUE(catalog) << catalog.error().message;
        auto made = RemoteManager::make(ProcessExecutor(sshd_->ssh_wrapper(), std::nullopt), std::move(*catalog),
                                        sshd_->control_dir());
        EXPECT_TRUE(made) << made.error().message;
        return std::move(*made);
    }
};

TEST_F(HostPersistence, ADetachedWitnessSurvivesAndTheAnswerIsProbedOncePerHost) {
    const auto remote = manager();
    auto helper = remote.ensure_helper(host());
    ASSERT_TRUE(helper) << helper.error().message;
    ASSERT_TRUE(std::filesystem::exists(helper->transport.control_path));

    auto answer = remote.probe_persistence(host(), *helper);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, proto::PersistenceCapability::native_detach);
    // The probe closed the master first, so the witness's connection was
    // really gone when it was checked.
    std::size_t persistence_runs = 0;
    bool supervisor = false;
    for (const auto& run : sshd_->runs()) {
        if (run.find("persistence") != std::string::npos) ++persistence_runs;
        if (run.find("begin-supervisor") != std::string::npos) supervisor = true;
    }
    EXPECT_FALSE(supervisor);
    EXPECT_EQ(persistence_runs, 3U) << "begin-native, check and cleanup";

    const auto before = sshd_->run_count();
    auto again = remote.probe_persistence(host(), *helper);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, proto::PersistenceCapability::native_detach);
    EXPECT_EQ(sshd_->run_count(), before) << "the second answer comes from the cache";

    // The witness's record is gone after the cleanup.
    const auto probes = sshd_->remote_home() + "/.local/state/pemu/persistence-probes";
    ASSERT_TRUE(std::filesystem::exists(probes));
    EXPECT_TRUE(std::filesystem::is_empty(probes));
}

TEST_F(HostPersistence, ClosingMastersEndsTheirSocketsAndAHostWithoutOneIsFine) {
    const auto remote = manager();
    auto helper = remote.ensure_helper(host());
    ASSERT_TRUE(helper) << helper.error().message;
    ASSERT_TRUE(std::filesystem::exists(helper->transport.control_path));
    ASSERT_TRUE(remote.close_control_masters());
    EXPECT_FALSE(std::filesystem::exists(helper->transport.control_path));
    // Nothing left to close: still a success.
    EXPECT_TRUE(remote.close_control_master(helper->transport));
}

}  // namespace
}  // namespace pemu::engine::remote
