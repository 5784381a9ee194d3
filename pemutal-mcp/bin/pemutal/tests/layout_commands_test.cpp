// The layout commands through the real program and the daemon's workspace
// store: edits by ids (`workspace`, `tab`, `pane`), the verbs that name
// sessions (`split`, `focus`, `zoom`, `swap`, `move`, `resize`), the
// placement of `run --split`, and the tab and pane tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace layout_commands_test {
namespace {

// Turns a command's standard output into JSON. A parse failure is recorded with EXPECT, since a
// helper that returns a value can't use ASSERT, and the test goes on with a default Value.
// Standard error is printed too, because a command that was refused explains itself there.
json::Value parsed(const pemu::test::SplitRun& run) {
    auto value = json::parse(run.out);
    EXPECT_TRUE(value) << run.out << run.err;
    return value ? std::move(*value) : json::Value();
}

// Copies a string field out of a JSON object. An absent key and a value that isn't a string both
// give "", so a lookup that went wrong shows up as a failed comparison with a real id and not as a
// null dereference.
std::string text(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// A daemon with a workspace whose one tab shows a shell session.
struct Layout {
    // Must stay above `cli`: members are initialised in declaration order, and the initialiser of
    // `cli` calls the daemon.
    test::Daemon daemon;
    test::Cli cli = daemon.cli();
    std::string workspace;
    std::string first;

    // The session is started first because `tab create` takes its id. The store of a new daemon is
    // empty, so the front workspace in the reply is the one just created. The final check is an
    // EXPECT because a constructor can't return early through ASSERT.
    Layout() {
        first = test::start_session(cli, {"--title", "editor", "--", "sleep", "300"});
        const json::Value created = parsed(cli.run({"workspace", "create", "main"}));
        workspace = text(created.find("workspaces")->as_array().front(), "id");
        EXPECT_EQ(cli.run({"tab", "create", workspace, first}).status, 0);
    }

    // Asks the daemon again on every call, so a test that wants the state before and after an edit
    // has to keep the earlier result itself.
    json::Value panes() const { return parsed(cli.run({"pane", "ls", "--json"})); }
};

// The client and the daemon are separate processes with their own working folders. "sub" exists
// under the client's folder, and the session must report the full path below that folder.
TEST(SplitVerb, ARelativeWorkingFolderIsTheUsers) {
    const Layout layout;
    const pemu::test::TempDir dir{"pemutal-split-cwd"};
    std::filesystem::create_directories(dir.path() / "sub");
    // A copy, because the fixture is const and the working folder has to change for these commands
    // alone.
    test::Cli here = layout.cli;
    here.cwd = dir.path().string();
    const auto split = here.run({"split", layout.first, "--cwd", "sub", "--", "sleep", "300"});
    ASSERT_EQ(split.status, 0) << split.err;
    // The command prints the new session's id and a newline; the newline is cut so that the id can
    // be passed on as an argument.
    const std::string id = split.out.substr(0, split.out.size() - 1);
    EXPECT_EQ(*parsed(here.run({"session", "get", id, "--json"})).find("cwd"),
              json::Value((dir.path() / "sub").string()));
}

// The pane table is one row a pane whatever a title holds.
TEST(PaneList, TitlesArePrintedEscaped) {
    const Layout layout;
    const test::Cli& cli = layout.cli;
    // The title holds a real newline and a real escape byte, which would break the row and clear
    // the screen if they were printed as they are.
    ASSERT_EQ(cli.run({"session", "rename", layout.first, "two\nlines\x1b[2J"}).status, 0);
    const auto table = cli.run({"pane", "list"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.ends_with(" " + layout.first + " two\\nlines\\u{1b}[2J  (focused)\n"))
        << table.out;
    // Two line ends are the header and one row; a raw newline from the title would make it three.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2) << table.out;
    // Escaping belongs to the table. In JSON the title survives the round trip with its original
    // bytes.
    EXPECT_EQ(*parsed(cli.run({"pane", "list", "--json"})).find("panes")->as_array()[0].find("title"),
              json::Value("two\nlines\x1b[2J"));
}

// One long scenario in which each step starts from the layout the step before it left, so the
// order of the blocks matters: split, resize, swap, zoom, focus, move, and at the end a session
// that isn't docked.
TEST(SplitVerb, NewPaneBesideTheTargetThenTheVerbsRearrangeIt) {
    const Layout layout;
    const test::Cli& cli = layout.cli;
    const std::string& a = layout.first;

    const auto split = cli.run({"split", a, "--", "sh"});
    ASSERT_EQ(split.status, 0) << split.err;
    // The output is the bare id and nothing else, so that a script can capture it. The ASSERT also
    // guards the substr below against empty output.
    ASSERT_TRUE(std::regex_match(split.out, std::regex("s_[0-9a-f]+\n"))) << split.out;
    const std::string b = split.out.substr(0, split.out.size() - 1);

    // Both sessions in one tab, with the layout's revision.
    const json::Value panes = layout.panes();
    ASSERT_NE(panes.find("revision"), nullptr);
    // A reference into `panes`, which is why the reply is kept in a named variable. The size is
    // asserted before rows are indexed.
    const auto& rows = panes.find("panes")->as_array();
    ASSERT_EQ(rows.size(), 2u) << json::to_text(panes);
    // Rows follow the layout: without --edge the new pane comes after its target, so a is first
    // and b second. The new pane also takes the focus.
    EXPECT_EQ(text(rows[0], "session_id"), a);
    EXPECT_EQ(text(rows[1], "session_id"), b);
    EXPECT_EQ(text(rows[0], "tab_id"), text(rows[1], "tab_id"));
    EXPECT_EQ(*rows[0].find("title"), json::Value("editor"));
    EXPECT_EQ(*rows[1].find("focused"), json::Value(true));

    // The percentage is the share of the session that was named, whichever side of the split it is
    // on.
    EXPECT_EQ(cli.run({"resize", b, "--ratio", "30"}).out, b + " now has 30% of its split\n");
    // b is the second child: its 30% is a fraction of 0.7 for the first.
    const json::Value resized = parsed(cli.run({"resize", b, "--ratio", "30", "--json"}));
    // The stored fraction belongs to the first child, a, so 30% for b is kept as 1 - 0.3.
    // Comparing the text also pins that it prints as 0.7, without a tail of rounding digits.
    EXPECT_EQ(json::to_text(*resized.find("tab")->find("layout")->find("fraction")), "0.7");
    EXPECT_EQ(cli.run({"swap", a, b}).out, "swapped " + a + " and " + b + "\n");
    const json::Value swapped = layout.panes();
    EXPECT_EQ(text(swapped.find("panes")->as_array()[0], "session_id"), b);
    // The second swap undoes the first, so a is in front again. Both sessions sit in the same tab,
    // and the report lists that tab once, not once for each session.
    const json::Value swapped_json = parsed(cli.run({"swap", a, b, "--json"}));
    EXPECT_EQ(swapped_json.find("tabs")->as_array().size(), 1u);

    // Without an option zoom is a toggle. --on leaves a zoomed pane zoomed, so the third call
    // toggles it off, and --off on a pane that is already unzoomed succeeds and reports false.
    EXPECT_EQ(cli.run({"zoom", a}).out, "zoomed " + a + "\n");
    EXPECT_EQ(cli.run({"zoom", a, "--on"}).out, "zoomed " + a + "\n");
    EXPECT_EQ(cli.run({"zoom", a}).out, "unzoomed " + a + "\n");
    const json::Value unzoomed = parsed(cli.run({"zoom", a, "--off", "--json"}));
    EXPECT_EQ(*unzoomed.find("zoomed"), json::Value(false));
    EXPECT_EQ(*unzoomed.find("tab")->find("zoomed_session"), json::Value(nullptr));

    EXPECT_EQ(cli.run({"focus", a}).out, "focused " + a + "\n");
    const json::Value focused = parsed(cli.run({"focus", a, "--json"}));
    EXPECT_EQ(*focused.find("tab")->find("focused_session"), json::Value(a));

    // "down" puts b below a, which makes it the second child and so the second row. The session
    // moves within its tab, so no pane is added.
    EXPECT_EQ(cli.run({"move", b, "down", a, "--ratio", "40"}).out,
              "moved " + b + " beside " + a + "\n");
    const json::Value moved = parsed(cli.run({"pane", "ls", "--json"}));
    EXPECT_EQ(text(moved.find("panes")->as_array()[1], "session_id"), b);

    // A session no tab shows: focus still reveals it, the rest refuse.
    const std::string loose = test::start_session(cli, {"--title", "loose", "--", "sleep", "300"});
    // Focus succeeds although no tab shows the session, and says so with a null tab. Scripts can
    // tell the two outcomes apart by that field, not by the exit status.
    EXPECT_EQ(cli.run({"focus", loose, "--json"}).out, "{\"ok\":true,\"tab\":null}\n");
    // Resizing needs a split to act on, so here the session counts as a missing target. The
    // message gives the id with the title and names the command that would dock it.
    const auto hidden = cli.run({"resize", loose, "--ratio", "50"});
    EXPECT_EQ(hidden.status, exit_code::no_such_target);
    EXPECT_EQ(hidden.err, "pemutal: " + loose +
                              " (loose) is not shown in any tab; open it in Pemu, or dock it with "
                              "pemutal move " + loose + " right ANCHOR\n");
    // `move` docks a loose session beside the anchor in a new pane.
    EXPECT_EQ(cli.run({"move", loose, "right", a}).status, 0);
    EXPECT_EQ(layout.panes().find("panes")->as_array().size(), 3u);
}

// `run --split` starts the command and places its pane in one step. The "layout" part of its JSON
// report tells whether the placing worked and beside which session.
TEST(SplitVerb, PlacementOfRunAndTheJsonReport) {
    const Layout layout;
    const test::Cli& cli = layout.cli;
    const std::string& a = layout.first;
    const json::Value report =
        parsed(cli.run({"run", "--split", "down", "--beside", a, "--ratio", "25", "--json", "--",
                        "sleep", "300"}));
    const json::Value* placed = report.find("layout");
    ASSERT_NE(placed, nullptr) << json::to_text(report);
    EXPECT_EQ(*placed->find("placed"), json::Value(true));
    EXPECT_EQ(*placed->find("besideSessionId"), json::Value(a));
    const json::Value panes = layout.panes();
    ASSERT_EQ(panes.find("panes")->as_array().size(), 2u);
    // "down" places the new pane after the anchor, so the session in the report must be the one in
    // the second row.
    EXPECT_EQ(text(panes.find("panes")->as_array()[1], "session_id"), text(report, "id"));

    // Inside a Pemu terminal split defaults to the caller's own pane.
    test::Cli inside = cli;
    // This variable stands for being inside that session's terminal. Split is then given no target
    // and has to take a from the environment; with no program after -- it opens a shell pane.
    inside.env["PEMUTAL_SESSION_ID"] = a;
    const json::Value own = parsed(inside.run({"split", "--edge", "left", "--json"}));
    EXPECT_EQ(*own.find("layout")->find("besideSessionId"), json::Value(a));
    EXPECT_EQ(layout.panes().find("panes")->as_array().size(), 3u);
}

// A tab holds eight panes: the ninth session starts but is not docked, and
// the ratio is not applied to it.
TEST(SplitVerb, AFullTabStartsTheSessionButDoesNotDockIt) {
    const Layout layout;
    const test::Cli& cli = layout.cli;
    // The fixture already shows one pane, so seven splits fill the tab: 1 + 7 = 8.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(cli.run({"split", layout.first, "--", "sleep", "300"}).status, 0);
    }
    ASSERT_EQ(layout.panes().find("panes")->as_array().size(), 8u);
    // The command still exits with 0, because the session did start. A caller has to read "placed"
    // to learn that it has no pane.
    const auto full = cli.run({"split", layout.first, "--ratio", "20", "--json", "--", "sleep", "300"});
    EXPECT_EQ(full.status, 0) << full.err;
    const json::Value report = parsed(full);
    const std::string id = text(report, "id");
    // Compared as whole text, so the report can't carry further fields, such as a tab or a ratio,
    // for a pane that was never placed.
    EXPECT_EQ(json::to_text(*report.find("layout")),
              "{\"besideSessionId\":" + json::to_text(json::Value(layout.first)) +
                  ",\"placed\":false}");
    // The notice goes to standard error, which keeps standard output parseable as JSON. It carries
    // the new id, so the user can dock the session by hand.
    EXPECT_EQ(full.err, "pemutal: " + id + " started but was not docked beside " + layout.first +
                            " (the tab may already hold 8 panes); dock it with pemutal move\n");
    EXPECT_EQ(layout.panes().find("panes")->as_array().size(), 8u);
}

// The first table runs with no daemon to reach, the second against real sessions, because its
// messages depend on ids or on the layout.
TEST(LayoutVerbs, UsageAndValueErrorsComeBeforeAnyRequest) {
    test::Cli down;
    // Nothing listens on this path. A command that tried to connect before checking its words
    // would report the connection instead of the expected message, so a match shows that the check
    // comes first.
    down.env["PEMUTAL_SOCKET"] = "/nonexistent/daemon.sock";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Options are checked before the target: the split cases name no session and still get the
    // message about their option. The messages are kept here without the "pemutal: " prefix, which
    // the loop adds.
    const Case cases[] = {
        {{"split", "--edge", "top"},
         "--edge must be one of right, left, up, down, not \"top\""},
        {{"split", "--keep-open", "--json=1"}, "--json takes no value"},
        {{"split", "--bogus"}, "unknown option --bogus for pemutal split; see pemutal split --help"},
        {{"zoom", "x", "--on", "--off"}, "choose one of --on and --off"},
        {{"swap", "only-one"}, "usage: pemutal swap TARGET OTHER"},
        {{"move", "a", "b"},
         "usage: pemutal move TARGET EDGE ANCHOR [--ratio N] (for example: pemutal move logs "
         "down editor)"},
        {{"move", "a", "sideways", "b"}, "edge must be right, left, up or down, not \"sideways\""},
        {{"move", "a", "down", "b", "--ratio", "95"},
         "--ratio must be between 10 and 90: each side of a split keeps at least a tenth"},
        {{"resize", "a"}, "usage: pemutal resize TARGET --ratio PERCENT"},
        {{"resize", "a", "--ratio", "half"}, "--ratio expects a percentage, not \"half\""},
        {{"split", "--focus=maybe"}, "--focus must be one of true, false, not \"maybe\""},
        {{"run", "--focus=maybe", "--", "true"}, "--focus must be true or false, not \"maybe\""},
    };
    for (const Case& c : cases) {
        const auto run = down.run(c.args);
        EXPECT_EQ(run.status, 1) << c.args.front();
        EXPECT_EQ(run.err, "pemutal: " + c.err + "\n");
    }

    const Layout layout;
    const test::Cli& cli = layout.cli;
    const std::string& a = layout.first;
    // The expected texts contain the id of a, so this table can only be built once the layout
    // exists. The bare `split` relies on PEMUTAL_SESSION_ID being unset for this client.
    const std::pair<std::vector<std::string>, std::string> with_sessions[] = {
        {{"focus"}, "usage: pemutal focus TARGET"},
        {{"zoom"}, "usage: pemutal zoom TARGET [--on|--off]"},
        {{"swap", a, a}, "swap two different sessions"},
        {{"move", a, "down", a}, "move a session beside a different one"},
        {{"split"},
         "split needs a TARGET outside a Pemu terminal (inside one it defaults to "
         "$PEMUTAL_SESSION_ID)"},
        {{"split", a, "extra"},
         "usage: pemutal split [TARGET] [OPTIONS] [-- PROGRAM ARG...]; put the program after --"},
        {{"split", a, "--", ""}, "the program after -- must not be empty"},
        {{"split", a, "--keep-open"},
         "--keep-open applies to a command after --; a shell pane already stays"},
        {{"zoom", a}, a + " is alone in its tab; there is nothing to zoom"},
        {{"resize", a, "--ratio", "50"}, a + " is alone in its tab; there is no split to resize"},
    };
    for (const auto& [args, err] : with_sessions) {
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, 1) << args.front();
        EXPECT_EQ(run.err, "pemutal: " + err + "\n");
    }
    // None of the refused commands, the splits included, may have left a pane behind, so the
    // fixture's single pane is still alone.
    EXPECT_EQ(layout.panes().find("panes")->as_array().size(), 1u);
}

// These commands take tab and pane ids, not session names, and print the workspace snapshot. Its
// revision can be handed back with --revision, so that an edit applies only to the state the
// caller saw.
TEST(OrganizationCommands, EditsByIdsAgainstTheRevision) {
    const Layout layout;
    const test::Cli& cli = layout.cli;
    const json::Value panes = layout.panes();
    const auto& row = panes.find("panes")->as_array().front();
    const std::string tab = text(row, "tab_id");
    const std::string pane = text(row, "pane_id");
    const std::string other = test::start_session(cli, {"--title", "other", "--", "sleep", "300"});

    // "above" is the top edge; every edit prints the shared snapshot.
    const json::Value after = parsed(cli.run({"pane", "split", tab, pane, other, "above"}));
    const std::uint64_t revision = after.find("revision")->as_number().u64();
    EXPECT_EQ(layout.panes().find("panes")->as_array().size(), 2u);
    // The new pane was put above the old one, so it comes first in layout order.
    EXPECT_EQ(text(layout.panes().find("panes")->as_array()[0], "session_id"), other);

    // A stale revision is refused by the daemon and changes nothing.
    const auto stale = cli.run({"tab", "rename", tab, "--revision", std::to_string(revision - 1),
                                "--", "--new title"});
    // The revision sent is one less than the one the split returned, so the daemon sees an edit
    // based on an older layout. The error must name the conflict, so that a caller can tell it
    // from other failures.
    EXPECT_NE(stale.status, 0);
    EXPECT_NE(stale.err.find("workspace_revision_conflict"), std::string::npos) << stale.err;
    // The same edit passes with the current revision, which also shows that the refused one didn't
    // advance it. The -- lets a title begin with dashes without being read as an option.
    const json::Value renamed = parsed(cli.run({"tab", "rename", tab, "--revision",
                                                std::to_string(revision), "--", "--new title"}));
    const auto& tabs = renamed.find("workspaces")->as_array().front().find("tabs")->as_array();
    EXPECT_EQ(*tabs.front().find("title"), json::Value("--new title"));
    // Without --revision the edit isn't tied to a known state. The word "none" in place of a pane
    // id clears the zoom, and the snapshot then holds null.
    EXPECT_EQ(cli.run({"pane", "zoom", tab, pane}).status, 0);
    EXPECT_EQ(cli.run({"tab", "ls"}).out.find("(selected)") != std::string::npos, true);
    const json::Value unzoomed = parsed(cli.run({"pane", "zoom", tab, "none"}));
    const auto& tab_after = unzoomed.find("workspaces")->as_array().front().find("tabs")->as_array();
    EXPECT_EQ(*tab_after.front().find("zoomedPane"), json::Value(nullptr));

    // `workspace apply` reads the mutation from standard input.
    const std::uint64_t now = parsed(cli.run({"workspace", "list"})).find("revision")->as_number().u64();
    // An unknown key such as "ignored" next to the expected ones is accepted.
    const auto applied = cli.run_with(
        {"workspace", "apply"},
        "{\"expectedRevision\":" + std::to_string(now) +
            ",\"ignored\":1,\"mutation\":{\"type\":\"equalizeTab\",\"tabId\":\"" + tab + "\"}}");
    EXPECT_EQ(applied.status, 0) << applied.err;
    // The envelope lacks expectedRevision, and the command refuses it as invalid. Only the start
    // of the message is compared, so the detail after it is free to change.
    const auto missing = cli.run_with({"workspace", "apply"},
                                      "{\"mutation\":{\"type\":\"equalizeTab\",\"tabId\":\"x\"}}");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("pemutal: invalid workspace mutation: ")) << missing.err;

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // T, P, S and W are not real ids. The expected messages are about the shape of the command, so
    // the words must be checked before an id is looked up.
    const Case cases[] = {
        {{"pane", "split", "T", "P", "S", "up"}, "edge must be left, right, above or below"},
        {{"workspace", "move", "W", "-1"}, "index must be a nonnegative number"},
        {{"pane", "resize", "T", "S", "wide"}, "fraction must be a number between 0.1 and 0.9"},
        {{"tab", "create", "W", "S", "--revision"}, "--revision needs a number"},
        {{"tab", "create", "W", "S", "--revision", "seven"}, "invalid revision"},
        {{"tab", "create", "W", "--frob"}, "unknown option: --frob"},
        {{"tab", "create", "W"},
         "invalid organization command; run pemutal help for workspace/tab/pane syntax"},
        {{"workspace", "list", "--revision", "3"},
         "invalid organization command; run pemutal help for workspace/tab/pane syntax"},
        {{"pane", "list", "a", "b"},
         "invalid organization command; run pemutal help for workspace/tab/pane syntax"},
    };
    // Taken before the loop and compared after it: an unchanged revision shows that none of the
    // malformed commands reached the store as an edit.
    const std::uint64_t before = parsed(cli.run({"workspace", "list"})).find("revision")->as_number().u64();
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_EQ(run.err, "pemutal: " + c.err + "\n");
    }
    EXPECT_EQ(parsed(cli.run({"workspace", "list"})).find("revision")->as_number().u64(), before);
}

TEST(LayoutTables, TabsAndPanesAlignedOrEmpty) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // A new daemon has no layout yet. The tables then print a sentence instead of a lone header,
    // while JSON keeps its shape with an empty array and revision 0.
    EXPECT_EQ(cli.run({"tab", "ls"}).out, "No tabs.\n");
    EXPECT_EQ(cli.run({"pane", "ls"}).out, "No panes.\n");
    EXPECT_EQ(cli.run({"tab", "list", "--json"}).out, "{\"revision\":0,\"tabs\":[]}\n");

    const std::string a = test::start_session(cli, {"--title", "alpha", "--", "sleep", "300"});
    const std::string b = test::start_session(cli, {"--title", "beta", "--", "sleep", "300"});
    const json::Value created = parsed(cli.run({"workspace", "create", "ws"}));
    const std::string workspace = text(created.find("workspaces")->as_array().front(), "id");
    ASSERT_EQ(cli.run({"tab", "create", workspace, a}).status, 0);
    // Beta runs but no tab shows it, which is an empty result. A name that matches nothing is an
    // error with its own exit code.
    EXPECT_EQ(cli.run({"pane", "ls", b}).out, "No panes.\n");
    EXPECT_EQ(cli.run({"pane", "ls", "nothing-like-it"}).status, exit_code::no_such_target);

    const json::Value tabs = parsed(cli.run({"tab", "ls", "--json"}));
    const json::Value& tab_row = tabs.find("tabs")->as_array().front();
    const std::string tab = text(tab_row, "tab_id");
    // A tab row is a summary: the tree of splits is left out of it.
    EXPECT_EQ(tab_row.find("layout"), nullptr);
    EXPECT_EQ(text(tab_row, "workspace_id"), workspace);
    std::string tab_line = tab;
    // Builds the expected row by hand. The id column is 19 wide and one space follows; the max
    // keeps a longer id whole, because resize would otherwise cut it.
    tab_line.resize(std::max<std::size_t>(tab.size(), 19), ' ');
    tab_line += " ws                1      " + a + "  (selected)\n";
    EXPECT_EQ(cli.run({"tab", "ls"}).out,
              "TAB                 WORKSPACE         PANES  FOCUSED SESSION\n" + tab_line);

    // The filter also takes a session's title. The pane id is needed to build the row below, as
    // ids differ from run to run.
    const std::string pane = text(parsed(cli.run({"pane", "ls", "alpha", "--json"}))
                                      .find("panes")->as_array().front(), "pane_id");
    std::string pane_line = pane;
    pane_line.resize(std::max<std::size_t>(pane.size(), 19), ' ');
    std::string tab_column = " " + tab;
    // The string already starts with the separating space, so it is padded to 20: one space and
    // the 19 of the tab column.
    tab_column.resize(std::max<std::size_t>(tab_column.size(), 20), ' ');
    const std::string table = "PANE                TAB                 SESSION      TITLE\n" +
                              pane_line + tab_column + " " + a + " alpha  (focused)\n";
    EXPECT_EQ(cli.run({"pane", "ls", "alpha"}).out, table);
    // A tab id names its tab.
    EXPECT_EQ(cli.run({"pane", "list", tab}).out, table);
    EXPECT_EQ(parsed(cli.run({"pane", "list", tab, "--json"})).find("panes")->as_array().size(), 1u);
}

}  // namespace
}  // namespace layout_commands_test
}  // namespace pemu::pemutal
