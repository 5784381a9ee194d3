// `pemutal script` and `pemutal keymap` as a user runs them: the real program
// against the real daemon, and under tmux for the prompt and the grant
// question on a real terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/scripted_peer.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/processes.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace script_test {
namespace {

using namespace std::chrono_literals;
using pemu::test::eventually;

// A session that sleeps, titled `title`.
std::string start(const test::Cli& cli, const std::string& title) {
    // The sleep of 120 s keeps the session alive for the length of a test, and `--` keeps its
    // words from being read as options. start_session records the failure itself and gives an
    // empty id when the reply has none, so callers may ignore the result.
    return test::start_session(cli, {"--title", title, "--", "sleep", "120"});
}

// A pemutal that finds no daemon.
test::Cli offline(const pemu::test::TempDir& dir) {
    test::Cli cli;
    // Nothing creates this socket, so a connection attempt ends with "No such file or directory",
    // which one test expects word for word. Cli::line puts these settings after its `-u` list, so
    // they win over whatever the test process inherited. The home and support folders also lie in
    // `dir`, which keeps remembered grants out of the user's own folder; `dir` must outlive the
    // runs.
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "none.sock").string();
    cli.env["HOME"] = (dir.path() / "home").string();
    cli.env["PEMUTAL_APP_SUPPORT"] = (dir.path() / "support").string();
    return cli;
}

TEST(ScriptCommand, CallsTheDaemonAndRefusesReservedMethods) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    start(cli, "one");
    start(cli, "two");
    const auto listed = json::parse(cli.run({"ls", "--json"}).out);
    ASSERT_TRUE(listed);
    // The session count is read in two ways, from the tool's own listing and from a script, and
    // the two must agree.
    const auto count = listed->find("sessions")->as_array().size();
    const auto run = cli.run({"script", "-e", "print(#pemu.session.list().sessions)"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(count) + "\n");
    // Pins the number itself, since two empty listings would agree as well.
    EXPECT_EQ(count, 2u);

    const auto hello = cli.run({"script", "-e", "pemu.call('hello')"});
    EXPECT_EQ(hello.status, 1);
    EXPECT_EQ(hello.err, "pemutal: hello is not available to scripts: the connection says hello itself\n");
    // The misspelling is deliberate: an unknown name has to fail with its own message instead of
    // reaching the daemon as a call.
    const auto unknown = cli.run({"script", "-e", "pemu.call('session.lsit')"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "pemutal: unknown Engine method \"session.lsit\"; pemu.methods lists them\n");
    // pcall turns the daemon's refusal into a value and select(2, ...) picks its message, so the
    // script itself succeeds and the text arrives on standard output. Only the prefix with the
    // method name is pinned, as the rest is the daemon's wording.
    const auto refused = cli.run({"script", "-e", "print(select(2, pcall(pemu.session.kill, {id = 'nope'})))"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out.rfind("session.kill: ", 0), 0u) << refused.out;
}

// The title `pemutal ls --json` shows for the session `id`.
std::string title_of(const test::Cli& cli, const std::string& id) {
    // Gives a marker instead of failing, because callers poll this while the title may still be
    // changing. The three odd results stay apart: "<unreadable>" for a listing that does not
    // parse, "<missing>" for an id that is not listed, and an empty string for a session without a
    // text title.
    const auto listed = json::parse(cli.run({"ls", "--json"}).out);
    if (!listed) return "<unreadable>";
    for (const auto& s : listed->find("sessions")->as_array()) {
        const json::Value* sid = s.find("id");
        const json::Value* title = s.find("title");
        if (sid && sid->is_string() && sid->as_string() == id) return title && title->is_string() ? title->as_string() : "";
    }
    return "<missing>";
}

TEST(ScriptCommand, MethodsCarryTheirSummaryAndParamsAreCheckedBeforeSending) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const auto summary = cli.run({"script", "-e", "print(pemu.methods['session.list'])"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.out, "Every session record and project.\n");

    const std::string id = start(cli, "kept");
    // A wrong type is refused by the method's schema, in the validator's
    // words: the daemon's own refusal would carry an error code instead.
    const auto wrong = cli.run({"script", "-e", "pemu.session.rename{sessionID = '" + id + "', title = 5}"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "pemutal: session.rename: params.title must be string\n");
    // The old title shows that the refused call changed nothing.
    EXPECT_EQ(title_of(cli, id), "kept");

    // The same call with a string goes through.
    const auto right = cli.run({"script", "-e", "pemu.session.rename{sessionID = '" + id + "', title = 'renamed'}"});
    EXPECT_EQ(right.status, 0) << right.err;
    // The new title may reach the listing a little after the call returns, so it is polled for up
    // to 10 s.
    EXPECT_TRUE(eventually([&] { return title_of(cli, id) == "renamed"; }, 10s)) << title_of(cli, id);
}

TEST(ScriptCommand, FollowsDaemonEventsUntilTheScriptStops) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const pemu::test::TempDir dir{"pemutal-script"};
    const std::string out = (dir.path() / "out").string();
    // Status 4 belongs to the handler alone: a script that fails gives 1 and one whose run time
    // passes gives 0, so neither can be taken for a delivered event.
    const std::string code =
        "pemu.on('session.created', function(e) print(e.session.id); pemu.stop(4) end)";
    // Only the command line is built here, since Cli::run would block until the script ends and
    // the sessions have to start meanwhile. The run time of 120 s exceeds the 90 s of polling
    // below, so it cannot end the script before the test gives up.
    const std::string line = cli.line({"script", "--for", "120", "-e", code});
    // The subshell runs in the background with its own output sent to /dev/null, so that it does
    // not hold the output of run_shell open. The status goes to the .rc file after the tool has
    // ended, which makes that file the sign that the other two are complete.
    const auto launched = pemu::test::run_shell("( " + line + " > " + out + " 2>" + out + ".err; echo $? > " + out +
                                                ".rc ) >/dev/null 2>&1 &");
    ASSERT_EQ(launched.status, 0);
    // A session created before the script's subscription stands is part of
    // its snapshot and never "created": start sessions until one is seen.
    std::vector<std::string> ids;
    const bool ended = eventually(
        [&] {
            // Also ends the loop when the script stopped for another reason; the status check
            // after it tells the cases apart.
            if (std::filesystem::exists(out + ".rc")) return true;
            // One more session per pass, titled watched-0, watched-1 and so on, followed by 1.5 s
            // for the script to see it and exit. The ids are kept because it is not known
            // beforehand which one will be the first reported.
            ids.push_back(start(cli, "watched-" + std::to_string(ids.size())));
            return eventually([&] { return std::filesystem::exists(out + ".rc"); }, 1500ms);
        },
        90s);
    ASSERT_TRUE(ended);
    // The shell creates the .rc file before echo fills it, so the file may exist and still be
    // empty. Its content is therefore polled instead of read once.
    ASSERT_TRUE(eventually([&] { return pemu::test::file_bytes(out + ".rc") == "4\n"; }, 10s))
        << pemu::test::file_bytes(out + ".rc") << pemu::test::file_bytes(out + ".err");
    const std::string printed = pemu::test::file_bytes(out);
    ASSERT_FALSE(printed.empty());
    // Drops the final newline and looks for the rest among the started ids. Two printed ids would
    // leave a newline in the middle and match none of them.
    EXPECT_NE(std::find(ids.begin(), ids.end(), printed.substr(0, printed.size() - 1)), ids.end()) << printed;
}

TEST(ScriptCommand, CheckPrintsTheSummaryAndWhereItStopped) {
    const pemu::test::TempDir dir{"pemutal-script"};
    pemu::test::write_file(dir.path() / "s.lua",
                           "pemu.on('session.status', function() end)\n"
                           "pemu.after(5, function() end)\n"
                           "pemu.require_grant{exec = {'make', 'make'}}\n"
                           "local n = #pemu.session.list().sessions\n"
                           "print('never')\n");
    // With no daemon to reach, a status of 0 also shows that the check does not need one.
    const test::Cli cli = offline(dir);
    // Runs from the script's folder so that the file can be given, and is reported, as plain
    // s.lua.
    const auto run = pemu::test::run_shell_split("cd " + test::shell_quote(dir.path().string()) + " && " +
                                                 cli.line({"script", "--check", "s.lua"}));
    EXPECT_EQ(run.status, 0) << run.err;
    // One handler and one timer take the singular, while zero takes the plural.
    EXPECT_EQ(run.out,
              "s.lua: ok\n"
              "  0 keys, 0 modes, 0 commands, 1 handler, 1 timer\n"
              "  asks to run: make\n"
              "  stopped at s.lua:4, the first call outside the script: the rest was compiled, not run\n");
    EXPECT_EQ(run.err, "");

    // The open parenthesis is a syntax error, so this file fails at compiling: status 1 and no
    // summary. The message on standard error is not pinned.
    pemu::test::write_file(dir.path() / "bad.lua", "print(\n");
    const auto bad = pemu::test::run_shell_split("cd " + test::shell_quote(dir.path().string()) + " && " +
                                                 cli.line({"script", "--check", "bad.lua"}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
}

TEST(ScriptCommand, OptionsAndTheirErrors) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case pairs a command line with the whole of its standard error. "inf" stands beside
    // "abc" because common number parsers accept it, though it is no usable run time. "a b=1" does
    // hold an equals sign, but its key contains a blank.
    const Case cases[] = {
        {{"script", "-x"}, "pemutal: unknown option -x\n"},
        {{"script", "--session"}, "pemutal: --session needs a value\n"},
        {{"script", "-e"}, "pemutal: -e needs a value\n"},
        {{"script", "--for", "0"}, "pemutal: --for takes a number of seconds\n"},
        {{"script", "--for", "abc"}, "pemutal: --for takes a number of seconds\n"},
        {{"script", "--for", "inf"}, "pemutal: --for takes a number of seconds\n"},
        {{"script", "--check", "-e", "print(1)"}, "pemutal: --check needs a FILE\n"},
        {{"script", "-e", "print(1)", "5"}, "pemutal: expected KEY=VALUE after the script, got 5\n"},
        {{"script", "-e", "print(1)", "a b=1"}, "pemutal: expected KEY=VALUE after the script, got a b=1\n"},
        {{"script", "--args", "[1]"}, "pemutal: --args must be a JSON object\n"},
        {{"script", "--args", "{bad"}, "pemutal: --args must be a JSON object\n"},
    };
    for (const auto& c : cases) {
        const auto run = cli.run(c.args);
        // The last argument labels the case in a failure, as the loop has no other name for it.
        EXPECT_EQ(run.status, 1) << c.args.back();
        EXPECT_EQ(run.err, c.err) << c.args.back();
    }
    // With @ the JSON comes from a file. The message must begin with the option and the path; the
    // reason after them is left open.
    const auto missing = cli.run({"script", "--args", "@" + (dir.path() / "nope.json").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("pemutal: --args @" + (dir.path() / "nope.json").string() + ": ", 0), 0u)
        << missing.err;

    // The values show how KEY=VALUE is read: n=5 gives 5, name=abc stays text, q="7" loses its
    // quotes as a JSON string, and e= gives an empty string. print puts tabs between its values,
    // so the empty last one leaves the line ending in a tab.
    const auto args = cli.run({"script", "-e", "print(pemu.args.n, pemu.args.name, pemu.args.q, pemu.args.e)", "n=5",
                               "name=abc", "q=\"7\"", "e="});
    EXPECT_EQ(args.out, "5\tabc\t7\t\n") << args.err;
    pemu::test::write_file(dir.path() / "run.lua", "print(pemu.args.a, math.type(pemu.args.a), pemu.session_id)");
    pemu::test::write_file(dir.path() / "a.json", R"({"a":1})");
    // Options are accepted after the script file, and a=2 on the command line wins over a=1 from
    // the JSON file. The value arrives as an integer, not as text or a float.
    const auto ordered = cli.run({"script", (dir.path() / "run.lua").string(), "--args",
                                  "@" + (dir.path() / "a.json").string(), "a=2", "--session", "s-9"});
    EXPECT_EQ(ordered.out, "2\tinteger\ts-9\n") << ordered.err;
    EXPECT_EQ(cli.run({"script", "-e", "pemu.stop(4)"}).status, 4);
    EXPECT_EQ(cli.run({"script", "-e", "pemu.stop()"}).status, 0);
    // A repeating timer keeps a script alive indefinitely, so only the limit of 0.5 s can end this
    // run, and reaching the limit counts as success.
    const auto timed = cli.run({"script", "--for", "0.5", "-e", "pemu.every(1, function() end)"});
    EXPECT_EQ(timed.status, 0) << timed.err;
}

TEST(ScriptCommand, WithoutTheDaemonAHandlerWarnsOnceAndKeepsRunning) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    // The timer fires at 3 s and the run ends at 3.5 s, which leaves time for retries of the
    // connection. Standard error must still hold the message just once, and the missing daemon
    // must not turn into a failing status.
    const auto run = cli.run({"script", "--for", "3.5", "-e",
                              "pemu.on('session.status', function() end) pemu.after(3, function() print('alive') end)"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "alive\n");
    EXPECT_EQ(run.err,
              "error: pemu.on: no events yet, retrying: could not reach the Pemu Engine: No such file or directory\n");
}

TEST(ScriptCommand, GrantsWithoutATerminalAreRefusedWithTheHint) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    // Cli::run reads from /dev/null, so there is nobody to ask. The refusal comes back as false
    // instead of an error, and the script goes on to print it. The hint repeats the programs in
    // the order asked, with an --allow-exec for each.
    const auto refused = cli.run({"script", "-e", "print(pemu.require_grant{exec = {'git', 'make'}})"});
    EXPECT_EQ(refused.out, "false\n");
    EXPECT_EQ(refused.err,
              "pemutal: (command line) asks to run git, make; allow it with --allow-exec git --allow-exec make, or run "
              "it from a terminal to be asked\n");
    // Asking twice must give true both times, with nothing on standard error: a program allowed on
    // the command line raises no question.
    const auto allowed = cli.run(
        {"script", "--allow-exec", "git", "-e", "print(pemu.require_grant{exec = {'git'}}, pemu.require_grant{exec = {'git'}})"});
    EXPECT_EQ(allowed.out, "true\ttrue\n");
    EXPECT_EQ(allowed.err, "");
}

TEST(ScriptCommand, PromptReadsLinesUntilTheInputEnds) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    // Four lines go in: an expression, a blank line, a print and an error.
    const auto run = cli.run_with({"script"}, "1 + 2\n   \nprint('x')\nerror('boom')\n");
    EXPECT_EQ(run.status, 0);
    // The input is not a terminal, so nothing typed is echoed and prompts run together. The first
    // line prints 3, the blank line prints nothing, print gives x, and the error leaves only its
    // prompt because its message goes to standard error. The last prompt meets the end of input
    // and is closed with a newline.
    EXPECT_EQ(run.out, "pemu> 3\npemu> pemu> x\npemu> pemu> \n");
    EXPECT_EQ(run.err, "error: repl:1: boom\n");
}

TEST(ScriptCommand, KeymapNeedsTheWindow) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // The daemon is serving here, so the failure cannot come from a missing connection. Only the
    // tool's prefix is pinned, not the wording after it.
    const auto run = cli.run({"keymap"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("pemutal: ", 0), 0u) << run.err;
}

// ---- On a real terminal --------------------------------------------------------

// A tmux server of the test's own, one window running `command`.
class Tmux {
  public:
    // Starts a detached server on a socket inside `dir`, so `dir` must be declared before this
    // object and outlive it. A command that is to talk to the terminal needs an empty
    // stdin_redirect in its Cli.
    Tmux(const pemu::test::TempDir& dir, const std::string& command)
        : socket_((dir.path() / "tmux.sock").string()) {
        // A tmux server starting on a loaded machine now and then dies before its client hears from it ("server
        // exited unexpectedly"); that says nothing about the script, so it gets a second and third start.
        pemu::test::CommandRun run;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // `-f /dev/null` keeps the user's tmux settings out, and the fixed size keeps the line
            // breaks on the screen predictable. The echo puts the exit status where shows() can
            // find it, and the sleep keeps the pane open after the command has ended; without it
            // the session would close and take its screen along.
            run = pemu::test::run_shell("tmux -S " + socket_ + " -f /dev/null new-session -d -x 160 -y 40 " +
                                        test::shell_quote(command + "; echo EXIT=$?; sleep 300"));
            if (run.status == 0) break;
            (void)pemu::test::run_shell("tmux -S " + socket_ + " kill-server; rm -f " + test::shell_quote(socket_));
        }
        EXPECT_EQ(run.status, 0) << run.out;
    }
    // Ends the server together with the trailing sleep, and frees the socket path for a later Tmux
    // in the same folder.
    ~Tmux() { (void)pemu::test::run_shell("tmux -S " + socket_ + " kill-server"); }
    std::string screen() const { return pemu::test::run_shell("tmux -S " + socket_ + " capture-pane -p").out; }
    // Polls the visible screen until it holds `text`. A newline in `text` matches the end of a
    // screen row, so expected texts can span rows.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
    }
    // `-l` types the text literally, so that words which are also key names are not pressed as
    // keys. Enter has to go in a call of its own, as with `-l` it would be typed as a word.
    void keys(const std::string& text) const {
        (void)pemu::test::run_shell("tmux -S " + socket_ + " send-keys -l " + test::shell_quote(text));
        (void)pemu::test::run_shell("tmux -S " + socket_ + " send-keys Enter");
    }

  private:
    std::string socket_;
};

bool have_tmux() { return pemu::test::run_shell("command -v tmux").status == 0; }

// A program that exits with 3 is a result, not a script error: r.ok is false and r.code is 3, yet
// the script runs on and the tool itself gives 0. The two output streams must arrive separately.
TEST(ScriptPrograms, AGrantedProgramGivesItsResult) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    const std::string code =
        "pemu.require_grant{exec = {'sh'}}\n"
        "local r = pemu.exec({'sh', '-c', 'echo hi; echo err >&2; exit 3'})\n"
        "print(r.ok, r.code, r.stdout == 'hi\\n', r.stderr == 'err\\n')";
    const auto run = cli.run({"script", "--allow-exec", "sh", "-e", code});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "false\t3\ttrue\ttrue\n");
    EXPECT_EQ(run.err, "");
    // Without --allow-exec the same code ignores the false from pemu.require_grant, and pemu.exec
    // then raises. The message is compared by its end because the hint about the refused grant is
    // written before it.
    const auto refused = cli.run({"script", "-e", code});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with(
        "pemutal: pemu.exec: \"sh\" is not granted; ask with pemu.require_grant{exec = {\"sh\"}}\n"))
        << refused.err;
}

TEST(ScriptPrograms, CheckStopsAtTheFirstProgramBeforeAnyGrant) {
    const pemu::test::TempDir dir{"pemutal-script"};
    pemu::test::write_file(dir.path() / "s.lua",
                           "pemu.keymap.mode('nav')\n"
                           "pemu.keymap.set('nav/j', 'focus-down')\n"
                           "pemu.keymap.set('cmd-g', function() end)\n"
                           "pemu.keymap.del('cmd-k')\n"
                           "pemu.command{name = 'tools.build', run = function() end}\n"
                           "pemu.exec({'rm', '-rf', '/'})\n");
    const test::Cli cli = offline(dir);
    const auto run = pemu::test::run_shell_split("cd " + test::shell_quote(dir.path().string()) + " && " +
                                                 cli.line({"script", "--check", "s.lua"}));
    EXPECT_EQ(run.status, 0) << run.err;
    // The count of 3 keys is made of two pemu.keymap.set calls and one pemu.keymap.del. Standard
    // error stays empty even though 'focus-down' cannot be looked up without the app; an ordinary
    // run warns about it.
    EXPECT_EQ(run.out,
              "s.lua: ok\n"
              "  3 keys, 1 mode, 1 command, 0 handlers, 0 timers\n"
              "  stopped at s.lua:6, the first call outside the script: the rest was compiled, not "
              "run\n");
    EXPECT_EQ(run.err, "");
}

TEST(ScriptPrograms, TimersTickWhileACallbackWaitsForAProgram) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    // A tick every 0.5 s gives about four during the 2 s sleep. Asking for three leaves room for a
    // slow machine, while timers held up by the program would give none. If the 4 s limit came
    // first, nothing would be printed and the output check would fail.
    const auto run = cli.run({"script", "--for", "4", "--allow-exec", "sleep", "-e",
                              "pemu.require_grant{exec = {'sleep'}}\n"
                              "local ticks = 0\n"
                              "pemu.every(0.5, function() ticks = ticks + 1 end)\n"
                              "pemu.after(0, function()\n"
                              "  local r = pemu.exec({'sleep', '2'})\n"
                              "  print(ticks >= 3, r.ok) pemu.stop()\n"
                              "end)"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "true\ttrue\n");
}

TEST(ScriptPrograms, KeysAndCommandsOnlyTakeEffectInsideTheApp) {
    const pemu::test::TempDir dir{"pemutal-script"};
    const test::Cli cli = offline(dir);
    const auto run = cli.run({"script", "-e",
                              "pemu.keymap.mode('nav') pemu.keymap.set('nav/j', 'focus-down') "
                              "pemu.command{name = 'tools.build', run = 'build'}"});
    EXPECT_EQ(run.status, 0);
    // Without the app there is no action list: every action name warns.
    EXPECT_EQ(run.err,
              "warning: pemu.keymap.set(\"nav/j\"): no window action is named \"focus-down\" "
              "(pemutal actions lists them)\n"
              "warning: pemu.command(\"tools.build\"): no window action is named \"build\" "
              "(pemutal actions lists them)\n"
              "pemutal: keys and palette commands only take effect from init.lua inside Pemu\n");
    // The script's own palette command runs without the app, also in a check run.
    const std::string own =
        "pemu.command{name = 'x', run = function() print('ran') return 'done' end}\n"
        "print(pemu.action('script.x'))\n";
    // pemu.action reaches the script's own command under the prefix "script.". The function prints
    // ran, and its return value done comes back for the outer print.
    const auto mine = cli.run({"script", "-e", own});
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_EQ(mine.out, "ran\ndone\n");
    pemu::test::write_file(dir.path() / "own.lua", own);
    // Calling its own command does not count as a call outside the script, so the check runs to
    // the end and reports no stopping point. The summary names the file as it was given, here with
    // its full path.
    const auto checked = cli.run({"script", "--check", (dir.path() / "own.lua").string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "ran\ndone\n" + (dir.path() / "own.lua").string() +
                               ": ok\n  0 keys, 0 modes, 1 command, 0 handlers, 0 timers\n");
    // 'nav/j k' is two keystrokes after the mode. Unlike an unknown action name, which only warns,
    // this raises and ends the script with 1.
    const auto sequence = cli.run({"script", "-e", "pemu.keymap.mode('nav') pemu.keymap.set('nav/j k', 'x')"});
    EXPECT_EQ(sequence.status, 1);
    EXPECT_EQ(sequence.err,
              "pemutal: pemu.keymap.set(\"nav/j k\"): a key in a mode is one keystroke, not a sequence\n");
}

TEST(ScriptPrograms, TheRunsEndLeavesNothingRunning) {
    // pemu.stop from the output callback, and a run limit that passes.
    const std::string start =
        "pemu.require_grant{exec = {'sh'}}\n"
        "pemu.after(0, function()\n"
        "  pemu.exec({'sh', '-c', 'echo $$; sleep 100 & sleep 100'}, {on_output = function(line)\n"
        "    print(line) ";
    const std::string end = " end})\nend)";
    // The first pair stops from the output callback, with 30 s as a mere upper bound. The second
    // leaves the callback without a stop, so the limit of 1 s has to end the run.
    for (const auto& [limit, then] : std::vector<std::pair<std::string, std::string>>{{"30", "pemu.stop(4)"},
                                                                                      {"1", ""}}) {
        SCOPED_TRACE(then);
        const pemu::test::TempDir dir{"pemutal-script"};
        const test::Cli cli = offline(dir);
        const auto run = cli.run({"script", "--for", limit, "--allow-exec", "sh", "-e", start + then + end});
        EXPECT_EQ(run.status, then.empty() ? 0 : 4) << run.err;
        // Guards the conversion below, which throws when no number was printed.
        ASSERT_NE(run.out.find('\n'), std::string::npos);
        // `echo $$` prints the pid of the started shell, used here as the id of its process group.
        // The group is what matters: the shell has a sleep in the background as well, and ending
        // the shell alone would leave that one running.
        const pid_t group = static_cast<pid_t>(std::stol(run.out));
        EXPECT_TRUE(eventually([&] { return !pemu::test::group_alive(group); }, 3s));
    }
}

TEST(ScriptPrograms, AnInterruptEndsTheToolAndEveryProgramItRuns) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pemu::test::TempDir dir{"pemutal-script"};
        const test::Cli cli = offline(dir);
        const std::string out = dir / "out";
        platform::ChildCommand command;
        command.program = "/bin/sh";
        // `exec` replaces the shell, and env in turn becomes pemutal, so the spawned child is the
        // tool itself: the signal reaches it directly and the wait status is its own. This relies
        // on Cli::cwd being unset, as the line would otherwise begin with cd.
        command.args = {"-c", "exec " +
                                  cli.line({"script", "--allow-exec", "sh", "-e",
                                            "pemu.require_grant{exec = {'sh'}}\n"
                                            "pemu.after(0, function()\n"
                                            "  pemu.exec({'sh', '-c', 'echo $$; sleep 100 & sleep 100'},\n"
                                            "            {on_output = print})\n"
                                            "end)"}) +
                                  " >" + test::shell_quote(out)};
        auto tool = platform::spawn_child(command);
        ASSERT_TRUE(tool) << tool.error().message;
        // Waits for the whole first line, so that the pid is not read half written.
        ASSERT_TRUE(eventually([&] { return pemu::test::file_bytes(out).find('\n') != std::string::npos; }));
        const pid_t group = static_cast<pid_t>(std::stol(pemu::test::file_bytes(out)));
        // Shows that the group was there before the signal; without this the final check could
        // pass on a wrong id.
        EXPECT_TRUE(pemu::test::group_alive(group));
        ASSERT_TRUE(tool->kill(signal));
        auto status = tool->wait();
        ASSERT_TRUE(status);
        // The tool must die of the signal, not exit with a status of its own, so that whoever
        // started it can see it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
        EXPECT_TRUE(eventually([&] { return !pemu::test::group_alive(group); }, 3s));
    }
}

TEST(ScriptPrograms, AnInterruptOrTheRunTimeEndsAProgramRunInPlace) {
    // In a coroutine of the script's own, pemu.exec runs its program in place.
    const std::string code =
        "pemu.require_grant{exec = {'sh'}}\n"
        "coroutine.wrap(function()\n"
        "  pemu.exec({'sh', '-c', 'echo $$; sleep 100 & sleep 100'}, {on_output = print})\n"
        "end)()\n"
        "print('after')\n";
    // 0 stands for no signal: in that round the run time has to end the tool.
    for (const int signal : {SIGINT, SIGTERM, 0}) {
        SCOPED_TRACE(signal);
        const pemu::test::TempDir dir{"pemutal-script"};
        const test::Cli cli = offline(dir);
        const std::string out = dir / "out";
        const std::string err = dir / "err";
        std::vector<std::string> args = {"script", "--allow-exec", "sh", "-e", code};
        // Placed right after "script", so the line begins `script --for 2 --allow-exec sh`.
        if (signal == 0) args.insert(args.begin() + 1, {"--for", "2"});
        platform::ChildCommand command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec " + cli.line(args) + " >" + test::shell_quote(out) + " 2>" +
                                  test::shell_quote(err)};
        auto tool = platform::spawn_child(command);
        ASSERT_TRUE(tool) << tool.error().message;
        ASSERT_TRUE(eventually([&] { return pemu::test::file_bytes(out).find('\n') != std::string::npos; }));
        const pid_t group = static_cast<pid_t>(std::stol(pemu::test::file_bytes(out)));
        // Timing starts once the program is known to run, so a slow start of the tool does not
        // count against the bound.
        const auto start = std::chrono::steady_clock::now();
        if (signal != 0) {
            ASSERT_TRUE(tool->kill(signal));
        }
        auto status = tool->wait();
        ASSERT_TRUE(status);
        // Far less than the program's 100 s, on however busy a machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        if (signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
        } else {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
        // pemu.exec must not return into the script when the run ends. If it did, the coroutine
        // would finish and the last line would print.
        EXPECT_EQ(pemu::test::file_bytes(out).find("after"), std::string::npos) << pemu::test::file_bytes(out);
        EXPECT_EQ(pemu::test::file_bytes(err), "");
        EXPECT_TRUE(eventually([&] { return !pemu::test::group_alive(group); }, 3s));
    }
}

TEST(ScriptCommand, AnInterruptOrTheRunTimeEndsAWaitForTheDaemon) {
    // A daemon that says hello and then never answers.
    for (const int signal : {SIGINT, 0}) {
        SCOPED_TRACE(signal);
        // Plays the daemon for one connection. The answer to hello repeats the id of the request
        // and carries the engine kind from proto::engine_kind, so the script gets past the
        // greeting and then waits on its own call.
        const mcp::ScriptedPeer peer([](platform::UniqueFd& conn) {
            const std::string hello = mcp::read_request(conn);
            mcp::send(conn, "{\"id\":" + std::to_string(mcp::request_id(hello)) + R"(,"ok":{"proto":1,"engineKind":")" +
                                std::string(proto::engine_kind) + "\"}}\n");
            mcp::drain(conn);
        });
        const pemu::test::TempDir dir{"pemutal-script"};
        test::Cli cli = offline(dir);
        // Replaces the unused socket path from offline(), while the home and support folders stay
        // temporary.
        cli.env["PEMUTAL_SOCKET"] = peer.path();
        const std::string out = dir / "out";
        const std::string err = dir / "err";
        // The call's own timeout of 600 s lies far beyond the 20 s bound, so it cannot be what
        // ends the wait. pcall is there to show that the end of the run is not an error a script
        // can catch: if it were, a second line and 'after' would appear.
        std::vector<std::string> args = {
            "script", "-e", "print('asking') print(pcall(pemu.session.list, nil, {timeout = 600})) print('after')"};
        if (signal == 0) args.insert(args.begin() + 1, {"--for", "2"});
        platform::ChildCommand command;
        command.program = "/bin/sh";
        command.args = {"-c", "exec " + cli.line(args) + " >" + test::shell_quote(out) + " 2>" +
                                  test::shell_quote(err)};
        auto tool = platform::spawn_child(command);
        ASSERT_TRUE(tool) << tool.error().message;
        // The line must reach the file while the script is still blocked, which also shows that
        // output is not held back until the exit.
        ASSERT_TRUE(eventually([&] { return pemu::test::file_bytes(out) == "asking\n"; }));
        const auto start = std::chrono::steady_clock::now();
        if (signal != 0) {
            ASSERT_TRUE(tool->kill(signal));
        }
        auto status = tool->wait();
        ASSERT_TRUE(status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        if (signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
        } else {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
        EXPECT_EQ(pemu::test::file_bytes(out), "asking\n");
        EXPECT_EQ(pemu::test::file_bytes(err), "");
    }
}

TEST(ScriptTerminal, ThePromptEvaluatesLines) {
    // A missing tmux fails the test instead of skipping it, so a machine without it cannot pass
    // unnoticed.
    if (!have_tmux()) FAIL() << "tmux is missing: run scripts/setup";
    const pemu::test::TempDir dir{"pemutal-tty"};
    test::Cli cli = offline(dir);
    // With no redirection the tool reads from the pane's terminal instead of /dev/null.
    cli.stdin_redirect = "";
    const Tmux tmux(dir, cli.line({"script"}));
    ASSERT_TRUE(tmux.shows("pemu>")) << tmux.screen();
    tmux.keys("1 + 2");
    // The pane keeps no blanks at the ends of its lines.
    ASSERT_TRUE(tmux.shows("pemu> 1 + 2\n3\npemu>")) << tmux.screen();
    tmux.keys("pemu.stop()");
    ASSERT_TRUE(tmux.shows("EXIT=0")) << tmux.screen();
}

TEST(ScriptTerminal, TheGrantQuestionAndARememberedAnswer) {
    if (!have_tmux()) FAIL() << "tmux is missing: run scripts/setup";
    const pemu::test::TempDir dir{"pemutal-tty"};
    test::Cli cli = offline(dir);
    cli.stdin_redirect = "";
    const auto script = dir.path() / "g.lua";
    pemu::test::write_file(script, "print('granted=' .. tostring(pemu.require_grant{exec = {'git'}}))\n");
    const auto store = dir.path() / "support" / "script-grants.json";
    {
        // The block ends this server before the next one starts, since all three in this test use
        // the same socket path in `dir`.
        const Tmux tmux(dir, cli.line({"script", script.string()}));
        ASSERT_TRUE(tmux.shows("g.lua asks to run: git\nAllow? [y] this run, [a] always for this version of the file, "
                               "[N] no:"))
            << tmux.screen();
        tmux.keys("a");
        ASSERT_TRUE(tmux.shows("granted=true")) << tmux.screen();
        ASSERT_TRUE(tmux.shows("EXIT=0")) << tmux.screen();
    }
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    // The remembered grants may be read and written by their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // cut keeps the 64 hexadecimal digits and drops the file name. The captured text still ends in
    // a newline, which substr(0, 64) removes further down.
    const std::string digest =
        pemu::test::run_shell("sha256sum " + test::shell_quote(script.string()) + " | cut -c1-64").out;
    const auto doc = json::parse(pemu::test::file_bytes(store));
    ASSERT_TRUE(doc);
    // The grant is tied to the digest of the file's content, with the bare file name beside it, so
    // another version of the script does not inherit the answer.
    EXPECT_EQ(json::to_text(*doc), R"({"grants":[{"digest":")" + digest.substr(0, 64) +
                                       R"(","exec":["git"],"script":"g.lua"}]})");
    {
        const Tmux tmux(dir, cli.line({"script", script.string()}));
        // Waits for the exit first. The screen is then complete, and the absence of the question
        // means it was not asked, not that it was still to come.
        ASSERT_TRUE(tmux.shows("EXIT=0")) << tmux.screen();
        EXPECT_NE(tmux.screen().find("granted=true"), std::string::npos) << tmux.screen();
        EXPECT_EQ(tmux.screen().find("Allow?"), std::string::npos) << tmux.screen();
    }
    // One changed byte is another version of the file: asked again.
    pemu::test::write_file(script, "print('granted=' .. tostring(pemu.require_grant{exec = {'git'}})) \n");
    {
        // The stored digest no longer matches the file, so the remembered answer does not apply.
        const Tmux tmux(dir, cli.line({"script", script.string()}));
        ASSERT_TRUE(tmux.shows("Allow?")) << tmux.screen();
        tmux.keys("n");
        ASSERT_TRUE(tmux.shows("granted=false")) << tmux.screen();
    }
}

TEST(ScriptTerminal, TheRunTimeEndsAnUnansweredGrantQuestion) {
    if (!have_tmux()) FAIL() << "tmux is missing: run scripts/setup";
    const pemu::test::TempDir dir{"pemutal-tty"};
    test::Cli cli = offline(dir);
    cli.stdin_redirect = "";
    const auto script = dir.path() / "g.lua";
    pemu::test::write_file(script, "print('granted=' .. tostring(pemu.require_grant{exec = {'git'}}))\n");
    // The 2 s of run time keep counting while the question waits for an answer.
    const Tmux tmux(dir, cli.line({"script", "--for", "2", script.string()}));
    ASSERT_TRUE(tmux.shows("Allow?")) << tmux.screen();
    // Nobody answers: the question is a no once the run time is up.
    ASSERT_TRUE(tmux.shows("EXIT=0", 20s)) << tmux.screen();
    // No one pressed Enter, so the line break after the question comes from the tool. The script
    // then receives false and still runs its last line, which is why the exit status is 0.
    EXPECT_NE(tmux.screen().find("[N] no:\ngranted=false"), std::string::npos) << tmux.screen();
}

// docs/scripting.md is what a person reads before writing a script: every
// function it names must be there, every function of the `pemu` table must
// have its entry (the method functions share one), the units it gives must
// be the ones the functions read, and its examples must at least compile.
TEST(ScriptDocs, TheReferenceMatchesTheApi) {
    const pemu::test::TempDir dir{"pemutal-script-docs"};
    const test::Cli cli = offline(dir);
    std::ifstream in(pemu::test::source_dir() + "/docs/scripting.md");
    ASSERT_TRUE(in) << "no docs/scripting.md";
    json::Array names;
    json::Array examples;
    std::map<std::string, std::string> units;
    std::string line;
    std::string section;
    std::optional<std::string> example;
    while (std::getline(in, line)) {
        // Inside an example lines are copied as they are until the closing fence, so a Lua line
        // that looks like a heading or table row is not mistaken for one.
        if (example) {
            if (line == "```") {
                examples.emplace_back(std::move(*example));
                example.reset();
            } else {
                *example += line + "\n";
            }
            continue;
        }
        if (line == "```lua") example.emplace();
        // A "### " heading does not match here, because its third character is not a blank; the
        // section therefore stays the same across the entries below it.
        if (line.starts_with("## ")) section = line.substr(3);
        if (line.starts_with("### `")) {
            // Drops the five characters up to and including the backtick, then cuts at the first
            // parenthesis or backtick: "### `pemu.exec(...)`" gives pemu.exec.
            const std::string rest = line.substr(5);
            names.emplace_back(rest.substr(0, rest.find_first_of("(`")));
        }
        if (section == "Units" && line.starts_with("| `")) {
            // The name begins at index 3, after "| `", and the unit is the first word of the
            // second column. A row "| `pemu.x` | seconds |" has its second bar at index 11, so the
            // unit is read from index 13 up to the next blank.
            const auto name_end = line.find_first_of("(`", 3);
            const auto unit_at = line.find("| ", line.find('|', 2));
            units[line.substr(3, name_end - 3)] =
                line.substr(unit_at + 2, line.find(' ', unit_at + 2) - unit_at - 2);
        }
    }
    // An unclosed fence would have swallowed the rest of the document, and the checks below would
    // have seen only part of it.
    ASSERT_FALSE(example) << "an example is not closed";
    // Guards against a changed heading style, which would leave few or no names and so let the
    // comparison pass on almost nothing.
    ASSERT_GT(names.size(), 30u);

    // A value outside each range, so that the refusal names the unit the
    // function reads.
    const std::map<std::string, std::string> out_of_range = {
        {"pemu.sleep", "pemu.sleep(86400001)"},
        {"pemu.wait", "pemu.wait('session.status', nil, 0)"},
        {"pemu.after", "pemu.after(86401, function() end)"},
        {"pemu.every", "pemu.every(-1, function() end)"},
        {"pemu.call", "pemu.call('session.list', {}, {timeout = 601})"},
        {"pemu.exec", "pemu.require_grant{exec = {'true'}} pemu.exec({'true'}, {timeout = 0})"},
    };
    json::Object refusals;
    for (const auto& [name, unit] : units) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(out_of_range.contains(name)) << "no check of the unit of " << name;
        refusals.insert_or_assign(name, json::Value(out_of_range.at(name)));
    }
    // The loop proves that each unit in the document has a call here. Equal sizes then prove the
    // reverse, that no call here lacks its row in the document.
    ASSERT_EQ(units.size(), out_of_range.size());

    const auto args = dir.path() / "args.json";
    // The lists travel as one JSON file because the script reads them through pemu.args, and a
    // file avoids a very long command line.
    pemu::test::write_file(args, json::to_text(json::Value(json::Object{
                                     {"examples", json::Value(std::move(examples))},
                                     {"names", json::Value(std::move(names))},
                                     {"refusals", json::Value(std::move(refusals))}})));
    const auto script = dir.path() / "check.lua";
    // The script prints a line only for a problem or a refusal. It first looks up the documented
    // names from _G, then walks the `pemu` table for undocumented entries; a documented table is
    // not entered, and a table of Engine methods directly under `pemu` is passed over. load
    // compiles the examples without running them. A call that is wrongly accepted prints
    // "nothing", which holds no unit and fails below.
    pemu::test::write_file(script, R"LUA(
local documented = {}
for _, name in ipairs(pemu.args.names) do
  documented[name] = true
  local v = _G
  for part in name:gmatch("[^.]+") do v = type(v) == "table" and v[part] or nil end
  if v == nil then print("missing " .. name) end
end
local function method_folder(key)
  for method in pairs(pemu.methods) do
    if method:sub(1, #key + 1) == key .. "." then return true end
  end
  return false
end
local function walk(table_, prefix)
  for key, value in pairs(table_) do
    local name = prefix .. key
    if documented[name] then
    elseif type(value) == "table" and prefix == "pemu." and method_folder(key) then
    elseif type(value) == "table" then walk(value, name .. ".")
    else print("undocumented " .. name) end
  end
end
walk(pemu, "pemu.")
for i, code in ipairs(pemu.args.examples) do
  local ok, err = load(code, "=example " .. i)
  if not ok then print("broken " .. err) end
end
for name, code in pairs(pemu.args.refusals) do
  local ok, err = pcall(load(code))
  print("refused " .. name .. " " .. (ok and "nothing" or tostring(err)))
end
)LUA");
    // Granting 'true' makes the refusal of pemu.exec come from its timeout of 0 and not from a
    // missing grant. --session gives pemu.session_id a value, so the walk can meet it; pairs does
    // not visit a field that is nil.
    const auto run = cli.run(
        {"script", script.string(), "--allow-exec", "true", "--session", "s_000000000001", "--args",
         "@" + args.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::size_t refused = 0;
    while (std::getline(lines, line)) {
        // Lines that do not begin this way are the script's findings: missing, undocumented or
        // broken. They are reported one by one, so a single run shows them all.
        if (!line.starts_with("refused ")) {
            ADD_FAILURE() << line;
            continue;
        }
        ++refused;
        // "refused " is eight characters long, so the name runs from index 8 to the next blank.
        const std::string name = line.substr(8, line.find(' ', 8) - 8);
        // A whole word: "milliseconds" must not pass for "seconds".
        EXPECT_TRUE(std::regex_search(line, std::regex("\\b" + units[name] + "\\b"))) << line;
    }
    // Makes sure that the refusals were really all tried, since a missing line would otherwise go
    // unnoticed.
    EXPECT_EQ(refused, units.size()) << run.out;

    // The help sends a person there.
    EXPECT_NE(cli.run({"--help"}).out.find("see docs/scripting.md"), std::string::npos);
}

}  // namespace
}  // namespace script_test
}  // namespace pemu::pemutal
