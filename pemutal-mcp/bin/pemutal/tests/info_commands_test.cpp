// What the tool reports about sessions and itself, through the real program
// and daemon: process facts, listening ports, inspect, rename and who
// renamed, doctor, the MCP commands; and a sweep that runs every command
// path of the table and every word of the entry once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/pemutal/command_table.hpp"
#include "pemu/pemutal/completion.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace info_commands_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

json::Value parsed(const pemu::test::SplitRun& run) {
    auto value = json::parse(run.out);
    EXPECT_TRUE(value) << run.out << run.err;
    return value ? std::move(*value) : json::Value();
}

TEST(SessionProcess, ReportJsonAndWordChecks) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // A shell session, whose holder captured the child's identity.
    const std::string id =
        parsed(cli.run({"new", "--cwd", "/tmp", "--json"})).find("id")->as_string();

    const std::regex shape(
        "Session: \"" + id +
        "\"\nHost: local\nChild PID: [0-9]+\nProcess PGID: [0-9]+\nForeground PGID: [0-9]+\n"
        "Executable: \"/[^\"]*\"\nWorking directory: \"/tmp\"\n"
        "Real/effective UIDs: \\{\"real\":[0-9]+,\"effective\":[0-9]+\\}\n"
        "Effective account: \\{\"uid\":[0-9]+,\"name\":\"[^\"]+\",\"homeDirectory\":\"[^\"]+\"\\}\n");
    // The facts can be told once the holder has reported the child and the
    // shell has taken its terminal; until then the daemon may say "busy".
    pemu::test::SplitRun report;
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            report = cli.run({"session", "process", id});
            return report.status == 0 && std::regex_match(report.out, shape);
        },
        10s))
        << report.out << report.err;

    // --json prints the reply as received (repeated, still only --json).
    // The daemon answers "busy" while it is updating the session: asked again.
    pemu::test::SplitRun as_json;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            as_json = cli.run({"session", "process", id, "--json", "--json"});
            return as_json.status == 0;
        },
        10s))
        << as_json.err;
    const json::Value reply = parsed(as_json);
    EXPECT_EQ(*reply.find("sessionID"), json::Value(id));

    // The report from facts changed one at a time, from that real reply.
    auto info = record::read_value<proto::SessionProcessInfo>(reply);
    ASSERT_TRUE(info) << info.error().display();
    info->host = "h1";
    info->process.account =
        proto::ProcessValue<proto::ProcessAccount>::unavailable(proto::UnavailableReason::permission_denied);
    info->process.foreground_process_group =
        proto::ProcessValue<std::optional<std::uint32_t>>::available(std::nullopt);
    info->process.executable = proto::ProcessValue<std::string>::available("/bin/a\"b");
    const std::string text = format_process_info(*info);
    EXPECT_NE(text.find("Host: \"h1\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Foreground PGID: null\n"), std::string::npos);
    EXPECT_NE(text.find("Executable: \"/bin/a\\\"b\"\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Effective account: unavailable (permission_denied)\n")) << text;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"session", "process"}, 1, "pemutal: session process requires a session ID\n"},
        {{"session", "process", "--json"}, 1, "pemutal: session process requires a session ID\n"},
        {{"session", "process", id, "extra"}, 1, "pemutal: usage: session process ID [--json]\n"},
        {{"session", "process", "s_000000000000"}, 3, ""},
    };
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << run.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
    }
}

TEST(Ports, ListeningPortsOfSessions) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    EXPECT_EQ(cli.run({"ports"}).out, "No listening ports tracked.\n");
    EXPECT_EQ(cli.run({"ports", "--json"}).out, "{\"ports\":[]}\n");

    const std::string web = parsed(cli.run({"new", "--name", "web", "--json"})).find("id")->as_string();
    ASSERT_EQ(cli.run({"send", web, "/usr/bin/python3 -m http.server 0 --bind 127.0.0.1", "Enter"}).status, 0);
    std::string table;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            table = cli.run({"ports"}).out;
            return table.starts_with("PORT  PROCESS  SESSION\n");
        },
        30s))
        << table;
    EXPECT_TRUE(std::regex_match(table, std::regex("PORT  PROCESS  SESSION\n[0-9]+  python3[^ ]*  web\n")))
        << table;
    const json::Value listed = parsed(cli.run({"ports", "--json", "ignored"}));
    const auto& entries = listed.find("ports")->as_array();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(*entries[0].find("session"), json::Value("web"));
}

TEST(SessionInspect, RecordPanesTabsAndProcess) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id =
        parsed(cli.run({"new", "--name", "shown", "--json"})).find("id")->as_string();
    // A plain command session: the daemon cannot tell its process.
    const std::string gone = test::start_session(cli, {"--title", "gone", "--", "true"});
    ASSERT_FALSE(gone.empty());

    json::Value loose;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            loose = parsed(cli.run({"session", "inspect", "shown"}));
            return loose.find("process") != nullptr && loose.find("process")->is_object();
        },
        10s));
    EXPECT_EQ(*loose.find("id"), json::Value(id));
    EXPECT_EQ(json::to_text(*loose.find("panes")), "[]");
    EXPECT_EQ(json::to_text(*loose.find("tabs")), "[]");
    EXPECT_EQ(*loose.find("session")->find("title"), json::Value("shown"));

    const json::Value created = parsed(cli.run({"workspace", "create", "ws"}));
    const std::string workspace =
        created.find("workspaces")->as_array().front().find("id")->as_string();
    ASSERT_EQ(cli.run({"tab", "create", workspace, id}).status, 0);
    const json::Value shown = parsed(cli.run({"session", "inspect", id, "--json"}));
    ASSERT_EQ(shown.find("panes")->as_array().size(), 1u);
    EXPECT_EQ(*shown.find("panes")->as_array()[0].find("workspaceId"), json::Value(workspace));
    ASSERT_EQ(shown.find("tabs")->as_array().size(), 1u);
    EXPECT_EQ(*shown.find("tabs")->as_array()[0].find("workspace"), json::Value("ws"));

    EXPECT_TRUE(parsed(cli.run({"session", "inspect", gone})).find("process")->is_null());
    EXPECT_EQ(cli.run({"session", "inspect"}).err, "pemutal: usage: pemutal session inspect TARGET\n");
}

// A title is text a session, an agent or anyone with the socket sets: in
// plain output its control characters are written out, so that it can
// neither break a table nor drive the terminal; JSON keeps it exact.
TEST(SessionTexts, ControlCharactersArePrintedEscapedAndKeptInJson) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = test::start_session(cli, {"--title", "before", "--", "sleep", "300"});
    const std::string other = test::start_session(cli, {"--title", "plain", "--", "sleep", "300"});
    const std::string title = "a\nb\x1b[31mred\tc\x7f\xc2\x9b]0;x\x07";
    const std::string shown = "a\\nb\\u{1b}[31mred\\tc\\u{7f}\\u{9b}]0;x\\u{7}";
    ASSERT_EQ(cli.run({"session", "rename", id, title}).out,
              "renamed " + id + " to " + shown + "\n");

    for (const char* word : {"list", "status", "ls"}) {
        SCOPED_TRACE(word);
        const auto table = cli.run({word});
        ASSERT_EQ(table.status, 0) << table.err;
        EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3) << table.out;
        EXPECT_TRUE(std::ranges::none_of(table.out, [](char ch) {
            return ch == '\t' || ch == '\x1b' || ch == '\x07' || ch == '\x7f';
        })) << table.out;
        // The renamed session's row ends with its title, and the next row
        // is the other session's.
        const auto row = table.out.find("\n" + id + " ");
        ASSERT_NE(row, std::string::npos) << table.out;
        const auto end = table.out.find('\n', row + 1);
        EXPECT_TRUE(table.out.substr(row + 1, end - row - 1).ends_with(" " + shown)) << table.out;
        EXPECT_NE(table.out.find("\n" + other + " "), std::string::npos) << table.out;
    }
    EXPECT_TRUE(cli.run({"session", "get", id}).out.starts_with(id + "  " + shown + "\n"));
    test::Cli inside = cli;
    inside.env["PEMUTAL_SESSION_ID"] = id;
    EXPECT_TRUE(inside.run({"whoami"}).out.starts_with("session  " + id + "  " + shown + " ("))
        << inside.run({"whoami"}).out;

    const json::Value listed = parsed(cli.run({"list", "--json"}));
    std::vector<std::string> titles;
    for (const json::Value& record : listed.find("sessions")->as_array()) {
        titles.push_back(record.find("title")->as_string());
    }
    std::ranges::sort(titles);
    EXPECT_EQ(titles, (std::vector<std::string>{title, "plain"}));
    EXPECT_EQ(parsed(cli.run({"session", "get", id, "--json"})).find("title")->as_string(), title);
}

TEST(SessionRename, PersonAndAgentAuthors) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = test::start_session(cli, {"--title", "before", "--", "sleep", "300"});

    // A person's rename carries no author: it is applied as typed.
    EXPECT_EQ(cli.run({"session", "rename", id, "two", "words"}).out,
              "renamed " + id + " to two words\n");
    EXPECT_EQ(parsed(cli.run({"session", "get", id, "--json"})).find("title")->as_string(),
              "two words");
    EXPECT_EQ(cli.run({"session", "rename", id, "json", "--json"}).out,
              "{\"id\":" + json::to_text(json::Value(id)) + ",\"ok\":true,\"title\":\"json\"}\n");

    // An agent's rename carries `by`: the daemon keeps the person's title.
    test::Cli agent = cli;
    agent.env["PEMUTAL_SESSION_ID"] = "s_000000000000";
    const auto refused = agent.run({"session", "rename", id, "agent", "choice"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pemutal: " + id + " keeps its title: userNamed\n");
    EXPECT_EQ(parsed(cli.run({"session", "get", id, "--json"})).find("title")->as_string(), "json");
    // Inside a plain shell of the app the caller is a person again.
    test::Cli person = cli;
    person.env["PEMUTAL_SESSION_ID"] = id;
    EXPECT_EQ(person.run({"session", "rename", id, "mine"}).status, 0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"session", "rename"}, {"session", "rename", id},
          {"session", "rename", id, "  "}}) {
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemutal: usage: pemutal session rename TARGET TITLE\n");
    }
}

// Claude Code played by the fake agent: a real agent session calls the tool.
TEST(SessionRename, AnAgentSessionRenamesAsAnAgent) {
    const pemu::test::TempDir manifests{"pemutal-manifests"};
    for (const auto& entry : fs::directory_iterator(pemu::test::binary_dir() + "/bin/manifests")) {
        fs::copy_file(entry.path(), manifests.path() / entry.path().filename());
    }
    std::string manifest =
        pemu::test::file_bytes(pemu::test::binary_dir() + "/bin/manifests/claude-code.json");
    const std::string from = "\"binary\": \"claude\"";
    const auto found = manifest.find(from);
    ASSERT_NE(found, std::string::npos);
    const std::string fake_agent = pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent";
    manifest.replace(found, from.size(), "\"binary\": " + json::to_text(json::Value(fake_agent)));
    pemu::test::write_file(manifests.path() / "claude-code.json", manifest);

    const test::Daemon daemon({}, {{"PEMU_MANIFESTS_DIR", manifests.path().string()}});
    const test::Cli cli = daemon.cli();
    const json::Value spawned = parsed(cli.run({"session", "spawn", "claude", "--json"}));
    const json::Value* agent_id = spawned.find("id");
    ASSERT_TRUE(agent_id != nullptr && agent_id->is_string()) << json::to_text(spawned);
    const std::string id = test::start_session(cli, {"--title", "before", "--", "sleep", "300"});
    ASSERT_EQ(cli.run({"session", "rename", id, "person's"}).status, 0);

    test::Cli agent = cli;
    agent.env["PEMUTAL_SESSION_ID"] = agent_id->as_string();
    const auto kept = agent.run({"session", "rename", id, "agent's"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, "pemutal: " + id + " keeps its title: userNamed\n");
    // The agent may give its own session a name of its choosing.
    const auto own = agent.run({"session", "rename", agent_id->as_string(), "worker", "--json"});
    EXPECT_EQ(own.status, 0) << own.err;
}

TEST(Doctor, ReachableAndStopped) {
    test::Daemon daemon;
    test::Cli cli = daemon.cli();
    const auto fine = cli.run({"doctor"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_TRUE(fine.out.starts_with("✓ Engine reachable (build ")) << fine.out;
    const std::string state_line =
        "state file present at " + (daemon.socket().parent_path() / "state.json").string() + "\n";
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return fs::exists(daemon.socket().parent_path() / "state.json"); }, 10s));
    EXPECT_TRUE(cli.run({"doctor"}).out.ends_with("✓ " + state_line));
    // Agents are looked for on PATH; with PATH unset every one is missing.
    test::Cli no_path = cli;
    const auto missing = pemu::test::run_shell_split("env -u PATH " + no_path.line({"doctor"}));
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(missing.out.find(" not found on PATH\n"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find(" found at "), std::string::npos) << missing.out;

    daemon.stop();
    const auto stopped = cli.run({"doctor"});
    daemon.resume();
    EXPECT_EQ(stopped.status, exit_code::unreachable);
    const auto lines = stopped.out.substr(0, stopped.out.find('\n') + 1);
    EXPECT_TRUE(lines.starts_with("✗ Engine unreachable at " + daemon.socket().string() + " ("))
        << stopped.out;
    EXPECT_TRUE(stopped.out.ends_with(")\n✓ " + state_line)) << stopped.out;
    EXPECT_EQ(stopped.err, "pemutal: Engine is unavailable\n");

    test::Cli elsewhere;
    elsewhere.env["PEMUTAL_SOCKET"] = "/nonexistent/x/d.sock";
    const auto none = elsewhere.run({"doctor"});
    EXPECT_EQ(none.status, exit_code::unreachable);
    EXPECT_TRUE(none.out.ends_with("✗ state file missing at /nonexistent/x/state.json\n"))
        << none.out;
}

// Two agents that share one program give one line, named after the kind
// that sorts first; a program on PATH is found there.
TEST(Doctor, OneLinePerProgramInProgramOrder) {
    const pemu::test::TempDir manifests{"pemutal-manifests"};
    for (const auto& entry : fs::directory_iterator(pemu::test::binary_dir() + "/bin/manifests")) {
        std::string text = pemu::test::file_bytes(entry.path());
        for (const std::string from : {"\"binary\": \"claude\"", "\"binary\": \"codex\""}) {
            if (const auto at = text.find(from); at != std::string::npos) {
                text.replace(at, from.size(), "\"binary\": \"fake-agent\"");
            }
        }
        pemu::test::write_file(manifests.path() / entry.path().filename(), text);
    }
    const test::Daemon daemon({}, {{"PEMU_MANIFESTS_DIR", manifests.path().string()}});
    const std::string folder = pemu::test::binary_dir() + "/pemu-engine/probe";
    const auto run = pemu::test::run_shell_split("env PATH=" + test::shell_quote(folder + ":/usr/bin:/bin") +
                                                 " " + daemon.cli().line({"doctor"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\n✓ Claude Code (fake-agent) found at " + folder + "/fake-agent\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Codex"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Generic"), std::string::npos) << run.out;
    // The program lines come in the programs' byte order.
    std::vector<std::string> programs;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto found = line.find(" found at ");
        const auto missing = line.find(" not found on PATH");
        const auto end = found != std::string::npos ? found : missing;
        if (end == std::string::npos || line.find("state file") != std::string::npos) continue;
        std::string shown = line.substr(4, end - 4);  // after the mark and its blank
        const auto open = shown.rfind(" (");
        programs.push_back(open != std::string::npos ? shown.substr(open + 2, shown.size() - open - 3)
                                                     : shown);
    }
    ASSERT_GT(programs.size(), 2u) << run.out;
    std::vector<std::string> lowered = programs;
    for (std::string& program : lowered) {
        for (char& ch : program) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_TRUE(std::ranges::is_sorted(lowered)) << run.out;
}

TEST(McpCommands, ToolsCallsAndTheStdioServer) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const json::Value tools = parsed(cli.run({"mcp-tools", "ignored"}));
    std::vector<std::string> names;
    for (const json::Value& tool : tools.find("tools")->as_array()) {
        names.push_back(tool.find("name")->as_string());
        EXPECT_NE(tool.find("inputSchema"), nullptr);
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "speak");

    EXPECT_EQ(cli.run({"mcp-call", "--tool", "nope"}).out,
              "{\"error\":\"unknown or unavailable tool: nope\"}\n");
    const auto skill = parsed(cli.run_with({"mcp-call", "--tool", "get_skill"}, "{\"name\":\"notes\"}"));
    EXPECT_NE(skill.find("ok"), nullptr) << json::to_text(skill);
    const auto missing = cli.run({"mcp-call", "--tool"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pemutal: mcp-call requires --tool <name>\n");

    // An open, silent standard input is given up on after five seconds;
    // the writer here stays for a minute.
    const pemu::test::TempDir fifo_dir{"pemutal-silent"};
    const std::string fifo = test::shell_quote((fifo_dir.path() / "in").string());
    test::Cli silent = cli;
    silent.stdin_redirect = "<" + fifo;
    const auto started = std::chrono::steady_clock::now();
    const auto waited = pemu::test::run_shell_split(
        "mkfifo " + fifo + "; sleep 60 >" + fifo + " 2>/dev/null & writer=$!; " +
        silent.line({"mcp-call", "--tool", "get_skill"}) + "; status=$?; kill $writer; exit $status");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_NE(waited.out.find("\"error\""), std::string::npos) << waited.out;

    // The stdio server is found beside the program: the build's bin folder
    // has it, the library's test folder does not.
    const std::string beside = pemu::test::binary_dir() + "/bin/pemutal";
    const auto alone = cli.run({"mcp-stdio"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "pemutal: MCP frontend is missing at " +
                             (fs::path(test::pemutal_program).parent_path() / "pemutal-mcp").string() +
                             "\n");

    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    ASSERT_EQ(pemu::test::run_shell("command -v node >/dev/null").status, 0)
        << "node is missing: run scripts/setup";
    const auto sdk = pemu::test::run_shell_split(
        "cd " + test::shell_quote(interop.string()) +
        " && env PEMUTAL_SOCKET=" + test::shell_quote(daemon.socket().string()) +
        " node tool_names.mjs " + test::shell_quote(beside) + " mcp-stdio");
    ASSERT_EQ(sdk.status, 0) << sdk.out << sdk.err;
    std::string expected;
    for (const std::string& name : names) expected += name + "\n";
    EXPECT_EQ(sdk.out, expected);
}

// Every path of the command table and every word of the entry, once each,
// against a daemon in a scratch home: only the words whose daemon side is
// still to come answer with the stand-in.
TEST(EveryCommand, OnlyTheWordsStillToComeAreNotBuilt) {
    const test::Daemon daemon;
    // Run bare, `worktree create` works on the current folder's repository.
    const pemu::test::TempDir folder{"pemutal-sweep"};
    test::Cli cli = daemon.cli();
    cli.cwd = folder.path().string();
    // The note words write notes: into the scratch folder, never the home's.
    cli.env["PEMU_NOTES_DIR"] = (folder.path() / "notes").string();
    const std::string id = test::start_session(cli, {"--title", "sweep", "--", "sleep", "300"});
    const std::set<std::string> later = {};
    const auto model = completion::Model::build(spec::root());
    std::vector<std::vector<std::string>> lines;
    for (const std::string& path : model.command_paths) {
        std::vector<std::string> words;
        std::istringstream in(path);
        for (std::string word; in >> word;) words.push_back(word);
        lines.push_back(words);
    }
    for (const std::string word : {"api", "do", "actions", "__complete", "hook", "mcp-stdio",
                                   "forward", "-V", "--version"}) {
        lines.push_back({word});
    }
    // Words that would wait or stream are given a bound; the rest run bare
    // with a target where they take one.
    std::set<std::string> not_built;
    for (std::vector<std::string> words : lines) {
        const std::string head = words.front();
        if (head == "events" || head == "script" || head == "hook" || head == "wait" ||
            (head == "session" && words.size() > 1 && words[1] == "wait")) {
            words.push_back("--help");
        } else if (words.size() == 1 || head == "session") {
            words.push_back(id);
        }
        const auto run = cli.run(words);
        if (run.err.find("is not built yet") != std::string::npos) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "pemutal: " + (head == "notes" ? std::string("notes") : head) +
                                   " is not built yet\n")
                << run.err;
            not_built.insert(head);
        }
    }
    EXPECT_EQ(not_built, later);
}

}  // namespace
}  // namespace info_commands_test
}  // namespace pemu::pemutal
