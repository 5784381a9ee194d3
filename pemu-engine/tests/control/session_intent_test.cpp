// Installing a prepared launch: reserved under the registry lock, started
// outside it, installed live; refusals leave nothing pending.

#include <gtest/gtest.h>

#include "pemu/engine/control/session_methods.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace {

// Launches sessions through a registry and a control server made for each test, then reads from
// the registry whether the session is live or still pending. The state file, logs and socket are
// placed under one temporary folder, so tests share nothing. A test makes the registry first, the
// server on top of it, then calls the launch without holding the registry lock, which the launch
// needs itself. The lock is taken only afterwards, to look at the result.
struct SessionIntent : ::testing::Test {
    pemu::test::TempDir root{"pemu-intent"};

    SessionSpec spec_for(const std::string& id) const {
        SessionSpec spec;
        spec.session_id = id;
        // The exec replaces the shell with the sleep, and ten minutes keep the session live well
        // past the checks.
        spec.argv = {"/bin/sh", "-c", "echo intent-ok; exec sleep 600"};
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        spec.cwd = "/";
        spec.agent_id = "generic";
        spec.log_folder = root / "logs";
        return spec;
    }
};

TEST_F(SessionIntent, ANewLaunchBecomesLiveAndASecondOneIsRefused) {
    SharedRegistry registry = make_registry((root / "state.json"));
    auto server = ControlServer::create(registry, root.path() / "daemon.sock").value();
    const std::string id = "s_00000000a001";
    ASSERT_TRUE(spawn_session_with_intent(*server, spec_for(id),
                                          new_record(proto::SessionId{id}, "generic", "/"), true));
    {
        // The inner block releases the lock before the next launch, which would otherwise wait for
        // it.
        auto guard = registry->lock();
        EXPECT_TRUE(guard->is_live(id));
        EXPECT_FALSE(guard->launch_pending(id));
        ASSERT_TRUE(guard->record(id));
    }
    // Persisted before the start.
    EXPECT_NE(pemu::test::file_bytes(root / "state.json").find(id), std::string::npos);

    // The first session is still live under this id, so even a fresh record does not allow a
    // second start.
    auto again = spawn_session_with_intent(*server, spec_for(id),
                                           new_record(proto::SessionId{id}, "generic", "/"), false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              proto::ControlError(proto::ControlCode::internal,
                                  "session cannot be launched in its current state"));
    // A relaunch needs a record to relaunch.
    auto orphan = spawn_session_with_intent(*server, spec_for("s_00000000a002"), std::nullopt, false);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "session cannot be launched in its current state");
    auto guard = registry->lock();
    EXPECT_FALSE(guard->launch_pending(id));
    EXPECT_FALSE(guard->launch_pending("s_00000000a002"));
}

TEST_F(SessionIntent, ARecordThatCannotBeWrittenFirstStartsNothing) {
    // The state file's folder is a plain file, so every write fails.
    pemu::test::write_file(root / "blocker", "x");
    SharedRegistry registry = make_registry((root.path() / "blocker" / "state.json").string());
    auto server = ControlServer::create(registry, root.path() / "daemon.sock").value();
    const std::string id = "s_00000000a003";
    // The write comes before the start, so its failure must leave neither a live session nor a
    // reservation.
    auto refused = spawn_session_with_intent(*server, spec_for(id),
                                             new_record(proto::SessionId{id}, "generic", "/"), true);
    ASSERT_FALSE(refused);
    auto guard = registry->lock();
    EXPECT_FALSE(guard->is_live(id));
    EXPECT_FALSE(guard->launch_pending(id));
}

}  // namespace
}  // namespace pemu::engine::control
