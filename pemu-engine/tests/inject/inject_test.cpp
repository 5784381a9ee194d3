/*
 * Checks the files and command-line arguments that connect an agent to the pemutal tool: hook
 * settings, MCP server entries, skill and Cursor plugins, and the overrides passed to Codex. Each
 * test writes into a temporary folder of its own and compares the bytes, modes or arguments that
 * come back. The Claude arguments depend on which files were written earlier, so the order of the
 * write calls in those tests is part of what is checked. Where quoting matters, a real shell or
 * TOML parser reads the text back instead of trusting the expected string alone.
 */
#include "pemu/engine/inject/inject.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "inject/swap.hpp"
#include "pemu/engine/agent/launch.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/proto/files/skills.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::inject {
namespace {

using test::file_bytes;

// The tool and its folder, optionally with an executable pemutal-mcp beside.
struct Tool {
    // Must stay ahead of cli: members are initialised in the order of their declaration, and cli
    // is built from this folder.
    test::TempDir dir{"pemu-inject-tool"};
    std::string cli = dir / "pemutal";
    explicit Tool(bool with_mcp_program) {
        test::write_file(cli, "#!/bin/sh\n", 0755);
        // The mode matters as much as the name, because a pemutal-mcp without the execute bit does
        // not count as a server.
        if (with_mcp_program) test::write_file(dir / "pemutal-mcp", "#!/bin/sh\n", 0755);
    }
};

TEST(Inject, ClaudeHooksFile) {
    const test::TempDir dir{"pemu-inject"};
    const std::string folder = dir / "inject";
    ASSERT_TRUE(write_claude_hooks_file(folder).has_value());
    const std::string bytes = file_bytes(folder + "/claude-hooks.json");
    // Compares the first blank in the file with the first " hook ". If they fall together, no
    // indentation or line break comes before the first command.
    EXPECT_EQ(bytes.find_first_of(" \n\t"), bytes.find(" hook "));  // blanks only inside commands
    // The start and the end are pinned as raw bytes, which fixes the key order inside an entry
    // (command, timeout, type) and the escaped quotes around the variable.
    EXPECT_TRUE(bytes.starts_with(
        R"({"hooks":{"Notification":[{"hooks":[{"command":"\"$PEMUTAL_CLI\" hook Notification","timeout":10,"type":"command"}]}],"PermissionRequest":)"))
        << bytes;
    EXPECT_TRUE(bytes.ends_with(
        R"("UserPromptSubmit":[{"hooks":[{"command":"\"$PEMUTAL_CLI\" hook UserPromptSubmit","timeout":10,"type":"command"}]}]}})"))
        << bytes;
    // The file is for its owner alone, and so is the folder made for it.
    EXPECT_EQ(test::mode_of(folder + "/claude-hooks.json"), 0600u);
    EXPECT_EQ(test::mode_of(folder), 0700u);
    // The temporary name replaces .json with .tmp; a successful write leaves nothing under it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/claude-hooks.tmp"));

    const auto parsed = json::parse(bytes);
    ASSERT_TRUE(parsed.has_value());
    const json::Object* top = parsed->if_object();
    ASSERT_NE(top, nullptr);
    const json::Value* hooks = top->find("hooks");
    const json::Object* by_event = hooks != nullptr ? hooks->if_object() : nullptr;
    ASSERT_NE(by_event, nullptr);
    std::vector<std::string> events;
    for (const auto& member : *by_event) events.push_back(member.first);
    // Comparing the whole list catches an extra event as well as a missing one.
    EXPECT_EQ(events, (std::vector<std::string>{"Notification", "PermissionRequest", "PostToolUse",
                                                "PostToolUseFailure", "PreToolUse", "SessionEnd",
                                                "SessionStart", "Stop", "SubagentStart",
                                                "SubagentStop", "UserPromptSubmit"}));

    // The agent runs the hook command through a shell with the tool named
    // by the variable.
    std::string stop_command;
    // Each step yields null when the shape is not as expected, for example when there are two
    // groups instead of one. The command then stays empty and the assertion below fails, with no
    // null pointer followed.
    if (const json::Value* stop = by_event->find("Stop")) {
        const json::Array* groups = stop->if_array();
        const json::Object* group = groups && groups->size() == 1 ? (*groups)[0].if_object() : nullptr;
        const json::Value* inner = group ? group->find("hooks") : nullptr;
        const json::Array* commands = inner ? inner->if_array() : nullptr;
        const json::Object* hook = commands && commands->size() == 1 ? (*commands)[0].if_object() : nullptr;
        const json::Value* command = hook ? hook->find("command") : nullptr;
        if (command && command->if_string()) stop_command = *command->if_string();
    }
    ASSERT_EQ(stop_command, "\"$PEMUTAL_CLI\" hook Stop");
    // The quoting keeps the outer shell from expanding $PEMUTAL_CLI. The inner sh has the variable
    // set to /bin/echo, so it runs echo with the words hook and Stop, and their echo is the proof
    // that the command splits as intended.
    const auto run = test::run_shell("PEMUTAL_CLI=/bin/echo sh -c " + agent::shell_quote(stop_command));
    EXPECT_EQ(run.out, "hook Stop\n");
    EXPECT_EQ(run.status, 0);
}

TEST(Inject, McpFilesAndLaunch) {
    const test::TempDir dir{"pemu-inject"};
    const Tool bare(false);
    // With no program beside it, the tool serves as the MCP server itself, through its mcp-stdio
    // argument.
    EXPECT_EQ(mcp_launch(bare.cli), (McpLaunch{bare.cli, {"mcp-stdio"}}));
    ASSERT_TRUE(write_claude_mcp_file(dir / "a", bare.cli).has_value());
    // Unlike the hooks file, this one is indented by two spaces. It has no newline at the end.
    EXPECT_EQ(file_bytes(dir / "a/claude-mcp.json"),
              "{\n  \"mcpServers\": {\n    \"pemutal\": {\n      \"args\": [\n        "
              "\"mcp-stdio\"\n      ],\n"
              "      \"command\": \"" +
                  bare.cli + "\",\n      \"type\": \"stdio\"\n    }\n  }\n}");

    const Tool with(true);
    // A separate server program needs no arguments, so args is an empty list, and the file shows
    // it as [] on one line instead of leaving the key out.
    EXPECT_EQ(mcp_launch(with.cli), (McpLaunch{with.dir / "pemutal-mcp", {}}));
    ASSERT_TRUE(write_claude_mcp_file(dir / "b", with.cli).has_value());
    EXPECT_NE(file_bytes(dir / "b/claude-mcp.json").find("\"args\": [],"), std::string::npos);

    // Neither a non-executable file nor a folder of that name is a server.
    const Tool plain(false);
    test::write_file(plain.dir / "pemutal-mcp", "x", 0644);
    EXPECT_EQ(mcp_launch(plain.cli).args, std::vector<std::string>{"mcp-stdio"});
    const Tool folder(false);
    std::filesystem::create_directory(folder.dir / "pemutal-mcp");
    EXPECT_EQ(mcp_launch(folder.cli).args, std::vector<std::string>{"mcp-stdio"});
    // A bare command name with no folder in front comes back unchanged.
    EXPECT_EQ(mcp_launch("pemutal").command, "pemutal");

    // The header refers to the token by its variable name, so the token's value is never written
    // to disk. The file has its own name and can sit beside the stdio one.
    ASSERT_TRUE(write_claude_mcp_http_file(dir / "c", "http://127.0.0.1:4000/mcp").has_value());
    EXPECT_EQ(
        file_bytes(dir / "c/claude-mcp-http.json"),
        "{\n  \"mcpServers\": {\n    \"pemutal\": {\n      \"headers\": {\n        "
        "\"Authorization\": "
        "\"Bearer ${PEMUTAL_MCP_TOKEN}\"\n      },\n      \"type\": \"http\",\n      \"url\": "
        "\"http://127.0.0.1:4000/mcp\"\n    }\n  }\n}");
}

TEST(Inject, SkillsPluginReplacesTheWholeFolder) {
    const test::TempDir dir{"pemu-inject"};
    const std::string folder = dir / "inject";
    // A leftover from an earlier write: it must be gone afterwards, which shows that the folder is
    // replaced and not merged into.
    std::filesystem::create_directories(folder + "/claude-skills-plugin/stale");
    const auto plugin = write_claude_skills_plugin(folder);
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message;
    EXPECT_EQ(*plugin, folder + "/claude-skills-plugin");
    EXPECT_FALSE(std::filesystem::exists(*plugin + "/stale"));
    EXPECT_EQ(file_bytes(*plugin + "/.claude-plugin/plugin.json"),
              "{\n  \"author\": {\n    \"name\": \"Pemu\"\n  },\n  \"description\": \"How to use "
              "Pemu from inside a "
              "Pemu session: scheduling, notes, and coordinating other agents.\",\n  \"name\": "
              "\"pemu\",\n  "
              "\"version\": \"0.1.0\"\n}");
    // The expected files come from the same skill list the engine uses, so a new skill is covered
    // here without a change to the test.
    for (const auto& skill : proto::skills::all()) {
        EXPECT_EQ(file_bytes(*plugin + "/skills/" + std::string(skill.name) + "/SKILL.md"),
                  proto::skills::skill_md(skill));
    }
    // Directory iteration also returns names that start with a dot, so a staging or set-aside
    // folder left behind would show up in this list.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"claude-skills-plugin"});
}

TEST(Inject, FailedFinalRenamePutsThePreviousFolderBack) {
    const test::TempDir dir{"pemu-inject"};
    const std::string final_folder = dir / "plugin";
    std::filesystem::create_directories(final_folder);
    test::write_file(final_folder + "/old-file", "previous");
    // A staging folder that vanished makes the last rename fail.
    const auto swapped = swap_folder(final_folder, dir / ".plugin.tmp", dir / ".plugin.old");
    ASSERT_FALSE(swapped.has_value());
    // The old content is back under its own name, and nothing remains at the set-aside path.
    EXPECT_EQ(file_bytes(final_folder + "/old-file"), "previous");
    EXPECT_FALSE(std::filesystem::exists(dir / ".plugin.old"));

    // Now the staged folder exists, and the same three paths lead to a full swap. The old file
    // must vanish with its folder, and the set-aside copy must be cleared as well.
    std::filesystem::create_directories(dir / ".plugin.tmp");
    test::write_file(dir / ".plugin.tmp/new-file", "new");
    ASSERT_TRUE(swap_folder(final_folder, dir / ".plugin.tmp", dir / ".plugin.old").has_value());
    EXPECT_EQ(file_bytes(final_folder + "/new-file"), "new");
    EXPECT_FALSE(std::filesystem::exists(final_folder + "/old-file"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".plugin.old"));
}

TEST(Inject, CursorPlugin) {
    const test::TempDir dir{"pemu-inject"};
    const Tool tool(false);
    const std::string folder = dir / "inject";
    const auto plugin =
        write_cursor_plugin(folder, tool.cli, "s-1", "/run/daemon.sock", true, true);
    ASSERT_TRUE(plugin.has_value()) << plugin.error().message;
    EXPECT_EQ(*plugin, folder + "/cursor-plugin/s-1");
    EXPECT_EQ(file_bytes(*plugin + "/.cursor-plugin/plugin.json"),
              "{\n  \"description\": \"Pemu agent orchestration for Cursor sessions\",\n  "
              "\"name\": \"pemutal\",\n"
              "  \"version\": \"0.1.0\"\n}");
    // The server is started through /usr/bin/env, with the tool as its first argument. The session
    // id and socket are written into the entry, which ties this file to one session.
    EXPECT_EQ(file_bytes(*plugin + "/mcp.json"),
              "{\n  \"mcpServers\": {\n    \"pemutal\": {\n      \"args\": [\n        \"" +
                  tool.cli +
                  "\",\n        \"mcp-stdio\"\n      ],\n      \"command\": \"/usr/bin/env\",\n    "
                  "  \"env\": {\n"
                  "        \"PEMUTAL_CLI\": \"" +
                  tool.cli +
                  "\",\n        \"PEMUTAL_SESSION_ID\": \"s-1\",\n"
                  "        \"PEMUTAL_SOCKET\": \"/run/daemon.sock\"\n      },\n      \"type\": "
                  "\"stdio\"\n    }\n  }\n}");
    // Cursor's own event names are mapped to the tool's: beforeSubmitPrompt runs the hook
    // UserPromptSubmit, and stop runs Stop. The tool's path is written out in single quotes here,
    // where the Claude file uses a variable.
    EXPECT_EQ(
        file_bytes(*plugin + "/hooks/hooks.json"),
        "{\n  \"hooks\": {\n    \"beforeSubmitPrompt\": [\n      {\n        \"command\": \"'" +
            tool.cli +
            "' hook UserPromptSubmit\"\n      }\n    ],\n    \"stop\": [\n      {\n        "
            "\"command\": \"'" +
            tool.cli + "' hook Stop\"\n      }\n    ]\n  },\n  \"version\": 1\n}");

    // Hooks only: the rewrite drops the MCP file of the earlier launch.
    ASSERT_TRUE(write_cursor_plugin(folder, tool.cli, "s-1", "/s", false, true).has_value());
    EXPECT_FALSE(std::filesystem::exists(*plugin + "/mcp.json"));
    EXPECT_TRUE(std::filesystem::exists(*plugin + "/hooks/hooks.json"));

    // The id is used as a folder name, so an empty one, a dot name or one with a slash must be
    // refused.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_FALSE(write_cursor_plugin(folder, tool.cli, bad, "/s", true, true).has_value())
            << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

TEST(Inject, ArgsFollowTheFilesPresent) {
    const test::TempDir dir{"pemu-inject"};
    const Tool tool(false);
    const std::string folder = dir / "inject";
    const InjectionSession session{"s-2", "/run/d.sock"};
    agent::InjectionSpec claude;
    claude.claude_hooks = true;
    claude.claude_mcp = true;
    const std::optional<std::string> url = "http://127.0.0.1:9/mcp";

    // Nothing written yet: nothing to point at, even with the plugin there.
    ASSERT_TRUE(write_claude_skills_plugin(folder).has_value());
    // The spec asks for hooks and MCP, but arguments are given only for files that exist. The
    // skills plugin alone is not enough to produce one.
    auto none = injection_args_full(claude, folder, tool.cli, session, url);
    EXPECT_TRUE(none.args.empty());
    EXPECT_FALSE(none.uses_mcp_token);

    ASSERT_TRUE(write_claude_hooks_file(folder).has_value());
    ASSERT_TRUE(write_claude_mcp_file(folder, tool.cli).has_value());
    // A URL is passed, yet its file has not been written, so the stdio file is used and no token
    // is needed.
    const auto stdio = injection_args_full(claude, folder, tool.cli, session, url);
    EXPECT_EQ(stdio.args,
              (std::vector<std::string>{"--settings", folder + "/claude-hooks.json", "--mcp-config",
                                        folder + "/claude-mcp.json", "--plugin-dir",
                                        folder + "/claude-skills-plugin"}));
    EXPECT_FALSE(stdio.uses_mcp_token);

    ASSERT_TRUE(write_claude_mcp_http_file(folder, *url).has_value());
    const auto http = injection_args_full(claude, folder, tool.cli, session, url);
    // Index 3 is the value after --mcp-config, behind --settings and its path. With a URL given
    // and its file in place, HTTP wins over stdio and the token is wanted.
    EXPECT_EQ(http.args.at(3), folder + "/claude-mcp-http.json");
    EXPECT_TRUE(http.uses_mcp_token);
    // Without a URL the HTTP file is passed over, although it is still there.
    EXPECT_EQ(injection_args_full(claude, folder, tool.cli, session, std::nullopt).args.at(3),
              folder + "/claude-mcp.json");

    // Cursor's plugin folder is named after the session. Without an id there is no name for it, so
    // no arguments come back and no folder appears.
    agent::InjectionSpec cursor;
    cursor.cursor_hooks = true;
    EXPECT_TRUE(
        injection_args_full(cursor, folder, tool.cli, InjectionSession{{}, "/s"}, {}).args.empty());
    EXPECT_FALSE(std::filesystem::exists(folder + "/cursor-plugin"));
    EXPECT_EQ(injection_args_full(cursor, folder, tool.cli, session, {}).args,
              (std::vector<std::string>{"--plugin-dir", folder + "/cursor-plugin/s-2"}));
}

// Every value Codex gets with -c, and toml_string itself, read back by a
// real TOML parser.
TEST(Inject, CodexOverridesParseAsToml) {
    const Tool bare(false);
    const Tool with(true);
    // The quote and the backslash in this path would end or corrupt a TOML string if they were not
    // escaped. No such file is created; only the text matters.
    const std::string odd_cli = bare.dir / "we\"ird\\pemutal";
    agent::InjectionSpec codex;
    codex.codex_notify = true;
    codex.codex_mcp = true;
    const InjectionSession session{"s\"3", "/run/a b.sock"};

    // The folder does not exist and need not: Codex gets its settings entirely as arguments.
    const auto by_url =
        injection_args_full(codex, "/nowhere", odd_cli, session, "http://127.0.0.1:9/mcp");
    EXPECT_TRUE(by_url.uses_mcp_token);
    const auto by_command = injection_args_full(codex, "/nowhere", bare.cli, session, std::nullopt);
    EXPECT_FALSE(by_command.uses_mcp_token);
    // A program beside the tool and a session without an id. The env override is then left out
    // even though a socket is given, so three values are expected below instead of four.
    const auto beside =
        injection_args_full(codex, "/nowhere", with.cli, InjectionSession{{}, "/s"}, std::nullopt);
    // Mixes line breaks, a tab, quotes, a backslash and control characters, so each kind of escape
    // is tried in one string.
    const std::string tricky =
        "first line\n\nthird\tcolumn \"quoted\" back\\slash \x01\x7f\r\f\b end";

    std::vector<std::pair<std::string, std::string>> documents;  // TOML text, expected JSON
    // Arguments come in pairs, "-c" and then key=value, hence twice as many as expected values.
    // The values are only collected here and are parsed together further down. A failed ASSERT
    // leaves this lambda, not the whole test.
    auto expect_values = [&](const InjectionArgs& args, const std::vector<std::string>& expected) {
        ASSERT_EQ(args.args.size(), expected.size() * 2);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(args.args[2 * i], "-c");
            documents.emplace_back(args.args[2 * i + 1], expected[i]);
        }
    };
    auto js = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out.push_back('\\');
            // The cast is needed where char is signed: bytes of UTF-8 text would be negative
            // there, count as below 0x20 and be escaped one by one.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned char>(c));
                out += b;
                continue;
            }
            out.push_back(c);
        }
        return out + "\"";
    };
    // The order of the expected values is the order of the overrides: notify comes first, then the
    // server's keys.
    expect_values(
        by_url, {"{\"notify\": [" + js(odd_cli) + ", \"notify\"]}",
                 R"({"mcp_servers": {"pemutal": {"url": "http://127.0.0.1:9/mcp"}}})",
                 R"({"mcp_servers": {"pemutal": {"bearer_token_env_var": "PEMUTAL_MCP_TOKEN"}}})"});
    expect_values(
        by_command,
        {"{\"notify\": [" + js(bare.cli) + ", \"notify\"]}",
         "{\"mcp_servers\": {\"pemutal\": {\"command\": " + js(bare.cli) + "}}}",
         R"({"mcp_servers": {"pemutal": {"args": ["mcp-stdio"]}}})",
         R"({"mcp_servers": {"pemutal": {"env": {"PEMUTAL_SESSION_ID": "s\"3", "PEMUTAL_SOCKET": "/run/a b.sock"}}}})"});
    expect_values(
        beside,
        {"{\"notify\": [" + js(with.cli) + ", \"notify\"]}",
         "{\"mcp_servers\": {\"pemutal\": {\"command\": " + js(with.dir / "pemutal-mcp") + "}}}",
         R"({"mcp_servers": {"pemutal": {"args": []}}})"});
    EXPECT_EQ(beside.args.back(), "mcp_servers.pemutal.args=[]");
    documents.emplace_back("v=" + toml_string(tricky), "{\"v\": " + js(tricky) + "}");
    // In TOML \U starts a Unicode escape, so a Windows path with its backslashes left single would
    // not parse.
    documents.emplace_back("v=" + toml_string(R"(C:\Users\me)"), R"({"v": "C:\\Users\\me"})");
    // TOML allows a plain tab inside a basic string, so it stays as it is.
    EXPECT_EQ(toml_string("tab\there"), "\"tab\there\"");
    EXPECT_EQ(toml_string("a\"b"), R"("a\"b")");

    const test::TempDir dir{"pemu-toml"};
    std::string input;
    for (const auto& [toml, expected] : documents) {
        // The script takes each line as a document of its own. A raw newline inside a value would
        // split one in two, so toml_string has to escape it.
        ASSERT_EQ(toml.find('\n'), std::string::npos) << toml;
        input += toml + "\n";
    }
    test::write_file(dir / "docs", input);
    // Splits at newlines only and drops the empty piece after the last one, then prints one JSON
    // object per document in the same order.
    test::write_file(dir / "check.py",
                     "import json, sys, tomllib\n"
                     "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
                     "    print(json.dumps(tomllib.loads(line), ensure_ascii=False))\n");
    const auto run = test::run_shell("python3 " + (dir / "check.py") + " " + (dir / "docs"));
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Relies on a newline after each object, which print adds. JSON escapes line breaks inside
    // strings, so one line is one result.
    while (start < run.out.size()) {
        const auto nl = run.out.find('\n', start);
        lines.push_back(run.out.substr(start, nl - start));
        start = nl + 1;
    }
    ASSERT_EQ(lines.size(), documents.size()) << run.out;
    // Both sides are parsed and written again before they are compared, so spacing and the choice
    // between a raw character and its escape make no difference.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto got = json::parse(lines[i]);
        const auto want = json::parse(documents[i].second);
        ASSERT_TRUE(got && want) << lines[i] << " / " << documents[i].second;
        EXPECT_EQ(json::to_text(*got), json::to_text(*want)) << documents[i].first;
    }
}

TEST(Inject, SmallForms) {
    // A single quote cannot be escaped inside single quotes. The string is closed, \' is added and
    // a new one is opened. The printf run below shows that a shell gets the original path back.
    EXPECT_EQ(shell_single_quote("/a/it's"), R"('/a/it'\''s')");
    const auto run = test::run_shell("printf %s " + shell_single_quote("/tmp/it's a \"path\""));
    EXPECT_EQ(run.out, "/tmp/it's a \"path\"");

    // Characters other than letters and digits become dashes one for one, without merging or
    // trimming, so a trailing slash leaves a trailing dash. The ä counts as one character although
    // it takes two bytes in UTF-8: "/ä_" gives three dashes.
    EXPECT_EQ(claude_project_slug("/Users/a/my.app"), "-Users-a-my-app");
    EXPECT_EQ(claude_project_slug("/a/b.c/"), "-a-b-c-");
    EXPECT_EQ(claude_project_slug("/h/ä_x y"), "-h---x-y");
    EXPECT_EQ(claude_transcript_path("/home/me", "/w/p.q", "abc"),
              "/home/me/.claude/projects/-w-p-q/abc.jsonl");

    // The fixed 4 is the version digit of a random UUID, and the digit from 8, 9, a or b carries
    // the variant bits.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid_v4().value();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 64 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Inject, WriteAtomicUsesTheTmpSibling) {
    const test::TempDir dir{"pemu-inject"};
    const std::string target = dir / "deep/er/file.json";
    // Neither deep nor er exists yet; the write makes the missing folders itself, and er is open
    // to its owner only.
    ASSERT_TRUE(write_atomic(target, "one").has_value());
    EXPECT_EQ(file_bytes(target), "one");
    EXPECT_EQ(test::mode_of(target), 0600u);
    EXPECT_EQ(test::mode_of(dir / "deep/er"), 0700u);
    // A leftover temporary of a crashed writer is simply replaced.
    test::write_file(dir / "deep/er/file.tmp", "stale");
    // The second write replaces both the target and the stale temporary, whose name must then be
    // gone.
    ASSERT_TRUE(write_atomic(target, "two").has_value());
    EXPECT_EQ(file_bytes(target), "two");
    EXPECT_FALSE(std::filesystem::exists(dir / "deep/er/file.tmp"));
}

}  // namespace
}  // namespace pemu::engine::inject
