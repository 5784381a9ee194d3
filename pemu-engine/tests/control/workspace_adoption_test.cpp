// Start-up's adoption of shell sessions into the saved layout: which records
// it hands the store, and in which order.

#include <gtest/gtest.h>

#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/workspace/store.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace {

TEST(WorkspaceAdoption, LiveShellsWithAParentNewestFirst) {
    pemu::test::TempDir root{"pemu-adopt"};
    const std::string state = root / "state.json";
    // Tab t1 shows session "p", tab t2 session "q".
    pemu::test::write_file(
        state,
        R"({"workspaceState":{"revision":2,"schemaVersion":1,"workspaces":[{"id":"w1","name":"Main",)"
        R"("selectedTab":"t1","tabs":[{"id":"t1","title":null,"focusedPane":"p1","zoomedPane":null,)"
        R"("layout":{"type":"pane","id":"p1","sessionId":"p"}},{"id":"t2","title":null,)"
        R"("focusedPane":"q1","zoomedPane":null,"layout":{"type":"pane","id":"q1","sessionId":"q"}}]}]}})");
    SharedRegistry registry = make_registry(state);
    {
        auto guard = registry->lock();
        const auto add = [&](std::string id, std::string_view kind,
                             std::optional<std::string> parent, double created,
                             proto::SessionStatus status, bool archived = false) {
            proto::SessionRecord record = new_record(proto::SessionId{std::move(id)}, kind, "/");
            if (parent) record.parent = proto::SessionId{*parent};
            record.created_at = proto::DateMillis{created};
            record.status = status;
            if (archived) record.archived_at = proto::DateMillis{created};
            (*guard).insert(std::move(record));
        };
        add("older", "shell", "p", 1000, proto::SessionStatus::idle());
        add("newer", "shell", "p", 2000, proto::SessionStatus::working());
        add("ended", "shell", "q", 3000, proto::SessionStatus::exited({}));
        add("parked", "shell", "q", 3000, proto::SessionStatus::idle(), true);
        add("command", "generic", "q", 3000, proto::SessionStatus::idle());
        add("alone", "shell", std::nullopt, 3000, proto::SessionStatus::idle());
    }
    auto server = ControlServer::create(registry, root.path() / "daemon.sock").value();
    ASSERT_TRUE(server);
    adopt_pane_shells(*server);

    auto snapshot = workspace::WorkspaceStore(JsonStateFile(state)).snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
    EXPECT_EQ(snapshot->revision, 3u);
    const auto& tabs = snapshot->workspaces[0].tabs;
    // One shell per parent: the newest.
    EXPECT_EQ(workspace::tree::panes_of(tabs[0].layout, proto::SessionId{"newer"}).size(), 1u);
    EXPECT_TRUE(workspace::tree::panes_of(tabs[0].layout, proto::SessionId{"older"}).empty());
    EXPECT_EQ(tabs[1].layout, proto::LayoutNode::pane("q1", proto::SessionId{"q"}));
    EXPECT_EQ(snapshot->open_session_ids().size(), 3u);
    EXPECT_NE(pemu::test::file_bytes(state).find(R"("workspacePaneShells":1)"), std::string::npos);
}

}  // namespace
}  // namespace pemu::engine::control
