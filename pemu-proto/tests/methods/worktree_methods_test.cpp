// The worktree, host and project records: what each reader accepts and
// refuses from a parsed value, as the daemon reads `params`, and that the
// catalog's check gives the daemon's text.

#include "pemu/proto/methods/worktree_methods.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace worktree_methods_test {
namespace {

// A row pairs JSON text with the answer that rows::from_value gives for it: "ok " and the record
// written back, or "error: " and the reader's message. Both views point at string literals, so a
// row built from a temporary string would dangle.
struct Case {
    std::string_view input;
    std::string_view expected;
};

// The record type cannot be deduced from the rows, so callers name it. A failing row does not stop
// the ones after it, and the failure prints its input.
template <class T>
void expect_reads(std::initializer_list<Case> table) {
    for (const Case& c : table) EXPECT_EQ(rows::from_value<T>(c.input), c.expected) << c.input;
}

// With nothing given, the reader names one missing key, the first in the record's order.
// WorktreeRemoveParams needs three keys, yet only `repoPath` is reported, so reordering a record's
// fields changes the daemon's text.
TEST(WorktreeParams, EmptyObjectNamesTheFirstRequiredKey) {
    expect_reads<WorktreeCreateParams>({{"{}", "error: missing field `repoPath`"}});
    expect_reads<WorktreeListParams>({{"{}", "error: missing field `repoPath`"}});
    expect_reads<WorktreeRemoveParams>({{"{}", "error: missing field `repoPath`"}});
    expect_reads<WorktreeCleanupParams>({{"{}", "error: missing field `repoPath`"}});
    expect_reads<WorktreeIntegrateParams>({{"{}", "error: missing field `sourceSessionID`"}});
    expect_reads<HostInitializeParams>({{"{}", "error: missing field `host`"}});
    expect_reads<HostSyncPrefsParams>({{"{}", "error: missing field `host`"}});
    expect_reads<HostUsageParams>({{"{}", "error: missing field `host`"}});
    expect_reads<HostListDirectoriesParams>({{"{}", "error: missing field `path`"}});
    expect_reads<ProjectAddParams>({{"{}", "error: missing field `root`"}});
    // No key is required here. The two flags and the cursor are written with their defaults, while
    // the absent generation is left out.
    expect_reads<WorktreeScanParams>(
        {{"{}", R"(ok {"refresh":false,"measureDisk":false,"cursor":0})"}});
    expect_reads<HostLocateRepoParams>({{"{}", "ok {}"}});
}

// `force` has no default: an absent key and a null are both refused, each with its own text. The
// array form needs all three values in the order repoPath, worktreePath, force, and a short array
// reports how many it had.
TEST(WorktreeRemoveParams, ForceIsRequired) {
    expect_reads<WorktreeRemoveParams>({
        {R"({"repoPath":"/r"})", "error: missing field `worktreePath`"},
        {R"({"repoPath":"/r","worktreePath":"/w"})", "error: missing field `force`"},
        {R"({"repoPath":"/r","worktreePath":"/w","force":false})",
         R"(ok {"repoPath":"/r","worktreePath":"/w","force":false})"},
        {R"({"repoPath":"/r","worktreePath":"/w","force":null})",
         "error: invalid type: null, expected a boolean"},
        {R"(["/r","/w"])",
         "error: invalid length 2, expected struct WorktreeRemoveParams with 3 elements"},
        {R"(["/r","/w",true])", R"(ok {"repoPath":"/r","worktreePath":"/w","force":true})"},
    });
}

// Null counts as absent only where the record has an optional value: `generation` takes it,
// `refresh` and `cursor` refuse it although both have defaults. -1 is an integer out of range, so
// "invalid value"; 1.5 is the wrong kind, so "invalid type". In the array form 7 lands in
// generation, the third place, and the missing cursor becomes 0.
TEST(WorktreeScanParams, DefaultsNullsAndRanges) {
    expect_reads<WorktreeScanParams>({
        {R"({"refresh":null})", "error: invalid type: null, expected a boolean"},
        {R"({"generation":null,"cursor":5})",
         R"(ok {"refresh":false,"measureDisk":false,"cursor":5})"},
        {R"({"generation":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"cursor":null})", "error: invalid type: null, expected usize"},
        {R"({"generation":3,"cursor":1.5})",
         "error: invalid type: floating point `1.5`, expected usize"},
        {R"([true,false,7])",
         R"(ok {"refresh":true,"measureDisk":false,"generation":7,"cursor":0})"},
    });
}

// An absent strategy means merge, but null is refused. A name may come as a string or as the
// single key of a map whose value is null, and its case must match. In the array form strategy and
// message may be left off the end.
TEST(WorktreeIntegrateParams, StrategyCases) {
    expect_reads<WorktreeIntegrateParams>({
        {R"({"sourceSessionID":"a","targetSessionID":"b"})",
         R"(ok {"sourceSessionID":"a","targetSessionID":"b","strategy":"merge"})"},
        {R"({"sourceSessionID":"a","targetSessionID":"b","strategy":"Squash"})",
         "error: unknown variant `Squash`, expected one of `merge`, `squash`, `cherry_pick`"},
        {R"({"sourceSessionID":"a","targetSessionID":"b","strategy":{"squash":null}})",
         R"(ok {"sourceSessionID":"a","targetSessionID":"b","strategy":"squash"})"},
        {R"({"sourceSessionID":"a","targetSessionID":"b","strategy":{"squash":null,"merge":null}})",
         "error: invalid value: map, expected map with a single key"},
        {R"({"sourceSessionID":"a","targetSessionID":"b","strategy":null})",
         "error: invalid type: null, expected string or map"},
        {R"(["a","b"])", R"(ok {"sourceSessionID":"a","targetSessionID":"b","strategy":"merge"})"},
        {R"(["a","b","cherry_pick","m"])",
         R"(ok {"sourceSessionID":"a","targetSessionID":"b","strategy":"cherry_pick","message":"m"})"},
    });
}

// `mode` follows the same pattern as the strategy above: a default when absent, no null, and a
// string or one-key map.
TEST(HostAndProjectParams, DefaultsAndPositions) {
    expect_reads<HostListDirectoriesParams>({
        {R"({"path":"/"})", R"(ok {"path":"/","mode":"directories"})"},
        {R"({"path":"/","mode":null})", "error: invalid type: null, expected string or map"},
        {R"({"path":"/","mode":{"executables":null}})", R"(ok {"path":"/","mode":"executables"})"},
    });
    expect_reads<HostInitializeParams>({{R"(["h"])", R"(ok {"host":"h","forceReinstall":false})"}});
    // Unknown keys are skipped, whatever their value, and do not come back when the record is
    // written.
    expect_reads<ProjectAddParams>({{R"({"root":"/p","extra":[1]})", R"(ok {"root":"/p"})"}});
    // One element is enough because the later places are optional. Four are more than the record
    // has, and the message gives the length of the whole array.
    expect_reads<WorktreeListParams>({
        {R"(["/r"])", R"(ok {"repoPath":"/r"})"},
        {R"(["/r","/s","/t","/u"])", "error: invalid length 4, expected fewer elements in array"},
        {"5", "error: invalid type: integer `5`, expected struct WorktreeListParams"},
    });
}

// The two results treat missing values differently: the integrate result drops the key, the scan
// result writes null. Clients see that difference, so the exact text is compared.
TEST(WorktreeResults, AbsentValuesAreWrittenAsTheRecordsSay) {
    // The members are set by position, so a new field in the middle of the record shifts these
    // values. The nullopt and the empty braces leave no key behind, while the zero count is still
    // written.
    WorktreeIntegrateResult integrated{
        true, "feat", "/r", std::nullopt, 0, {}, "already up to date"};
    EXPECT_EQ(
        record::write_text(integrated),
        R"({"integrated":true,"sourceBranch":"feat","targetCwd":"/r","commits":0,"note":"already up to date"})");
    WorktreeScanResult page;
    // Fields not set here show their initial values in the text below, such as -1 for `ageDays`.
    page.generation = 1;
    WorktreeOverviewEntry entry;
    entry.path = "/w";
    entry.project_root = "/r";
    entry.health.pr_state = "Checking…";
    page.entries.push_back(entry);
    EXPECT_EQ(
        record::write_text(page),
        R"({"generation":1,"cursor":0,"entries":[{"path":"/w","projectRoot":"/r","dirty":false,)"
        R"("merged":false,"ageDays":-1,"staleSuggestion":false,"health":{"head":null,"diskBytes":null,)"
        R"("prNumber":null,"prUrl":null,"prState":"Checking…","protection":null}}],"total":0,)"
        R"("checked":0,"running":false,"hasMore":false,"error":null})");
}

// The catalog refuses what the daemon's reader refuses, with the same text.
TEST(WorktreeCatalog, ChecksReadWithTheRecord) {
    const api_catalog::Entry* row = nullptr;
    // The pointer is used after the loop, so entries() has to hand out rows that outlive it. An
    // unknown name leaves it null, which the assertion below catches.
    for (const api_catalog::Entry& e : api_catalog::entries())
        if (e.name == "worktree.remove") row = &e;
    ASSERT_NE(row, nullptr);
    auto value = json::parse(R"({"repoPath":"/r","worktreePath":"/w"})");
    ASSERT_TRUE(value);
    auto checked = row->check(*value);
    ASSERT_FALSE(checked);
    // The check gives the bare message, without the "error: " that the row helper puts in front.
    EXPECT_EQ(checked.error(), "missing field `force`");
    const api_catalog::ApiMethod* published = api_catalog::find("worktree.remove");
    ASSERT_NE(published, nullptr);
    // The schema is searched as text, so this shows that both keys are published, not their types
    // or whether they are required.
    const std::string schema = json::to_text(published->params);
    EXPECT_NE(schema.find("worktreePath"), std::string::npos) << schema;
    EXPECT_NE(schema.find("force"), std::string::npos) << schema;
}

}  // namespace
}  // namespace worktree_methods_test
}  // namespace pemu::proto
