// The session commands through the real program, the real daemon and real
// command sessions: listing and naming sessions, typing into them (seen
// byte for byte by a recorder running in the session), reading their
// screens, waiting for them, and stopping them only where the caller may.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/test/conditions.hpp"
#include "pemutal_run.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {
namespace {

using namespace std::chrono_literals;
using pemu::test::eventually;


// The session's screen as `session read` prints it. The tests add it to the message of a wait that
// failed, to show what the program had really put there.
std::string screen(const test::Cli& cli, const std::string& id) {
    return cli.run({"session", "read", id}).out;
}

// Two sessions are enough to cover how a target is named: by id, by part of a title in any case,
// by a prefix that fits both, and by words that fit neither. The empty list is checked first,
// before either session exists.
TEST(SessionTargets, ListGetAndTheirFailures) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    EXPECT_EQ(cli.run({"ls"}).out, "No sessions.\n");
    // `session` without an action lists, as `ls` does.
    EXPECT_EQ(cli.run({"session", "--json"}).out, "{\"sessions\":[]}\n");

    const std::string alpha = test::start_session(cli, {"--title", "Alpha one", "--", "sleep", "60"});
    const std::string beta = test::start_session(cli, {"--title", "Beta two", "-C", "/", "--", "sleep", "60"});
    ASSERT_FALSE(alpha.empty());
    ASSERT_FALSE(beta.empty());

    const auto table = cli.run({"session", "list"});
    EXPECT_EQ(table.status, 0) << table.err;
    // Each of the two rows may hold either title, so the order of the list is left open. The
    // status may be any word, since a session that has just started can still change it.
    const std::regex shape(
        "ID          STATUS      KIND          TITLE\n"
        "(s_[0-9a-f]{12} [a-zA-Z]+ +generic       (Alpha one|Beta two)\n){2}");
    EXPECT_TRUE(std::regex_match(table.out, shape)) << table.out;
    // A filter that matches nothing reads the same as having no sessions.
    EXPECT_EQ(cli.run({"list", "--status", "zzz"}).out, "No sessions.\n");

    const auto listed = json::parse(cli.run({"ls", "--json"}).out);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->find("sessions")->as_array().size(), 2u);

    struct Failure {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Exit 5 is for a target that fits several sessions, 3 for one that fits none and 1 for wrong
    // usage. The empty prefix fits both sessions. "ONE" with a tab is reported in lower case and
    // with the tab escaped, so a control character does not reach the user's terminal raw. In the
    // `--json` row the word is taken as an option, which leaves no target.
    const std::vector<Failure> failures = {
        {{"session", "get", ""}, 5, "pemutal: session id prefix \"\" is ambiguous\n"},
        {{"session", "get", "nosuchtitle"}, 3, "pemutal: no session matches \"nosuchtitle\"\n"},
        {{"session", "get", "ONE\t"}, 3, "pemutal: no session matches \"one\\t\"\n"},
        {{"session", "get", "--json"}, 1, "pemutal: session get requires a target\n"},
        {{"session", "frobnicate"}, 1, "pemutal: unknown session action: frobnicate\n"},
        {{"session", "read", beta, "--source", "pane"}, 1,
         "pemutal: --source must be \"screen\" or \"scrollback\"\n"},
        {{"session", "send"}, 1, "pemutal: session send requires a target\n"},
        {{"session", "wait"}, 1, "pemutal: session wait requires a target\n"},
        {{"session", "release"}, 1, "pemutal: session release requires a target\n"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.err);
        const auto run = cli.run(failure.args);
        EXPECT_EQ(run.status, failure.status);
        EXPECT_EQ(run.err, failure.err);
        EXPECT_EQ(run.out, "");
    }

    // "BETA" finds "Beta two": part of a title is enough, and case does not count. The folder "/"
    // printed below comes from the -C given at the start.
    const auto shown = cli.run({"session", "get", "BETA"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(std::regex_match(shown.out, std::regex(beta + "  Beta two\nkind:   generic\n"
                                                              "status: [a-zA-Z]+\ncwd:    /\n")))
        << shown.out;
    const auto as_json = json::parse(cli.run({"session", "get", alpha, "--json"}).out);
    ASSERT_TRUE(as_json);
    EXPECT_EQ(*as_json->find("id"), json::Value(alpha));
    EXPECT_EQ(*as_json->find("title"), json::Value("Alpha one"));
}

TEST(SessionDrive, SendThenReadShowsTheAnswer) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // `read` blocks until a whole line arrives, so the answer appears only if both the text and
    // its Enter got through. The sleep keeps the screen readable afterwards.
    const std::string id = test::start_session(cli, {"--", "sh", "-c", "read x; echo got $x; sleep 60"});
    ASSERT_FALSE(id.empty());

    const auto sent = cli.run({"send", id, "hello", "Enter"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "");
    EXPECT_TRUE(eventually(
        [&] {
            // Looks for "got hello" and not "hello", because the terminal's echo of the typed word
            // would satisfy the shorter text without the program having read anything.
            return cli.run({"session", "read", id, "--lines", "3"}).out.find("got hello") !=
                   std::string::npos;
        },
        30s))
        << screen(cli, id);

    const auto read = json::parse(cli.run({"session", "read", id, "--json", "--lines", "2"}).out);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->find("id"), json::Value(id));
    EXPECT_EQ(*read->find("source"), json::Value("screen"));
    EXPECT_EQ(read->find("lines")->as_array().size(), 2u);
    EXPECT_TRUE(read->find("cols")->as_number().is_u64());
    // Two lines were asked for, so more than two rows means that this field is the height of the
    // screen and not the number of lines returned.
    EXPECT_GT(read->find("rows")->as_number().u64(), 2u);

    const auto scrollback = json::parse(
        cli.run({"session", "read", id, "--source", "scrollback", "--json"}).out);
    ASSERT_TRUE(scrollback);
    EXPECT_EQ(*scrollback->find("source"), json::Value("scrollback"));
}

// Prints every byte it reads as two hex digits, so what a command typed is
// seen exactly, control bytes included.
const std::vector<std::string> recorder = {
    "--", "sh", "-c",
    "stty raw -echo; echo ready; "
    "while :; do printf '%s' \"$(dd bs=1 count=1 2>/dev/null | od -An -tx1)\"; done"};

// Turns the recorder's screen back into one string of hex digits. Lines up to and including the
// one with "ready" are skipped, and the rest are joined without their blanks, so neither od's
// spacing nor the wrapping at the screen's edge matters: " 1b 5b" followed by " 41" gives
// "1b5b41". "?" means the read failed or the recorder is not up yet, which differs from "", a
// recorder that is running and has received nothing.
std::string recorded(const test::Cli& cli, const std::string& id) {
    const auto read = json::parse(cli.run({"session", "read", id, "--json"}).out);
    if (!read || read->find("lines") == nullptr) return "?";
    std::string joined;
    bool after_ready = false;
    for (const json::Value& line : read->find("lines")->as_array()) {
        const std::string& text = line.as_string();
        if (!after_ready) {
            after_ready = text.find("ready") != std::string::npos;
            // The line with "ready" is itself left out; digits are collected from the next line
            // on.
            continue;
        }
        for (const char ch : text) {
            if (ch != ' ') joined += ch;
        }
    }
    return after_ready ? joined : "?";
}

TEST(SessionDrive, KeysArriveAsTheTerminalExpectsAndRefusedOnesNever) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = test::start_session(cli, recorder);
    ASSERT_FALSE(id.empty());
    // An empty record means that "ready" is on the screen, and the recorder prints it only after
    // stty has set raw mode. Keys sent earlier would meet a terminal that still echoes, holds
    // input back until a line is complete and turns C-c into a signal.
    ASSERT_TRUE(eventually([&] { return recorded(cli, id) == ""; }, 30s)) << screen(cli, id);

    struct Step {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string typed;  // hex of the bytes it adds
    };
    const std::string tab(1, '\t');
    // The first row adds up as Up 1b5b41, C-a 01, M-x 1b78, F5 1b5b31357e and BSpace 7f. In the
    // second, C-c arrives as the byte 03 and does not end the recorder, because raw mode makes no
    // signals. With -l the same word is three letters, 43 2d 63. In the refused `send`, only the x
    // before the bad key was typed, which is 78.
    const std::vector<Step> steps = {
        // The bytes tmux's send-keys gives the same keys.
        {{"send", id, "Up", "C-a", "M-x", "F5", "BSpace"}, 0, "", "1b5b41011b781b5b31357e7f"},
        {{"send", id, "ab", "C-c", "Enter", "c", "d"}, 0, "", "6162030d6364"},
        {{"send", id, "-l", "C-c"}, 0, "", "432d63"},
        // Inputs before a refused key stay typed; nothing after it is.
        {{"send", id, "x", "C-" + tab, "y"}, 1,
         "pemutal: use one printable character or a named key\n", "78"},
        {{"session", "key", id, "ab"}, 1, "pemutal: use one printable character or a named key\n", ""},
        {{"session", "key", id, "space"}, 1,
         "pemutal: use one printable character or a named key\n", ""},
        {{"session", "key", id, "keypad:ten"}, 1, "pemutal: unknown keypad key\n", ""},
        {{"session", "key", id, "x", "--release"}, 1,
         "pemutal: key release is unsupported by the current keyboard protocol\n", ""},
        {{"session", "key", id, "up"}, 0, "", "1b5b41"},
        {{"session", "key", id, "a", "--shift"}, 0, "", "41"},
        {{"session", "key", id, "keypad:7"}, 0, "", "37"},
        {{"session", "key", id, " "}, 0, "", "20"},
    };
    // Grows with every step, because the recorder's screen is never cleared and each comparison
    // covers all bytes typed so far. A stray byte from one step therefore fails the next step that
    // types something.
    std::string expected;
    for (const Step& step : steps) {
        std::string label;
        // Joins the arguments so that a failure names the command it came from.
        for (const std::string& arg : step.args) label += arg + " ";
        SCOPED_TRACE(label);
        const auto run = cli.run(step.args);
        EXPECT_EQ(run.status, step.status);
        EXPECT_EQ(run.err, step.err);
        expected += step.typed;
        // A refused step adds nothing: the next step's exact total shows it.
        if (!step.typed.empty()) {
            EXPECT_TRUE(eventually([&] { return recorded(cli, id) == expected; }, 30s))
                << recorded(cli, id) << " wanted " << expected;
        }
    }
    // Up is the three bytes 1b 5b 41, which is the count reported here.
    EXPECT_EQ(cli.run({"session", "key", id, "up"}).out, "accepted 3 input bytes for " + id + "\n");
}

// Key checks happen before any request: with no daemon at all, a bad key is
// still a usage error (exit 1), not an unreachable daemon (exit 4).
TEST(SessionDrive, KeyChecksNeedNoDaemon) {
    const pemu::test::TempDir dir("pemutal-nokey");
    test::Cli cli;
    // The path lies in a new, empty folder, so no daemon can be listening there.
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    // Each row pairs a command with its message, without the "pemutal: " and the line feed that
    // are added when comparing. Some rows fix which mistake is named: --title and --name set the
    // same thing, so the second one is reported under the name it was given; an unknown option is
    // reported even though -h follows it; and --json is not counted as the session id, which
    // leaves `session key` with a single word.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"session", "key", "s_1", "ab"}, "use one printable character or a named key"},
        {{"session", "key", "s_1", "x", "--ctrl", "--ctrl"}, "duplicate key option: --ctrl"},
        {{"session", "key", "s_1", "x", "--repeat", "--release"}, "unsupported key option: --release"},
        {{"session", "key", "--json", "x"},
         "session key requires ID KEY [--ctrl] [--alt] [--shift] [--cmd] [--repeat|--release] "
         "[--json]"},
        {{"session", "key", "s_1", ""}, "a character key must contain one scalar"},
        {{"send"}, "send TARGET [-l] [--json] [--] TOKEN..."},
        {{"send", "--", "x"}, "send TARGET [-l] [--json] [--] TOKEN..."},
        {{"session", "reconnect", "s_1", "extra"}, "usage: session reconnect ID [--json]"},
        {{"session", "reconnect", "-x"}, "session reconnect requires a session ID"},
        {{"session", "reset-terminal", "-x"}, "reset-terminal requires a session ID"},
        {{"session", "reset-terminal", "a", "b"}, "usage: pemutal session reset-terminal ID"},
        {{"session", "terminal-title"}, "terminal-title requires a session ID"},
        {{"session", "terminal-title", "a", "--jsn"}, "usage: pemutal session terminal-title ID [--json]"},
        {{"session", "spawn"}, "session spawn requires an agent kind"},
        {{"session", "spawn", "codex", "--title", "A", "--name", "B"},
         "--name was supplied more than once"},
        {{"session", "spawn", "codex", "claude"},
         "unexpected argument \"claude\"; usage: pemutal session spawn KIND [OPTIONS]; see pemutal "
         "session spawn --help"},
        {{"session", "spawn", "codex", "--bogus", "-h"},
         "unknown session spawn option \"--bogus\"; usage: pemutal session spawn KIND [OPTIONS]; "
         "see pemutal session spawn --help"},
        {{"session", "spawn", "codex", "--cwd"}, "--cwd requires a value"},
        {{"events", "listen"}, "unknown events action: listen"},
        {{"events", "wait"}, "events wait requires --until or --kind"},
        {{"events", "wait", "--until", "idle"}, "events wait --until requires --session"},
        {{"events", "wait", "--until", "idle", "--kind", "x"},
         "events wait takes --until or --kind, not both in one wait"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemutal: " + message + "\n");
    }
    // The same words with a valid key do reach for the daemon.
    EXPECT_EQ(cli.run({"session", "key", "s_1", "x"}).status, exit_code::unreachable);
}

TEST(SessionDrive, OwnHelpTexts) {
    // Neither a daemon nor a socket path is set up here: help has to be answered by the program
    // alone.
    const test::Cli cli;
    const auto spawn = cli.run({"session", "spawn", "--help"});
    EXPECT_EQ(spawn.status, 0);
    // Only the beginning and the end of each text are compared. That shows the right help was
    // printed in full, while its middle can be reworded without touching this test.
    EXPECT_TRUE(spawn.out.starts_with("Usage: pemutal session spawn KIND [OPTIONS]\n\nArguments:\n"));
    EXPECT_TRUE(spawn.out.ends_with("--prompt \"Explain this project\"\n"));
    const auto run = cli.run({"session", "run", "-h"});
    EXPECT_TRUE(run.out.starts_with("Usage: pemutal session run [--cwd PATH]"));
    EXPECT_TRUE(run.out.ends_with("Close retained work: pemutal session release ID --remove\n"));
    EXPECT_TRUE(cli.run({"session", "terminal-title", "--help"})
                    .out.starts_with("Usage: pemutal session terminal-title ID [--json]\n"));
    EXPECT_TRUE(cli.run({"session", "reset-terminal", "-h"})
                    .out.ends_with("Completed sessions return terminal_reset_unavailable.\n"));
}

TEST(SessionDrive, SendTextCountsCharactersAndTrimsStandardInput) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = test::start_session(cli, recorder);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return recorded(cli, id) == ""; }, 30s)) << screen(cli, id);

    // The words are joined with one space, 5 + 1 + 5 = 11 characters. é and ö take two bytes each
    // in UTF-8, so 13 bytes arrive. --no-submit leaves out the Return, and so the hex below has no
    // 0d at its end.
    const auto words = cli.run({"session", "send", id, "héllo", "wörld", "--no-submit"});
    EXPECT_EQ(words.out, "sent 11 chars to " + id + "\n");
    std::string expected = "68c3a96c6c6f2077c3b6726c64";
    EXPECT_TRUE(eventually([&] { return recorded(cli, id) == expected; }, 30s)) << recorded(cli, id);

    // The carriage return and both line feeds at the end of standard input are removed, and one
    // Return is then sent to submit what is left.
    const auto piped = cli.run_with({"session", "send", id, "--json"}, "hi\r\n\n");
    EXPECT_EQ(piped.out, "{\"id\":\"" + id + "\",\"ok\":true}\n");
    expected += "68690d";  // the text, then Return
    EXPECT_TRUE(eventually([&] { return recorded(cli, id) == expected; }, 30s)) << recorded(cli, id);

    // After trimming, a lone line feed is no text at all. It is refused and not sent as a bare
    // Return, and the next exact comparison of the record would show a stray 0d.
    const auto empty = cli.run_with({"session", "send", id}, "\n");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "pemutal: session send requires text\n");

    // `send` with nothing after the target types standard input literally.
    const auto literal = cli.run_with({"send", id, "--json"}, "Enter\n");
    EXPECT_EQ(literal.out, "{\"bytes\":6,\"id\":\"" + id + "\",\"inputs\":1,\"ok\":true}\n");
    expected += "456e7465720a";
    EXPECT_TRUE(eventually([&] { return recorded(cli, id) == expected; }, 30s)) << recorded(cli, id);
}

TEST(SessionWait, ExitedCommandAndTimeOut) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // Both sessions run the same long sleep, so what tells them apart below is only that one of
    // them gets released.
    const std::string done = test::start_session(cli, {"--title", "quick", "--", "sleep", "60"});
    const std::string running = test::start_session(cli, {"--title", "slow", "--", "sleep", "60"});
    ASSERT_FALSE(done.empty());
    ASSERT_FALSE(running.empty());
    // Stopped here, so its end is certain whatever the command does.
    EXPECT_EQ(cli.run({"session", "release", done}).out, "released " + done + "\n");

    // The session has already ended, so the wait is met at once and the 60 seconds are only an
    // upper bound.
    const auto waited = cli.run({"session", "wait", done, "--until", "exited", "--timeout", "60"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, done + "  exited  quick\n");

    // "dead" is also met by a session that has exited.
    const auto as_json =
        json::parse(cli.run({"session", "wait", done, "--until", "dead", "--json"}).out);
    ASSERT_TRUE(as_json);
    EXPECT_EQ(*as_json->find("timedOut"), json::Value(false));
    EXPECT_EQ(*as_json->find("session")->find("id"), json::Value(done));

    // The limit is in seconds and may be a fraction. Nothing goes to standard output on a time
    // out, so a script that reads the line does not take it for success.
    const auto timed_out = cli.run({"session", "wait", running, "--timeout", "0.5"});
    EXPECT_EQ(timed_out.status, exit_code::timed_out);
    EXPECT_EQ(timed_out.err, "pemutal: timed out waiting for " + running + "\n");
    EXPECT_EQ(timed_out.out, "");

    // The event form prints the line and still says it timed out.
    const auto events =
        cli.run({"events", "wait", "-s", "slow", "--until", "exited", "--timeout", "0"});
    EXPECT_EQ(events.status, exit_code::timed_out);
    EXPECT_TRUE(events.out.starts_with(running + "  ")) << events.out;
    EXPECT_TRUE(events.out.ends_with("  slow\n")) << events.out;
    EXPECT_EQ(events.err, "pemutal: event wait timed out\n");

    const auto reached = cli.run({"events", "wait", "--session", "quick", "--until", "exited"});
    EXPECT_EQ(reached.status, 0);
    EXPECT_EQ(reached.out, done + "  exited  quick\n");

    // The daemon's own refusal of an unknown session reaches the user.
    setenv("PEMUTAL_SOCKET", daemon.socket().c_str(), 1);
    const auto unknown = wait_for_status("s_000000000000", {"idle"}, 0);
    const auto no_words = wait_for_status(done, {}, 0);
    // Words are compared exactly: "EXITED" never matches an exited session.
    const auto wrong_case = wait_for_status(done, {"EXITED"}, 0);
    // One fitting word in the list is enough: "working" does not apply to the ended session, but
    // "dead" does.
    const auto second_word = wait_for_status(done, {"working", "dead"}, 0);
    // Unset before the first ASSERT, since a failing one leaves the test at once and would hand
    // the variable on to the tests that run after it in this process.
    unsetenv("PEMUTAL_SOCKET");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "not_found: s_000000000000");
    EXPECT_EQ(unknown.error().code, exit_code::no_such_target);
    ASSERT_FALSE(no_words);
    EXPECT_EQ(no_words.error().message, "bad_request: events.wait needs `until` statuses");
    // At this level a time out is a successful reply with timedOut set, not an error. The exit
    // status and the message seen above belong to the command.
    ASSERT_TRUE(wrong_case) << wrong_case.error().message;
    EXPECT_EQ(*wrong_case->find("timedOut"), json::Value(true));
    ASSERT_TRUE(second_word) << second_word.error().message;
    EXPECT_EQ(*second_word->find("timedOut"), json::Value(false));
}

TEST(SessionLifecycle, ReleaseArchiveAndWhatTheDaemonRefuses) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string first = test::start_session(cli, {"--title", "first", "--", "sleep", "60"});
    const std::string second = test::start_session(cli, {"--title", "second", "--", "sleep", "60"});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    // An agent the daemon does not know may stop nothing.
    test::Cli agent = cli;
    // This variable tells the program which session it is being called from. The id is well
    // formed, but no session has it.
    agent.env["PEMUTAL_SESSION_ID"] = "s_000000000000";
    const auto refused = agent.run({"session", "release", first, "--remove"});
    EXPECT_EQ(refused.status, exit_code::release_refused);
    EXPECT_EQ(refused.err,
              "pemutal: MCP writes are disabled because calling session s_000000000000 is not "
              "live. Agents get the same reach as MCP release_agent: root agents their project, "
              "delegated agents their direct children\n");
    // A refusal must also leave the session alone: the status has no "exited" key, so the program
    // was not stopped on the way to the error.
    const auto still = json::parse(cli.run({"session", "get", first, "--json"}).out);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->find("status")->find("exited"), nullptr) << json::to_text(*still);

    // Archive and bring back.
    EXPECT_EQ(cli.run({"session", "archive", "second"}).out, "archived " + second + "\n");
    EXPECT_EQ(cli.run({"ls"}).out.find(second), std::string::npos);
    EXPECT_NE(cli.run({"ls", "--all"}).out.find(second), std::string::npos);
    EXPECT_NE(cli.run({"status"}).out.find(second), std::string::npos);
    EXPECT_EQ(cli.run({"session", "archive", second, "--undo", "--json"}).out,
              "{\"id\":\"" + second + "\",\"ok\":true}\n");
    EXPECT_NE(cli.run({"ls"}).out.find(second), std::string::npos);

    // A person at a plain command session may release any session.
    test::Cli person = cli;
    // The same variable as for the refused agent, but now naming a session that exists and runs a
    // plain command.
    person.env["PEMUTAL_SESSION_ID"] = second;
    const auto released = person.run({"session", "release", first, "--remove"});
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_EQ(released.out, "released " + first + "\n");
    // --remove also deletes the record. A release without it leaves the ended session behind,
    // where it can still be found and waited for.
    const auto gone = cli.run({"session", "get", first});
    EXPECT_EQ(gone.status, exit_code::no_such_target);

    // A command session has no agent whose conversation could be forked;
    // methods this daemon does not offer fail with its own words.
    const auto fork = cli.run({"session", "fork", second});
    EXPECT_EQ(fork.status, exit_code::failure);
    EXPECT_EQ(fork.err, "pemutal: bad_request: agent generic declares no binary\n");
    // A local session has nothing to reconnect.
    const auto reconnect = cli.run({"session", "reconnect", second});
    EXPECT_NE(reconnect.status, 0);
    EXPECT_EQ(reconnect.err, "pemutal: bad_request: Reconnect requires a remote session\n");

    // Archiving ended the second session's terminal.
    const auto reset_gone = cli.run({"session", "reset-terminal", second});
    EXPECT_EQ(reset_gone.status, exit_code::failure);
    EXPECT_EQ(reset_gone.err,
              "pemutal: terminal_reset_unavailable: the session has no live terminal to reset\n");

    // The second session's terminal is gone although its entry came back to the list, so the
    // working case of these commands needs a new session.
    const std::string live = test::start_session(cli, {"--", "sleep", "60"});
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(cli.run({"session", "reset-terminal", live}).out, "reset queued for " + live + "\n");
    const auto title = cli.run({"session", "terminal-title", live, "--json"});
    EXPECT_EQ(title.status, 0) << title.err;
    // sleep sets no terminal title. JSON says so with null, and the text form below prints a
    // placeholder and not an empty line.
    EXPECT_EQ(title.out, "{\"sessionID\":\"" + live + "\",\"title\":null}\n");
    EXPECT_EQ(cli.run({"session", "terminal-title", live}).out, "(no terminal title)\n");
}

TEST(SessionLifecycle, SpawnStartsAnAgentKind) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // Unlike `session run`, `session spawn` takes a kind and no program of its own; "shell" is one
    // such kind.
    const auto spawned = cli.run({"session", "spawn", "shell", "--cwd", "/", "--title", "my shell"});
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_match(spawned.out, found, std::regex("spawned (s_[0-9a-f]{12})\n")))
        << spawned.out;
    const auto shown = cli.run({"session", "get", "MY SHELL"});
    // The beginning and the end are compared separately because the status line between them
    // depends on how far the shell has come.
    EXPECT_TRUE(shown.out.starts_with(found[1].str() + "  my shell\nkind:   shell\n")) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("cwd:    /\n")) << shown.out;
}

// The release check itself could not reach the daemon: that is an
// unreachable daemon (exit 4), never a refusal.
TEST(SessionLifecycle, ReleaseCheckThatCannotConnectIsUnreachable) {
    const pemu::test::TempDir dir("pemutal-release");
    setenv("PEMUTAL_SOCKET", (dir.path() / "missing.sock").c_str(), 1);
    // Being called from a session is what makes the release check ask the daemon, which is absent
    // here. Without this variable the check passes without connecting, as the last line of the
    // test shows.
    setenv("PEMUTAL_SESSION_ID", "s_000000000001", 1);
    // Only the id is filled in; the other fields keep their defaults.
    proto::SessionRecord target;
    target.id.value = "s_000000000002";
    const Outcome outcome = authorize_release(target);
    // Both variables are cleared before the first ASSERT, so a failure cannot leave them set for
    // later tests. The final call also depends on this, as it checks the case outside any session.
    unsetenv("PEMUTAL_SESSION_ID");
    unsetenv("PEMUTAL_SOCKET");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, exit_code::unreachable) << outcome.error().message;

    // Outside any session nothing needs asking.
    EXPECT_TRUE(authorize_release(target));
}

}  // namespace
}  // namespace pemu::pemutal
