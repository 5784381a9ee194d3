// `pemutal api`: the text forms from decoded answers, and the real program
// against the real daemon.

#include "pemu/pemutal/api.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "pemu/json/json.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace api_command_test {

using api::describe_text;
using api::list_text;

// Pins the exact text of the api command at two levels. The ApiText tests build results by hand
// and compare the formatted strings, with no daemon involved. The ApiCommand tests run the
// program, once against a live daemon without an app and once against a socket path where nothing
// listens, and check output, errors and exit status. Several expectations fix counts and wording
// of the published catalog, so a change to the catalog has to be matched here.
TEST(ApiText, ListPadsToTheWidestNameOverMethodsAndActions) {
    proto::ApiListResult list;
    list.methods = {{"a", "x"}, {"session.spawn", "y"}};
    // The widest name, "session.spawn", has 13 characters and two spaces follow it, so "a" is
    // padded with 14 spaces to bring both summaries to the same column.
    EXPECT_EQ(list_text(list), "a              x\nsession.spawn  y\n"
                               "\nNo Pemu app is connected, so no app actions are listed.\n");
    // An action name counts for the width even when no app is connected.
    list.actions = {{"split-pane-right-long", "z"}};
    // The action name has 21 characters, so the column moves and "a" is now followed by 22 spaces,
    // although the action itself is not listed yet.
    EXPECT_TRUE(list_text(list).starts_with("a                      x\n")) << list_text(list);
    list.app_connected = true;
    EXPECT_TRUE(list_text(list).ends_with("\nApp actions (pemutal do NAME):\nsplit-pane-right-long  z\n"));
    list.actions.clear();
    // The connection flag, not the number of actions, picks the ending: a connected app with no
    // actions still gets the heading, with nothing under it.
    EXPECT_TRUE(list_text(list).ends_with("y\n\nApp actions (pemutal do NAME):\n"));
    // With no methods the blank separator line is still written, hence the leading newline.
    EXPECT_EQ(list_text(proto::ApiListResult{}), "\nNo Pemu app is connected, so no app actions are listed.\n");
}

TEST(ApiText, DescribeShowsTheMethodElseTheAction) {
    proto::api_catalog::ApiMethod m{"hello", "Say hello.", json::Object{{"type", "object"}}, "HelloResult",
                                    json::Object{}};
    proto::AppActionSpec a;
    a.name = "zoom";
    a.title = "Zoom";
    a.args = json::Object{};
    proto::ApiDescribeResult both{m, a};
    // With both parts set only the method appears, and nothing of the action leaks into the text.
    EXPECT_EQ(describe_text(both),
              "hello -> HelloResult\nSay hello.\n\nparams:\n{\n  \"type\": \"object\"\n}\n\nexample:\n{}\n");
    // An action without a description gets no empty line in its place; the next case shows where
    // the description goes once it is set.
    EXPECT_EQ(describe_text({std::nullopt, a}), "zoom: Zoom\n\nargs:\n{}\n");
    a.description = "Zoom the pane.";
    EXPECT_EQ(describe_text({std::nullopt, a}), "zoom: Zoom\nZoom the pane.\n\nargs:\n{}\n");
    EXPECT_EQ(describe_text({}), "");
}

// Splits on newlines and drops them. Blank lines inside the text are kept as empty strings, which
// the method count below relies on, and a final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ApiCommand, AgainstTheDaemon) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();

    const auto llms = cli.run({"api", "llms", "--json"});
    ASSERT_EQ(llms.status, 0) << llms.err;
    const auto lines = lines_of(llms.out);
    // Must be an assert, since the checks after it index the first five lines directly.
    ASSERT_GT(lines.size(), 5U);
    EXPECT_EQ(lines[0], "# Pemu Engine API");
    EXPECT_EQ(lines[1], "");
    // Checks the introduction by its length in bytes only, so rewording that line means updating
    // this number.
    EXPECT_EQ(lines[2].size(), 260U);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "## Methods (name(required; optional?) -> result: summary)");
    std::size_t method_lines = 0;
    // The methods are one line each from index 5 up to the first blank line. The same total is
    // expected from the JSON list further down, so a new method changes both numbers.
    for (std::size_t i = 5; i < lines.size() && !lines[i].empty(); ++i) ++method_lines;
    EXPECT_EQ(method_lines, 112U);
    // The newline in front ties the match to the start of a line, so the text cannot match inside
    // another method's summary.
    EXPECT_NE(llms.out.find("\n- api.describe(name) -> ApiDescribeResult: One method's or action's schema and example.\n"),
              std::string::npos);
    EXPECT_TRUE(llms.out.ends_with("No Pemu app is connected, so no actions can run now.\n"));

    const auto list = cli.run({"api"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(cli.run({"api", "list"}).out, list.out);
    // The order is not alphabetical: workspace.snapshot comes first although api.describe is in
    // the catalog too.
    EXPECT_TRUE(list.out.starts_with("workspace.snapshot  ")) << list.out;
    EXPECT_TRUE(list.out.ends_with("\n\nNo Pemu app is connected, so no app actions are listed.\n"));

    // Only the first word chooses: this is the list in JSON form.
    const auto listed = json::parse(cli.run({"api", "--json", "describe", "x"}).out);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed->find("appConnected"), json::Value(false));
    EXPECT_EQ(listed->find("methods")->as_array().size(), 112U);

    const auto described = cli.run({"api", "describe", "session.kill"});
    ASSERT_EQ(described.status, 0) << described.err;
    EXPECT_TRUE(described.out.starts_with("session.kill -> {}\nStop a session's process; the record stays.\n\nparams:\n{\n"))
        << described.out;
    // The example fills a required key with its own name in angle brackets.
    EXPECT_NE(described.out.find("\n\nexample:\n{\n  \"sessionID\": \"<sessionID>\"\n}\n"), std::string::npos)
        << described.out;
    const auto as_json = json::parse(cli.run({"api", "describe", "session.kill", "--json"}).out);
    ASSERT_TRUE(as_json.has_value());
    EXPECT_EQ(as_json->find("method")->find("name")->as_string(), "session.kill");

    const auto speak = json::parse(cli.run({"api", "describe", "voice.speak", "--json"}).out);
    ASSERT_TRUE(speak.has_value());
    // Compared as text, so the order of the required keys counts as well as the names.
    EXPECT_EQ(json::to_text(*speak->find("method")->find("params")->find("required")), R"(["sessionID","text"])");

    // The daemon publishes a record's descriptions, its own and its keys'.
    const auto integrate =
        json::parse(cli.run({"api", "describe", "worktree.integrate", "--json"}).out);
    ASSERT_TRUE(integrate.has_value());
    const json::Value& integrate_params = *integrate->find("method")->find("params");
    EXPECT_EQ(integrate_params.find("description")->as_string(),
              "Brings a source session's committed branch into the target session's\n"
              "checkout. The target must be clean; conflicts abort and are reported.");
    // The type stays a reference into $defs instead of being expanded, with the default beside it.
    EXPECT_EQ(json::to_text(*integrate_params.find("properties")->find("strategy")),
              R"({"$ref":"#/$defs/IntegrateStrategy","default":"merge"})");
    const auto initialize =
        json::parse(cli.run({"api", "describe", "host.initialize", "--json"}).out);
    ASSERT_TRUE(initialize.has_value());
    EXPECT_EQ(initialize->find("method")
                  ->find("params")
                  ->find("properties")
                  ->find("host")
                  ->find("description")
                  ->as_string(),
              "`HostEntry.id` from `hosts.json`.");

    // Each row gives the words, the exit status and the whole error text. Misuse of the command
    // exits with 1, a name that is not found with 3. A flag does not fill the place of NAME, as
    // the second row shows, but a lone "-" does.
    struct Refusal {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    const Refusal refusals[] = {
        {{"api", "describe"}, 1, "pemutal: usage: pemutal api describe NAME [--json]\n"},
        {{"api", "describe", "--json"}, 1, "pemutal: usage: pemutal api describe NAME [--json]\n"},
        {{"api", "frob"}, 1, "pemutal: unknown api command \"frob\"; use list, describe or llms\n"},
        {{"api", "describe", "x\"y"}, 3,
         "pemutal: not_found: no method or app action named \"x\\\"y\"; api.list shows them\n"},
        {{"api", "describe", "-"}, 3, "pemutal: not_found: no method or app action named \"-\"; api.list shows them\n"},
    };
    for (const Refusal& r : refusals) {
        const auto run = cli.run(r.words);
        EXPECT_EQ(run.status, r.status) << r.words.back();
        EXPECT_EQ(run.err, r.err) << r.words.back();
        // A refusal leaves standard output empty, so a script reading it never takes an error for
        // data.
        EXPECT_EQ(run.out, "") << r.words.back();
    }
}

TEST(ApiCommand, PrintsNothingWhenTheDaemonIsAway) {
    const pemu::test::TempDir dir{"pemutal-api-away"};
    test::Cli cli;
    // The directory is new and nothing creates a socket in it, so the connection must fail. The
    // Cli is built by hand because daemon.cli() would need a running daemon.
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "daemon.sock").string();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"api"}, {"api", "describe", "hello"}, {"api", "llms"}}) {
        const auto run = cli.run(words);
        EXPECT_EQ(run.status, exit_code::unreachable) << run.err;
        EXPECT_EQ(run.out, "");
        // Only the prefix is fixed, which leaves the reason for the failed connection free to
        // vary.
        EXPECT_TRUE(run.err.starts_with("pemutal: ")) << run.err;
    }
}

}  // namespace api_command_test
}  // namespace pemu::pemutal
