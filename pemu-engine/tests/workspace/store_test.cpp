/*
 * Exercises WorkspaceStore against a real state file in a temporary directory. Tests write a
 * layout section beside other sections, call the store, then compare the answer, the revision and
 * often the raw file bytes. Edits through apply() must name the current revision and report
 * refusals as errors, while placing, pruning and adopting sessions answer with nothing when they
 * change no layout. Each accepted change raises the revision by one, and the sample starts at 5,
 * which is where the expected 6 and 7 come from. Adoption also leaves a marker in the file that
 * stops it from running again.
 */
#include "pemu/engine/workspace/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "layout_fixture.hpp"
#include "pemu/engine/registry/state_file.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::workspace {
namespace store_test {
namespace {

using namespace layout_fixture;
using M = proto::WorkspaceMutation;
using proto::WorkspaceMutationParams;

const SessionSet known{SessionId{"s1"}, SessionId{"s2"}, SessionId{"s3"}, SessionId{"s4"}};

// The member order matters: path is built from dir and store from path, so dir must be declared
// first. It is then also destroyed last, after the store that uses its file.
class WorkspaceStoreTest : public ::testing::Test {
  protected:
    pemu::test::TempDir dir{"pemu-workspace"};
    std::string path = dir / "state.json";
    WorkspaceStore store{JsonStateFile(path)};

    // Raw contents, so a test can prove that nothing was rewritten, which comparing decoded
    // snapshots would not show.
    std::string bytes() const { return pemu::test::file_bytes(path); }
    // A state file whose layout section is `layout` beside a registry section.
    void write_layout(std::string_view layout) {
        // The layout text is spliced in unquoted, so it must be JSON itself. It need not be a
        // valid snapshot, which lets tests store a bare string or an unsupported schema.
        pemu::test::write_file(
            path, std::string(R"({"sessions":[],"workspaceState":)") + std::string(layout) + "}");
    }
    void write_snapshot(const WorkspaceSnapshot& s) {
        write_layout(json::to_text(record::write_value(s)));
    }
    // Wraps the store's edit call with the shared set of known sessions and no project agent,
    // leaving only the expected revision and the mutation to vary.
    Outcome<WorkspaceSnapshot> apply(std::uint64_t expected, M mutation) {
        return store.apply_with_project_agent(
            WorkspaceMutationParams{expected, std::move(mutation)}, known, std::nullopt);
    }
};

TEST_F(WorkspaceStoreTest, FreshRootReadsEmptyWritesNothingThenCountsRevisions) {
    auto empty = store.snapshot();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->revision, 0u);
    // Reading must not create the file.
    EXPECT_FALSE(std::filesystem::exists(path));

    // A missing file counts as revision 0, so 0 is the right expectation for the first edit, and
    // the edit yields revision 1.
    auto made = apply(0, M{M::CreateWorkspace{"One"}});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(made->revision, 1u);
    auto read = store.snapshot();
    ASSERT_TRUE(read.has_value());
    // The answer must equal what a fresh read gives, including the raised revision.
    EXPECT_EQ(*read, *made);

    const std::string before = bytes();
    // Repeating the first request with its old revision 0 is refused, because the file is now at
    // 1. The message carries both numbers.
    auto again = apply(0, M{M::CreateWorkspace{"One"}});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), proto::ControlError(proto::ControlCode::workspace_revision_conflict,
                                                 "expected revision 0, current revision 1"));
    EXPECT_EQ(bytes(), before);

    // An accepted edit that changes nothing visible still counts.
    const std::string id = made->workspaces[0].id;
    auto same = apply(1, M{M::RenameWorkspace{id, "One"}});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->revision, 2u);
    EXPECT_NE(bytes(), before);
}

// A revision that is too high is refused just like one that is too low, and the refusal doesn't
// create the file.
TEST_F(WorkspaceStoreTest, ConflictOnAFreshRoot) {
    auto ahead = apply(1, M{M::CreateWorkspace{"One"}});
    ASSERT_FALSE(ahead.has_value());
    EXPECT_EQ(ahead.error().message, "expected revision 1, current revision 0");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(WorkspaceStoreTest, RefusalsLeaveTheFileByteForByte) {
    // chain(7) holds eight panes, np0 to np7, which is the most a tab may have. The split in the
    // last case would make nine.
    WorkspaceSnapshot full = sample();
    full.workspaces[1].tabs[0] = T("t3", chain(7), "np0");
    // Each row stops at a later stage: decoding, schema, revision, the mutation itself, then
    // validation of the result. The exhausted row expects 18446744073709551615, the largest 64-bit
    // value, and the file holds the same number. That rules out a conflict, so the refusal comes
    // from having no next revision.
    const struct {
        const char* what;
        std::string layout;
        std::uint64_t expected;
        M mutation;
        std::string_view code;
        std::string_view message;
    } cases[] = {
        {"not a snapshot", R"("garbage")", 0, M{M::CreateWorkspace{"x"}}, "invalid_workspace",
         "workspace state is corrupt or unsupported"},
        {"schema 2", R"({"revision":0,"schemaVersion":2,"workspaces":[]})", 0,
         M{M::CreateWorkspace{"x"}}, "workspace_schema_unsupported",
         "workspace schema version is unsupported"},
        {"revision exhausted",
         R"({"revision":18446744073709551615,"schemaVersion":1,"workspaces":[]})",
         18446744073709551615ull, M{M::CreateWorkspace{"x"}}, "invalid_workspace",
         "revision exhausted"},
        {"a mutation's own refusal", json::to_text(record::write_value(sample())), 5,
         M{M::BreakPane{"t2", "c"}}, "invalid_workspace",
         "a tab's only pane is already its own tab"},
        {"the final validation", json::to_text(record::write_value(full)), 5,
         M{M::SplitPane{"t3", "np0", SessionId{"s1"}, proto::DockEdge::left}}, "invalid_workspace",
         "invalid pane count, focus, or zoom target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_layout(c.layout);
        const std::string before = bytes();
        auto out = apply(c.expected, c.mutation);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().code, c.code);
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_EQ(bytes(), before);
        // Placements and prunes fold every refusal into nothing.
        if (c.expected == 5) continue;  // a usable layout: those would succeed
        // The file is unusable for these layouts, but this call has no error to return; it answers
        // with nothing and must leave the bytes alone too.
        EXPECT_FALSE(store.place_spawned(SessionId{"n"}, SessionId{"s1"},
                                         proto::SpawnPane{proto::SpawnPane::BelowParent{}}));
        EXPECT_FALSE(store.prune_session(SessionId{"s2"}));
        EXPECT_EQ(bytes(), before);
    }
}

// Two writers share one file, each owning its own sections, so neither may drop what the other
// wrote.
TEST_F(WorkspaceStoreTest, KeepsOtherSectionsAndTheRegistryKeepsTheLayout) {
    write_snapshot(sample());
    auto out = apply(5, M{M::FocusPane{"t1", "b"}});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->revision, 6u);
    EXPECT_NE(bytes().find(R"("sessions":[])"), std::string::npos);

    // A registry-style commit of its own sections leaves the layout in place.
    JsonStateFile other(path);
    // Commits only the sessions section through a separate JsonStateFile on the same path. The
    // store must afterwards read the same snapshot it returned before.
    ASSERT_TRUE(other.commit_sections("registry", 1, {{"sessions", R"([{"id":"s1"}])"}}));
    auto read = store.snapshot();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, *out);
}

TEST_F(WorkspaceStoreTest, PlacePruneAndTheirNothings) {
    write_snapshot(sample());
    auto placed = store.place_spawned(SessionId{"n"}, SessionId{"s1"},
                                      proto::SpawnPane{proto::SpawnPane::BelowParent{}});
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->revision, 6u);
    // The session already has a pane, so a second placement does nothing. It doesn't use up a
    // revision either, which is why the prune below reaches 7 and not 8.
    EXPECT_FALSE(store.place_spawned(SessionId{"n"}, SessionId{"s1"},
                                     proto::SpawnPane{proto::SpawnPane::BelowParent{}}));

    auto pruned = store.prune_session(SessionId{"n"});
    ASSERT_TRUE(pruned.has_value());
    EXPECT_EQ(pruned->revision, 7u);
    // Removing the new pane also removes the split made for it, so the tab returns to its original
    // tree.
    EXPECT_EQ(pruned->workspaces[0].tabs[0].layout, sample().workspaces[0].tabs[0].layout);

    // The only pane of a tab stays: nothing written, nothing answered.
    const std::string before = bytes();
    EXPECT_FALSE(store.prune_session(SessionId{"s3"}));
    EXPECT_EQ(bytes(), before);
}

TEST_F(WorkspaceStoreTest, AdoptionDocksOneShellPerParentOnce) {
    write_snapshot(sample());
    // Each pair is the shell first, then its parent. sh1 and sh4 find no pane for s9, sh2 docks at
    // s1, sh3 is skipped because s1 has been served, and sh5 docks at s4. Two dockings still make
    // one commit, from revision 5 to 6.
    const std::vector<std::pair<SessionId, SessionId>> pairs = {
        {SessionId{"sh1"}, SessionId{"s9"}},  // no pane of its parent
        {SessionId{"sh2"}, SessionId{"s1"}},
        {SessionId{"sh3"}, SessionId{"s1"}},  // the parent is served already
        {SessionId{"sh4"}, SessionId{"s9"}},
        {SessionId{"sh5"}, SessionId{"s4"}},
    };
    auto adopted = store.adopt_pane_shells(pairs);
    ASSERT_TRUE(adopted.has_value());
    EXPECT_EQ(adopted->revision, 6u);  // once, however many docked
    const auto shown = adopted->open_session_ids();
    EXPECT_TRUE(shown.contains(SessionId{"sh2"}));
    EXPECT_FALSE(shown.contains(SessionId{"sh3"}));
    EXPECT_TRUE(shown.contains(SessionId{"sh5"}));
    // The marker has a section of its own outside the layout, and read_section returns it as raw
    // JSON text, hence the string "1".
    auto marker = JsonStateFile(path).read_section("workspacePaneShells");
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(*marker, std::optional<std::string>("1"));

    const std::string before = bytes();
    // s2 does have a pane, so sh6 could be docked; the marker alone holds it back.
    EXPECT_FALSE(store.adopt_pane_shells({{SessionId{"sh6"}, SessionId{"s2"}}}));
    EXPECT_EQ(bytes(), before);
}

TEST_F(WorkspaceStoreTest, AdoptionOfNothingWritesOnlyTheMarker) {
    // No docking means no snapshot to return, but the pass still counts as done. The file gets the
    // marker and no layout section.
    EXPECT_FALSE(store.adopt_pane_shells({}));
    EXPECT_EQ(bytes(), R"({"workspacePaneShells":1})");
}

TEST_F(WorkspaceStoreTest, AdoptionSkipsAnUnreadableLayoutWithoutAMarker) {
    // Unchanged bytes also show that no marker was written, so a skipped pass isn't recorded as a
    // finished one.
    for (std::string_view layout :
         {std::string_view(R"("garbage")"),
          std::string_view(R"({"revision":0,"schemaVersion":2,"workspaces":[]})")}) {
        write_layout(layout);
        const std::string before = bytes();
        EXPECT_FALSE(store.adopt_pane_shells({{SessionId{"sh"}, SessionId{"s1"}}}));
        EXPECT_EQ(bytes(), before);
    }
    // A readable layout at the highest revision is skipped the same way, since docking would need
    // a next revision.
    WorkspaceSnapshot last = sample();
    last.revision = 18446744073709551615ull;
    write_snapshot(last);
    const std::string before = bytes();
    EXPECT_FALSE(store.adopt_pane_shells({{SessionId{"sh"}, SessionId{"s1"}}}));
    EXPECT_EQ(bytes(), before);
}

}  // namespace
}  // namespace store_test
}  // namespace pemu::engine::workspace
