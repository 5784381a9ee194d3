// Sessions through the real daemon's socket: spawning shells and commands,
// the refusals that come before anything starts, reading screens and
// history back, and typing into the terminal.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace session_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using pemu::test::DaemonRun;
using pemu::test::eventually;

using control::test::int_of;
using control::test::text_of;
using control::test::with_session;

// Drives a running daemon through its socket: a test spawns a session, types into its terminal and
// waits until the screen shows the expected output, then checks records, sizes, history or error
// answers. Later steps depend on that wait, because typing and drawing happen in other processes.
// Typed commands often print the result of shell arithmetic, so the echo of the command line
// cannot pass for its output. KeyInput builds on this fixture for single key presses.
class SessionDaemon : public control::test::DaemonTest {
  protected:
    SessionDaemon() : DaemonTest("pemu-sd") {}

    // The base class fills the options first, so the two variables set here are added on top of
    // its environment. Both get nonempty values so that a session which inherits them can be told
    // from one that does not.
    void configure(DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        // Variables of an enclosing session must not reach new sessions.
        options.env["PEMUTAL_MCP_TOKEN"] = "inherited-token";
        options.env["PEMUTAL_SESSION_RECOVERY_DIR"] = "/inherited";
    }
};

TEST_F(SessionDaemon, SpawnedShellIsTypedIntoAndReadBack) {
    const std::string id = spawn_shell();
    // An id is "s_" followed by 12 characters, 14 in all. The made-up ids in the not_found checks
    // below have this same shape, so they are refused as unknown and not as malformed.
    ASSERT_EQ(id.size(), 14U);
    EXPECT_TRUE(id.starts_with("s_"));
    // The command line echoes "hi-$((6*7))", and "hi-42" appears once the shell has worked it out.
    // Finding it proves that the command ran, not just that it was typed.
    type(id, "echo hi-$((6*7))", true);
    EXPECT_TRUE(screen_shows(id, "hi-42")) << screen_text(id);
    // The shell runs inside a holder, so it can outlive the daemon.
    type(id, "echo parent-$(cat /proc/$PPID/comm)", true);
    EXPECT_TRUE(screen_shows(id, "parent-pemu-holder")) << screen_text(id);
    const json::Value read = screen(id);
    // 80 by 24 is the size a session gets when the spawn request names none.
    EXPECT_EQ(int_of(member(read, "cols")), 80);
    EXPECT_EQ(int_of(member(read, "rows")), 24);
    EXPECT_EQ(session_count(), 1U);
}

TEST_F(SessionDaemon, SpawnedShellCarriesTheSessionVariablesAndNoInheritedOnes) {
    const std::string id = spawn_shell();
    // ${!v} is bash's indirect expansion: v holds a name and the value of that variable is
    // printed. An unset variable prints as NAME=[], so the brackets make an empty value visible.
    // The marker done-2 is printed after the loop, so once it shows, the eight lines before it
    // have been printed too.
    type(id,
         "for v in PEMUTAL_SESSION_ID PEMUTAL_SOCKET PEMUTAL_CLI PEMU_NOTES_DIR TERM COLORTERM "
         "PEMUTAL_MCP_TOKEN PEMUTAL_SESSION_RECOVERY_DIR; do printf '%s=[%s]\\n' $v \"${!v}\"; "
         "done; echo done-$((1+1))",
         true);
    ASSERT_TRUE(screen_shows(id, "done-2")) << screen_text(id);
    const std::string text = screen_text(id);
    EXPECT_NE(text.find("PEMUTAL_SESSION_ID=[" + id + "]"), std::string::npos) << text;
    EXPECT_NE(text.find("PEMUTAL_SOCKET=[" + socket + "]"), std::string::npos) << text;
    EXPECT_NE(text.find("TERM=[xterm-256color]"), std::string::npos) << text;
    EXPECT_NE(text.find("COLORTERM=[truecolor]"), std::string::npos) << text;
    // These two need some value, whatever it is, so the check is that the empty form NAME=[] is
    // absent. That holds only because done-2 was seen first; on a screen read too early it would
    // pass for want of any output.
    EXPECT_EQ(text.find("PEMUTAL_CLI=[]"), std::string::npos) << text;
    EXPECT_EQ(text.find("PEMU_NOTES_DIR=[]"), std::string::npos) << text;
    // The reverse check: the empty form must be present. The daemon itself runs with both
    // variables set by configure, so [] here shows they were held back from the session.
    EXPECT_NE(text.find("PEMUTAL_MCP_TOKEN=[]"), std::string::npos) << text;
    EXPECT_NE(text.find("PEMUTAL_SESSION_RECOVERY_DIR=[]"), std::string::npos) << text;
}

TEST_F(SessionDaemon, SpawnChecksAnswerBeforeAnythingStarts) {
    const fs::path file = root.path() / "plain-file";
    std::ofstream(file) << "x";
    // Builds a JSON array of equal strings: argv_of(2, 3) gives ["aaa","aaa"]. The letters need no
    // escaping, so bytes_each is also the length of an entry after parsing.
    const auto argv_of = [](std::size_t entries, std::size_t bytes_each) {
        std::string out = "[";
        for (std::size_t i = 0; i < entries; ++i) {
            if (i != 0) out += ",";
            out += "\"" + std::string(bytes_each, 'a') + "\"";
        }
        return out + "]";
    };
    // 16 entries of 65,536 bytes are exactly 1 MiB.
    const std::string one_mib = argv_of(16, 65536);
    // The text ends in a quote and a bracket, so size() - 2 is the position of the last closing
    // quote. Inserting there makes the final entry 65,537 bytes long and the total 1,048,577, one
    // more than the limit, while the array stays valid JSON.
    std::string over = one_mib;
    over.insert(over.size() - 2, "a");
    // A folder that does not exist lets a case show that argv was accepted without starting a
    // program. The cwd check comes after the argv checks, so an answer of cwd_missing means argv
    // got through.
    const std::string missing = R"("cwd":"/no/such/folder")";
    const std::string missing_text = "cwd \"/no/such/folder\" is not a directory";
    struct Case {
        std::string name;
        // No value means the request is sent without params, which differs from sending an empty
        // object.
        std::optional<std::string> params;
        std::string code;
        std::string message;
    };
    // The limits are tried from both sides: 512 entries and exactly 1 MiB get as far as the cwd
    // check, 513 entries and one byte more do not. The byte limit counts the contents of the
    // strings, since the JSON quotes and commas would already put the 1 MiB case over it. Most
    // other cases use "/" as cwd, a folder that exists, so the refusal comes from the field under
    // test.
    const std::vector<Case> cases = {
        {"no params", std::nullopt, "bad_request", "params are required"},
        {"null pane", R"({"kind":"shell","cwd":"/","pane":null})", "bad_request",
         "pane is not a valid placement"},
        {"null argv", R"({"kind":"generic","cwd":"/","argv":null})", "bad_request",
         "argv must be an array of strings"},
        {"number in argv", R"({"kind":"generic","cwd":"/","argv":["ls",1]})", "bad_request",
         "argv must be an array of strings"},
        {"empty argv", R"({"kind":"generic","cwd":"/","argv":[]})", "bad_request",
         "argv must contain 1..=512 entries"},
        {"513 entries", R"({"kind":"generic","cwd":"/","argv":)" + argv_of(513, 1) + "}",
         "bad_request", "argv must contain 1..=512 entries"},
        {"512 entries pass", R"({"kind":"generic",)" + missing + R"(,"argv":)" + argv_of(512, 1) + "}",
         "cwd_missing", missing_text},
        {"empty executable", R"({"kind":"generic","cwd":"/","argv":["","x"]})", "bad_request",
         "argv needs a nonempty executable and NUL-free arguments"},
        {"NUL in an argument", R"({"kind":"generic","cwd":"/","argv":["ls","a\u0000b"]})",
         "bad_request", "argv needs a nonempty executable and NUL-free arguments"},
        {"one byte over 1 MiB", R"({"kind":"generic","cwd":"/","argv":)" + over + "}",
         "bad_request", "argv exceeds the launch byte limit"},
        {"exactly 1 MiB passes", R"({"kind":"generic",)" + missing + R"(,"argv":)" + one_mib + "}",
         "cwd_missing", missing_text},
        {"keepOpen without a command", R"({"kind":"shell","cwd":"/","keepOpen":true})",
         "bad_request",
         "keepOpen applies only to a command: an argv, or a generic kind's command line"},
        {"WSL share of an unknown distribution", R"({"kind":"shell","cwd":"//wsl$/Nope/home"})",
         "not_found", "WSL distribution is not registered"},
        {"cwd is a file", R"({"kind":"shell","cwd":)" + json::to_text(json::Value(file.string())) + "}",
         "cwd_missing", "cwd " + json::to_text(json::Value(file.string())) + " is not a directory"},
        {"unknown kind", R"({"kind":"nope","cwd":"/"})", "not_found",
         "no manifest for agent \"nope\""},
        {"no binary and no argv", R"({"kind":"generic","cwd":"/"})", "bad_request",
         "agent \"generic\" declares no binary, so argv is required"},
        {"unknown account profile", R"({"kind":"shell","cwd":"/","accountProfileId":"p1"})",
         "not_found", "The selected account profile no longer exists"},
        {"a host hosts.json does not name", R"({"kind":"shell","cwd":"/","host":"box"})", "bad_request",
         "unknown host \"box\"; check hosts.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json::Value answer = call("session.spawn", c.params);
        EXPECT_EQ(error_code(answer), c.code);
        EXPECT_EQ(error_message(answer), c.message);
    }
    // Counted once after the whole table: a case that was refused but still left a session behind
    // would show up here.
    EXPECT_EQ(session_count(), 0U);
}

TEST_F(SessionDaemon, SpawnedCommandsAndStartFoldersShowInTheirRecords) {
    // The command prints its line and then becomes sleep through exec, so the program is still
    // running while the record and the screen are examined.
    const json::Value command = ok(
        "session.spawn",
        R"({"kind":"generic","cwd":"/","keepOpen":true,"title":"sums","argv":["/bin/sh","-c","echo cmd-$((5*5)); exec sleep 600"]})");
    const std::string id = text_of(member(command, "id"));
    // commandRun marks a session that was started for a command. The plain shell further down has
    // no such member.
    const json::Value* run_info = member(command, "commandRun");
    ASSERT_NE(run_info, nullptr) << json::to_text(command);
    EXPECT_EQ(json::to_text(*member(*run_info, "keepOpen")), "true");
    EXPECT_EQ(text_of(member(command, "title")), "sums");
    EXPECT_TRUE(screen_shows(id, "cmd-25")) << screen_text(id);

    // A usable start folder is where the shell starts; cwd stays the
    // project's. A relative one is ignored.
    const fs::path start = root.path() / "start";
    fs::create_directories(start);
    const json::Value shell = ok(
        "session.spawn", R"({"kind":"shell","cwd":"/","startDirectory":)" +
                             json::to_text(json::Value(start.string())) + "}");
    const std::string shell_id = text_of(member(shell, "id"));
    // terminalCwd is where the shell starts and cwd is the folder the session belongs to. They
    // differ here, so mixing up the two fields would be noticed.
    EXPECT_EQ(text_of(member(shell, "terminalCwd")), start.string());
    EXPECT_EQ(text_of(member(shell, "cwd")), "/");
    EXPECT_EQ(member(shell, "commandRun"), nullptr);
    type(shell_id, "echo at-$(pwd)-$((1+1))", true);
    EXPECT_TRUE(screen_shows(shell_id, "at-" + start.string() + "-2")) << screen_text(shell_id);
    const json::Value relative =
        ok("session.spawn", R"({"kind":"shell","cwd":"/","startDirectory":"tmp"})");
    // The spawn succeeds even though "tmp" is not an absolute path, and the missing terminalCwd
    // shows that the value was dropped and not resolved against cwd.
    EXPECT_EQ(member(relative, "terminalCwd"), nullptr);
}

TEST_F(SessionDaemon, SpawnInANewWorktreeRunsThereAndKeepsTheProject) {
    // The sessions are started from the subfolder "sub", not from the top of the repository, so
    // the daemon has to find the top by itself before it can place a worktree.
    const fs::path repo = root.path() / "app";
    fs::create_directories(repo / "sub");
    // A worktree needs a commit to start from. The branch name and the identity are given on the
    // command line, so the result does not depend on the git settings of the machine.
    const auto made = pemu::test::run_shell_split(
        "cd '" + repo.string() + "' && git init -q -b main && echo a > a.txt && git add a.txt && "
        "git -c user.name=t -c user.email=t@example.com commit -q -m first");
    ASSERT_EQ(made.status, 0) << made.err;
    // The expected paths are built from the resolved path, because a temporary folder may be
    // reached through a symbolic link. canonical needs the folder to exist, so this comes after it
    // is created.
    const std::string top = fs::canonical(repo).string();
    const std::string cwd = json::to_text(json::Value((repo / "sub").string()));

    // A session without a worktree in the same repository gives the project id that the worktree
    // session is compared with below.
    const json::Value plain = ok("session.spawn", R"({"kind":"shell","cwd":)" + cwd + "}");
    EXPECT_EQ(text_of(member(plain, "gitBranch")), "main");
    EXPECT_EQ(member(plain, "worktreePath"), nullptr);

    const json::Value record = ok("session.spawn", R"({"kind":"shell","cwd":)" + cwd +
                                                       R"(,"newWorktree":true,"worktreeBranch":"Topic/X"})");
    const std::string id = text_of(member(record, "id"));
    // The worktree lies next to the repository, and its folder name is made from the branch:
    // "Topic/X" becomes "topic-x", in lower case and with the slash replaced, so ".../app" gives
    // ".../app-topic-x". The branch itself keeps its spelling. The session starts at the top of
    // the worktree although the request named "sub".
    EXPECT_EQ(text_of(member(record, "cwd")), top + "-topic-x");
    EXPECT_EQ(text_of(member(record, "worktreePath")), top + "-topic-x");
    EXPECT_EQ(text_of(member(record, "gitBranch")), "Topic/X");
    EXPECT_EQ(text_of(member(record, "projectID")), text_of(member(plain, "projectID")));
    type(id, "echo at-$(pwd)-$(git branch --show-current)-$((2+2))", true);
    // The shell's own view must agree with the record: pwd gives the new folder, git gives the
    // branch that is checked out there, and the 4 shows that the line was executed.
    EXPECT_TRUE(screen_shows(id, "at-" + top + "-topic-x-Topic/X-4")) << screen_text(id);

    // A refused branch name or base starts nothing and leaves no branch.
    for (const std::string extra : {R"("worktreeBranch":"-x")", R"("worktreeBase":"no-such-base")"}) {
        const json::Value answer = call(
            "session.spawn", R"({"kind":"shell","cwd":)" + cwd + R"(,"newWorktree":true,)" + extra + "}");
        EXPECT_NE(error_code(answer), "") << json::to_text(answer);
        const std::string message = error_message(answer);
        // One check serves both refusals: "-x" is turned down as a name, and "no-such-base"
        // because there is nothing by that name to start from.
        EXPECT_TRUE(message.starts_with("worktree branch, base and directory must be nonempty") ||
                    message.starts_with("Cannot start a worktree from \"no-such-base\""))
            << message;
    }
    // Only the plain session and the worktree session count; the two refused spawns added none.
    EXPECT_EQ(session_count(), 2U);
    const auto branches = pemu::test::run_shell_split(
        "cd '" + repo.string() + "' && git branch --list --format='%(refname:short)'");
    // git sorts branches by name in byte order, where capitals come before small letters, so
    // "Topic/X" precedes "main". A branch left behind by a refused spawn would add a line.
    EXPECT_EQ(branches.out, "Topic/X\nmain\n");
}

TEST_F(SessionDaemon, SpawnedAgentGetsItsConversationAndTranscript) {
    // The agent program need not be installed: the record is made either way.
    const json::Value record =
        ok("session.spawn", R"({"kind":"claude-code","cwd":"/","initialPrompt":""})");
    const std::string conversation = text_of(member(record, "agentSessionID"));
    // 36 characters is the length of a UUID in its usual form, 32 hexadecimal digits and 4
    // hyphens.
    ASSERT_EQ(conversation.size(), 36U) << json::to_text(record);
    // The transcript path holds a folder named after cwd, in which "/" turns into "-", and a file
    // named after the conversation. The path is known as soon as the session is spawned.
    EXPECT_EQ(text_of(member(record, "transcriptPath")),
              (home / ".claude" / "projects" / "-" / (conversation + ".jsonl")).string());
    // An empty first prompt is kept, not typed.
    ASSERT_NE(member(record, "originatingPrompt"), nullptr);
    EXPECT_EQ(text_of(member(record, "originatingPrompt")), "");
}

TEST_F(SessionDaemon, SpawnSizeClampsAndCountsOnlyWithBothSides) {
    struct Case {
        // Added as it stands to the parameters of the spawn request, which is why each value
        // begins with a comma.
        std::string extra;
        std::int64_t cols, rows;
    };
    // A side of 1 is raised to the minimum of 2, and 100 by 30 is taken as given. Columns without
    // rows are ignored altogether: the result is 80 by 24, not 100 by 24.
    const std::vector<Case> cases = {
        {R"(,"initialCols":1,"initialRows":1)", 2, 2},
        {R"(,"initialCols":100,"initialRows":30)", 100, 30},
        {R"(,"initialCols":100)", 80, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const std::string id = spawn_shell(c.extra);
        // The size is polled because the session may not have taken it on yet when the spawn is
        // answered.
        EXPECT_TRUE(eventually([&] {
            const json::Value read = screen(id);
            return int_of(member(read, "cols")) == c.cols && int_of(member(read, "rows")) == c.rows;
        }, 30s)) << json::to_text(screen(id));
    }
}

TEST_F(SessionDaemon, InputWithoutSubmitIsTypedByteForByte) {
    const std::string id = spawn_shell();
    // Output from a first command shows that the shell is up and reading its line before
    // unsubmitted text is sent.
    type(id, "echo ready-$((2+3))", true);
    ASSERT_TRUE(screen_shows(id, "ready-5"));
    // Typed but not entered: the command line shows it, nothing runs.
    type(id, "echo typed-$((3+4))", false);
    // The wait for the typed text must come before the check that "typed-7" is absent; otherwise
    // that check could pass merely because nothing had arrived yet.
    ASSERT_TRUE(screen_shows(id, "echo typed-$((3+4))"));
    EXPECT_EQ(screen_text(id).find("typed-7"), std::string::npos);
    // A carriage return is the byte the Enter key sends. Sent as plain text without submit it
    // still ends the line, so input passes through unchanged.
    type(id, "\r", false);
    EXPECT_TRUE(screen_shows(id, "typed-7")) << screen_text(id);
}

TEST_F(SessionDaemon, InputResizeClampsAndCommandsAnswerByTheirKind) {
    const std::string id = spawn_shell();
    type(id, "echo up", true);
    ASSERT_TRUE(screen_shows(id, "up"));
    struct Case {
        std::int64_t cols, rows, want_cols, want_rows;
    };
    // Zero and negative sides are raised to 2 and not refused. The order matters: 120 by 40 comes
    // last, and stty below reports that size.
    for (const Case& c : {Case{0, -5, 2, 2}, Case{120, 40, 120, 40}}) {
        ok("session.resize", with_session(id, ",\"cols\":" + std::to_string(c.cols) +
                                                  ",\"rows\":" + std::to_string(c.rows)));
        EXPECT_TRUE(eventually([&] {
            const json::Value read = screen(id);
            return int_of(member(read, "cols")) == c.want_cols &&
                   int_of(member(read, "rows")) == c.want_rows;
        }, 30s)) << json::to_text(screen(id));
    }
    // stty asks the kernel for the size of the terminal and prints rows before columns. "40 120"
    // therefore shows that the resize reached the terminal device, not just the daemon's own
    // screen.
    type(id, "stty size", true);
    EXPECT_TRUE(screen_shows(id, "40 120")) << screen_text(id);

    const json::Value reset = ok("session.reset_terminal", with_session(id));
    EXPECT_EQ(text_of(member(reset, "sessionID")), id);
    const json::Value cleared = ok("session.clear_scrollback", with_session(id));
    EXPECT_EQ(text_of(member(cleared, "sessionID")), id);
    ASSERT_NE(member(cleared, "cleared"), nullptr);

    const std::string unknown = "s_000000000000";
    for (const char* method : {"session.send_text", "session.resize", "session.reset_terminal",
                               "session.clear_scrollback"}) {
        SCOPED_TRACE(method);
        // One set of parameters covers what the four methods take between them, so the unknown id
        // is what gets refused. The error message is the bare id.
        const json::Value answer = call(
            method, with_session(unknown, ",\"text\":\"x\",\"submit\":false,\"cols\":5,\"rows\":5"));
        EXPECT_EQ(error_code(answer), "not_found");
        EXPECT_EQ(error_message(answer), unknown);
    }
}

TEST_F(SessionDaemon, InputToAProgramThatStopsReadingFailsAndFreesTheDaemon) {
    // Raw mode: the terminal keeps every byte until the program reads it,
    // and this one never does.
    const json::Value record = ok(
        "session.spawn",
        R"({"kind":"generic","cwd":"/","argv":["/bin/sh","-c","stty raw -echo; echo ready; exec sleep 600"]})");
    const std::string id = text_of(member(record, "id"));
    // "ready" is printed after stty, so once it shows the terminal is already in raw mode. Sending
    // earlier would meet the ordinary line mode instead.
    ASSERT_TRUE(screen_shows(id, "ready"));
    const json::Value answer =
        call("session.send_text", with_session(id, ",\"text\":\"" + std::string(2'000'000, 'x') +
                                                       "\",\"submit\":false"));
    EXPECT_EQ(error_code(answer), "internal");
    // The terminal took what fits in its input queue, and the answer says so.
    EXPECT_TRUE(std::regex_match(error_message(answer),
                                 std::regex("session input is not being read; [1-9][0-9]* of 2000000 "
                                            "bytes went in")))
        << error_message(answer);
    // The registry is free again for everyone else.
    EXPECT_EQ(session_count(), 1U);
    // The screen can still be read, and because echo is off the bytes that were accepted have not
    // pushed "ready" out of view.
    EXPECT_NE(screen_text(id).find("ready"), std::string::npos);
}

TEST_F(SessionDaemon, InputALineTooLongForACanonicalProgramIsNeverTakenAsDelivered) {
    // The terminal drops what an unfinished line cannot keep; the daemon
    // must not answer as if it all arrived.
    for (const char* program : {"echo ready; exec sleep 600", "stty -echo; echo ready; exec sleep 600"}) {
        SCOPED_TRACE(program);
        const json::Value record =
            ok("session.spawn", R"({"kind":"generic","cwd":"/","argv":["/bin/sh","-c",")" +
                                    std::string(program) + R"("]})");
        const std::string id = text_of(member(record, "id"));
        ASSERT_TRUE(screen_shows(id, "ready"));
        // 1 << 20 is 1,048,576 bytes without a line end, so the program never gets a finished line
        // to read. Unlike the raw mode test, the pattern below accepts any count, zero included.
        const json::Value answer = call("session.send_text",
                                        with_session(id, ",\"text\":\"" + std::string(1 << 20, 'x') +
                                                             "\",\"submit\":false"));
        EXPECT_EQ(error_code(answer), "internal");
        EXPECT_TRUE(std::regex_match(error_message(answer),
                                     std::regex("session input is not being read; [0-9]+ of 1048576 "
                                                "bytes went in")))
            << error_message(answer);
    }
}

TEST_F(SessionDaemon, AShellIsAnsweredAsATerminalThatShowsPictures) {
    const std::string id = spawn_shell();
    struct Query {
        const char* command;
        const char* shown;
    };
    // Each command sends a query to the terminal and reads the reply as if it had been typed. read
    // stops at the final letter, which it drops, or after one second; -s keeps the reply off the
    // screen. ${r:1} cuts off the leading escape character so that the rest prints as text, and
    // the final letter is put back. The cell reply gives the height before the width: 34 by 16
    // pixels.
    const std::vector<Query> queries = {
        {R"(printf '\e[c'; read -rs -d c -t1 r; echo "attributes=${r:1}c")", "attributes=[?62;22c"},
        {R"(printf '\e[16t'; read -rs -d t -t1 r; echo "cell=${r:1}t")", "cell=[6;34;16t"},
    };
    // The wait after each query keeps the next command from being typed while read is still
    // collecting a reply.
    for (const auto& q : queries) {
        type(id, q.command, true);
        EXPECT_TRUE(screen_shows(id, q.shown)) << screen_text(id);
    }
}

TEST_F(SessionDaemon, ReadsOfHistoryCellsAndCaptures) {
    const std::string id = spawn_shell();
    // Sixty lines do not fit on 24 rows, so the first ones must have moved into the history when
    // the end marker shows.
    type(id, "for i in $(seq 1 60); do echo line-$i; done; echo end-$((9*9))", true);
    ASSERT_TRUE(screen_shows(id, "end-81"));

    const json::Value history = ok("session.read_scrollback", with_session(id));
    const json::Value* lines = member(history, "lines");
    ASSERT_TRUE(lines != nullptr && lines->if_array());
    std::string all;
    // Every row is closed with a line end, so a search for a number with a line end on both sides
    // matches a whole row: "line-1" is not found inside "line-10".
    for (const auto& line : *lines->if_array()) all += text_of(&line) + "\n";
    for (int i = 1; i <= 60; ++i) {
        EXPECT_NE(all.find("\nline-" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    // The visible part starts below row 0 because older rows lie above it.
    EXPECT_GT(int_of(member(history, "visibleStartRow")), 0);
    EXPECT_EQ(int_of(member(history, "rows")), 24);

    // The screen with its history puts the older rows first.
    const json::Value with_history =
        ok("session.read_screen", with_session(id, R"(,"scrollback":true)"));
    EXPECT_NE(text_of(member(with_history, "text")).find("line-1\n"), std::string::npos);
    // The same row is missing from the plain screen, so the text found above did come from the
    // history. The line end after the 1 rules out "line-10" to "line-19".
    EXPECT_EQ(screen_text(id).find("line-1\n"), std::string::npos);

    // A negative first row is moved up to 0, and a row count of 0 gives an empty answer and not an
    // error.
    const json::Value none = ok("session.read_scrollback_cells",
                                with_session(id, R"(,"firstRow":-5,"maxRows":0)"));
    EXPECT_EQ(int_of(member(none, "rowCount")), 0);
    EXPECT_EQ(int_of(member(none, "firstRow")), 0);
    const json::Value cells = ok("session.read_scrollback_cells",
                                 with_session(id, R"(,"firstRow":0,"maxRows":10)"));
    EXPECT_EQ(int_of(member(cells, "rowCount")), 10);
    EXPECT_EQ(json::to_text(cells).find("\"styles\""), std::string::npos);

    const json::Value first = ok("session.capture_find", with_session(id));
    const json::Value second = ok("session.capture_find", with_session(id));
    EXPECT_EQ(text_of(member(first, "sessionId")), id);
    // Each capture raises the revision by one, even when nothing was typed in between.
    EXPECT_EQ(int_of(member(second, "captureRevision")), int_of(member(first, "captureRevision")) + 1);
    EXPECT_NE(member(first, "historyOrigin"), nullptr);

    // History search: maxMatches 0 counts as 1 (each row holds one match),
    // and a query is required.
    const json::Value found = ok("session.find_history",
                                 with_session(id, R"(,"query":"line-","maxMatches":0,"budgetMs":5000)"));
    const json::Value* matches = member(found, "matches");
    ASSERT_TRUE(matches != nullptr && matches->if_array());
    EXPECT_EQ(matches->if_array()->size(), 1U);
    // At least 60 rows match but one match is returned, and the answer carries nextBeforeRow along
    // with it.
    EXPECT_NE(member(found, "nextBeforeRow"), nullptr);
    const json::Value no_query =
        call("session.find_history", with_session(id, R"(,"query":"","maxMatches":1,"budgetMs":1)"));
    EXPECT_EQ(error_code(no_query), "invalid_params");
    EXPECT_EQ(error_message(no_query), "Find needs a query");

    const std::string unknown = "s_0123456789ab";
    for (const char* method : {"session.read_screen", "session.read_scrollback",
                               "session.read_scrollback_cells", "session.capture_find",
                               "session.find_history"}) {
        SCOPED_TRACE(method);
        const json::Value answer =
            call(method, with_session(unknown, R"(,"firstRow":0,"maxRows":1,"query":"x","maxMatches":1,"budgetMs":1)"));
        EXPECT_EQ(error_code(answer), "not_found");
        EXPECT_EQ(error_message(answer), unknown);
    }
    // Without params there is no id to look up, so the answer is bad_request and names the missing
    // field, unlike the not_found of an unknown id.
    const json::Value bare = call("session.read_screen", std::nullopt);
    EXPECT_EQ(error_code(bare), "bad_request");
    EXPECT_NE(error_message(bare).find("sessionID"), std::string::npos);
}

// ---- keys ----

class KeyInput : public SessionDaemon {
  protected:
    // key is JSON text, such as {"named":"enter"}, and not a bare key name. rest holds further
    // members and begins with a comma. The whole answer is returned, so this also serves keys that
    // are expected to be refused.
    json::Value key_answer(const std::string& id, const std::string& key, std::string rest = "") {
        return call("session.send_key", with_session(id, ",\"key\":" + key + rest));
    }
    std::int64_t press(const std::string& id, const std::string& key, std::string rest = "") {
        const json::Value answer = key_answer(id, key, std::move(rest));
        const json::Value* result = member(answer, "ok");
        EXPECT_NE(result, nullptr) << key << ": " << json::to_text(answer);
        // -1 stands for a failed press, because 0 is a valid count: some key releases send
        // nothing.
        return result != nullptr ? int_of(member(*result, "bytesAccepted")) : -1;
    }
    // A program that shows every byte it is given, after switching the
    // terminal's keyboard with `modes`.
    std::string spawn_byte_viewer(const std::string& modes) {
        // The modes are written before "viewer-ready", so the terminal has switched by the time
        // that text shows. printf turns \033 into the escape character; modes stands inside single
        // quotes and must not contain one. The terminal stays in line mode, so cat receives the
        // keys once Enter ends the line, and cat -v shows an escape as ^[.
        const std::string script = "printf '" + modes + "'; echo viewer-ready; exec cat -v";
        const json::Value record =
            ok("session.spawn", R"({"kind":"generic","cwd":"/","argv":["/bin/sh","-c",)" +
                                    json::to_text(json::Value(script)) + "]}");
        const std::string id = text_of(member(record, "id"));
        EXPECT_TRUE(screen_shows(id, "viewer-ready")) << screen_text(id);
        return id;
    }
};

TEST_F(KeyInput, KeysReachTheShellAsItsTerminalWouldSendThem) {
    const std::string id = spawn_shell();
    type(id, "echo key-$((5*5))", false);
    ASSERT_TRUE(screen_shows(id, "echo key-$((5*5))"));
    // Enter is a single carriage return, and it runs the line that was typed without submit.
    EXPECT_EQ(press(id, R"({"named":"enter"})"), 1);
    EXPECT_TRUE(screen_shows(id, "key-25")) << screen_text(id);

    // Ctrl+C interrupts the program in the foreground: afterwards the shell,
    // not cat, reads the next line. The marker comes from the foreground
    // program itself, so the key cannot reach the shell before the program
    // has the terminal.
    type(id, "sh -c 'echo waiting-$((2+2)); exec cat'", true);
    ASSERT_TRUE(screen_shows(id, "waiting-4")) << screen_text(id);
    // Ctrl+C is the single byte 3, which the terminal turns into an interrupt. If cat were still
    // reading, the next line would come back with "$((6+1))" unexpanded, so "back-7" can only come
    // from the shell.
    EXPECT_EQ(press(id, R"({"character":"c"})", R"(,"modifiers":{"ctrl":true})"), 1);
    type(id, "echo back-$((6+1))", true);
    EXPECT_TRUE(screen_shows(id, "back-7")) << screen_text(id);
}

TEST_F(KeyInput, CursorKeysFollowTheModeTheProgramSwitchedOn) {
    // Application cursor keys on: the arrow is sent in its SS3 form.
    const std::string id = spawn_byte_viewer("\\033[?1h");
    // The plain arrow is ESC O A, three bytes. With a modifier the key takes the form ESC [ 1 ; 2
    // A even in this mode, six bytes, where 2 is 1 plus 1 for Shift.
    EXPECT_EQ(press(id, R"({"named":"arrow-up"})"), 3);
    EXPECT_EQ(press(id, R"({"named":"arrow-up"})", R"(,"modifiers":{"shift":true})"), 6);
    EXPECT_EQ(press(id, R"({"named":"enter"})"), 1);
    EXPECT_TRUE(screen_shows(id, "^[OA^[[1;2A")) << screen_text(id);
}

TEST_F(KeyInput, KittyKeyboardReportsReleasesAndEscape) {
    // Disambiguation and event types pushed.
    const std::string id = spawn_byte_viewer("\\033[>3u");
    // The report is ESC [ 97 ; 1 : 3 u, nine bytes: 97 is the code of "a", 1 means no modifiers
    // and 3 means release. Escape is ESC [ 27 u, five bytes, so it cannot be mistaken for the
    // start of another sequence.
    EXPECT_EQ(press(id, R"({"character":"a"})", R"(,"action":"release")"), 9);
    EXPECT_EQ(press(id, R"({"named":"escape"})"), 5);
    // A release the protocol does not report sends nothing, and is no error.
    EXPECT_EQ(press(id, R"({"named":"enter"})", R"(,"action":"release")"), 0);
    // With these two flags, pressing Enter still sends the plain carriage return, which hands the
    // line to cat.
    EXPECT_EQ(press(id, R"({"named":"enter"})"), 1);
    EXPECT_TRUE(screen_shows(id, "^[[97;1:3u^[[27u")) << screen_text(id);
}

TEST_F(KeyInput, KeysThatCannotBeSentAreRefusedWithTheirReason) {
    const std::string id = spawn_shell();
    type(id, "echo ready-$((4*4))", true);
    ASSERT_TRUE(screen_shows(id, "ready-16"));
    struct Case {
        const char* key;
        const char* rest;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {R"({"character":"a"})", R"(,"action":"release")", "unsupported_key_action",
         "key release requires an unsupported keyboard protocol"},
        {R"({"character":"a"})", R"(,"modifiers":{"cmd":true})", "unsupported_key_action",
         "Command shortcut is owned by the application"},
        {R"({"character":""})", "", "bad_request", "a character key must contain one scalar"},
        {R"({"character":"ab"})", "", "bad_request", "use one printable character or a named key"},
        {R"({"character":"\u0007"})", "", "bad_request",
         "use one printable character or a named key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + std::string(c.rest));
        const json::Value answer = key_answer(id, c.key, c.rest);
        EXPECT_EQ(error_code(answer), c.code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), c.message);
    }
    // Key names must match exactly: "arrow-up" is accepted above, "ArrowUp" is not. In the same
    // way "meta" is no modifier name, while "cmd" is known and refused with a reason of its own.
    EXPECT_EQ(error_code(key_answer(id, R"({"named":"ArrowUp"})")), "bad_request");
    EXPECT_EQ(error_code(key_answer(id, R"({"named":"tab"})", R"(,"modifiers":{"meta":true})")),
              "bad_request");
    const std::string unknown = "s_000000000000";
    const json::Value answer = key_answer(unknown, R"({"named":"enter"})");
    EXPECT_EQ(error_code(answer), "not_found");
    EXPECT_EQ(error_message(answer), unknown);

    // Nothing refused reached the shell: its command line is still empty.
    type(id, "echo clean-$((2*9))", true);
    // A stray "a" from a refused key would have turned the command into "aecho", and "clean-18"
    // would never appear.
    EXPECT_TRUE(screen_shows(id, "clean-18")) << screen_text(id);
}

}  // namespace
}  // namespace session_daemon_test
}  // namespace pemu::engine
