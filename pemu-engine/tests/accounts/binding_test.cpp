/*
 * Checks how a profile becomes the environment and command line an agent is started with. Binding
 * validates the profile, expands its folder from HOME, strips the account variables and then
 * appends the one assignment the profile calls for. bind_pty does this for a terminal launch and
 * also makes the folder when the profile is local, while a remote folder is made by a script run
 * through a runner. The last two tests cover the record of an agent's folders and edits, and the
 * paths of the login slots.
 */
#include "pemu/engine/accounts/binding.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pemu/engine/accounts/slots.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::accounts {
namespace {

using proto::AgentAccountProfile;

// The fields are given by position, so reordering them in AgentAccountProfile would change what
// this builds. Host and login store are absent, which makes it a local profile that uses its
// config folder.
AgentAccountProfile claude(std::string home) {
    return AgentAccountProfile{"c1", "Work", "claude-code", std::nullopt, std::move(home), false,
                               std::nullopt};
}

// Every one of the account variables, set to a value a leak would show.
Environment tainted() {
    // PATH and TERM stand on either side of the account variables, so a removal that disturbs the
    // order of the rest, or takes too much, shows up.
    Environment env{{"PATH", "/usr/bin:/bin"}};
    for (const std::string_view name : account_variables) {
        env.emplace_back(std::string(name), "leaked-" + std::string(name));
    }
    env.emplace_back("TERM", "xterm");
    return env;
}

// Each kind of profile sets exactly one variable. A login store replaces the config folder's
// variable instead of joining it, although config_home is still filled in.
TEST(AccountBinding, AssignmentPerProfileKind) {
    AgentAccountProfile store = claude("/h/.claude");
    store.login_store = "/support/claude-logins/c1";
    AgentAccountProfile codex{"x", "X", "codex", std::nullopt, "/h/.codex-x", false, std::nullopt};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(launch_assignments(claude("/h/.claude")), (Pairs{{"CLAUDE_CONFIG_DIR", "/h/.claude"}}));
    EXPECT_EQ(launch_assignments(store),
              (Pairs{{"CLAUDE_SECURESTORAGE_CONFIG_DIR", "/support/claude-logins/c1"}}));
    EXPECT_EQ(launch_assignments(codex), (Pairs{{"CODEX_HOME", "/h/.codex-x"}}));
}

// The profile is changed in place: its "~" is replaced by the expanded path. Both HOME entries
// stay where they were, and the new variable goes at the end.
TEST(AccountBinding, BindRemovesEveryAccountVariableAndKeepsTheRestInOrder) {
    Environment env = tainted();
    env.emplace_back("HOME", "/first");
    env.emplace_back("HOME", "/second");
    AgentAccountProfile profile = claude("~/.claude-work");
    ASSERT_TRUE(bind(profile, env));
    // The later HOME expands the folder.
    EXPECT_EQ(profile.config_home, "/second/.claude-work");
    EXPECT_EQ(env, (Environment{{"PATH", "/usr/bin:/bin"},
                                {"TERM", "xterm"},
                                {"HOME", "/first"},
                                {"HOME", "/second"},
                                {"CLAUDE_CONFIG_DIR", "/second/.claude-work"}}));
}

// Every check has to come before the first change to the environment. The OPENAI_API_KEY entry
// would be stripped by a successful bind, so finding it still there shows that nothing was done
// halfway.
TEST(AccountBinding, BindRefusalsLeaveTheEnvironmentAlone) {
    struct Case {
        const char* name;
        AgentAccountProfile profile;
        Environment env;
        std::string_view message;
    };
    const Environment relative_home = {{"HOME", "relative"}, {"OPENAI_API_KEY", "k"}};
    const std::vector<Case> cases = {
        {"no HOME", claude("~/.c"), {{"OPENAI_API_KEY", "k"}}, text::no_home},
        {"relative HOME", claude("~/.c"), relative_home, text::no_home},
        {"invalid profile", claude("relative"), {{"OPENAI_API_KEY", "k"}}, accounts::text::bad_home},
    };
    // Each case is copied because bind changes both of its arguments, and the table is const.
    for (Case c : cases) {
        const Environment before = c.env;
        auto bound = bind(c.profile, c.env);
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error().message, c.message) << c.name;
        EXPECT_EQ(bound.error().code, "bad_request") << c.name;
        EXPECT_EQ(c.env, before) << c.name;
    }
}

// The slot path comes from slot_dir, so this also ties the store variable to the folder layout
// checked at the end. The config folder is not named in the environment here but is still created.
TEST(AccountBinding, LoginStoreProfileGetsOnlyTheStoreVariableAndItsHomeIsMade) {
    test::TempDir dir("pemu-bind");
    AgentAccountProfile profile = claude(dir / "home/.claude");
    const auto slot = slot_dir(dir.path(), "claude-code", "c1");
    ASSERT_TRUE(slot);
    profile.login_store = slot->string();
    pty::PtySpec spec({"claude"}, "/");
    spec.env = tainted();
    ASSERT_TRUE(bind_pty(profile, spec));
    EXPECT_EQ(spec.env.back(), (std::pair<std::string, std::string>{"CLAUDE_SECURESTORAGE_CONFIG_DIR",
                                                                     dir / "claude-logins/c1"}));
    for (const auto& [name, value] : spec.env) {
        EXPECT_FALSE(value.starts_with("leaked-")) << name;
        EXPECT_NE(name, "CLAUDE_CONFIG_DIR");
    }
    // Not a login shell: the command line is the agent's own.
    EXPECT_EQ(spec.argv, std::vector<std::string>{"claude"});
    // Neither level existed before, and the parent made on the way gets the same owner-only mode
    // as the folder itself.
    EXPECT_EQ(test::mode_of(dir / "home/.claude"), 0700U);
    EXPECT_EQ(test::mode_of(dir / "home"), 0700U);
}

// The link leads to a real folder and is refused all the same. Both paths are absolute, so no HOME
// is needed to reach the folder check.
TEST(AccountBinding, FolderThatIsALinkOrAFileIsRefused) {
    test::TempDir dir("pemu-bind");
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    test::write_file(dir / "file", "");
    for (const std::string& folder : {dir / "link", dir / "file"}) {
        AgentAccountProfile profile = claude(folder);
        pty::PtySpec spec({"claude"}, "/");
        auto bound = bind_pty(profile, spec);
        ASSERT_FALSE(bound) << folder;
        EXPECT_EQ(bound.error().message, text::bad_folder);
    }
}

TEST(AccountBinding, LoginShellRunsTheAgentThroughEnvWithTheVariablesUnset) {
    test::TempDir dir("pemu-bind");
    // A folder whose name holds a single quote must stay one word.
    const std::string home = dir / "it's home";
    AgentAccountProfile profile{"x", "X", "codex", std::nullopt, home, false, std::nullopt};
    const std::string out = dir / "seen";
    // The agent's command is the fifth argument, the one after -c, and it is the part that gets
    // rewritten. Here it just writes its environment to a file, so the test can see what an agent
    // would.
    pty::PtySpec spec({"/bin/sh", "-i", "-l", "-c", "env > '" + out + "'"}, "/");
    spec.env = tainted();
    ASSERT_TRUE(bind_pty(profile, spec));
    // A login shell's start-up files run after the environment is set, so the clean-up has to be
    // repeated inside the command with one -u per variable. The quote in the folder name is
    // written as '\'' : close the quoted word, add an escaped quote, open it again.
    std::string expected = "/usr/bin/env";
    for (const std::string_view name : account_variables) expected += " -u " + std::string(name);
    expected += " 'CODEX_HOME=" + dir.path().string() + "/it'\\''s home' env > '" + out + "'";
    EXPECT_EQ(spec.argv[4], expected);

    // The shell's start-up may set a key again; the agent still sees only
    // the profile's variable.
    test::write_file(dir / "run.sh",
                     "OPENAI_API_KEY=from-profile; export OPENAI_API_KEY\n" + spec.argv[4] + "\n");
    // Runs the rewritten line for real, after an export that stands in for the start-up files, so
    // the quoting and the unsetting are tested by a shell and not just by comparing text.
    ASSERT_EQ(std::system(("/bin/sh '" + (dir / "run.sh") + "'").c_str()), 0);
    const std::string seen = test::file_bytes(out);
    EXPECT_NE(seen.find("CODEX_HOME=" + home + "\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("OPENAI_API_KEY"), std::string::npos) << seen;
}

// The "~" is expanded with the HOME in the spec, taken as the host's, and the old CODEX_HOME is
// replaced. That path means nothing on this machine, so no folder may appear here.
TEST(AccountBinding, RemoteProfileIsBoundButNothingIsMadeHere) {
    AgentAccountProfile profile{"x", "X", "codex", "devbox", "~/.codex-x", false, std::nullopt};
    pty::PtySpec spec({"codex"}, "/");
    spec.env = {{"HOME", "/home/remote"}, {"CODEX_HOME", "/elsewhere"}};
    ASSERT_TRUE(bind_pty(profile, spec));
    EXPECT_EQ(spec.env, (Environment{{"HOME", "/home/remote"}, {"CODEX_HOME", "/home/remote/.codex-x"}}));
    EXPECT_FALSE(std::filesystem::exists("/home/remote/.codex-x"));
}

// The host's shell is this machine's here: the fixed script makes the
// folder owner-only and refuses a link, and the profile must be the host's.
TEST(AccountBinding, RemoteFolderIsPreparedByTheFixedScript) {
    // Pins the script's length, so an edit to it fails here until the number is changed on
    // purpose.
    EXPECT_EQ(remote_directory_script.size(), 235U);
    test::TempDir dir("pemu-bind");
    remote::LocalFixedScriptRunner runner(dir.path().string());
    proto::HostEntry host;
    host.id = "devbox";
    const auto profile = [](std::optional<std::string> on, std::string folder) {
        return AgentAccountProfile{"x", "X", "codex", std::move(on), std::move(folder), false, std::nullopt};
    };
    ASSERT_TRUE(prepare_remote_directory(profile("devbox", dir / "a/b"), host, runner));
    EXPECT_EQ(test::mode_of(dir / "a/b"), 0700U);
    EXPECT_EQ(test::mode_of(dir / "a"), 0700U);

    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    struct Case {
        const char* name;
        AgentAccountProfile profile;
        std::string_view message;
    };
    // Just the first case gets as far as the script and fails there. The others are refused
    // beforehand: the profile must name this very host, and its folder must already be expanded,
    // since "~" is not resolved at this point.
    const std::vector<Case> cases = {
        {"a link there", profile("devbox", dir / "link"), text::remote_failed},
        {"another host", profile("other", dir / "c"), text::not_this_host},
        {"this machine", profile(std::nullopt, dir / "c"), text::not_this_host},
        {"not expanded", profile("devbox", "~/c"), text::not_this_host},
        {"invalid", profile("devbox", "/"), accounts::text::bad_home},
    };
    for (const Case& c : cases) {
        auto made = prepare_remote_directory(c.profile, host, runner);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().message, c.message) << c.name;
    }
    // The cases that name this folder were refused before anything ran, so it must not have been
    // made.
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

// The result tells whether the record changed, and a record is not created until there is
// something to put in it. A repeat of the current folder or the newest edit returns false and
// keeps the first time.
TEST(AgentWorkspaceFold, FoldsFoldersAndEdits) {
    std::optional<proto::AgentWorkspace> record;
    const proto::DateMillis t1{1000.0};
    const proto::DateMillis t2{2000.0};
    EXPECT_FALSE(agent_workspace::fold(record, std::nullopt, std::nullopt, t1));
    EXPECT_FALSE(record);
    EXPECT_TRUE(agent_workspace::fold(record, std::string("/w"), std::nullopt, t1));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->cwd, (proto::AgentPlace{"/w", t1}));
    EXPECT_TRUE(record->edits.empty());
    // The same folder again changes nothing, not even the time.
    EXPECT_FALSE(agent_workspace::fold(record, std::string("/w"), std::nullopt, t2));
    EXPECT_TRUE(agent_workspace::fold(record, std::nullopt, std::string("/w/a"), t1));
    EXPECT_FALSE(agent_workspace::fold(record, std::nullopt, std::string("/w/a"), t2));
    EXPECT_EQ(record->edits.front().at, t1);
    // Twelve new paths on top of "/w/a" make 13 edits, one more than is kept. New edits go to the
    // front, so the oldest falls off the back.
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(agent_workspace::fold(record, std::nullopt, "/w/" + std::to_string(i), t2));
    }
    ASSERT_EQ(record->edits.size(), 12U);
    EXPECT_EQ(record->edits.front().path, "/w/11");
    EXPECT_EQ(record->edits.back().path, "/w/0");  // "/w/a" was pushed out
}

// Any agent other than codex gets the claude-logins folder, even an unknown one. The id becomes a
// folder name, so separators, dots, spaces and an empty id give no path at all; ".." would
// otherwise lead out of the logins folder.
TEST(AccountSlots, SlotFolders) {
    const std::filesystem::path root = "/support";
    EXPECT_EQ(slot_dir(root, "codex", "x1"), std::filesystem::path("/support/codex-logins/x1"));
    EXPECT_EQ(slot_dir(root, "claude-code", "c_1"), std::filesystem::path("/support/claude-logins/c_1"));
    EXPECT_EQ(slot_dir(root, "other", "c"), std::filesystem::path("/support/claude-logins/c"));
    for (const char* bad : {"", "a/b", "a.b", "a b", ".."}) EXPECT_FALSE(slot_dir(root, "codex", bad)) << bad;
    // The root is the folder that holds the socket, so a bare socket name has none to give.
    EXPECT_EQ(support_root("/support/daemon.sock"), root);
    EXPECT_FALSE(support_root("daemon.sock"));
}

}  // namespace
}  // namespace pemu::engine::accounts
