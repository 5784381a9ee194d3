/*
 * Checks how workspace edits, and the envelope that carries one with its expected revision, are
 * read from parsed JSON and written back. Tables pair an input with the exact text of the record
 * written again, or with the exact error, and one helper runs them all. The rows therefore pin
 * defaults, key order, error wording and which of several faults is reported first. The last test
 * builds an edit of each kind in C++ and sends it through a round trip, alone and inside an
 * envelope.
 */
#include "pemu/proto/workspace/workspace_mutation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace {

// These records are read from parsed values only (the control server parses
// the request first), so their errors carry no position.
struct ValueCase {
    // Names the row in failure output; it takes no part in the comparison.
    std::string_view what;
    // JSON text, parsed into a value before the record is read. It has to be valid JSON, as the
    // errors in these tables are about the record and not the syntax.
    std::string_view input;
    // For good input this is the canonical form: the tag first, the fields in their fixed order,
    // and absent optional ones filled in.
    std::string_view want;  // the record written back, or "error: <message>"
};

// The array is taken by reference so that its length N is deduced and a table can grow without a
// count to update. T appears in no parameter, so callers have to name it.
template <class T, std::size_t N>
void run_values(const ValueCase (&cases)[N]) {
    for (const ValueCase& c : cases) {
        // Adds the label and the input to any failure below, since all rows share the same
        // expectation line.
        SCOPED_TRACE(std::string(c.what) + ": " + std::string(c.input));
        // One string comparison covers both outcomes, because from_value gives back either the
        // rewritten record or the error text. An input that fails where success was expected
        // therefore shows its error in the test output.
        EXPECT_EQ(table::from_value<T>(c.input), c.want);
    }
}

// The list as the error message prints it, all 19 tags in order with backquotes and commas. It is
// compared as exact text, so a kind that is added, renamed or moved in the reader's list must be
// changed here too.
constexpr std::string_view kAllNames =
    "`openProjectAgent`, `createWorkspace`, `renameWorkspace`, `removeWorkspace`, "
    "`moveWorkspace`, `createTab`, `renameTab`, `removeTab`, `moveTab`, `selectTab`, "
    "`splitPane`, `removePane`, `moveNode`, `swapPanes`, `resizeSplit`, `focusPane`, "
    "`zoomPane`, `equalizeTab`, `breakPane`";

// The envelope needs both keys, while others, such as actor, are skipped whatever they hold. A
// fault in the revision is reported ahead of one in the mutation, because the reader meets
// expectedRevision first.
TEST(WorkspaceMutationParams, ReadsTheEnvelope) {
    // Static and named because the table holds string views: a string joined inside the row would
    // be gone before run_values reads it. Tag names are case-sensitive, which is why RemoveTab
    // gets this error.
    static const std::string unknown_case =
        std::string("error: unknown variant `RemoveTab`, expected one of ") +
        std::string(kAllNames);
    // The same input also has a number for tabId. That only the tag is reported shows that the tag
    // is settled before any field is read.
    static const std::string unknown_with_bad_key =
        std::string("error: unknown variant `nope`, expected one of ") + std::string(kAllNames);
    // The largest revision is 2^64 - 1, so the number must be kept as an integer all the way; a
    // double would round it. A negative integer is an invalid value, but 1.5 is an invalid type.
    // An envelope array must hold exactly two elements, and one that is too long gets other
    // wording than an edit array does. An edit with no tag is reported as missing "type", whatever
    // its other keys hold.
    const ValueCase cases[] = {
        {"empty object", "{}", "error: missing field `expectedRevision`"},
        {"only a mutation", R"({"mutation":{"type":"removeTab","tabId":"t"}})",
         "error: missing field `expectedRevision`"},
        {"only a revision", R"({"expectedRevision":1})", "error: missing field `mutation`"},
        {"actor is skipped",
         R"({"actor":{"x":[1]},"expectedRevision":3,"mutation":{"type":"removeTab","tabId":"t"}})",
         R"({"expectedRevision":3,"mutation":{"type":"removeTab","tabId":"t"}})"},
        {"largest revision",
         R"({"expectedRevision":18446744073709551615,"mutation":["removeTab","t"]})",
         R"({"expectedRevision":18446744073709551615,"mutation":{"type":"removeTab","tabId":"t"}})"},
        {"revision a string", R"({"expectedRevision":"1","mutation":null})",
         "error: invalid type: string \"1\", expected u64"},
        {"negative revision before a bad mutation", R"({"expectedRevision":-1,"mutation":null})",
         "error: invalid value: integer `-1`, expected u64"},
        {"revision with a fraction", R"({"expectedRevision":1.5,"mutation":null})",
         "error: invalid type: floating point `1.5`, expected u64"},
        {"array form", R"([2,{"type":"removeTab","tabId":"t"}])",
         R"({"expectedRevision":2,"mutation":{"type":"removeTab","tabId":"t"}})"},
        {"array of one", "[2]",
         "error: invalid length 1, expected struct WorkspaceMutationParams with 2 elements"},
        {"array of three", R"([2,["removeTab","t"],3])",
         "error: invalid length 3, expected fewer elements in array"},
        {"a string", R"("x")",
         "error: invalid type: string \"x\", expected struct WorkspaceMutationParams"},
        {"null mutation", R"({"expectedRevision":1,"mutation":null})",
         "error: invalid type: null, expected internally tagged enum WorkspaceMutation"},
        {"string mutation", R"({"expectedRevision":1,"mutation":"removeTab"})",
         "error: invalid type: string \"removeTab\", expected internally tagged enum "
         "WorkspaceMutation"},
        {"tag after the keys", R"({"expectedRevision":1,"mutation":{"tabId":"t","type":"removeTab"}})",
         R"({"expectedRevision":1,"mutation":{"type":"removeTab","tabId":"t"}})"},
        {"tag in another case", R"({"expectedRevision":1,"mutation":{"type":"RemoveTab","tabId":"t"}})",
         unknown_case},
        {"tag an integer", R"({"expectedRevision":1,"mutation":{"type":7,"tabId":"t"}})",
         "error: invalid type: integer `7`, expected variant identifier"},
        {"unknown tag before a bad key", R"({"expectedRevision":1,"mutation":{"type":"nope","tabId":1}})",
         unknown_with_bad_key},
        {"no tag and a bad key", R"({"expectedRevision":1,"mutation":{"tabId":1}})",
         "error: missing field `type`"},
        {"empty edit array", R"({"expectedRevision":1,"mutation":[]})",
         "error: missing field `type`"},
    };
    // The mutation is read as part of its envelope, so its errors come out unchanged, with nothing
    // added to say that they arose inside "mutation".
    run_values<WorkspaceMutationParams>(cases);
}

// Three kinds of optional field appear here. preferredWorkspace and title may be absent or null,
// and both are written as null. select may be absent, which means true, but null is refused. In
// array form a default does not always help: preferredWorkspace may be left off the end, while
// title must be given even if it is null.
TEST(WorkspaceMutation, ReadsTheWorkspaceAndTabEdits) {
    // Edit arrays put the fields after the tag in the order in which they are written, so
    // createTab starts with select and "w" in that place is refused as a boolean. A length error
    // does not always equal the elements present: for ["createTab"] the defaulted select counts as
    // one, giving length 1. An index must be an integer, so 2.0 is refused although it is whole.
    // In the last row index is reported and not tabId, because a parsed object hands out its keys
    // sorted, not in text order.
    const ValueCase cases[] = {
        {"removeTab without tabId", R"({"type":"removeTab"})", "error: missing field `tabId`"},
        {"removeTab skips workspaceId", R"({"type":"removeTab","tabId":"t","workspaceId":5})",
         R"({"type":"removeTab","tabId":"t"})"},
        {"removeTab null tabId", R"({"type":"removeTab","tabId":null})",
         "error: invalid type: null, expected a string"},
        {"sessionID is not sessionId", R"({"type":"openProjectAgent","sessionID":"s"})",
         "error: missing field `sessionId`"},
        {"null preferred workspace", R"({"type":"openProjectAgent","sessionId":"s","preferredWorkspace":null})",
         R"({"type":"openProjectAgent","sessionId":"s","preferredWorkspace":null})"},
        {"preferred workspace", R"({"type":"openProjectAgent","sessionId":"s","preferredWorkspace":"w"})",
         R"({"type":"openProjectAgent","sessionId":"s","preferredWorkspace":"w"})"},
        {"rename without keys", R"({"type":"renameWorkspace"})", "error: missing field `workspaceId`"},
        {"rename with only a name", R"({"type":"renameWorkspace","name":"n"})",
         "error: missing field `workspaceId`"},
        {"rename with only an id", R"({"type":"renameWorkspace","workspaceId":"w"})",
         "error: missing field `name`"},
        {"empty name", R"({"type":"renameWorkspace","workspaceId":"w","name":""})",
         R"({"type":"renameWorkspace","workspaceId":"w","name":""})"},
        {"createWorkspace", R"({"type":"createWorkspace","name":"n"})",
         R"({"type":"createWorkspace","name":"n"})"},
        {"removeWorkspace", R"({"type":"removeWorkspace","workspaceId":"w"})",
         R"({"type":"removeWorkspace","workspaceId":"w"})"},
        {"createTab defaults", R"({"type":"createTab","workspaceId":"w","sessionId":"s"})",
         R"({"type":"createTab","select":true,"workspaceId":"w","sessionId":"s","title":null})"},
        {"createTab select false", R"({"type":"createTab","select":false,"workspaceId":"w","sessionId":"s","title":"x"})",
         R"({"type":"createTab","select":false,"workspaceId":"w","sessionId":"s","title":"x"})"},
        {"createTab select null", R"({"type":"createTab","select":null,"workspaceId":"w","sessionId":"s"})",
         "error: invalid type: null, expected a boolean"},
        {"createTab select a string", R"({"type":"createTab","select":"yes","workspaceId":"w","sessionId":"s"})",
         "error: invalid type: string \"yes\", expected a boolean"},
        {"createTab title null", R"({"type":"createTab","workspaceId":"w","sessionId":"s","title":null})",
         R"({"type":"createTab","select":true,"workspaceId":"w","sessionId":"s","title":null})"},
        {"renameTab without title", R"({"type":"renameTab","tabId":"t"})",
         R"({"type":"renameTab","tabId":"t","title":null})"},
        {"index 0", R"({"type":"moveWorkspace","workspaceId":"w","index":0})",
         R"({"type":"moveWorkspace","workspaceId":"w","index":0})"},
        {"largest index", R"({"type":"moveWorkspace","workspaceId":"w","index":18446744073709551615})",
         R"({"type":"moveWorkspace","workspaceId":"w","index":18446744073709551615})"},
        {"index 2.0", R"({"type":"moveWorkspace","workspaceId":"w","index":2.0})",
         "error: invalid type: floating point `2.0`, expected usize"},
        {"index -1", R"({"type":"moveWorkspace","workspaceId":"w","index":-1})",
         "error: invalid value: integer `-1`, expected usize"},
        {"index a string", R"({"type":"moveWorkspace","workspaceId":"w","index":"1"})",
         "error: invalid type: string \"1\", expected usize"},
        {"renameWorkspace array", R"(["renameWorkspace","w","n"])",
         R"({"type":"renameWorkspace","workspaceId":"w","name":"n"})"},
        {"selectTab array", R"(["selectTab","w","t"])",
         R"({"type":"selectTab","workspaceId":"w","tabId":"t"})"},
        {"moveTab array", R"(["moveTab","t","w",4])",
         R"({"type":"moveTab","tabId":"t","workspaceId":"w","index":4})"},
        {"openProjectAgent array", R"(["openProjectAgent","s"])",
         R"({"type":"openProjectAgent","sessionId":"s","preferredWorkspace":null})"},
        {"openProjectAgent alone", R"(["openProjectAgent"])",
         "error: invalid length 0, expected struct variant WorkspaceMutation::OpenProjectAgent "
         "with 2 elements"},
        {"createTab alone", R"(["createTab"])",
         "error: invalid length 1, expected struct variant WorkspaceMutation::CreateTab with 4 "
         "elements"},
        {"createTab without title", R"(["createTab",true,"w","s"])",
         "error: invalid length 3, expected struct variant WorkspaceMutation::CreateTab with 4 "
         "elements"},
        {"createTab full array", R"(["createTab",false,"w","s",null])",
         R"({"type":"createTab","select":false,"workspaceId":"w","sessionId":"s","title":null})"},
        {"createTab array without select", R"(["createTab","w","s",null,null])",
         "error: invalid type: string \"w\", expected a boolean"},
        {"renameTab array short", R"(["renameTab","t"])",
         "error: invalid length 1, expected struct variant WorkspaceMutation::RenameTab with 2 "
         "elements"},
        {"removeTab array long", R"(["removeTab","t","u"])",
         "error: invalid length 2, expected 1 element in sequence"},
        {"moveTab: index arrives before tabId",
         R"({"type":"moveTab","tabId":1,"index":-1,"workspaceId":"w"})",
         "error: invalid value: integer `-1`, expected usize"},
    };
    // The edits are read here without an envelope, so a row holds just the edit and no revision.
    run_values<WorkspaceMutation>(cases);
}

// Pane edits name panes, tabs and splits by plain string ids. The exception is the node of
// moveNode, which is a LayoutNodeId with a tag and an id, since it may be either a pane or a
// split; a bare string is refused there.
TEST(WorkspaceMutation, ReadsThePaneEdits) {
    // Which fault wins follows two rules. Present keys are read in sorted order, so a bad edge is
    // reported before a bad sessionId. Missing keys are looked for only after that, so a bad edge
    // also comes before an absent tabId. Leaving out paneId in a zoomPane object gives null, but
    // the array form needs the null spelled out. A fraction of 2 is kept as 2.0: reading does not
    // hold it to the range of a split.
    const ValueCase cases[] = {
        {"zoom without a pane", R"({"type":"zoomPane","tabId":"t1"})",
         R"({"type":"zoomPane","tabId":"t1","paneId":null})"},
        {"zoom with null", R"({"type":"zoomPane","tabId":"t1","paneId":null})",
         R"({"type":"zoomPane","tabId":"t1","paneId":null})"},
        {"zoom a pane", R"({"type":"zoomPane","tabId":"t1","paneId":"p1"})",
         R"({"type":"zoomPane","tabId":"t1","paneId":"p1"})"},
        {"zoom array short", R"(["zoomPane","t1"])",
         "error: invalid length 1, expected struct variant WorkspaceMutation::ZoomPane with 2 "
         "elements"},
        {"zoom array null", R"(["zoomPane","t1",null])",
         R"({"type":"zoomPane","tabId":"t1","paneId":null})"},
        {"equalize array long", R"(["equalizeTab","t1","x"])",
         "error: invalid length 2, expected 1 element in sequence"},
        {"equalize", R"({"type":"equalizeTab","tabId":"t1"})",
         R"({"type":"equalizeTab","tabId":"t1"})"},
        {"resize array", R"(["resizeSplit","t1","s1",0.25])",
         R"({"type":"resizeSplit","tabId":"t1","splitId":"s1","fraction":0.25})"},
        {"fraction 2", R"({"type":"resizeSplit","tabId":"t1","splitId":"s1","fraction":2})",
         R"({"type":"resizeSplit","tabId":"t1","splitId":"s1","fraction":2.0})"},
        // The nearest float, by round-to-nearest: the largest float's own
        // shortest text, and anything below the midpoint above it, read as
        // the largest float; from the midpoint on it is an infinity, written
        // as null.
        {"fraction FLT_MAX", R"(["resizeSplit","t","s",3.4028235e38])",
         R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":3.4028234663852886e38})"},
        {"fraction just below the midpoint", R"(["resizeSplit","t","s",-3.402823567797336e38])",
         R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":-3.4028234663852886e38})"},
        {"fraction at the midpoint", R"(["resizeSplit","t","s",340282356779733661637539395458142568448])",
         R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":null})"},
        {"fraction past the range", R"(["resizeSplit","t","s",-1e39])",
         R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":null})"},
        {"fraction string", R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":"0.5"})",
         "error: invalid type: string \"0.5\", expected f32"},
        {"fraction null", R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":null})",
         "error: invalid type: null, expected f32"},
        {"fraction boolean", R"({"type":"resizeSplit","tabId":"t","splitId":"s","fraction":true})",
         "error: invalid type: boolean `true`, expected f32"},
        {"tab_id is not tabId", R"({"type":"focusPane","tab_id":"t","paneId":"p"})",
         "error: missing field `tabId`"},
        {"focusPane", R"(["focusPane","t","p"])", R"({"type":"focusPane","tabId":"t","paneId":"p"})"},
        {"breakPane", R"({"type":"breakPane","paneId":"p","tabId":"t"})",
         R"({"type":"breakPane","tabId":"t","paneId":"p"})"},
        {"removePane short", R"(["removePane","t"])",
         "error: invalid length 1, expected struct variant WorkspaceMutation::RemovePane with 2 "
         "elements"},
        {"swapPanes without keys", R"({"type":"swapPanes"})", "error: missing field `firstTab`"},
        {"swapPanes", R"(["swapPanes","a","p","b","q"])",
         R"({"type":"swapPanes","firstTab":"a","first":"p","secondTab":"b","second":"q"})"},
        {"moveNode", R"({"type":"moveNode","sourceTab":"a","node":{"type":"split","id":"x"},"destinationTab":"a","target":"p","edge":"top"})",
         R"({"type":"moveNode","sourceTab":"a","node":{"type":"split","id":"x"},"destinationTab":"a","target":"p","edge":"top"})"},
        {"moveNode short", R"(["moveNode","a",{"type":"pane","id":"p"},"b","q"])",
         "error: invalid length 4, expected struct variant WorkspaceMutation::MoveNode with 5 "
         "elements"},
        {"node a plain string", R"({"type":"moveNode","sourceTab":"a","node":"p1","destinationTab":"a","target":"p","edge":"top"})",
         "error: invalid type: string \"p1\", expected adjacently tagged enum LayoutNodeId"},
        {"target an object", R"({"type":"moveNode","sourceTab":"a","node":{"type":"pane","id":"p"},"destinationTab":"a","target":{},"edge":"top"})",
         "error: invalid type: map, expected a string"},
        {"edge Left", R"({"type":"splitPane","tabId":"t","target":"p","sessionId":"s","edge":"Left"})",
         "error: unknown variant `Left`, expected one of `left`, `right`, `top`, `bottom`"},
        {"bad edge before bad sessionId", R"({"type":"splitPane","tabId":"t","target":"p","sessionId":1,"edge":"Left"})",
         "error: unknown variant `Left`, expected one of `left`, `right`, `top`, `bottom`"},
        {"bad edge before missing tabId", R"({"type":"splitPane","target":"p","sessionId":"s","edge":"Left"})",
         "error: unknown variant `Left`, expected one of `left`, `right`, `top`, `bottom`"},
        {"splitPane array", R"(["splitPane","t","p","s","bottom"])",
         R"({"type":"splitPane","tabId":"t","target":"p","sessionId":"s","edge":"bottom"})"},
        {"extra keys are not read", R"({"type":"removePane","tabId":"t","paneId":"p","x":{"y":[null]},"z":null})",
         R"({"type":"removePane","tabId":"t","paneId":"p"})"},
    };
    // Each expected text is written in field order, not in input order: the breakPane row gives
    // paneId first and gets tabId first back.
    run_values<WorkspaceMutation>(cases);
}

// The repeat is settled by the JSON parser, before the edit reader runs, so the reader sees a
// single paneId and has no duplicate to report.
TEST(WorkspaceMutation, RepeatedKeyInTextKeepsTheLastValue) {
    // Parsed here by hand, not through the table helper, to make it plain that the parse itself
    // accepts the repeated key.
    auto value = json::parse(R"({"type":"removePane","tabId":"t","paneId":"a","paneId":"b"})");
    // Both checks stop the test, because the value and then the record are dereferenced right
    // after them.
    ASSERT_TRUE(value.has_value());
    auto read = record::read_value<WorkspaceMutation>(*value);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // "b" is the later of the two values; "a" leaves no trace in the record.
    EXPECT_EQ(record::write_text(*read), R"({"type":"removePane","tabId":"t","paneId":"b"})");
}

// Here the edits start as C++ values, not as text, so a field that the writer dropped or the
// reader put in the wrong place would show as a difference after the trip.
TEST(WorkspaceMutation, EveryKindRoundTrips) {
    using M = WorkspaceMutation;
    // Values are picked to strain the trip: an empty name, a non-ASCII name, the largest 64-bit
    // index, and 0.1f, which has to survive being written as a widened double. Optional fields
    // appear as nullopt, and for most also with a value, and select appears both ways. The two
    // moveNode rows cover both kinds of node id. Fields are set by position, so their order here
    // must follow the structs.
    const M edits[] = {
        {M::OpenProjectAgent{SessionId{"s"}, std::nullopt}},
        {M::OpenProjectAgent{SessionId{"s"}, "w"}},
        {M::CreateWorkspace{"n\u00e9"}},
        {M::RenameWorkspace{"w", ""}},
        {M::RemoveWorkspace{"w"}},
        {M::MoveWorkspace{"w", 18446744073709551615ull}},
        {M::CreateTab{false, "w", SessionId{"s"}, "t"}},
        {M::CreateTab{true, "w", SessionId{"s"}, std::nullopt}},
        {M::RenameTab{"t", std::nullopt}},
        {M::RemoveTab{"t"}},
        {M::MoveTab{"t", "w", 3}},
        {M::SelectTab{"w", "t"}},
        {M::SplitPane{"t", "p", SessionId{"s"}, DockEdge::right}},
        {M::RemovePane{"t", "p"}},
        {M::MoveNode{"a", LayoutNodeId::split("x"), "b", "p", DockEdge::bottom}},
        {M::MoveNode{"a", LayoutNodeId::pane("q"), "a", "p", DockEdge::left}},
        {M::SwapPanes{"a", "p", "b", "q"}},
        {M::ResizeSplit{"t", "x", 0.1f}},
        {M::FocusPane{"t", "p"}},
        {M::ZoomPane{"t", std::nullopt}},
        {M::ZoomPane{"t", "p"}},
        {M::EqualizeTab{"t"}},
        {M::BreakPane{"t", "p"}},
    };
    // One flag per alternative of the variant, sized from the type itself and all false at the
    // start. A kind added to the variant thus gets a flag on its own, with no count to keep in
    // step.
    bool seen[std::variant_size_v<decltype(M::value)>] = {};
    for (const M& edit : edits) {
        // Shows the edit as JSON when a check below fails, as the loop has no other label for it.
        SCOPED_TRACE(record::write_text(edit));
        // index() is the position of the held alternative, which is always within the array
        // because the array has one entry for each of them.
        seen[edit.value.index()] = true;
        table::expect_round_trip(edit);
        // The same edit again as a member of the envelope, since the tag and fields must also come
        // through when nested inside another record. The revision 7 is an arbitrary value that has
        // to come back unchanged.
        table::expect_round_trip(WorkspaceMutationParams{7, edit});
    }
    // Fails if some kind has no entry in the edits above. The message does not say which one, so
    // compare the list with the variant's alternatives.
    for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace pemu::proto
