/*
 * Follows an agent launch from descriptor and inherited environment to the argv, cwd and variables
 * handed to the terminal. Some tests compare the generated spec and the wrapper script as text,
 * and one runs that script in a pseudo-terminal under real shells to see that the agent's exit is
 * reported and a usable shell remains. The rest cover what the launch relies on: program lookup,
 * shell quoting, colour variables, routing of WSL paths and the order of search directories. The
 * real-shell test needs those shells installed and takes noticeably longer than the others.
 */
#include "pemu/engine/agent/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/engine/local_path/search_path.hpp"
#include "pemu/engine/wsl/route.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::agent {
namespace {

using Env = platform::EnvPairs;

// Keeps order and repeats, so comparing the whole list also catches a variable that was moved or
// left in twice.
std::vector<std::string> names(const Env& env) {
    std::vector<std::string> out;
    for (const auto& p : env) out.push_back(p.first);
    return out;
}

// The last entry of a repeated name wins, and the "<absent>" marker keeps a missing variable apart
// from one set to an empty string.
std::string value(const Env& env, const std::string& name) {
    std::string out = "<absent>";
    for (const auto& [n, v] : env) {
        if (n == name) out = v;
    }
    return out;
}

AgentDescriptor with_binary(std::string binary) {
    AgentDescriptor d;
    d.binary = std::move(binary);
    return d;
}

TEST(Launch, EnvironmentOrder) {
    AgentDescriptor d = with_binary("/opt/agent");
    // ANTHROPIC_API_KEY also matches the scrub prefix below. The inherited "secret" has to go
    // while the descriptor's own value stays, which works only if scrubbing comes before these are
    // added.
    d.env = {{"ZED", "z"}, {"ANTHROPIC_API_KEY", "from-manifest"}, {"TERM", "vt100"}};
    d.env_scrub_prefixes = {"ANTHROPIC_"};
    const Env base{{"PATH", "/a"},
                   {"HOME", "rel"},
                   {"TERM", "dumb"},
                   {"ANTHROPIC_API_KEY", "secret"},
                   {"NO_COLOR", "1"},
                   {"PATH", "/b"},
                   {"TERM_PROGRAM", "iTerm.app"},
                   {"KEEP", "k"},
                   {"ZED", "inherited"}};
    const auto spec = d.spawn_spec("/work", base, {"--x"});
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->argv, (std::vector<std::string>{"/opt/agent", "--x"}));
    EXPECT_EQ(spec->cwd, "/work");
    // Untouched inherited names come first, then PATH and the colour variables, then the
    // descriptor's variables in the sorted order of its map. TERM moves behind ANTHROPIC_API_KEY
    // because the descriptor's vt100 replaces the launch's value by being appended anew.
    EXPECT_EQ(names(spec->env), (std::vector<std::string>{"HOME", "KEEP", "PATH", "COLORTERM",
                                                          "CARGO_TERM_PROGRESS_TERM_INTEGRATION",
                                                          "ANTHROPIC_API_KEY", "TERM", "ZED"}));
    // The second PATH entry wins over "/a", and the usual system directories follow it. HOME is
    // relative here, so it adds no directories of its own.
    EXPECT_EQ(value(spec->env, "PATH"),
              "/b:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(value(spec->env, "ANTHROPIC_API_KEY"), "from-manifest");
    EXPECT_EQ(value(spec->env, "TERM"), "vt100");
    EXPECT_EQ(value(spec->env, "COLORTERM"), "truecolor");
    EXPECT_EQ(value(spec->env, "CARGO_TERM_PROGRESS_TERM_INTEGRATION"), "true");
    EXPECT_EQ(value(spec->env, "ZED"), "z");
}

TEST(Launch, EnvironmentWithoutDescriptorVariables) {
    AgentDescriptor d = with_binary("/opt/agent");
    const Env base{
        {"CARGO_TERM_PROGRESS_TERM_INTEGRATION", "false"}, {"A", "1"}, {"PATH", "/usr/bin"}};
    const auto spec = d.spawn_spec("/", base, {});
    ASSERT_TRUE(spec);
    EXPECT_EQ(names(spec->env), (std::vector<std::string>{"CARGO_TERM_PROGRESS_TERM_INTEGRATION",
                                                          "A", "PATH", "TERM", "COLORTERM"}));
    // An inherited value for this variable is respected and keeps its place; the default "true" is
    // only for when it is absent.
    EXPECT_EQ(value(spec->env, "CARGO_TERM_PROGRESS_TERM_INTEGRATION"), "false");
    EXPECT_EQ(value(spec->env, "TERM"), "xterm-256color");

    // An empty prefix scrubs every inherited name, never the launch's own.
    d.env_scrub_prefixes = {""};
    d.env = {{"OWN", "1"}};
    const auto scrubbed = d.spawn_spec("/", base, {});
    ASSERT_TRUE(scrubbed);
    // The inherited "false" was scrubbed too, so the variable is now added by the launch and
    // stands after COLORTERM instead of in front.
    EXPECT_EQ(names(scrubbed->env),
              (std::vector<std::string>{"PATH", "TERM", "COLORTERM",
                                        "CARGO_TERM_PROGRESS_TERM_INTEGRATION", "OWN"}));
}

// For a remote launch the program and PATH belong to the other machine, so the binary is not
// looked up here and PATH is not extended. The login shell wrapper is left off even though the
// descriptor asks for it, while scrubbing and the colour variables still apply.
TEST(Launch, RemoteKeepsProgramAndPath) {
    AgentDescriptor d = with_binary("claude");
    d.return_to_login_shell = true;
    d.env_scrub_prefixes = {"X_"};
    const auto spec =
        d.remote_spawn_spec("/r", Env{{"PATH", "/p"}, {"X_A", "1"}, {"TERM", "dumb"}}, {"a"});
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->argv, (std::vector<std::string>{"claude", "a"}));
    EXPECT_EQ(names(spec->env), (std::vector<std::string>{"PATH", "TERM", "COLORTERM",
                                                          "CARGO_TERM_PROGRESS_TERM_INTEGRATION"}));
    EXPECT_EQ(value(spec->env, "PATH"), "/p");
}

TEST(Launch, ResolvesTheProgramAlongThePath) {
    const test::TempDir dir{"pemu-launch"};
    const std::string plain = dir / "plain", exec = dir / "exec", linked = dir / "linked";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(exec);
    std::filesystem::create_directories(linked);
    // Mode 0644 has no execute bit, so this file must be passed over although its name matches.
    test::write_file(plain + "/agent", "#!/bin/sh\n", 0644);
    // A directory called "agent" usually carries execute bits as well, so checking permissions
    // alone would accept it.
    std::filesystem::create_directories(dir / "dirs/agent");
    test::write_file(exec + "/agent", "#!/bin/sh\n", 0755);
    std::filesystem::create_symlink(exec + "/agent", linked + "/agent");

    // The leading colon and the double colon make empty entries. They are skipped here and not
    // read as the current directory, and the search goes on to the first executable regular file.
    EXPECT_EQ(resolve_on_path("agent", ":" + plain + "::" + (dir / "dirs") + ":" + exec),
              exec + "/agent");
    // The link's own path is returned, not its target, so a program that looks at the name it was
    // started by still sees the right one.
    EXPECT_EQ(resolve_on_path("agent", linked + ":" + exec), linked + "/agent");
    EXPECT_EQ(resolve_on_path("agent", plain), std::nullopt);

    const auto spec = with_binary("agent").spawn_spec("/", Env{{"PATH", plain + ":" + exec}}, {});
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->argv.front(), exec + "/agent");
    // A program that cannot be found keeps its bare name, and the failure is left to the actual
    // start.
    EXPECT_EQ(with_binary("missing-agent").spawn_spec("/", {}, {})->argv.front(), "missing-agent");
    // A name containing a slash is a path already, so it stays as it is even though PATH holds an
    // "agent".
    EXPECT_EQ(with_binary("./bin/agent").spawn_spec("/", Env{{"PATH", exec}}, {})->argv.front(),
              "./bin/agent");
}

TEST(Launch, QuotingAndCaptureForms) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");

    // An empty assignment means the shell is not recognised and its exit status cannot be
    // captured. An empty joiner means the status can be captured but two tests cannot be chained,
    // so no exit message is possible.
    struct Row {
        const char* shell;
        std::optional<std::string_view> assignment;
        std::optional<std::string_view> joiner;
    };
    // The shell is recognised by the last part of its path after leading dashes are dropped, so
    // "-zsh" and "--fish" both count. "/bin/" leaves no name and the last row is not valid UTF-8,
    // so neither gets a form.
    const std::vector<Row> rows{
        {"/bin/sh", "__pemu_agent_status=$?", " && "},
        {"-zsh", "__pemu_agent_status=$?", " && "},
        {"/usr/bin/mksh", "__pemu_agent_status=$?", " && "},
        {"/bin/tcsh", "set __pemu_agent_status=$status", std::nullopt},
        {"csh", "set __pemu_agent_status=$status", std::nullopt},
        {"--fish", "set __pemu_agent_status $status", "; and "},
        {"/usr/local/bin/nu", std::nullopt, std::nullopt},
        {"/bin/", std::nullopt, std::nullopt},
        {"/bin/\xff", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto form = exit_status_capture(row.shell);
        ASSERT_EQ(form.has_value(), row.assignment.has_value()) << row.shell;
        // The assertion above has already matched presence with the row, so an empty form is a
        // correct result with nothing more to compare.
        if (!form) continue;
        EXPECT_EQ(form->assignment, *row.assignment) << row.shell;
        EXPECT_EQ(form->joiner, row.joiner) << row.shell;
    }
}

// The backslashes are literal text here, since the shell's own printf turns \033 into the escape
// byte. The bytes that result are listed in reset_bytes further down, and the two must be changed
// together.
const std::string reset_printf =
    R"(; printf '\033[?2026l\033[?1000l\033[?1002l\033[?1003l\033[?1005l\033[?1006l\033[?1015l)"
    R"(\033[?1004l\033[?2031l\033[?2004l\033[>4;0m\033[<99u\033[=0;1u\033[?1l\033>\033[0m\033[?25h\033[?1049l')";

TEST(Launch, LoginShellWrapperText) {
    AgentDescriptor d = with_binary("claude");
    d.return_to_login_shell = true;
    // The second SHELL entry is empty and does not override the first, unlike PATH, where the last
    // entry wins.
    const auto zsh = d.spawn_spec("/", Env{{"SHELL", "/bin/zsh"}, {"SHELL", ""}}, {"--model", "x"});
    ASSERT_TRUE(zsh);
    // Four shell arguments and one script make five; the script is the element the checks below
    // pick by index.
    ASSERT_EQ(zsh->argv.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(zsh->argv.begin(), zsh->argv.begin() + 4),
              (std::vector<std::string>{"/bin/zsh", "-i", "-l", "-c"}));
    // The script runs the agent and saves its status at once, because the next printf would
    // overwrite $?. It then reports the status, resets the terminal, prints a message only for
    // codes 1 to 128, and finally replaces itself with a login shell through exec. Each word is
    // quoted on its own, so arguments cannot run into the script.
    EXPECT_EQ(
        zsh->argv[4],
        "'claude' '--model' 'x'; __pemu_agent_status=$?; printf '\\033]6973;agent-exit;%s\\007' "
        "\"$__pemu_agent_status\"" +
            reset_printf +
            "; [ \"$__pemu_agent_status\" -ge 1 ] && [ \"$__pemu_agent_status\" -le 128 ] && "
            "printf '\\n\\033[2m%s exited with code %s. This tab is now a %s shell.\\033[0m\\n' "
            "'claude' \"$__pemu_agent_status\" 'zsh'; exec '/bin/zsh' -i -l");

    const auto nu = d.spawn_spec("/", Env{{"SHELL", "/usr/local/bin/nu"}}, {"it's"});
    ASSERT_TRUE(nu);
    // This shell has no capture form, so both the exit report and the message are left out. The
    // terminal reset and the final exec do not depend on the status and remain.
    EXPECT_EQ(nu->argv[4],
              "'claude' 'it'\\''s'" + reset_printf + "; exec '/usr/local/bin/nu' -i -l");

    const auto fallback = d.spawn_spec("/", Env{{"SHELL", ""}}, {});
    ASSERT_TRUE(fallback);
    // With SHELL empty the wrapper falls back to /bin/sh, which has a capture form and so gets the
    // full script.
    EXPECT_EQ(fallback->argv[0], "/bin/sh");
    EXPECT_NE(fallback->argv[4].find("] && [ "), std::string::npos);

    // tcsh refuses "-l" beside any other flag.
    const auto tcsh = d.spawn_spec("/", Env{{"SHELL", "/bin/tcsh"}}, {});
    // Without -i and -l in front, the script sits at index 2 instead of 4.
    ASSERT_EQ(tcsh->argv.size(), 3u);
    EXPECT_EQ(tcsh->argv[1], "-c");
    // There is no joiner for tcsh, so the range test cannot be written and the message is dropped,
    // while the exit report stays.
    EXPECT_EQ(tcsh->argv[2].find("exited with code"), std::string::npos);
    EXPECT_NE(tcsh->argv[2].find("set __pemu_agent_status=$status; printf"), std::string::npos);
    EXPECT_TRUE(tcsh->argv[2].ends_with("; exec '/bin/tcsh' -l"));
    const auto fish = d.spawn_spec("/", Env{{"SHELL", "-fish"}}, {});
    EXPECT_NE(fish->argv[4].find(" -ge 1 ]; and [ "), std::string::npos);
    // The dash is dropped only for the label in the message; exec uses the shell exactly as SHELL
    // gave it.
    EXPECT_NE(fish->argv[4].find("\"$__pemu_agent_status\" 'fish'; exec '-fish' -i -l"),
              std::string::npos);
}

// The exit report, the reset and the message as the terminal receives them
// (the terminal turns "\n" into "\r\n").
constexpr std::string_view reset_bytes =
    "\x1b[?2026l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1004l"
    "\x1b[?2031l\x1b[?2004l\x1b[>4;0m\x1b[<99u\x1b[=0;1u\x1b[?1l\x1b>\x1b[0m\x1b[?25h\x1b[?1049l";

// What one run under a real shell left behind; a run that could not start has empty output and
// alive still false.
struct ShellRun {
    std::string output;
    bool alive = false;  // the login shell answered a command afterwards
};

// Runs `sh -c <agent>` through the wrapper under `shell` on a real terminal,
// then asks the shell that replaced it to echo a marker.
ShellRun run_wrapped(const std::string& shell, const std::string& agent_script,
                     const std::string& home) {
    AgentDescriptor d = with_binary("sh");
    d.return_to_login_shell = true;
    const Env base{{"SHELL", shell}, {"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
    // After sh -c, the word following the script becomes $0. Passing "it's" there sends a quote
    // character through the wrapper's quoting, and the script can print it back for checking.
    auto spec = d.spawn_spec(home, base, {"-c", agent_script, "it's"});
    ShellRun run;
    if (!spec) return run;
    auto pty = pty::Pty::spawn(*spec);
    if (!pty) {
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded by
        // hand and an empty run goes back.
        ADD_FAILURE() << shell << ": " << pty.error().message;
        return run;
    }
    auto stream = pty->writer();
    if (!stream) return run;
    // Bounds the whole exchange, so a shell that hangs or never answers ends in a failed check and
    // not in a stuck test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool asked = false;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ready = stream->wait_readable(0, 200'000'000);
        if (ready && *ready) {
            const auto n = stream->read(buffer, sizeof buffer);
            // A read error or end of stream means the shell is gone; what was collected so far is
            // still returned.
            if (!n || *n == 0) break;
            run.output.append(buffer, *n);
        }
        // This sequence closes the reset, so seeing it means the agent has ended and the wrapper
        // is about to hand over to the login shell.
        if (!asked && run.output.find("\x1b[?1049l") != std::string::npos) {
            // Let the login shell come up before typing to it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)stream->write_all("echo pemu''alive\r");
            asked = true;
        }
        if (run.output.find("pemualive") != std::string::npos) {
            run.alive = true;
            break;
        }
    }
    (void)pty->kill_group(SIGKILL);
    // Reaps the killed shell, trying up to 100 times at 20 ms, so about two seconds at most. An
    // error ends the wait just as an exit does.
    for (int i = 0; i < 100; ++i) {
        auto exit = pty->try_wait();
        if (!exit || *exit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return run;
}

TEST(Launch, LoginShellWrapperUnderRealShells) {
    // A temporary home keeps the tester's own start-up files from changing the output.
    const test::TempDir home{"pemu-wrapper-home"};
    // An empty zsh start-up file keeps zsh from offering its first-run menu.
    test::write_file(home / ".zshrc", "");
    struct Shell {
        const char* program;
        const char* label;  // the name in the message
        bool message;       // csh-family shells have no way to chain the test
    };
    const std::vector<Shell> shells{{"sh", "sh", true},      {"bash", "bash", true},
                                    {"zsh", "zsh", true},    {"fish", "fish", true},
                                    {"tcsh", "tcsh", false}, {"mksh", "mksh", true}};
    int ran = 0;
    for (const auto& shell : shells) {
        const auto path = resolve_on_path(shell.program, "/usr/bin:/bin");
        if (!path) {
            // A shell that is not installed fails the test instead of being skipped silently, but
            // the remaining shells are still tried.
            ADD_FAILURE() << shell.program << " is missing: run scripts/setup";
            continue;
        }
        // dash is run as sh, the way a system shell is usually named.
        const std::string shell_path = std::string(shell.program) == "sh" ? "/bin/sh" : *path;
        SCOPED_TRACE(shell_path);
        ++ran;
        // Status 3 lies within 1 to 128, so this run should bring the message as well as the
        // report.
        const auto failed =
            run_wrapped(shell_path, "printf '<%s>' \"$0\"; exit 3", home.path().string());
        // Report and reset are searched as one string, so nothing may be printed between them.
        const std::string report = "\x1b]6973;agent-exit;3\x07" + std::string(reset_bytes);
        const auto at = failed.output.find(report);
        // The position is used as the start of the next search, so the test cannot go on without
        // it.
        ASSERT_NE(at, std::string::npos) << failed.output;
        EXPECT_NE(failed.output.find("<it's>"), std::string::npos) << failed.output;
        const std::string message = "\r\n\x1b[2msh exited with code 3. This tab is now a " +
                                    std::string(shell.label) + " shell.\x1b[0m\r\n";
        // Searching from the report onward also checks the order: a message printed before the
        // terminal reset would not be found.
        const bool printed = failed.output.find(message, at) != std::string::npos;
        EXPECT_EQ(printed, shell.message) << failed.output;
        EXPECT_TRUE(failed.alive) << failed.output;

        // Both statuses lie outside the message range, 0 as success and 200 as above 128. The
        // report must still carry them, and the shell must still come up.
        for (const auto& [script, status] :
             {std::pair{"exit 0", "0"}, std::pair{"exit 200", "200"}}) {
            const auto quiet = run_wrapped(shell_path, script, home.path().string());
            EXPECT_NE(quiet.output.find("\x1b]6973;agent-exit;" + std::string(status) + "\x07" +
                                        std::string(reset_bytes)),
                      std::string::npos)
                << quiet.output;
            EXPECT_EQ(quiet.output.find("exited with code"), std::string::npos) << quiet.output;
            EXPECT_TRUE(quiet.alive) << quiet.output;
        }
    }
    // Keeps the test from passing on almost no evidence should most shells be passed over.
    EXPECT_GE(ran, 2);
}

TEST(Launch, ColorEnvironment) {
    // Names are matched exactly, so the lowercase "term" survives. Inherited terminal identities
    // and colour switches are removed, in both directions: NO_COLOR goes and so does FORCE_COLOR.
    Env env{{"TERM", "dumb"},
            {"A", "1"},
            {"__CFBundleIdentifier", "x"},
            {"WEZTERM_PANE", "3"},
            {"term", "lower"},
            {"LC_TERMINAL_VERSION", "1"},
            {"FORCE_COLOR", "0"},
            {"CLICOLOR", "1"},
            {"CLICOLOR_FORCE", "1"},
            {"TERM_SESSION_ID", "1"},
            {"KITTY_WINDOW_ID", "1"},
            {"TERM_PROGRAM_VERSION", "1"},
            {"WT_SESSION", "1"},
            {"LC_TERMINAL", "1"},
            {"ITERM_PROFILE", "1"},
            {"ITERM_SESSION_ID", "1"},
            {"COLORTERM", "24bit"},
            {"NO_COLOR", "1"},
            {"TERM_PROGRAM", "x"}};
    assert_color_environment(env);
    // TERM and COLORTERM are not edited in place: the old entries disappear and the new ones are
    // appended after the names that were kept.
    EXPECT_EQ(env, (Env{{"A", "1"},
                        {"term", "lower"},
                        {"TERM", "xterm-256color"},
                        {"COLORTERM", "truecolor"},
                        {"CARGO_TERM_PROGRESS_TERM_INTEGRATION", "true"}}));
}

TEST(Launch, WslRoutes) {
    std::vector<proto::HostEntry> hosts(3);
    // This host has no WSL transport, so the lookup has to pass over it.
    hosts[0].id = "ssh-box";
    hosts[1].id = "ubuntu-host";
    hosts[1].transport.value = proto::WslTransport{"Ubuntu"};
    hosts[2].id = "second-ubuntu";
    // Differs from the host before it only in case. Since names are compared without regard to
    // case, both match "Ubuntu" and the earlier one in the list wins.
    hosts[2].transport.value = proto::WslTransport{"ubuntu"};

    struct Case {
        const char* path;
        std::optional<wsl::Routed> routed;
        // With both optionals empty, the call succeeds but finds no WSL path; that is different
        // from an error, which means a WSL path that cannot be used.
        std::optional<platform::ErrorKind> error;
    };
    // Both slash directions and both server names are accepted. Repeated and trailing slashes fold
    // away, so "//A/b/" becomes /A/b with its case kept, and a bare distribution maps to "/".
    // Parts named "." or ".." are refused, not resolved, and a server without a distribution is
    // treated as an ordinary path.
    const std::vector<Case> cases{
        {"//wsl$/Ubuntu/home/me/src", wsl::Routed{"ubuntu-host", "/home/me/src"}, {}},
        {R"(\\wsl.localhost\ubuntu\home\me\src)", wsl::Routed{"ubuntu-host", "/home/me/src"}, {}},
        {"//WSL$/Ubuntu", wsl::Routed{"ubuntu-host", "/"}, {}},
        {"//wsl$/Ubuntu//A/b/", wsl::Routed{"ubuntu-host", "/A/b"}, {}},
        {"//wsl$/Debian/x", std::nullopt, platform::ErrorKind::not_found},
        {"//wsl$/Ubuntu/a/../b", std::nullopt, platform::ErrorKind::invalid_input},
        {"//wsl$/Ubuntu/./b", std::nullopt, platform::ErrorKind::invalid_input},
        {"//wsl$", std::nullopt, {}},
        {R"(C:\Users)", std::nullopt, {}},
        {"/home/me", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto routed = wsl::route_unc(c.path, hosts);
        if (c.error) {
            ASSERT_FALSE(routed.has_value()) << c.path;
            EXPECT_EQ(routed.error().kind, *c.error) << c.path;
            continue;
        }
        ASSERT_TRUE(routed.has_value()) << c.path << ": " << routed.error().message;
        EXPECT_EQ(*routed, c.routed) << c.path;
    }
    EXPECT_EQ(wsl::route_unc("//wsl$/Debian/x", hosts).error().message,
              "WSL distribution is not registered");

    const test::TempDir dir{"pemu-wsl"};
    // A catalog file that does not exist counts as an empty host list and not as an error.
    EXPECT_TRUE(wsl::catalog(dir / "missing.json").hosts.empty());
}

TEST(LaunchSearchPath, CandidateRows) {
    using local_path::search_path;
    const std::string system = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    struct Case {
        // The search path taken from a login shell, if there is one; its entries come before those
        // of PATH.
        std::optional<std::string> login;
        Env env;
        std::string expected;
    };
    // Both pnpm locations are tried under HOME, each with its bin directory first. These rows come
    // after PATH and before the system directories.
    const std::string home_rows =
        "/Users/me/Library/pnpm/bin:/Users/me/Library/pnpm:/Users/me/.local/share/pnpm/bin:"
        "/Users/me/.local/share/pnpm:/Users/me/.local/bin:/Users/me/.bun/bin:/Users/me/.cargo/bin:"
        "/Users/me/.local/share/mise/shims:/Users/me/.volta/bin:";
    // A directory appears once, at its first position: in the second row /usr/bin keeps its login
    // place and only /custom is added from PATH. Relative and empty entries are dropped, as are
    // those with a NUL or invalid UTF-8, and HOME "/a:b" adds nothing because its colon would
    // split it in two. Comparison is by text, so "/usr/bin/" and "/usr/bin" both stay. An absolute
    // PNPM_HOME comes ahead of the directories under XDG_DATA_HOME.
    const std::vector<Case> cases{
        {{},
         {{"PATH", "/usr/bin:/bin"}},
         "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin"},
        {"/opt/homebrew/bin:/usr/bin",
         {{"PATH", "/usr/bin:/custom"}},
         "/opt/homebrew/bin:/usr/bin:/custom:/usr/local/bin:/bin:/usr/sbin:/sbin"},
        {{}, {{"HOME", "/Users/me"}}, home_rows + system},
        {{}, {{"HOME", "/Users/me"}, {"PNPM_HOME", "/Users/me/Library/pnpm"}}, home_rows + system},
        {{}, {{"XDG_DATA_HOME", "/x"}}, "/x/pnpm/bin:/x/pnpm:" + system},
        {{},
         {{"XDG_DATA_HOME", "/x/"}, {"PNPM_HOME", "/p"}},
         "/p/bin:/p:/x/pnpm/bin:/x/pnpm:" + system},
        {{}, {{"HOME", "relative/home"}, {"PNPM_HOME", "pnpm"}, {"XDG_DATA_HOME", ""}}, system},
        {{}, {{"HOME", ""}}, system},
        {{}, {{"HOME", "/a:b"}, {"PATH", std::string("/n\0ul", 5) + ":/ok"}}, "/ok:" + system},
        {{}, {{"PATH", "/first"}, {"PATH", "/second"}}, "/second:" + system},
        {{},
         {{"PATH", "::/usr/bin:"}},
         "/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"},
        {{}, {{"PATH", "/usr/bin/:/bad\xff"}}, "/usr/bin/:" + system},
        {{}, {}, system},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search_path(c.login, c.env), c.expected) << c.expected;
    }
    // No environment is passed here, so the exact result is not known to the test and only its
    // presence is checked.
    EXPECT_FALSE(search_path(std::nullopt).empty());
}

}  // namespace
}  // namespace pemu::engine::agent
