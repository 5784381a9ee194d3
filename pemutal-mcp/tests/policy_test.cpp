// The write policy and the lineage it reasons with, as tables over one
// family of sessions: root agents, agents started from notes, delegated
// children down to the depth limit, another project, dead callers and a loop
// of parent links.

#include "pemu/mcp/policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace policy_test {
namespace {

namespace fs = std::filesystem;

// One session of a test family. The three trailing fields have defaults, so a short row is an
// idle, unarchived session created at 0. The pointers are borrowed, so the strings behind them
// must live until sessions_of has run.
struct Row {
    const char* id;
    const char* kind;
    const char* parent;  // nullptr: none
    const char* project;
    proto::SessionStatus::Case status = proto::SessionStatus::Case::idle;
    bool archived = false;
    double created = 0;
};

// Turns rows into the snapshot that Lineage and McpPolicy read. Records keep the order of the
// rows, so tests that expect another order prove that the code under test sorted them.
std::vector<proto::SessionRecord> sessions_of(const std::vector<Row>& rows) {
    std::vector<proto::SessionRecord> sessions;
    for (const Row& row : rows) {
        proto::SessionRecord record;
        record.id.value = row.id;
        record.kind = proto::AgentKind(row.kind);
        // A root row leaves the parent unset, which is not the same as naming a parent that is
        // absent from the snapshot. ManageTable depends on the difference: ORPHAN counts as
        // delegated, R as root.
        if (row.parent != nullptr) record.parent = proto::SessionId{row.parent};
        record.project_id.value = row.project;
        record.status = proto::SessionStatus::of(row.status);
        // Any archive time will do, because it is the presence of the field that matters. Z is
        // idle and still refused as a caller on account of it.
        if (row.archived) record.archived_at = proto::DateMillis(1);
        record.created_at = proto::DateMillis(row.created);
        sessions.push_back(std::move(record));
    }
    return sessions;
}

using Case = proto::SessionStatus::Case;

// R is a root agent with children C1, C2; C1's child G1, G1's child GG
// (depth 3). FN was started from note N, FC is FN's child. NC is a note
// that C1 created. O is in another project, S a second root of R's
// project. X has exited, Z is archived. L1 and L2 are each other's parent.
const std::vector<Row> family = {
    {"N", "note", nullptr, "p1"},
    {"R", "claude-code", nullptr, "p1", Case::working, false, 1},
    {"C2", "codex", "R", "p1", Case::idle, false, 30},
    {"C1", "codex", "R", "p1", Case::idle, false, 20},
    {"G1", "codex", "C1", "p1", Case::idle, false, 40},
    {"GG", "codex", "G1", "p1", Case::idle, false, 50},
    {"FN", "claude-code", "N", "p1"},
    {"FC", "codex", "FN", "p1"},
    {"NC", "note", "C1", "p1"},
    {"O", "codex", nullptr, "p2"},
    {"S", "shell", nullptr, "p1"},
    {"X", "codex", "R", "p1", Case::exited},
    {"Z", "codex", nullptr, "p1", Case::idle, true},
    {"L1", "codex", "L2", "p3"},
    {"L2", "codex", "L1", "p3"},
    {"ORPHAN", "codex", "gone", "p1"},
};

// Joins ids with commas so that a whole list, order included, compares as one string. An empty
// list gives an empty string. The pointers are followed unchecked, so none may be null.
std::string ids(const std::vector<const proto::SessionRecord*>& records) {
    std::string text;
    for (const proto::SessionRecord* record : records) {
        text += (text.empty() ? "" : ",") + record->id.value;
    }
    return text;
}

// Ancestors are listed nearest first. Descendants come level by level: R's children X, C1 and C2,
// then C1's children NC and G1, then GG. A walk that went deep first would put NC before C2.
TEST(Lineage, ChildrenAncestorsDescendants) {
    const auto sessions = sessions_of(family);
    const Lineage lineage(sessions, std::string("C1"));
    // Children are ordered by creation time: C2 stands before C1 in the table, but 20 sorts before
    // 30.
    EXPECT_EQ(ids(lineage.children("R")), "X,C1,C2");  // X was created at 0
    EXPECT_EQ(ids(lineage.ancestors("GG")), "G1,C1,R");
    // The parent named by ORPHAN has no record, so the walk stops without listing it. An unknown
    // starting id gives the same empty result.
    EXPECT_EQ(ids(lineage.ancestors("ORPHAN")), "");
    EXPECT_EQ(ids(lineage.ancestors("missing")), "");
    EXPECT_EQ(ids(lineage.descendants("R")), "X,C1,C2,NC,G1,GG");
    // A loop of parent links ends.
    EXPECT_EQ(ids(lineage.ancestors("L1")), "L2");
    // L2's only child is L1, the starting point, which must not turn up among its own descendants.
    EXPECT_EQ(ids(lineage.descendants("L1")), "L2");
    EXPECT_EQ(lineage.record("C2")->created_at.millis, 30);
    EXPECT_EQ(lineage.record("nobody"), nullptr);
}

// The relation says what the target is to the caller: for caller C1, R is the parent and G1 a
// child. Siblings need a parent in common, so the two roots R and S are unrelated, as are G1 and
// C2. In the loop L2 is both parent and child of L1, and parent wins. Self is settled by the ids
// alone, even when neither is in the snapshot.
TEST(Lineage, RelationTable) {
    const auto sessions = sessions_of(family);
    struct RelCase {
        const char* caller;  // nullptr: none
        const char* target;
        Relation relation;
    };
    const RelCase cases[] = {
        {nullptr, "R", Relation::unrelated}, {"C1", "C1", Relation::self},
        {"C1", "R", Relation::parent},       {"C1", "G1", Relation::child},
        {"GG", "C1", Relation::ancestor},    {"GG", "R", Relation::ancestor},
        {"R", "GG", Relation::descendant},   {"C1", "C2", Relation::sibling},
        {"C1", "O", Relation::unrelated},    {"C1", "missing", Relation::unrelated},
        {"L1", "L2", Relation::parent},      {"G1", "C2", Relation::unrelated},
        {"R", "S", Relation::unrelated},     {"missing", "missing", Relation::self},
    };
    for (const RelCase& c : cases) {
        // The caller is fixed when a Lineage is built, so each case needs its own over the same
        // sessions.
        const Lineage lineage(sessions,
                              c.caller ? std::optional<std::string>(c.caller) : std::nullopt);
        // Comparing names instead of enum values makes a failure print readable words.
        EXPECT_EQ(relation_name(lineage.relation(c.target)), relation_name(c.relation))
            << (c.caller ? c.caller : "-") << " -> " << c.target;
    }
}

// Without session_ids all direct children are chosen, in creation order. With a list, the order
// asked for and any duplicates are kept, and empty or non-string entries are skipped. A value that
// is not a list, null included, chooses nobody, not everybody. The first id that is not a direct
// child fails the whole request: for C1, G1, O the error names G1 and O is not mentioned.
TEST(Lineage, ChildSubsetTable) {
    const auto sessions = sessions_of(family);
    const Lineage lineage(sessions, std::string("R"));
    struct SubsetCase {
        const char* arguments;
        const char* chosen;  // ids, or the failure
    };
    const SubsetCase cases[] = {
        {"{}", "X,C1,C2"},
        {R"({"session_ids":["C2","C1","C2"]})", "C2,C1,C2"},
        {R"({"session_ids":[]})", ""},
        {R"({"session_ids":"C1"})", ""},
        {R"({"session_ids":null})", ""},
        {R"({"session_ids":["C1","",3]})", "C1"},
        {R"({"session_ids":["C1","G1","O"]})", "G1 is not one of your direct child sessions"},
    };
    for (const SubsetCase& c : cases) {
        // The parse result is used unchecked, so arguments in the table must be valid JSON.
        const auto chosen = child_subset(*json::parse(c.arguments), lineage, "R");
        EXPECT_EQ(chosen ? ids(*chosen) : chosen.error(), c.chosen) << c.arguments;
    }
}

// Puts one action through both gates, first the caller in create, then the action in authorize,
// and flattens the outcome to text. A refusal at either gate is the bare error; a grant is "ok"
// followed by the relation of the target to the caller.
std::string verdict(const std::vector<proto::SessionRecord>& sessions,
                    const std::vector<proto::Project>& projects, const char* caller,
                    const McpAction& action) {
    // A null caller becomes an absent id, while an empty string stays an id that matches no
    // session. The two are refused with different messages.
    auto policy = McpPolicy::create(sessions, projects,
                                    caller ? std::optional<std::string>(caller) : std::nullopt);
    if (!policy) return policy.error();
    auto granted = policy->authorize(action);
    if (!granted) return granted.error();
    // A grant means create accepted the caller, and it refuses an absent one, so the pointer is
    // not null here.
    EXPECT_EQ(granted->caller->id.value, caller);
    return "ok " + std::string(relation_name(granted->relation));
}

struct PolicyCase {
    const char* caller;
    McpAction action;
    std::string expected;
};

// Judges every case against the same family. Projects are empty unless a test passes some; only
// the worktree table does, so the actions in the other tables must not depend on finding the
// caller's project.
void run_table(const std::vector<PolicyCase>& cases,
               const std::vector<proto::Project>& projects = {}) {
    const auto sessions = sessions_of(family);
    for (const PolicyCase& c : cases) {
        EXPECT_EQ(verdict(sessions, projects, c.caller, c.action), c.expected)
            << (c.caller ? c.caller : "-") << " asking for action #" << c.action.index();
    }
}

// Two refusals are easy to mix up: an id that is not in the snapshot "is not live", while a
// session that is there but exited or archived "is no longer live". The empty id falls under the
// first, hence the double space in its message. Actions without a target report the relation
// unrelated.
TEST(McpPolicy, OnlyLiveCallersMayWrite) {
    run_table({
        {nullptr, action::Browser{},
         "MCP writes require PEMUTAL_SESSION_ID and must run inside a live Pemu session"},
        {"ghost", action::Browser{},
         "MCP writes are disabled because calling session ghost is not live"},
        {"", action::Browser{}, "MCP writes are disabled because calling session  is not live"},
        {"X", action::CreateNote{},
         "MCP writes are disabled because calling session X is no longer live"},
        {"Z", action::CreateNote{},
         "MCP writes are disabled because calling session Z is no longer live"},
        // Every action without a target needs nothing more.
        {"GG", action::QuickOpenInclude{}, "ok unrelated"},
        {"GG", action::Browser{}, "ok unrelated"},
        {"GG", action::Computer{}, "ok unrelated"},
        {"GG", action::ApiRequest{}, "ok unrelated"},
        {"GG", action::AppAction{}, "ok unrelated"},
        {"GG", action::TestRun{}, "ok unrelated"},
        {"GG", action::CreateNote{}, "ok unrelated"},
    });
}

// Builds the expected depth refusal, so that a table row needs to state only the two numbers.
std::string depth_text(int depth, int limit) {
    return "spawn denied: this session is at delegation depth " + std::to_string(depth) +
           " (limit " + std::to_string(limit) + "); do the work here or report back to your parent";
}

// Depth is the number of ancestors that are not notes: R and FN are at 0, C1 at 1, G1 at 2, GG at
// 3. A spawn is refused once depth reaches the limit, so with the default of 3 G1 may still spawn
// and GG may not.
TEST(McpPolicy, SpawnDepthTable) {
    // Clears the variable so that a value in the developer's own environment cannot shift the
    // expected results.
    const pemu::test::EnvVar unset("PEMUTAL_MAX_SPAWN_DEPTH", std::nullopt);
    run_table({
        {"R", action::Spawn{1}, "ok unrelated"},
        {"FN", action::Spawn{1}, "ok unrelated"},  // the note does not count
        {"C1", action::Spawn{1}, "ok unrelated"},
        {"G1", action::Spawn{1}, "ok unrelated"},
        {"GG", action::Spawn{1}, depth_text(3, 3)},
        {"L1", action::Spawn{1}, "ok unrelated"},  // depth 1 through the loop
    });
    {
        // A limit of 0 is honoured and not taken as unset: it stops root agents too, since 0
        // already reaches 0. Rerunning the table in the same process also shows that the limit is
        // not cached from the first run.
        const pemu::test::EnvVar zero("PEMUTAL_MAX_SPAWN_DEPTH", "0");
        run_table({
            {"R", action::Spawn{1}, depth_text(0, 0)},
            {"FN", action::Spawn{1}, depth_text(0, 0)},
            {"S", action::Spawn{1}, depth_text(0, 0)},
            {"G1", action::Spawn{1}, depth_text(2, 0)},
        });
    }
    // With the spaces trimmed the limit is 5, so GG at depth 3 passes.
    const pemu::test::EnvVar spaced("PEMUTAL_MAX_SPAWN_DEPTH", " 5 ");
    run_table({{"GG", action::Spawn{1}, "ok unrelated"}});
}

// Surrounding whitespace and a single plus sign are accepted. Anything else that is not wholly an
// unsigned number gives the default, including a minus sign, trailing characters and blank text.
// The largest 64-bit value is taken as it is; one more overflows and falls back to 3 instead of
// being clamped.
TEST(McpPolicy, LimitReadsAnUnsignedNumberOrTheDefault) {
    struct LimitCase {
        const char* value;  // nullptr: unset
        std::uint64_t limit;
    };
    const LimitCase cases[] = {
        {nullptr, 3},
        {"5", 5},
        {" 5 ", 5},
        {"\t7\n", 7},
        {"+4", 4},
        {"0", 0},
        {"-1", 3},
        {"5x", 3},
        {"", 3},
        {"  ", 3},
        {"++4", 3},
        {"+", 3},
        {"1 2", 3},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 3},
        {"\xff", 3},
    };
    for (const LimitCase& c : cases) {
        // A variable name of its own keeps this table away from the limits the policy really
        // reads.
        const pemu::test::EnvVar env("PEMUTAL_TEST_LIMIT", c.value);
        EXPECT_EQ(limit("PEMUTAL_TEST_LIMIT", 3), c.limit) << (c.value ? c.value : "(unset)");
    }
}

// Checks the sum of live children and requested ones against the default limit of 16, which may be
// reached but not passed.
TEST(McpPolicy, LiveChildrenLimit) {
    const pemu::test::EnvVar unset("PEMUTAL_MAX_LIVE_CHILDREN", std::nullopt);
    std::vector<Row> rows = {{"P", "claude-code", nullptr, "p1"}};
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back("K" + std::to_string(i));
    // All names are stored before the first c_str() is taken. Growing the vector afterwards could
    // move short strings and leave the rows with dangling pointers.
    for (std::size_t i = 0; i < 15; ++i) rows.push_back({names[i].c_str(), "codex", "P", "p1"});
    // Dead and note children never count.
    rows.push_back({"KA", "codex", "P", "p1", Case::idle, true});
    rows.push_back({"KX", "codex", "P", "p1", Case::exited});
    rows.push_back({"KN", "note", "P", "p1"});
    rows.push_back({"KU", "codex", "P", "p1", Case::unknown});  // 16th live
    auto sessions = sessions_of(rows);
    const std::vector<proto::Project> projects;
    // Builds a new policy on every call, so later changes to sessions and to the environment are
    // seen.
    const auto judge = [&](std::uint64_t added) {
        auto policy = McpPolicy::create(sessions, projects, std::string("P"));
        auto granted = policy->authorize(action::Spawn{added});
        return granted ? std::string("ok") : granted.error();
    };
    EXPECT_EQ(judge(1),
              "spawn denied: 16 live children plus 1 new would exceed the limit of 16; release "
              "or wait for finished children first");
    // Drops KU, which must therefore stay the last row. That leaves 15 live children: one more
    // makes 16 and passes, two make 17 and do not.
    sessions.pop_back();
    EXPECT_EQ(judge(1), "ok");
    EXPECT_EQ(judge(2),
              "spawn denied: 15 live children plus 2 new would exceed the limit of 16; release "
              "or wait for finished children first");
    // In 64 bits 15 plus UINT64_MAX wraps round to 14, which would slip under the limit, so the
    // check must not rely on a wrapped sum. Only the start of the message is compared, enough to
    // show a refusal that counted 15.
    EXPECT_EQ(judge(UINT64_MAX).substr(0, 33), "spawn denied: 15 live children pl");
    // 15 plus 2 is exactly 17, allowed because the limit itself is included.
    const pemu::test::EnvVar raised("PEMUTAL_MAX_LIVE_CHILDREN", "17");
    EXPECT_EQ(judge(2), "ok");
}

// A root agent may manage its direct children and any agent in its project; a delegated agent only
// its direct children, so C1 is refused even its grandchild GG. Self, missing sessions and notes
// get their own messages ahead of this rule: N is in R's project and is still refused as a note.
TEST(McpPolicy, ManageTable) {
    const std::string denied_tail =
        "; root agents may manage sessions in their project and their direct children, "
        "delegated agents only direct children";
    run_table({
        {"R", action::Manage{"C1"}, "ok child"},
        {"R", action::Manage{"GG"}, "ok descendant"},  // same project, root caller
        {"R", action::Manage{"S"}, "ok unrelated"},
        {"R", action::Manage{"O"}, "manage denied: O is unrelated" + denied_tail},
        {"R", action::Manage{"R"}, "an agent cannot manage its own session"},
        {"R", action::Manage{"nobody"}, "no such session: nobody"},
        {"R", action::Manage{"N"},
         "N is a note, not an agent: read it with read_note and add to it with write_note"},
        {"C1", action::Manage{"G1"}, "ok child"},
        {"C1", action::Manage{"GG"}, "manage denied: GG is descendant" + denied_tail},
        {"C1", action::Manage{"C2"}, "manage denied: C2 is sibling" + denied_tail},
        {"C1", action::Manage{"R"}, "manage denied: R is parent" + denied_tail},
        {"FN", action::Manage{"S"}, "ok unrelated"},  // started from a note: a root agent
        {"FC", action::Manage{"S"}, "manage denied: S is unrelated" + denied_tail},
        // A parent outside the snapshot makes a delegated agent.
        {"ORPHAN", action::Manage{"S"}, "manage denied: S is unrelated" + denied_tail},
    });
}

// Arranging is looser than managing: a session's own pane and notes are allowed. The flag in the
// second field asks for a split beside the target and opens up the parent only. C1 with the flag
// still may not use its sibling C2, but that refusal mentions the extra option.
TEST(McpPolicy, LayoutTable) {
    const std::string tail =
        "; arrange your own pane, your children's, or (root agents) sessions in your project";
    run_table({
        {"C1", action::Layout{"C1", false}, "ok self"},
        {"C1", action::Layout{"G1", false}, "ok child"},
        {"C1", action::Layout{"NC", false}, "ok child"},  // notes may be arranged
        {"C1", action::Layout{"R", false}, "layout denied: R is parent" + tail},
        {"C1", action::Layout{"R", true}, "ok parent"},
        {"C1", action::Layout{"C2", true},
         "layout denied: C2 is sibling" + tail + ", or split beside your parent"},
        {"R", action::Layout{"S", false}, "ok unrelated"},
        {"R", action::Layout{"O", false}, "layout denied: O is unrelated" + tail},
        {"R", action::Layout{"nobody", false}, "no such session: nobody"},
    });
}

// The rule depends on the caller. Roots may message any agent in their own project, and the
// refusal names that project; delegated agents reach only their parent and direct children, even
// within one project.
TEST(McpPolicy, MessageTable) {
    run_table({
        {"C1", action::Message{"R"}, "ok parent"},
        {"C1", action::Message{"G1"}, "ok child"},
        {"C1", action::Message{"C2"},
         "send_prompt denied: delegated sessions may message only their parent or direct "
         "children; C2 is sibling"},
        {"C1", action::Message{"C1"},
         "send_prompt cannot target the calling session (C1); answer normally instead"},
        {"R", action::Message{"S"}, "ok unrelated"},
        {"R", action::Message{"O"}, "send_prompt denied: O is outside calling project p1"},
        {"O", action::Message{"R"}, "send_prompt denied: R is outside calling project p2"},
        {"R", action::Message{"N"},
         "N is a note, not an agent: read it with read_note and add to it with write_note"},
        {"R", action::Message{"gone"}, "no such session: gone"},
    });
}

// Any ancestor is protected, not just the parent: GG is refused for R, three levels up, with the
// same text as C1. The remaining refusals differ in wording because a root may also release within
// its project. N is FN's parent, but the note check answers first.
TEST(McpPolicy, ReleaseTable) {
    run_table({
        {"R", action::Release{"C1"}, "ok child"},
        {"R", action::Release{"S"}, "ok unrelated"},
        {"R", action::Release{"R"}, "release_agent cannot terminate its caller"},
        {"R", action::Release{"O"},
         "release_agent cannot terminate a session outside its project and direct children"},
        {"C1", action::Release{"R"},
         "release_agent cannot terminate the session waiting on this result"},
        {"GG", action::Release{"R"},
         "release_agent cannot terminate the session waiting on this result"},
        {"C1", action::Release{"C2"},
         "release_agent cannot terminate a session outside its direct children"},
        {"FN", action::Release{"N"},
         "N is a note, not an agent: read it with read_note and add to it with write_note"},
    });
}

// Only the direct parent passes, and here a note is a valid target, unlike in the tables above.
// The session must exist before the relation counts: ORPHAN names its recorded parent and still
// gets "no such session".
TEST(McpPolicy, ReportToParentTable) {
    run_table({
        {"C1", action::ReportToParent{"R"}, "ok parent"},
        {"FN", action::ReportToParent{"N"}, "ok parent"},
        {"GG", action::ReportToParent{"C1"},
         "report_to_parent denied: C1 is ancestor, not the direct parent"},
        {"R", action::ReportToParent{"C1"},
         "report_to_parent denied: C1 is child, not the direct parent"},
        {"ORPHAN", action::ReportToParent{"gone"}, "no such session: gone"},
    });
}

// A note's parent link is its creator. Deleting needs that creator to be the caller or one of its
// descendants, so C1 and R may delete NC but G1, below the creator, may not. N has no creator,
// which stops even a root. A missing or unknown id gets the same refusal. For starting and
// writing, roots are free, while a delegated caller needs the note among its ancestors or, for
// writing only, a mention of itself or an ancestor. GG passes through C1; C2 and O do not help it.
TEST(McpPolicy, NoteTables) {
    const std::string delete_denied =
        "delete_note denied: an agent may delete only notes it or its sub-agents created; ask "
        "the person to delete this one (Delete Note in the command palette)";
    const std::string start_denied =
        "start_from_note denied: a delegated session may start work only from the note it was "
        "started from";
    const std::string write_denied =
        "write_note denied: delegated sessions may write only to the note they were started "
        "from or notes that mention them or one of their ancestors";
    run_table({
        {"C1", action::DeleteNote{"NC"}, "ok unrelated"},
        {"R", action::DeleteNote{"NC"}, "ok unrelated"},  // its sub-agent made it
        {"G1", action::DeleteNote{"NC"}, delete_denied},
        {"R", action::DeleteNote{"N"}, delete_denied},  // the person's note
        {"R", action::DeleteNote{std::nullopt}, delete_denied},
        {"R", action::DeleteNote{"nobody"}, delete_denied},

        {"R", action::StartFromNote{"N"}, "ok unrelated"},
        {"FC", action::StartFromNote{"N"}, "ok unrelated"},  // N is among its ancestors
        {"C1", action::StartFromNote{"N"}, start_denied},
        {"R", action::StartFromNote{"C1"}, "C1 is not a note"},
        {"R", action::StartFromNote{"nobody"}, "no such session: nobody"},

        {"R", action::WriteNote{std::nullopt, {}}, "ok unrelated"},
        {"FC", action::WriteNote{"N", {}}, "ok unrelated"},
        {"GG", action::WriteNote{std::nullopt, {"C1"}}, "ok unrelated"},
        {"GG", action::WriteNote{"NC", {"C2", "O"}}, write_denied},
        {"C1", action::WriteNote{std::nullopt, {}}, write_denied},
    });
    // Starting from a note is checked against the note's own children.
    const pemu::test::EnvVar one("PEMUTAL_MAX_LIVE_CHILDREN", "1");
    // N has one live child, FN, and the message counts 1. R, the caller, has two live children, C1
    // and C2, so counting the caller's would have said 2.
    run_table({{"R", action::StartFromNote{"N"},
                "spawn denied: 1 live children plus 1 new would exceed the limit of 1; release "
                "or wait for finished children first"}});
    // FC is at depth 1, as FN counts and the note does not. The child limit of 1 is still in force
    // and would refuse this too, so the expected text shows that depth is checked first.
    const pemu::test::EnvVar zero("PEMUTAL_MAX_SPAWN_DEPTH", "0");
    run_table({{"FC", action::StartFromNote{"N"}, depth_text(1, 0)}});
}

// A worktree write must name the project's root itself, however it is spelled: a trailing slash, a
// symlink and a ".." that leads back all match.
TEST(McpPolicy, WorktreeAndSamePath) {
    const pemu::test::TempDir dir("pemu-policy");
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo / "sub");
    fs::create_directory_symlink(repo, dir.path() / "link");
    const std::vector<proto::Project> projects = {
        {proto::ProjectId{"p1"}, repo.string(), "repo", std::nullopt, std::nullopt}};
    // A directory inside the repository counts as outside the project, since the paths must be the
    // same and containment is not enough.
    const std::string outside = (repo / "sub").string();
    run_table(
        {
            {"C1", action::Worktree{repo.string()}, "ok unrelated"},
            {"C1", action::Worktree{repo.string() + "/"}, "ok unrelated"},
            {"C1", action::Worktree{(dir.path() / "link").string()}, "ok unrelated"},
            {"C1", action::Worktree{(repo / "sub" / "..").string()}, "ok unrelated"},
            {"C1", action::Worktree{outside},
             "worktree write denied: " + outside + " is outside calling project " + repo.string()},
            {"O", action::Worktree{repo.string()},
             "MCP writes are disabled because project p2 is not live"},
        },
        projects);

    struct PathCase {
        std::string a, b;
        bool same;
    };
    const std::string r = repo.string();
    // Existing paths are compared after following links, so link/sub equals repo/sub. A path that
    // does not exist is compared by its text, with repeated slashes, trailing slashes and inner
    // dots removed. That is why link/missing differs from repo/missing, though both would lie in
    // one directory. A leading "./" is kept, so "./a" is not "a".
    const PathCase cases[] = {
        {r, r + "/", true},
        {r, r + "//", true},
        {r + "/./sub", r + "/sub", true},
        {"/no/such//place/", "/no/such/place", true},
        {"/no/such/place", "/no/such/other", false},
        {(dir.path() / "link" / "sub").string(), r + "/sub", true},
        {r + "/missing", (dir.path() / "link" / "missing").string(), false},
        {"./a", "a", false},
        {"a/./b", "a/b", true},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

}  // namespace
}  // namespace policy_test
}  // namespace pemu::mcp
