/*
 * Checks how workspace snapshots and pane spawn requests are written to and read from JSON. A
 * snapshot goes through two routes, straight text and a parsed JSON value, and the tests pin where
 * they agree and where they differ: key order, error positions and repeated keys. One sample
 * snapshot feeds the writing tests and the session lookup, while literal JSON rows and assembled
 * strings drive the reading rules, error columns and nesting limit. The expected strings are
 * exact, so a change to field order, error wording or position counting shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/proto/workspace/workspace.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace workspace_snapshot_test {
namespace {

using table::row;

// The values are picked for their edge cases. Panes a and c share s1, and s2 is open in two
// workspaces, so five panes give three distinct sessions. The workspaces cover a full record, one
// without project or selected tab, and one without tabs. 1/3 and 0.1 have no exact float form, so
// the fractions test that a float survives the trip through decimal text.
WorkspaceSnapshot sample() {
    WorkspaceTab editor{
        "t1", "Editor",
        LayoutNode::split("x", LayoutAxis::horizontal, 1.0f / 3.0f,
                          LayoutNode::pane("a", SessionId{"s1"}),
                          LayoutNode::split("y", LayoutAxis::vertical, 0.1f,
                                            LayoutNode::pane("b", SessionId{"s2"}),
                                            LayoutNode::pane("c", SessionId{"s1"}))),
        "b", "b"};
    WorkspaceTab shell{"t2", std::nullopt, LayoutNode::pane("d", SessionId{"s3"}), "d",
                       std::nullopt};
    WorkspaceTab again{"t3", std::nullopt, LayoutNode::pane("e", SessionId{"s2"}), "e",
                       std::nullopt};
    return WorkspaceSnapshot{
        1,
        42,
        {WorkspaceRecord{ProjectId{"proj"}, "w1", "Main", {editor, shell}, "t1"},
         WorkspaceRecord{std::nullopt, "w2", "", {again}, std::nullopt},
         WorkspaceRecord{std::nullopt, "w3", "Empty", {}, std::nullopt}}};
}

// Takes the sample through three paths that must all end in an equal snapshot: written text read
// directly, that text parsed to a value and then read, and a value written without any text in
// between.
TEST(WorkspaceSnapshot, WritesAndReadsBackEqual) {
    const WorkspaceSnapshot snapshot = sample();
    const std::string text = record::write_text(snapshot);
    table::expect_writers_agree(snapshot);
    auto from_text = record::read_bytes<WorkspaceSnapshot>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
    EXPECT_EQ(*from_text, snapshot);
    auto from_value = record::read_value<WorkspaceSnapshot>(*json::parse(text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().display();
    EXPECT_EQ(*from_value, snapshot);
    auto from_written_value = record::read_value<WorkspaceSnapshot>(record::write_value(snapshot));
    ASSERT_TRUE(from_written_value.has_value());
    EXPECT_EQ(*from_written_value, snapshot);
    // Writing what was read must give the same bytes, which pins key order and number formatting
    // as well as the field values.
    EXPECT_EQ(record::write_text(*from_text), text);
}

TEST(WorkspaceSnapshot, WritesAbsentMembersAsTheStoreExpects) {
    const WorkspaceSnapshot snapshot = sample();
    // No projectId key without a project; null for no selected tab, title
    // or zoomed pane.
    EXPECT_EQ(
        record::write_text(snapshot.workspaces[1]),
        R"({"id":"w2","name":"","tabs":[{"id":"t3","title":null,"layout":{"type":"pane","id":"e","sessionId":"s2"},)"
        R"("focusedPane":"e","zoomedPane":null}],"selectedTab":null})");
    // The value route lists keys alphabetically, so selectedTab comes before tabs here, while the
    // text above keeps declaration order with tabs first. An empty tab list is still written as []
    // and not dropped.
    EXPECT_EQ(json::to_text(record::write_value(snapshot.workspaces[2])),
              R"({"id":"w3","name":"Empty","selectedTab":null,"tabs":[]})");
    // 41 characters reach just past the "Mai" of "Main": enough to show that projectId is present
    // and comes first when there is a project.
    EXPECT_EQ(record::write_text(snapshot.workspaces[0]).substr(0, 41),
              R"({"projectId":"proj","id":"w1","name":"Mai)");
    // The fraction is a float written with the digits of its double value: 1.0f / 3.0f widens to
    // 0.3333333432674408, not 0.3333333333333333. Shorter float digits would break this match.
    EXPECT_NE(record::write_text(snapshot).find(R"("fraction":0.3333333432674408)"),
              std::string::npos);
}

// The result is a set over all workspaces and tabs, so a session shown in several panes counts
// once. Split nodes are descended into: s1 and s2 in the first tab sit below the root.
TEST(WorkspaceSnapshot, OpenSessionIds) {
    EXPECT_EQ(sample().open_session_ids(),
              (std::unordered_set<SessionId>{SessionId{"s1"}, SessionId{"s2"}, SessionId{"s3"}}));
    // No workspaces, and a workspace without tabs, both give an empty set.
    EXPECT_TRUE(WorkspaceSnapshot{}.open_session_ids().empty());
    WorkspaceSnapshot no_tabs;
    no_tabs.workspaces.push_back(WorkspaceRecord{std::nullopt, "w", "W", {}, std::nullopt});
    EXPECT_TRUE(no_tabs.open_session_ids().empty());
}

constexpr std::string_view pane_node = R"({"type":"pane","id":"p","sessionId":"s"})";

TEST(WorkspaceSnapshot, ReadsByTheRules) {
    // Where a row has two results, the first is for reading text and carries a position, the
    // second is for reading a parsed value, which has none. Columns count from 1 and name the last
    // character consumed: in "no revision" the gap is only known at the closing brace, column 35.
    // A repeated key fails in text at the second key, but a parsed value holds just one revision,
    // so that read succeeds. Keys are case-sensitive, so projectID is skipped as unknown. Optional
    // fields may be left out of an object, but an array needs a slot for each, null included.
    static const table::Case cases[] = {
        row<WorkspaceSnapshot>("empty", R"({"schemaVersion":1,"revision":0,"workspaces":[]})",
                               R"({"schemaVersion":1,"revision":0,"workspaces":[]})"),
        row<WorkspaceSnapshot>(
            "extra keys at every level",
            R"({"x":[[[1]]],"schemaVersion":7,"revision":3,"workspaces":[{"projectID":"p","id":"w",)"
            R"("name":"","tabs":[],"selectedTab":null,"y":{}}]})",
            R"({"schemaVersion":7,"revision":3,"workspaces":[{"id":"w","name":"","tabs":[],"selectedTab":null}]})"),
        row<WorkspaceSnapshot>("no revision", R"({"schemaVersion":1,"workspaces":[]})",
                               "error: missing field `revision` at line 1 column 35",
                               "error: missing field `revision`"),
        row<WorkspaceSnapshot>("first missing in declaration order", R"({"revision":1})",
                               "error: missing field `schemaVersion` at line 1 column 14",
                               "error: missing field `schemaVersion`"),
        row<WorkspaceSnapshot>(
            "negative version", R"({"schemaVersion":-1,"revision":0,"workspaces":[]})",
            "error: invalid value: integer `-1`, expected u32 at line 1 column 19",
            "error: invalid value: integer `-1`, expected u32"),
        row<WorkspaceSnapshot>(
            "version 1.0", R"({"schemaVersion":1.0,"revision":0,"workspaces":[]})",
            "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20",
            "error: invalid type: floating point `1.0`, expected u32"),
        row<WorkspaceSnapshot>(
            "version a string", R"({"schemaVersion":"1","revision":0,"workspaces":[]})",
            "error: invalid type: string \"1\", expected u32 at line 1 column 20",
            "error: invalid type: string \"1\", expected u32"),
        row<WorkspaceSnapshot>("repeated key",
                               R"({"revision":0,"revision":0,"schemaVersion":1,"workspaces":[]})",
                               "error: duplicate field `revision` at line 1 column 24",
                               R"({"schemaVersion":1,"revision":0,"workspaces":[]})"),
        row<WorkspaceSnapshot>(
            "short array", "[1,2]",
            "error: invalid length 2, expected struct WorkspaceSnapshot with 3 elements at line 1 "
            "column 5",
            "error: invalid length 2, expected struct WorkspaceSnapshot with 3 elements"),
        row<WorkspaceSnapshot>(
            "not a record", R"("snapshot")",
            "error: invalid type: string \"snapshot\", expected struct WorkspaceSnapshot at line 1 "
            "column 10",
            "error: invalid type: string \"snapshot\", expected struct WorkspaceSnapshot"),
        row<WorkspaceTab>(
            "tab as an array", R"(["t",null,{"type":"pane","id":"p","sessionId":"s"},"p",null])",
            R"({"id":"t","title":null,"layout":{"type":"pane","id":"p","sessionId":"s"},"focusedPane":"p","zoomedPane":null})"),
        row<WorkspaceTab>("tab array without its last element",
                          R"(["t",null,{"type":"pane","id":"p","sessionId":"s"},"p"])",
                          "error: invalid length 4, expected struct WorkspaceTab with 5 elements "
                          "at line 1 column 55",
                          "error: invalid length 4, expected struct WorkspaceTab with 5 elements"),
        row<WorkspaceTab>(
            "focusedPane null",
            R"({"id":"t","layout":{"type":"pane","id":"p","sessionId":"s"},"focusedPane":null})",
            "error: invalid type: null, expected a string at line 1 column 78",
            "error: invalid type: null, expected a string"),
        row<WorkspaceRecord>(
            "record array needs its optional slots", R"([null,"w","n",[]])",
            "error: invalid length 4, expected struct WorkspaceRecord with 5 elements at line 1 "
            "column 17",
            "error: invalid length 4, expected struct WorkspaceRecord with 5 elements"),
    };
    table::run(cases);
}

// The second workspace's tab lacks its layout: nothing of the snapshot is
// returned, and the error does not say where, beyond its text position.
TEST(WorkspaceSnapshot, AFaultAnywhereFailsTheWhole) {
    // The first workspace omits selectedTab and is still accepted. Column 135 is the closing brace
    // of the faulty tab, where its missing layout is noticed.
    const std::string text =
        R"({"schemaVersion":1,"revision":0,"workspaces":[{"id":"a","name":"A","tabs":[]},)"
        R"({"id":"b","name":"B","tabs":[{"id":"t","focusedPane":"p"}]}]})";
    EXPECT_EQ(record::read_bytes<WorkspaceSnapshot>(text).error().display(),
              "missing field `layout` at line 1 column 135");
    EXPECT_EQ(record::read_value<WorkspaceSnapshot>(*json::parse(text)).error().display(),
              "missing field `layout`");
}

// A node is taken in whole first: what is wrong inside it is reported at or
// after its end, never at the key.
TEST(WorkspaceSnapshot, ErrorsInsideANodePointAtItsEnd) {
    // The first child spells its key sessionID, which is skipped as unknown, so the required
    // sessionId is missing deep inside the split.
    const std::string node =
        R"({"type":"split","id":"x","axis":"vertical","fraction":0.5,"first":{"type":"pane","id":"a","sessionID":"s"},)"
        R"("second":{"type":"pane","id":"b","sessionId":"t"}})";
    const std::string text = R"({"id":"t","layout":)" + node + R"(,"focusedPane":"a"})";
    // find gives a zero-based start, so adding the node's length gives the one-based column of its
    // last brace. With 19 characters before it, the node ends at column 19 + its length.
    const std::size_t end = text.find(node) + node.size();
    EXPECT_EQ(record::read_bytes<WorkspaceTab>(text).error().display(),
              "missing field `sessionId` at line 1 column " + std::to_string(end));
    // As the tab's last key, at the tab's closing brace just after it; on a
    // later line the column counts from that line's start.
    const std::string lines = "{\"id\":\"t\",\n\"layout\":" + node + "}";
    // On the second line the 9 characters of the layout key and its colon come first, then the
    // node, then the tab's brace, hence the extra 1.
    EXPECT_EQ(record::read_bytes<WorkspaceTab>(lines).error().display(),
              "missing field `sessionId` at line 2 column " + std::to_string(9 + node.size() + 1));
}

// Nesting is counted from the top of the whole text; a skipped value of an
// untagged record costs nothing, one inside a node is taken in and counts.
TEST(WorkspaceSnapshot, NestingLimitCountsFromTheTop) {
    // Builds a snapshot with one tab whose layout nests the given number of splits along first,
    // ending in a pane. Each split puts second before first, so its small array is met before the
    // next level down. tab_extra goes in ahead of layout and must end with a comma when it isn't
    // empty.
    const auto snapshot_with = [](int splits, const std::string& tab_extra) {
        std::string node;
        for (int i = 0; i < splits; ++i)
            node +=
                R"({"type":"split","id":"x","axis":"vertical","fraction":0.5,"second":[0,"b","s"],"first":)";
        node += std::string(pane_node);
        node += std::string(static_cast<std::size_t>(splits), '}');
        return R"({"schemaVersion":1,"revision":0,"workspaces":[{"id":"w","name":"n","tabs":[{"id":"t",)" +
               tab_extra + R"("layout":)" + node + R"(,"focusedPane":"p"}]}]})";
    };
    // snapshot, workspaces, workspace, tabs, tab: five levels above the root node.
    EXPECT_TRUE(record::read_bytes<WorkspaceSnapshot>(snapshot_with(121, "")).has_value());
    const std::string too_deep = snapshot_with(122, "");
    const auto failed = record::read_bytes<WorkspaceSnapshot>(too_deep);
    ASSERT_FALSE(failed.has_value());
    // One more split puts the children at level 128. The second array of the innermost split is
    // read first, so the error names its opening bracket, the last such array in the text. The + 1
    // turns the zero-based index into a column.
    EXPECT_EQ(failed.error().display(), "recursion limit exceeded at line 1 column " +
                                            std::to_string(too_deep.rfind(R"([0,"b","s"])") + 1));
    const std::string deep_skip =
        "\"extra\":" + std::string(200, '[') + std::string(200, ']') + ",";
    EXPECT_TRUE(record::read_bytes<WorkspaceSnapshot>(snapshot_with(1, deep_skip)).has_value());
    // The pane is at level 6, so the 122nd of the 200 brackets reaches level 128 although the key
    // is unknown to the pane.
    const std::string in_node =
        R"({"schemaVersion":1,"revision":0,"workspaces":[{"id":"w","name":"n","tabs":[{"id":"t","layout":)"
        R"({"type":"pane","id":"p","sessionId":"s","extra":)" +
        std::string(200, '[') + std::string(200, ']') + R"(},"focusedPane":"p"}]}]})";
    EXPECT_EQ(record::read_bytes<WorkspaceSnapshot>(in_node).error().message,
              "recursion limit exceeded");
}

TEST(SpawnPane, ReadsFromAValue) {
    const auto value = [](std::string_view in) { return table::from_value<SpawnPane>(in); };
    struct Row {
        std::string_view in, want;
    };
    // The type may stand anywhere among the keys and is settled before the other fields, so a bad
    // type is reported even when those are missing. Variants without fields ignore the rest, even
    // an edge of 9. In array form the type is the first element and isn't counted, so three
    // elements leave a length of 2. An edge may also be an object with the edge name as its key
    // and null as value.
    const Row rows[] = {
        {R"({"type":"detached","tabId":"t"})", R"({"type":"detached"})"},
        {R"({"tabId":"t","target":"p","type":"beside","edge":"left"})",
         R"({"type":"beside","tabId":"t","target":"p","edge":"left"})"},
        {R"({"type":"belowParent","edge":9})", R"({"type":"belowParent"})"},
        {R"(["beside","t","p","bottom"])",
         R"({"type":"beside","tabId":"t","target":"p","edge":"bottom"})"},
        {R"({"type":"beside","tabId":"t","target":"p","edge":{"top":null}})",
         R"({"type":"beside","tabId":"t","target":"p","edge":"top"})"},
        {R"({"type":"beside","tabId":"t","target":"p"})", "error: missing field `edge`"},
        {R"({"type":"beside","tabId":"t","target":"p","edge":3})",
         "error: invalid type: integer `3`, expected string or map"},
        {R"({"type":"beside","tabId":"t","target":"p","edge":"middle"})",
         "error: unknown variant `middle`, expected one of `left`, `right`, `top`, `bottom`"},
        {R"({"type":"Beside"})",
         "error: unknown variant `Beside`, expected one of `beside`, `belowParent`, `detached`"},
        {R"({"type":"below_parent"})",
         "error: unknown variant `below_parent`, expected one of `beside`, `belowParent`, "
         "`detached`"},
        {R"({"type":0})", "error: invalid type: integer `0`, expected variant identifier"},
        {R"({"tabId":"t"})", "error: missing field `type`"},
        {"[]", "error: missing field `type`"},
        {R"(["beside","t","p"])",
         "error: invalid length 2, expected struct variant SpawnPane::Beside with 3 elements"},
        {R"({"type":"beside","tabId":1,"target":"p","edge":"left"})",
         "error: invalid type: integer `1`, expected a string"},
        {"null", "error: invalid type: null, expected internally tagged enum SpawnPane"},
    };
    // The rows have no names, so the input is printed to tell which one failed.
    for (const Row& r : rows) EXPECT_EQ(value(r.in), r.want) << r.in;

    const SpawnPane beside{SpawnPane::Beside{"t", "p", DockEdge::right}};
    // Alphabetical order puts type last in the written value, and the read back below must still
    // find it.
    EXPECT_EQ(json::to_text(record::write_value(beside)),
              R"({"edge":"right","tabId":"t","target":"p","type":"beside"})");
    EXPECT_EQ(*record::read_value<SpawnPane>(record::write_value(beside)), beside);
    EXPECT_EQ(json::to_text(record::write_value(SpawnPane{SpawnPane::BelowParent{}})),
              R"({"type":"belowParent"})");
}

}  // namespace
}  // namespace workspace_snapshot_test
}  // namespace pemu::proto
